#pragma once
// The row kernels behind compositor::render, in one set per instruction-set level: the SSE2 set
// every x86-64 CPU runs and an AVX2 set chosen at run time where the CPU has it. Every set gives
// the same bytes; only the speed differs. Internal to the compositor, exposed for its tests and
// benchmarks.

#include <cstddef>
#include <cstdint>

#include "compositor/sample.h"

namespace brindlecast_core::compositor::detail {

struct RowKernels {
  const char* name;
  // Horizontal pass over one source row: out[4i + c] = (256 - wx) * p(left) + wx * p(left + 1).
  void (*filter_row)(std::uint16_t* out, const std::uint8_t* src, std::uint32_t frame_width,
                     const Columns& cols);
  // Vertical pass ((256 - wy) * h0 + wy * h1) >> 16 and blend of n pixels over `dst`.
  void (*blend_row)(std::uint8_t* dst, const std::uint16_t* h0, const std::uint16_t* h1,
                    std::size_t n, std::uint32_t wy, std::uint32_t a256);
  // Blend of n source pixels taken one for one over `dst`.
  void (*blend_direct)(std::uint8_t* dst, const std::uint8_t* src, std::size_t n,
                       std::uint32_t a256);
};

const RowKernels& sse2_kernels();
// The AVX2 set, or null when this CPU does not run AVX2.
const RowKernels* avx2_kernels();

// The set render uses: the best one this CPU runs, unless `use_kernels` chose another.
const RowKernels& active_kernels();
void use_kernels(const RowKernels& kernels);

}  // namespace brindlecast_core::compositor::detail
