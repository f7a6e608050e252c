# libFuzzer targets; clang only (packages clang-14 and libclang-rt-14-dev). To build and run:
#   CC=clang-14 CXX=clang++-14 cmake -S . -B build/fuzz -G Ninja -DBC_SANITIZE=address -DBC_CORE_ONLY=ON
#   cmake --build build/fuzz --target fuzz_renderer_frame
#   build/fuzz/core/fuzz_renderer_frame -max_total_time=60 <a copy of corpus/renderer_frame>
# The targets are included from the ingest tests' settings. The reader under test
# is compiled into the target itself, with coverage instrumentation, so the fuzzer sees its
# branches and the target needs nothing else of the core.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_executable(fuzz_renderer_frame
    "${CMAKE_CURRENT_LIST_DIR}/renderer_frame_fuzz.cpp"
    "${CMAKE_CURRENT_SOURCE_DIR}/src/ingest/renderer_frame.cpp")
  bc_warnings(fuzz_renderer_frame)
  target_include_directories(fuzz_renderer_frame PRIVATE
    "${CMAKE_CURRENT_LIST_DIR}/.." "${CMAKE_CURRENT_SOURCE_DIR}/src")
  target_compile_options(fuzz_renderer_frame PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_renderer_frame PRIVATE -fsanitize=fuzzer)
  # A short run from the seed corpus as part of the suite of a clang build.
  add_test(NAME fuzz_renderer_frame_smoke
           COMMAND fuzz_renderer_frame -runs=200000 -max_len=4096
                   "${CMAKE_CURRENT_LIST_DIR}/corpus/renderer_frame")
endif()
