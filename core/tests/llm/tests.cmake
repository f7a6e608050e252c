add_executable(fake_llama_server "${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes/fake_llama_server.cpp")
target_include_directories(fake_llama_server PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
add_dependencies(core_llm_tests fake_llama_server)
target_compile_definitions(core_llm_tests PRIVATE
  FAKE_LLAMA_SERVER="$<TARGET_FILE:fake_llama_server>"
  FAKE_LLAMA_COMPLETION="${CMAKE_CURRENT_SOURCE_DIR}/tests/fakes/fake_llama_completion.sh")
