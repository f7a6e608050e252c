# The reference compositor in reference.h must round exactly like the real one.
target_compile_options(core_compositor_tests PRIVATE -ffp-contract=off)
