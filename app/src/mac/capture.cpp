// Native capture through the kit, the listing and the microphone entries of the bridge.

#include "mac/capture.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "audio/ring.h"
#include "config/source.h"
#include "log/log.h"
#include "sources/test_pattern.h"
#include "mac/text.h"
#include "util/utf8.h"

namespace brindlecast_lib::mac {

namespace {

using brindlecast_core::error::CameraError;
using brindlecast_core::error::CameraResult;
using brindlecast_core::sources::CaptureHandle;

constexpr const char* kLogTarget = "brindlecast_lib::mac";

// The built-in test pattern's picture and rate.
constexpr std::uint32_t kPatternWidth = 1280;
constexpr std::uint32_t kPatternHeight = 720;
constexpr std::uint32_t kPatternRate = 30;
// The rate native captures are asked for.
constexpr std::int32_t kCaptureRate = 30;

std::int32_t saturate_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(
      v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The kind with NUL characters removed from its texts, so that a device id, window name or path
// reaches the kit as the kit's texts always do: without them.
brindlecast_core::config::SourceKind without_nul(const brindlecast_core::config::SourceKind& kind) {
  using Kind = brindlecast_core::config::SourceKind;
  if (const auto* k = kind.get_if<Kind::Webcam>()) return Kind::Webcam{cstring(k->device_id)};
  if (const auto* k = kind.get_if<Kind::Window>()) {
    return Kind::Window{k->window_id, cstring(k->app), cstring(k->title)};
  }
  if (const auto* k = kind.get_if<Kind::File>()) return Kind::File{cstring(k->path)};
  return kind;
}

}  // namespace

std::atomic<bool> PROMPTS_ALLOWED{false};

// ---- MacCapture ----

MacCapture::MacCapture(std::int64_t id, std::unique_ptr<Ctx> ctx, const KitApi& api)
    : id_(id), ctx_(std::move(ctx)), api_(api) {}

MacCapture::~MacCapture() {
  api_.capture_stop(id_);
  ctx_.reset();  // no callback uses it once the stop has returned
}

bool MacCapture::control(std::string_view action, std::int64_t value) {
  return api_.capture_control(id_, cstring(action).c_str(), saturate_i32(value)) == 1;
}

// ---- MacCaptureProvider ----

CameraResult<std::unique_ptr<CaptureHandle>> MacCaptureProvider::start(
    const brindlecast_core::config::SourceSpec& spec,
    std::shared_ptr<brindlecast_core::frame::FrameSlot> slot,
    std::shared_ptr<brindlecast_core::sources::SourceStatus> status) {
  return start_with(spec, std::move(slot), std::move(status), PROMPTS_ALLOWED.load());
}

CameraResult<std::unique_ptr<CaptureHandle>> MacCaptureProvider::start_without_prompt(
    const brindlecast_core::config::SourceSpec& spec,
    std::shared_ptr<brindlecast_core::frame::FrameSlot> slot,
    std::shared_ptr<brindlecast_core::sources::SourceStatus> status) {
  return start_with(spec, std::move(slot), std::move(status), false);
}

CameraResult<std::unique_ptr<CaptureHandle>> MacCaptureProvider::start_with(
    const brindlecast_core::config::SourceSpec& spec,
    std::shared_ptr<brindlecast_core::frame::FrameSlot> slot,
    std::shared_ptr<brindlecast_core::sources::SourceStatus> status, bool prompt) {
  using Kind = brindlecast_core::config::SourceKind;
  if (spec.kind.is<Kind::Renderer>()) {
    if (status) status->set("waiting for renderer");
    return std::unique_ptr<CaptureHandle>(std::make_unique<brindlecast_core::sources::Passive>());
  }
  if (spec.kind.is<Kind::TestPattern>()) {
    auto pattern = brindlecast_core::sources::TestPattern::start(
        std::move(slot), std::move(status), kPatternWidth, kPatternHeight, kPatternRate);
    if (!pattern) return std::move(pattern).error();
    return std::unique_ptr<CaptureHandle>(std::move(*pattern));
  }

  std::string text;
  try {
    auto object = brindlecast_core::config::to_json_value(without_nul(spec.kind));
    object.add("prompt", prompt);
    text = brindlecast_core::json::write_compact(object);
  } catch (const std::exception& e) {
    return CameraError::invalid(e.what());
  }
  auto ctx = std::make_unique<Ctx>(Ctx{std::move(slot), std::move(status)});
  char* err = nullptr;
  const std::int64_t id = api_.capture_start(cstring(text).c_str(), kCaptureRate, &on_frame,
                                             &on_status, ctx.get(), &err);
  if (id != 0) {
    if (err != nullptr) api_.free(err);  // a kit writes it only on failure; never leak it
    return std::unique_ptr<CaptureHandle>(std::make_unique<MacCapture>(id, std::move(ctx), api_));
  }
  ctx.reset();
  std::string message = take_string(err, api_);
  if (message.find("permission") != std::string::npos) {
    return CameraError::permission(std::move(message));
  }
  return CameraError::backend(std::move(message));
}

// ---- Callbacks ----

void on_frame(void* ctx, std::uint32_t width, std::uint32_t height, std::int64_t bytes_per_row,
              const std::uint8_t* pixels, std::uint64_t ts_ns) {
  auto* c = static_cast<Ctx*>(ctx);
  if (c == nullptr || !c->slot || pixels == nullptr || bytes_per_row <= 0) return;
  // The readable length is bytes per row times height, computed without overflow.
  const auto stride = static_cast<std::uint64_t>(bytes_per_row);
  if (height != 0 && stride > std::numeric_limits<std::size_t>::max() / height) return;
  const std::size_t readable = static_cast<std::size_t>(stride) * height;
  c->slot->publish(width, height, static_cast<std::size_t>(stride),
                   std::span<const std::uint8_t>(pixels, readable), ts_ns);
}

void on_status(void* ctx, const char* text) {
  auto* c = static_cast<Ctx*>(ctx);
  if (c == nullptr) return;
  std::string status = brindlecast_core::utf8::lossy(text ? std::string_view(text) : "");
  if (status.compare(0, 7, "running") == 0) {
    BC_INFO(kLogTarget, "capture status", {"status", status});
  } else {
    BC_WARN(kLogTarget, "capture status", {"status", status});
    if (c->slot) c->slot->clear();
  }
  if (c->status) c->status->set(std::move(status));
}

// ---- Listing and microphone ----

brindlecast_core::json::Value list_sources(const KitApi& api) {
  const std::string text = take_string(api.list_sources(), api);
  try {
    return brindlecast_core::json::parse(text);
  } catch (const std::exception& e) {
    auto error = brindlecast_core::json::Value::object();
    error.add("error", std::string(e.what()));
    return error;
  }
}

brindlecast_base::Status mic_start(std::string_view device_id, const KitApi& api) {
  char* err = api.mic_start(cstring(device_id).c_str());
  if (err == nullptr) return brindlecast_base::ok();
  return brindlecast_base::Err(take_string(err, api));
}

namespace {

// The one resampling state of the microphone stream: the rate it is for and its running figures.
struct MicResampler {
  std::mutex mu;
  std::optional<double> rate;                    // guarded by mu
  brindlecast_core::audio::ResampleState state;  // guarded by mu
};

MicResampler& mic_resampler() {
  static auto* r = new MicResampler;  // used from the microphone queue until the process ends
  return *r;
}

}  // namespace

void mic_samples(const float* samples, std::int32_t frames, std::int32_t channels, double rate) {
  if (samples == nullptr || frames < 1 || channels < 1) return;
  const std::size_t count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels);
  auto& rs = mic_resampler();
  std::lock_guard lock(rs.mu);
  // A rate that is not a number compares unequal to itself and so starts a fresh state each time;
  // the state's step then stays 1.
  if (!rs.rate || *rs.rate != rate) {
    rs.rate = rate;
    rs.state = brindlecast_core::audio::ResampleState::for_rate(rate);
  }
  brindlecast_core::audio::mic_push(rs.state, std::span<const float>(samples, count),
                                    static_cast<unsigned>(channels));
}

}  // namespace brindlecast_lib::mac
