# The camera tests also run the real camera extension and the bridge's capture provider.
target_link_libraries(kit_camera_tests PRIVATE brindlecast_mac extension_test_support brindlecast_base_testing)
target_compile_definitions(kit_camera_tests PRIVATE BC_EXTENSION_EXE="$<TARGET_FILE:camera_extension>")
add_dependencies(kit_camera_tests camera_extension)
