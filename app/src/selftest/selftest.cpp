/*
 * Drives capture, segmentation and the virtual camera from the command line and prints the results
 * as plain text. Captures go through `start_capture`, whose `Running` holds the slot that receives
 * frames, the status text and the handle that is reset to end it. The listing from
 * `mac::list_sources` supplies the devices: `run` probes the first display, window and camera,
 * `run_segment_with` feeds camera frames to a presenter pipeline, and `run_ruru` pushes a solid
 * picture into a virtual camera and reads it back as a webcam. The three tests return 0 or 1 as
 * exit code.
 */
#include "selftest/selftest.h"

#include <BrindleCastKit.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "backend/backend.h"
#include "config/camera.h"
#include "config/source.h"
#include "frame/frame_slot.h"
#include "json/json.h"
#include "keying/keying_settings.h"
#include "mac/adapters.h"
#include "mac/backend.h"
#include "mac/capture.h"
#include "presenter/packet.h"
#include "presenter/pipeline.h"
#include "sources/source_status.h"

namespace brindlecast_lib::selftest {

namespace core = brindlecast_core;
using Clock = std::chrono::steady_clock;
using core::config::SourceKind;
using core::config::SourceSpec;

namespace {

// Flushes each time, so a report read through a pipe shows progress during the long sleeps and
// keeps its lines if the process dies later.
void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// Fixed-point text with one digit after the point: 29.97 prints as "30.0".
std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}
// The `*` takes the number of digits from `places`; with 0 the point goes too, so 41.7 prints as
// "42".
std::string decimals(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// A null frame gives "None" before anything is read from it; a 1280 by 720 frame gives
// "Some((1280, 720))".
std::string size_text(const core::frame::SharedFrame& f) {
  if (!f) return "None";
  return "Some((" + std::to_string(f->width) + ", " + std::to_string(f->height) + "))";
}

// The value with every object's members in key order, at every level.
core::json::Value sorted(const core::json::Value& v) {
  if (v.is_array()) {
    core::json::Value out = core::json::Value::array();
    // Items keep their order, because only object members are sorted; an object inside a list is
    // still sorted through the recursion.
    for (const auto& item : v.items()) out.push_back(sorted(item));
    return out;
  }
  if (v.is_object()) {
    // Pointers into `v` are sorted instead of the members, so no value is copied before its place
    // is known.
    std::vector<const core::json::Member*> members;
    for (const auto& m : v.as_object().members) members.push_back(&m);
    // Stable, so members that share a key keep their order: b, a1, a2 becomes a1, a2, b.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto* a, const auto* b) { return a->key < b->key; });
    core::json::Value out = core::json::Value::object();
    for (const auto* m : members) out.add(m->key, sorted(m->value));
    return out;
  }
  return v;
}

// The entries of `list` in the listing, or none when it is absent or not a list.
const std::vector<core::json::Value>* entries(const core::json::Value& listing,
                                              std::string_view list) {
  if (!listing.is_object()) return nullptr;
  const core::json::Value* v = listing.find(list);
  // An empty list counts as absent too, which is why callers take `front()` without a check of
  // their own.
  if (v == nullptr || !v->is_array() || v->items().empty()) return nullptr;
  // Points into `listing`, which has to outlive the result.
  return &v->items();
}

// Null when the entry is not an object, or the member is missing or not a string. The pointer
// refers into `entry`, so it must not outlast it.
const std::string* text_member(const core::json::Value& entry, std::string_view key) {
  if (!entry.is_object()) return nullptr;
  const core::json::Value* v = entry.find(key);
  return v != nullptr && v->is_string() ? &v->as_string() : nullptr;
}

// A number member that fits 32 bits unsigned.
std::optional<std::uint32_t> u32_member(const core::json::Value& entry, std::string_view key) {
  if (!entry.is_object()) return std::nullopt;
  const core::json::Value* v = entry.find(key);
  // Refuses instead of truncating: 4294967295 passes, while -1 and 4294967296 give none. A plain
  // cast would turn the latter into 0, the id of something else.
  if (v == nullptr || !v->is_integer() || v->as_integer().negative ||
      v->as_integer().as_unsigned() > 0xffffffffu)
    return std::nullopt;
  return static_cast<std::uint32_t>(v->as_integer().as_unsigned());
}

// The camera extension's state as (state word, sentence).
std::pair<std::string, std::string> extension_state() {
  // `mac::driver_status` gives the sentence first, so the pair is turned round here.
  auto [detail, state] = mac::driver_status();
  return {state, detail};
}

// Members are destroyed in reverse order, so `handle` is released before this struct lets go of
// the status and the slot.
struct Running {
  std::shared_ptr<core::frame::FrameSlot> slot = std::make_shared<core::frame::FrameSlot>();
  std::shared_ptr<core::sources::SourceStatus> status =
      std::make_shared<core::sources::SourceStatus>();
  std::unique_ptr<core::sources::CaptureHandle> handle;
};

// Uses `label` for the first two fields of the spec. The provider gets the same slot and status
// that the result carries, so the caller reads there what the capture delivers. On failure only
// the error is returned.
core::error::CameraResult<Running> start_capture(core::sources::CaptureProvider& provider,
                                                 const std::string& label, SourceKind kind) {
  Running r;
  auto started = provider.start(SourceSpec{label, label, std::move(kind)}, r.slot, r.status);
  if (!started.ok()) return started.error();
  r.handle = std::move(started.value());
  return r;
}

// The cell's input rate: none when no frame came or the last one is older than 2.5 s.
double input_rate(const core::frame::FrameSlot& slot) {
  // An age of exactly 2500 ms still counts; from 2501 the rate is 0.0 without asking the slot for
  // its own figure.
  auto age = slot.age_ms();
  if (!age || *age > 2500) return 0.0;
  return slot.fps();
}

// Looks at the first entry alone: if that one has no text id the answer is none, even when a later
// camera has one. The id is copied, so it does not depend on the listing's lifetime.
std::optional<std::string> first_camera_id(const core::json::Value& listing) {
  const auto* cams = entries(listing, "cameras");
  if (cams == nullptr) return std::nullopt;
  const std::string* id = text_member(cams->front(), "id");
  if (id == nullptr) return std::nullopt;
  return *id;
}

}  // namespace

// The last argument 1 replaces a value that is already set. setenv can race with getenv in other
// threads, so the call has to come before they start.
void prepare_ruru() { ::setenv("RURU_INCLUDE_VIRTUAL", "1", 1); }

bool capture(core::sources::CaptureProvider& provider, const std::string& label, SourceKind kind) {
  auto started = start_capture(provider, label, std::move(kind));
  if (!started.ok()) {
    say("[FAIL] " + label + ": " + started.error().message() + "\n");
    return false;
  }
  Running r = std::move(started.value());
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Taken once, so that the verdict, the printed size and the return value agree although newer
  // frames may keep arriving.
  const core::frame::SharedFrame newest = r.slot->latest();
  say(std::string("[") + (newest ? "ok" : "FAIL") + "] " + label + ": " +
      std::to_string(r.slot->frames()) + " frames, " + one_decimal(input_rate(*r.slot)) +
      " fps, size " + size_text(newest) + ", status '" + r.status->get() + "'\n");
  // Released after the report, which reads rate and status from the capture while it is still
  // held, and before the caller starts its next probe.
  r.handle.reset();
  return static_cast<bool>(newest);
}

int run(std::optional<std::string> video) {
  say(std::string("screen permission: ") + (vc_screen_permission(0) == 1 ? "true" : "false") +
      "\n");
  say("camera permission: " + std::to_string(vc_camera_permission(0)) + "\n");
  const core::json::Value listing = mac::list_sources();
  // Sorted for printing only; the picks below use the listing in its own order.
  say("sources: " + core::json::write_pretty(sorted(listing)) + "\n");

  mac::MacCaptureProvider provider;
  int code = 0;
  if (video) {
    // The one probe that can change the exit code. The display, window and webcam probes print
    // their verdict, and their return value is dropped.
    if (!capture(provider, "video file", SourceKind::File{*video})) code = 1;
  }
  if (const auto* displays = entries(listing, "displays")) {
    if (auto id = u32_member(displays->front(), "id"))
      capture(provider, "display", SourceKind::Display{*id});
  }
  if (const auto* windows = entries(listing, "windows")) {
    const auto& w = windows->front();
    auto id = u32_member(w, "id");
    const std::string* app = text_member(w, "app");
    const std::string* title = text_member(w, "title");
    // A window that lacks its id, app or title is passed over without a line in the report.
    if (id && app && title) capture(provider, "window", SourceKind::Window{*id, *app, *title});
  }
  if (auto cam = first_camera_id(listing)) capture(provider, "webcam", SourceKind::Webcam{*cam});
  say("camera extension: " + core::json::quote(extension_state().first) + "\n");
  return code;
}

int run_segment(std::uint64_t seconds) {
  // The segmenter is made by the callback only once a camera has been found and started.
  return run_segment_with(seconds, [] { return std::make_unique<mac::VisionSegment>(); });
}

// Runs distinct camera frames through a pipeline until the time is up. It returns 0 only when at
// least one mask came and no frame failed, so `seconds` of 0 ends in a failure.
int run_segment_with(std::uint64_t seconds,
                     const std::function<std::unique_ptr<core::presenter::Segment>()>& make) {
  const core::json::Value listing = mac::list_sources();
  const auto cam = first_camera_id(listing);
  if (!cam) {
    say("[FAIL] no camera\n");
    return 1;
  }
  mac::MacCaptureProvider provider;
  auto started = start_capture(provider, "seg", SourceKind::Webcam{*cam});
  if (!started.ok()) {
    say("[FAIL] camera: " + started.error().message() + "\n");
    return 1;
  }
  Running r = std::move(started.value());
  // Gives the camera a second to deliver before the measured time begins.
  std::this_thread::sleep_for(std::chrono::seconds(1));

  auto pipeline = std::make_unique<core::presenter::Pipeline>(make());
  const core::keying::KeyingSettings settings{};
  std::uint64_t masks = 0, errors = 0, processed = 0;
  double whole_ms_total = 0.0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> mask_size;
  double coverage = 0.0;
  std::size_t packet_len = 0;
  std::optional<core::presenter::Status> last_status;
  std::optional<std::uint64_t> last_ts;

  const auto begin = Clock::now();
  const auto end = begin + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    const core::frame::SharedFrame f = r.slot->latest();
    if (!f) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The slot keeps offering its newest frame, so the timestamp tells whether it was handled
    // already. Without this check one frame would be counted many times and the mask rate would
    // exceed the camera's.
    if (last_ts && *last_ts == f->ts_ns) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    last_ts = f->ts_ns;
    const auto t0 = Clock::now();
    const core::presenter::Packet packet = pipeline->process(*f, settings, t0);
    // Added before the status is looked at, so failed frames weigh in the average as well.
    whole_ms_total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    ++processed;
    last_status = packet.status;
    // Any status other than `Keyed` is an error here, and so is a keyed packet without bytes.
    if (packet.status != core::presenter::Status::Keyed || !packet.bytes) {
      ++errors;
      continue;
    }
    ++masks;
    const std::vector<std::uint8_t>& b = *packet.bytes;
    packet_len = b.size();
    core::presenter::PresenterPacket h;
    // Reads four bytes with the lowest first: 00 05 00 00 gives 5 << 8 = 1280. It indexes without
    // a bounds check.
    auto load32 = [&](std::size_t at) {
      return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
             static_cast<std::uint32_t>(b[at + 2]) << 16 |
             static_cast<std::uint32_t>(b[at + 3]) << 24;
    };
    // Has to precede the first `load32` call. A packet that stops here has already been counted in
    // `masks`.
    if (b.size() < core::presenter::kPresenterHeaderSize) continue;
    h.colour_width = load32(8);
    h.colour_height = load32(12);
    h.mask_width = load32(16);
    h.mask_height = load32(20);
    mask_size = std::make_pair(h.mask_width, h.mask_height);
    // The mask follows the header and the colour picture of 4 bytes per pixel; at 1280 by 720 that
    // picture takes 3686400 bytes. The cast makes the product `size_t` wide from the first factor
    // on.
    const std::size_t mask_at = core::presenter::kPresenterHeaderSize +
                                static_cast<std::size_t>(h.colour_width) * h.colour_height * 4;
    const std::size_t mask_len = static_cast<std::size_t>(h.mask_width) * h.mask_height;
    // Rules out a division by zero below and a mask that would reach past the end of the packet.
    if (mask_len > 0 && mask_at + mask_len <= b.size()) {
      const auto first = b.begin() + static_cast<std::ptrdiff_t>(mask_at);
      const auto person = std::count_if(first, first + static_cast<std::ptrdiff_t>(mask_len),
                                        [](std::uint8_t m) { return m >= 128; });
      // Overwritten for each mask, so the report shows the last one: 16384 of 65536 bytes at 128
      // or more gives 25 %.
      coverage = 100.0 * static_cast<double>(person) / static_cast<double>(mask_len);
    }
  }
  // Measured instead of taken from `seconds`, since the last frame may finish after `end`.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  const bool pass = masks > 0 && errors == 0;
  const std::string mask_text = mask_size ? "(" + std::to_string(mask_size->first) + ", " +
                                                std::to_string(mask_size->second) + ")"
                                          : "(0, 0)";
  const double rate = elapsed > 0.0 ? static_cast<double>(masks) / elapsed : 0.0;
  say(std::string("[") + (pass ? "ok" : "FAIL") + "] camera '" + r.status->get() + "' | input " +
      size_text(r.slot->latest()) + " | mask " + mask_text + " | " + one_decimal(rate) +
      " masks/s | " + one_decimal(masks > 0 ? pipeline->seg_ms() : 0.0) +
      " ms/mask (selfie segmentation) | person coverage " + decimals(coverage, 0) + " % | errors " +
      std::to_string(errors) + "\n");
  std::string status_text = "None";
  if (last_status) {
    // Indexed by the numeric value of `Status`, so the order must follow that enum; 0 prints as
    // "Some(Keyed)".
    static constexpr const char* kNames[] = {"Keyed",    "FallbackOriginal", "FallbackHidden",
                                             "Original", "NoSource",         "Lost"};
    status_text = std::string("Some(") + kNames[static_cast<std::uint32_t>(*last_status)] + ")";
  }
  say("pipeline: segment " + one_decimal(pipeline->seg_ms()) + " ms \u00b7 post " +
      decimals(pipeline->post_ms(), 2) + " ms \u00b7 whole frame incl. pack " +
      one_decimal(processed > 0 ? whole_ms_total / static_cast<double>(processed) : 0.0) +
      " ms \u00b7 envelope " + decimals(static_cast<double>(packet_len) / 1e6, 2) +
      " MB \u00b7 status " + status_text + "\n");
  pipeline.reset();
  r.handle.reset();
  return pass ? 0 : 1;
}

// Finds the virtual camera by name, streams a solid picture into it for six seconds and judges by
// the colour that returns through an ordinary webcam capture.
int run_ruru(int argc, char** argv) {
  // The process entry sets it on the main thread first; set here only when that did not happen.
  const char* include = std::getenv("RURU_INCLUDE_VIRTUAL");
  if (include == nullptr || std::string_view(include) != "1") prepare_ruru();
  bool reinstall = false;
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--reinstall") reinstall = true;
  }
  if (reinstall) {
    vc_install_camera_extension();
    // Polls for about 30 s at most, 60 turns of 500 ms. Whatever the last state was, the test goes
    // on and the listing decides.
    for (int i = 0; i < 60; ++i) {
      auto [state, text] = extension_state();
      say("driver: " + state + " " + text + "\n");
      // "activated" ends it too: nothing further is to come once the camera device is there.
      if (state == "error" || state == "activated") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }

  // Taken once, so a camera that appears after this moment is not found.
  const core::json::Value listing = mac::list_sources();
  const std::string* found = nullptr;
  if (const auto* cams = entries(listing, "cameras")) {
    for (const auto& c : *cams) {
      const std::string* name = text_member(c, "name");
      if (name != nullptr && *name == "BrindleCast Camera") {
        // Points into `listing`, which lives until the function returns. The first camera of that
        // name ends the search, and if it has no text id the camera counts as not visible.
        found = text_member(c, "id");
        break;
      }
    }
  }
  if (found == nullptr) {
    say("[FAIL] virtual camera 'BrindleCast Camera' is not visible to Video4Linux (extension "
        "inactive?)\n");
    return 1;
  }
  say("found virtual camera " + core::json::quote(*found) + "\n");

  auto backend = std::make_unique<mac::MacBackend>();
  const core::config::VirtualCameraConfig config{"default", "BrindleCast Camera", 1280, 720, 30};
  if (auto created = backend->create_camera(config); !created.ok()) {
    say("[FAIL] start: " + created.error().message() + "\n");
    return 1;
  }
  if (auto s = backend->start_camera("default"); !s.ok()) {
    say("[FAIL] start: " + s.error().message() + "\n");
    return 1;
  }

  mac::MacCaptureProvider provider;
  // Stays empty when the consumer cannot be opened. The pushes and the backend report still run
  // then, but the verdict is a failure.
  std::optional<Running> consumer;
  if (auto c = start_capture(provider, "v", SourceKind::Webcam{*found}); c.ok()) {
    consumer.emplace(std::move(c.value()));
  } else {
    say("[FAIL] open virtual camera as consumer: " + c.error().message() + "\n");
  }

  constexpr std::uint32_t kW = 1280, kH = 720;
  std::vector<std::uint8_t> picture(static_cast<std::size_t>(kW) * kH * 4);
  for (std::size_t i = 0; i < picture.size(); i += 4) {
    // The third byte is the red one the check below samples, with 240 as the sent value.
    picture[i] = 40;
    picture[i + 1] = 200;
    picture[i + 2] = 240;
    picture[i + 3] = 255;
  }
  std::uint64_t pushes = 0;
  const auto first_push = Clock::now();
  while (Clock::now() - first_push < std::chrono::seconds(6)) {
    // `pushes` numbers the frames from 0, and kW * 4 = 5120 is the length of one row in bytes. A
    // failed push is reported and the loop carries on.
    core::backend::OutputFrame frame{picture, pushes++, kW, kH, kW * 4};
    if (auto p = backend->push_frame("default", frame); !p.ok())
      say("push error: " + p.error().message() + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(33));
  }
  if (auto st = backend->status("default"); st.ok()) {
    // Indexed by the numeric value of the state, so the order must follow that enum.
    static constexpr const char* kStates[] = {"Stopped", "Connected", "Disconnected"};
    const auto& s = st.value();
    say("backend: pushed " + std::to_string(s.frames_pushed) + " dropped " +
        std::to_string(s.frames_dropped) + " state " + kStates[static_cast<std::uint8_t>(s.state)] +
        " (" + s.detail + ")\n");
  }

  bool pass = false;
  if (consumer) {
    // Read before the camera is stopped below, while the pushed picture should still be the
    // newest.
    const core::frame::SharedFrame f = consumer->slot->latest();
    // The lower bound keeps the divisor in the average from being 0.
    if (f && f->data.size() >= 3988) {
      std::uint64_t sum = 0;
      // 3988 is 4 * 997, so each step stays on the third byte of a 4-byte pixel while sampling
      // only a small part of the picture.
      for (std::size_t at = 2; at < f->data.size(); at += 3988) sum += f->data[at];
      const std::uint64_t avg = sum / (f->data.size() / 3988);
      say("consumer: " + std::to_string(consumer->slot->frames()) + " frames, avg red " +
          std::to_string(avg) + " (placeholder black = 0, sent image = 240)\n");
      // The sent 240 need not come back exactly: 101 and above passes, and the black placeholder
      // at 0 fails.
      pass = avg > 100;
    }
  }
  (void)backend->stop_camera("default");
  say(std::string("[") + (pass ? "ok" : "FAIL") + "] virtual camera end-to-end\n");
  consumer.reset();
  return pass ? 0 : 1;
}

}  // namespace brindlecast_lib::selftest
