# The fake "whisper-cli" is a program of its own (tests/fakes/), not part of the test executable.
set(_fake_src "${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes/fake_whisper_cli.cpp")
add_executable(fake_whisper_cli "${_fake_src}")
bc_warnings(fake_whisper_cli)
set_target_properties(fake_whisper_cli PROPERTIES
  OUTPUT_NAME whisper-cli
  RUNTIME_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/fake-tools")
add_dependencies(core_stt_tests fake_whisper_cli)
target_compile_definitions(core_stt_tests PRIVATE "BC_FAKE_WHISPER_CLI=\"$<TARGET_FILE:fake_whisper_cli>\"")
