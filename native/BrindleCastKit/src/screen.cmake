# Screen and window capture runs on the X11 capture backend and the capture permissions.
target_link_libraries(brindlecast_kit PUBLIC brindlecast_platform_capture_x11 brindlecast_platform_capture_permission)
