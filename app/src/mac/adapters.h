// Adapters of the kit's on-device services for the core: the speech recogniser (NativeStt), the
// language model (NativeLm) and person segmentation (Segment).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "mac/kit_api.h"
#include "llm/ask.h"
#include "presenter/segment.h"
#include "stt/stt.h"

namespace brindlecast_lib::mac {

// The event sink of the one native speech session, or none. Replaced under its lock; the sink is
// copied out and called outside the lock.
struct SttEmit {
  std::mutex mu;
  std::shared_ptr<brindlecast_core::stt::EventSink> sink;  // guarded by mu
};
extern SttEmit& STT_EMIT;  // never destroyed: kit speech tasks may report until the process ends

// The kit's SpeechCallback: kinds 0 partial, 1 final, 2 error and 4 information reach the stored
// sink; every other kind is dropped.
void stt_event(std::int32_t kind, const char* text);

// Ends the native speech session when released: empties STT_EMIT, then stops the kit's session.
class AppleGuard final : public brindlecast_core::stt::SttGuard {
 public:
  explicit AppleGuard(const KitApi& api) : api_(api) {}
  ~AppleGuard() override;
  AppleGuard(const AppleGuard&) = delete;
  AppleGuard& operator=(const AppleGuard&) = delete;

 private:
  const KitApi& api_;
};

// The on-device speech recogniser.
class AppleStt final : public brindlecast_core::stt::NativeStt {
 public:
  // The error of a start the kit refuses (no on-device recogniser on this system).
  static constexpr const char* kUnavailable = "needs on-device speech recognition";

  explicit AppleStt(const KitApi& api = kit_api()) : api_(api) {}
  bool available() override;
  // The kit's languages; an answer that is not an array of objects with text values gives none.
  std::vector<brindlecast_core::stt::Language> languages() override;
  brindlecast_base::Result<std::unique_ptr<brindlecast_core::stt::SttGuard>> start(
      const std::string& language, brindlecast_core::stt::EventSink sink) override;

 private:
  const KitApi& api_;
};

// The on-device language model.
class AppleLm final : public brindlecast_core::llm::NativeLm {
 public:
  explicit AppleLm(const KitApi& api = kit_api()) : api_(api) {}
  bool available() override;
  std::string reason() override;
  void prewarm(const std::string& instruction) override;
  // Blocks up to `limit` (whole milliseconds, at most 2147483647). A kit answer "ERR:reason"
  // fails with "Apple model: reason".
  brindlecast_base::Result<std::string> ask(const std::string& system, const std::string& user,
                                            const std::vector<std::string>& camera_ids,
                                            const std::vector<std::string>& transitions,
                                            brindlecast_core::llm::Millis limit) override;

 private:
  const KitApi& api_;
};

// The deadline in milliseconds the kit is given for `limit`: whole milliseconds, 0 for a negative
// limit, at most 2147483647.
std::int32_t deadline_ms(brindlecast_core::llm::Millis limit);

// Person segmentation through one kit segmenter, used by one thread at a time. The frame is copied
// into a reused scratch buffer and the kit writes into one reused 1 MiB mask buffer.
class VisionSegment final : public brindlecast_core::presenter::Segment {
 public:
  static constexpr std::size_t kMaskCapacity = 1048576;

  explicit VisionSegment(const KitApi& api = kit_api());
  ~VisionSegment() override;
  VisionSegment(const VisionSegment&) = delete;
  VisionSegment& operator=(const VisionSegment&) = delete;

  // The mask, or "vision error {code}" with the kit's code.
  brindlecast_base::Result<brindlecast_core::keying::Mask> segment(
      const brindlecast_core::frame::Frame& frame) override;
  void set_quality(brindlecast_core::keying::SegQuality quality) override;

  // The scratch copy of the last frame handed to the kit.
  const std::vector<std::uint8_t>& scratch() const { return scratch_; }

 private:
  const KitApi& api_;
  std::int64_t handle_;
  std::vector<std::uint8_t> scratch_;
  std::vector<std::uint8_t> mask_;  // kMaskCapacity bytes, allocated once
};

}  // namespace brindlecast_lib::mac
