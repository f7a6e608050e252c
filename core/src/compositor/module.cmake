set(module_deps config frame)
# The compositor's output is defined bit for bit by its single-precision arithmetic: no fused
# multiply-adds, whatever the target.
target_compile_options(${lib} PRIVATE -ffp-contract=off -O3)
