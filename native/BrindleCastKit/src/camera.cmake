# Camera capture runs on the camera backends (V4L2, the media service) and the capture permissions.
target_link_libraries(brindlecast_kit PUBLIC brindlecast_platform_capture_v4l2 brindlecast_platform_capture_permission
  brindlecast_platform_mediaio)
