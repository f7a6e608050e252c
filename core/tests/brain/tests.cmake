add_dependencies(core_brain_tests fake_llama_server fake_whisper_cli)
target_compile_definitions(core_brain_tests PRIVATE
  FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>"
  FAKE_LLAMA_COMPLETION="${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes/fake_llama_completion.sh"
  FAKE_WHISPER_CLI="$<TARGET_FILE:fake_whisper_cli>")
