# Video-file capture runs on the FFmpeg player.
target_link_libraries(brindlecast_kit PUBLIC brindlecast_platform_capture_ffmpeg)
