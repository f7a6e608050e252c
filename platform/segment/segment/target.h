#pragma once
// BC_KERNEL marks a hot function that is built twice, for x86-64-v3 (AVX2 and FMA) and for the
// baseline; the loader picks the version the processor runs. Sanitizer builds keep one version.

#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define BC_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define BC_KERNEL
#endif
