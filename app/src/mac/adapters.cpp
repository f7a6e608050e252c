// Speech, language-model and segmentation adapters over the kit.

#include "mac/adapters.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "json/json.h"
#include "mac/text.h"
#include "util/utf8.h"

namespace brindlecast_lib::mac {

namespace json = brindlecast_core::json;
using brindlecast_base::Err;
using brindlecast_base::Result;
using brindlecast_core::stt::SttEvent;

// Wraps the kit's C functions for speech, the language model and segmentation as the core's C++
// interfaces, turning C strings and integer codes into values or errors. Speech has the one piece
// of process-wide state: a start stores the sink in a global slot, the kit's plain function
// callback looks it up there, and releasing the returned guard empties the slot. The language
// model adapter keeps nothing between calls, while a segmenter owns a kit handle and two buffers
// that it reuses from frame to frame.
SttEmit& STT_EMIT = *new SttEmit;

// ---- Speech ----

namespace {

std::optional<SttEvent::Kind> event_kind(std::int32_t kind) {
  switch (kind) {
    case 0:
      return SttEvent::Kind::Partial;
    case 1:
      return SttEvent::Kind::Final;
    case 2:
      return SttEvent::Kind::Error;
    case 4:
      return SttEvent::Kind::Info;
    default:
      return std::nullopt;
  }
}

// A null sink empties the slot. `old` is declared outside the locked block because destroying a
// sink can run code of whatever it captured, and that code could need STT_EMIT.mu again.
void set_emit(std::shared_ptr<brindlecast_core::stt::EventSink> sink) {
  std::shared_ptr<brindlecast_core::stt::EventSink> old;
  {
    std::lock_guard lock(STT_EMIT.mu);
    old = std::exchange(STT_EMIT.sink, std::move(sink));
  }
  // `old` is released here, outside the lock.
}

}  // namespace

void stt_event(std::int32_t kind, const char* text) {
  const auto k = event_kind(kind);
  if (!k) return;
  std::string t = brindlecast_core::utf8::lossy(text ? std::string_view(text) : "");
  std::shared_ptr<brindlecast_core::stt::EventSink> sink;
  {
    std::lock_guard lock(STT_EMIT.mu);
    // The copied pointer keeps the sink alive through the call even when set_emit replaces it on
    // another thread. One event already past this point can therefore still reach the old sink
    // after the slot was emptied.
    sink = STT_EMIT.sink;
  }
  if (sink && *sink) (*sink)(SttEvent{*k, std::move(t)});
}

AppleGuard::~AppleGuard() {
  // The slot is emptied first, so events that the kit reports while it stops find no sink.
  set_emit(nullptr);
  api_.stt_stop();
}

bool AppleStt::available() { return api_.stt_available() == 1; }

std::vector<brindlecast_core::stt::Language> AppleStt::languages() {
  const std::string text = take_string(api_.stt_languages(), api_);
  std::vector<brindlecast_core::stt::Language> out;
  json::Value root;
  try {
    root = json::parse(text);
  } catch (const std::exception&) {
    return {};
  }
  if (!root.is_array()) return {};
  for (const auto& item : root.items()) {
    if (!item.is_object()) return {};
    const json::Value* id = nullptr;
    const json::Value* name = nullptr;
    for (const auto& m : item.as_object().members) {
      // One value that is not a string, under any key, discards the whole list. An object of
      // strings without an id or a name is only left out:
      // [{"id":"en","name":"English"},{"id":"de"}] gives one language.
      if (!m.value.is_string()) return {};
      if (m.key == "id") id = &m.value;
      if (m.key == "name") name = &m.value;
    }
    if (id && name) out.emplace_back(id->as_string(), name->as_string());
  }
  return out;
}

Result<std::unique_ptr<brindlecast_core::stt::SttGuard>> AppleStt::start(
    const std::string& language, brindlecast_core::stt::EventSink sink) {
  // The sink must be in place before the kit starts, since an event may arrive before stt_start
  // returns. A refused start empties the slot again.
  set_emit(std::make_shared<brindlecast_core::stt::EventSink>(std::move(sink)));
  if (api_.stt_start(cstring(language).c_str(), &stt_event) != 0) {
    set_emit(nullptr);
    return Err(std::string(kUnavailable));
  }
  return std::unique_ptr<brindlecast_core::stt::SttGuard>(std::make_unique<AppleGuard>(api_));
}

// ---- Language model ----

namespace {

// The kit takes each list as one C string, so the items travel as compact JSON: the items a and b
// become ["a","b"], and no items become [].
std::string string_array(const std::vector<std::string>& items) {
  auto array = json::Value::array();
  for (const auto& s : items) array.push_back(json::Value(s));
  return json::write_compact(array);
}

}  // namespace

std::int32_t deadline_ms(brindlecast_core::llm::Millis limit) {
  const auto ms = limit.count();
  if (ms <= 0) return 0;
  // The range is tested before the cast: 3000000000 ms becomes 2147483647 instead of turning into
  // a negative number.
  if (ms >= std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(ms);
}

bool AppleLm::available() { return api_.llm_available() == 1; }

std::string AppleLm::reason() { return take_string(api_.llm_reason(), api_); }

void AppleLm::prewarm(const std::string& instruction) {
  api_.llm_prewarm(cstring(instruction).c_str());
}

Result<std::string> AppleLm::ask(const std::string& system, const std::string& user,
                                 const std::vector<std::string>& camera_ids,
                                 const std::vector<std::string>& transitions,
                                 brindlecast_core::llm::Millis limit) {
  // The temporary strings live until the end of this full expression, so their pointers stay valid
  // during the whole blocking call.
  char* answer = api_.llm_ask(cstring(system).c_str(), cstring(user).c_str(),
                              cstring(string_array(camera_ids)).c_str(),
                              cstring(string_array(transitions)).c_str(), deadline_ms(limit));
  // A null answer counts as success with empty text, so a caller cannot tell it from an empty
  // answer.
  if (answer == nullptr) return std::string();
  std::string text = take_string(answer, api_);
  if (text.compare(0, 4, "ERR:") == 0) return Err("Apple model: " + text.substr(4));
  return text;
}

// ---- Segmentation ----

VisionSegment::VisionSegment(const KitApi& api)
    : api_(api), handle_(api.segment_create()), mask_(kMaskCapacity) {}

VisionSegment::~VisionSegment() { api_.segment_destroy(handle_); }

Result<brindlecast_core::keying::Mask> VisionSegment::segment(
    const brindlecast_core::frame::Frame& frame) {
  const auto vision_error = [](std::int32_t code) {
    return Err("vision error " + std::to_string(code));
  };
  constexpr std::uint64_t kMaxSide = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t needed = std::uint64_t{frame.width} * frame.height * 4;
  // The width limit of 536870911 keeps a row of four bytes per pixel within 32 bits. Within both
  // limits the product stays below 2^62, so `needed` is exact whenever the size test decides. A
  // 1280x720 frame needs 3686400 bytes; bytes beyond that are accepted but not copied.
  if (frame.width > kMaxSide / 4 || frame.height > kMaxSide || frame.data.size() < needed) {
    return vision_error(-1);  // the pixels cannot be wrapped as a picture of that size
  }
  scratch_.assign(frame.data.begin(), frame.data.begin() + static_cast<std::ptrdiff_t>(needed));
  std::int32_t mask_w = 0, mask_h = 0;
  const std::int32_t code =
      api_.segment_run(handle_, scratch_.data(), static_cast<std::int32_t>(frame.width),
                       static_cast<std::int32_t>(frame.height), std::int64_t{frame.width} * 4,
                       mask_.data(), static_cast<std::int64_t>(mask_.size()), &mask_w, &mask_h);
  if (code != 0) return vision_error(code);
  // Negative sizes become 0 and so give an empty mask instead of a huge unsigned number. A
  // 1024x1024 mask fills the buffer exactly and passes, while 1024x1025 is refused.
  const std::uint64_t w = static_cast<std::uint64_t>(std::max(mask_w, 0));
  const std::uint64_t h = static_cast<std::uint64_t>(std::max(mask_h, 0));
  // A mask larger than the buffer cannot have been written whole: the same answer as the kit's.
  if (w * h > kMaskCapacity) return vision_error(-4);
  const std::size_t n = static_cast<std::size_t>(w * h);
  brindlecast_core::keying::Mask mask;
  // The result gets its own copy because the next run writes into the same mask_ buffer.
  mask.data.assign(mask_.begin(), mask_.begin() + static_cast<std::ptrdiff_t>(n));
  mask.width = static_cast<std::uint32_t>(w);
  mask.height = static_cast<std::uint32_t>(h);
  return mask;
}

void VisionSegment::set_quality(brindlecast_core::keying::SegQuality quality) {
  api_.segment_set_quality(handle_, quality == brindlecast_core::keying::SegQuality::Fast ? 0 : 1);
}

}  // namespace brindlecast_lib::mac
