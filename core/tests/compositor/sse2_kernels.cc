// Linked only into core_compositor_sse2_tests: the whole compositor suite runs again with the
// SSE2 kernels, so both kernel sets are held to the same bytes.

#include "compositor/kernels.h"

namespace {

const bool kUsingSse2 = [] {
  brindlecast_core::compositor::detail::use_kernels(
      brindlecast_core::compositor::detail::sse2_kernels());
  return true;
}();

}  // namespace
