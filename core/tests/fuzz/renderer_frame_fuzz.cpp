// libFuzzer target for the RendererFrame reader: any breach of the property aborts.
#include <cstdio>
#include <cstdlib>

#include "fuzz/renderer_frame_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string breach = brindlecast_fuzz::check_renderer_frame(data, size);
  if (!breach.empty()) {
    std::fprintf(stderr, "property broken: %s\n", breach.c_str());
    std::abort();
  }
  return 0;
}
