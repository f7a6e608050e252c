# The reference compositor in reference.h must round exactly like the real one.
target_compile_options(core_compositor_tests PRIVATE -ffp-contract=off)
target_compile_definitions(core_compositor_tests PRIVATE BC_EXPECT_KERNELS="best")

# The same suite with the SSE2 kernels (the default run uses the best set this CPU has).
bc_gtest(core_compositor_sse2_tests
  SOURCES ${_tests} "${CMAKE_CURRENT_SOURCE_DIR}/tests/compositor/sse2_kernels.cc"
  LIBS brindlecast_core_compositor)
target_include_directories(core_compositor_sse2_tests PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/tests")
target_compile_options(core_compositor_sse2_tests PRIVATE -ffp-contract=off)
target_compile_definitions(core_compositor_sse2_tests PRIVATE BC_EXPECT_KERNELS="sse2")
