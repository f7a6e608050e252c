# The on-device speech session runs on the recogniser port of platform/speech.
target_link_libraries(brindlecast_kit PUBLIC brindlecast_platform_speech)
