# The fake "whisper-cli" is a program of its own, not part of the test executable.
set(_fake_src "${CMAKE_CURRENT_LIST_DIR}/fake_whisper_cli.cpp")
get_target_property(_stt_test_srcs core_stt_tests SOURCES)
list(REMOVE_ITEM _stt_test_srcs "${_fake_src}")
set_property(TARGET core_stt_tests PROPERTY SOURCES ${_stt_test_srcs})

add_executable(fake_whisper_cli "${_fake_src}")
bc_warnings(fake_whisper_cli)
set_target_properties(fake_whisper_cli PROPERTIES
  OUTPUT_NAME whisper-cli
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fake-tools")
add_dependencies(core_stt_tests fake_whisper_cli)
target_compile_definitions(core_stt_tests PRIVATE "BC_FAKE_WHISPER_CLI=\"$<TARGET_FILE:fake_whisper_cli>\"")
