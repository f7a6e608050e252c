// segment_tool: runs the person segmenter by hand.
//   segment_tool fast|balanced WIDTH HEIGHT IN.rgba OUT.mask   RGBA in, one byte per pixel out
//   segment_tool profile fast|balanced                          CPU time per step of a 1280x720
//   frame
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "segment/interpreter.h"
#include "segment/segmenter.h"

namespace seg = brindlecast_platform::segment;

namespace {

// Runs the model once on a plain grey frame, which makes the interpreter available, then times
// inference alone. The timed runs leave out the frame preparation done by PersonSegmenter::run.
int profile(seg::Quality quality) {
  seg::PersonSegmenter s(seg::find_model_folder().value_or(""));
  s.set_quality(quality);
  std::vector<unsigned char> frame(1280 * 720 * 4, 128);
  if (s.run(frame.data(), 1280, 720, 1280 * 4) != seg::SegmentStatus::Ok) {
    std::fprintf(stderr, "segment_tool: %s\n", s.model_error().c_str());
    return 1;
  }
  seg::Interpreter& it = *s.interpreter();
  std::vector<std::uint64_t> ns;
  constexpr int kRuns = 200;
  // The sums are divided by kRuns when printed, so the figures are averages only as long as
  // run_profiled adds to ns instead of replacing it.
  for (int i = 0; i < kRuns; ++i) it.run_profiled(ns);
  std::uint64_t total = 0;
  for (auto v : ns) total += v;
  std::vector<std::size_t> order(ns.size());
  // Sorting indices instead of times keeps each step's number for describe_step.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](auto a, auto b) { return ns[a] > ns[b]; });
  // Nanoseconds to milliseconds per run: a total of 400,000,000 prints as 2.000.
  std::printf("inference %.3f ms per run over %zu steps\n", total / 1e6 / kRuns, ns.size());
  for (std::size_t k = 0; k < std::min<std::size_t>(order.size(), 25); ++k) {
    std::printf("%8.3f ms  %3zu %s\n", ns[order[k]] / 1e6 / kRuns, order[k],
                it.describe_step(order[k]).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "profile") {
    // Any word other than "balanced" selects the fast model, here and in the mode below.
    return profile(std::string(argv[2]) == "balanced" ? seg::Quality::Balanced
                                                      : seg::Quality::Fast);
  }
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: segment_tool fast|balanced WIDTH HEIGHT IN.rgba OUT.mask\n"
                 "       segment_tool profile fast|balanced\n");
    return 2;
  }
  // atoi gives 0 for text that is not a number, which the check below refuses.
  const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
  std::ifstream in(argv[4], std::ios::binary);
  std::vector<unsigned char> rgba((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  // A file that cannot be opened reads as empty and is refused here too. A 1280x720 picture must
  // have exactly 3,686,400 bytes, which also keeps the swap loop within whole pixels.
  if (w <= 0 || h <= 0 || rgba.size() != static_cast<std::size_t>(w) * h * 4) {
    std::fprintf(stderr, "segment_tool: %s is not %dx%d RGBA\n", argv[4], w, h);
    return 1;
  }
  for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);  // to BGRA
  seg::PersonSegmenter s(seg::find_model_folder().value_or(""));
  s.set_quality(std::string(argv[1]) == "balanced" ? seg::Quality::Balanced : seg::Quality::Fast);
  if (s.run(rgba.data(), w, h, std::int64_t{w} * 4) != seg::SegmentStatus::Ok) {
    std::fprintf(stderr, "segment_tool: %s\n", s.model_error().c_str());
    return 1;
  }
  // The mask has the model's size, not the picture's, so its dimensions are asked for after the
  // run. write_mask gets no capacity and relies on this allocation.
  std::vector<unsigned char> mask(static_cast<std::size_t>(s.mask_width()) * s.mask_height());
  s.write_mask(mask.data());
  std::ofstream(argv[5], std::ios::binary)
      .write(reinterpret_cast<const char*>(mask.data()), mask.size());
  // The mask file holds bare bytes without a header, so this line is where the caller learns its
  // dimensions.
  std::printf("%dx%d\n", s.mask_width(), s.mask_height());
  return 0;
}
