// The capture core: description decoding, the capture factory, the callback gate, the table of
// running captures and the three capture entry points of the C interface.

#include "capture_core.h"

#include <exception>
#include <limits>
#include <map>
#include <utility>

#include "dispatch/clock.h"
#include "json/json.h"
#include "kit_text.h"

namespace brindlecast_kit {

// ---- CallbackGate ----

// Marks the calling thread as the one inside a callback for as long as it lives (under mu_).
class CallbackGate::Holding {
 public:
  // Relaxed order is enough because a thread only compares the slot with its own id, and only that
  // thread can have stored it. Another thread may read a stale value, but never one equal to its
  // own id.
  explicit Holding(std::atomic<std::thread::id>& slot) : slot_(slot) {
    slot_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  // A default thread id matches no running thread, so the slot reads as free again, also when the
  // callback leaves by an exception.
  ~Holding() { slot_.store(std::thread::id(), std::memory_order_relaxed); }
  Holding(const Holding&) = delete;
  Holding& operator=(const Holding&) = delete;

 private:
  std::atomic<std::thread::id>& slot_;
};

// The frame callback runs with mu_ held. The mutex is not recursive, so a callback must not call
// deliver or report on its own gate.
void CallbackGate::deliver(const PixelBuffer& buffer, std::uint64_t ts_ns) {
  if (buffer.format != kFourccBGRA) return;  // foreign buffers cost nothing
  std::lock_guard lock(mu_);
  if (!open_ || frame_ == nullptr) return;
  // A PixelLock may answer null when its pixels are unavailable. The frame is then skipped without
  // a callback, but unlock is still called, so implementations must accept unlock after a null
  // lock.
  const std::uint8_t* base = buffer.lock ? buffer.lock->lock() : buffer.base;
  if (base != nullptr) {
    Holding holding(in_callback_);
    frame_(ctx_, buffer.width, buffer.height, buffer.bytes_per_row, base, ts_ns);
  }
  if (buffer.lock) buffer.lock->unlock();
}

void CallbackGate::report(std::string_view text) {
  std::lock_guard lock(mu_);
  if (!open_ || status_ == nullptr) return;
  const std::string copy(text);  // NUL-terminated for the call
  Holding holding(in_callback_);
  status_(ctx_, copy.c_str());
}

// From another thread this waits on mu_ until the running callback is done. From inside a
// callback, such as a frame callback that calls vc_capture_stop on its own capture, locking mu_
// again would deadlock, so the thread id is checked first.
void CallbackGate::close() {
  if (in_callback_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    open_ = false;  // this thread holds mu_: it is inside one of this gate's callbacks
    return;
  }
  std::lock_guard lock(mu_);
  open_ = false;
}

bool CallbackGate::is_open() const {
  // As in close, a thread inside one of this gate's callbacks already holds mu_ and reads the flag
  // directly.
  if (in_callback_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return open_;
  std::lock_guard lock(mu_);
  return open_;
}

bool Capture::control(std::string_view, std::int64_t) { return false; }

// ---- Description ----

namespace {

// All decoding failures share this one text, whether the JSON is malformed, the root is not an
// object or a member has the wrong type.
CaptureError invalid_spec() { return CaptureError("invalid source spec"); }

// The member `key`, or null when it is absent or JSON null.
const brindlecast_core::json::Value* member(const brindlecast_core::json::Value& object,
                                            std::string_view key) {
  const auto* v = object.find(key);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

// An absent member gives nullopt, but one of the wrong type throws, so a mistyped optional member
// fails the start instead of being ignored.
std::optional<std::string> text_member(const brindlecast_core::json::Value& object,
                                       std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) throw invalid_spec();
  return v->as_string();
}

std::optional<std::uint32_t> u32_member(const brindlecast_core::json::Value& object,
                                        std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_integer()) throw invalid_spec();
  const auto& i = v->as_integer();
  // The sign is tested before the magnitude is used. 4294967295 is accepted, while 4294967296 and
  // -1 are refused rather than wrapped into some other valid id.
  if (i.negative || i.as_unsigned() > std::numeric_limits<std::uint32_t>::max())
    throw invalid_spec();
  return static_cast<std::uint32_t>(i.as_unsigned());
}

std::optional<bool> bool_member(const brindlecast_core::json::Value& object, std::string_view key) {
  const auto* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_bool()) throw invalid_spec();
  return v->as_bool();
}

}  // namespace

// Checks types only. Which id or path a kind requires is decided in make_capture, and members not
// read here are ignored.
SourceKindSpec decode_spec(std::string_view json) {
  brindlecast_core::json::Value root;
  try {
    root = brindlecast_core::json::parse(json);
  } catch (const std::exception&) {
    throw invalid_spec();
  }
  if (!root.is_object()) throw invalid_spec();
  SourceKindSpec spec;
  auto type = text_member(root, "type");
  if (!type) throw invalid_spec();
  spec.type = std::move(*type);
  spec.device_id = text_member(root, "device_id");
  spec.display_id = u32_member(root, "display_id");
  spec.window_id = u32_member(root, "window_id");
  spec.app = text_member(root, "app");
  spec.title = text_member(root, "title");
  spec.path = text_member(root, "path");
  spec.prompt = bool_member(root, "prompt");
  return spec;
}

// Zero and negative rates also end up as 1, so the builders receive a rate from 1 to 60 and can
// divide by it.
int clamp_fps(std::int32_t fps) {
  if (fps < 2) return 1;
  if (fps > 60) return 60;
  return fps;
}

// Each branch checks the one member its kind cannot do without before calling the builder, so a
// missing id or path fails before anything is started.
std::unique_ptr<Capture> make_capture(std::string_view json, int fps,
                                      std::shared_ptr<CallbackGate> gate,
                                      const CaptureKinds& kinds) {
  const SourceKindSpec spec = decode_spec(json);
  // A description without "prompt" may ask the user for permission; only an explicit false turns
  // that off.
  const bool prompt = spec.prompt.value_or(true);
  if (spec.type == "webcam") {
    if (!spec.device_id) throw CaptureError("missing device_id");
    return kinds.camera(*spec.device_id, prompt, std::move(gate));
  }
  if (spec.type == "display") {
    if (!spec.display_id) throw CaptureError("missing display_id");
    return kinds.display(*spec.display_id, fps, prompt, std::move(gate));
  }
  if (spec.type == "window") {
    if (!spec.window_id) throw CaptureError("missing window_id");
    return kinds.window(*spec.window_id, spec.app.value_or(""), spec.title.value_or(""), fps,
                        prompt, std::move(gate));
  }
  // Both type names lead to the same builder, which takes neither the rate nor the prompt flag.
  if (spec.type == "video_file" || spec.type == "file") {
    if (!spec.path) throw CaptureError("missing path");
    return kinds.file(*spec.path, std::move(gate));
  }
  throw CaptureError("unsupported source type " + spec.type);
}

// ---- The table of running captures ----

namespace {

// Maps ids to running captures. Callers take shared pointers out under the lock and use them after
// it is released, so a slow stop on one capture does not block work on others.
class CaptureRegistry {
 public:
  struct Entry {
    // Shared so that a control call already in progress keeps the object alive while another
    // thread removes and stops it.
    std::shared_ptr<Capture> capture;
    std::shared_ptr<CallbackGate> gate;
  };

  std::int64_t add(Entry entry) {
    std::lock_guard lock(mu_);
    // Ids only count upward and are not reused, so a stale id held by the application cannot reach
    // a later capture. Starting at 1 leaves 0 free to mean failure.
    const std::int64_t id = next_++;
    items_.emplace(id, std::move(entry));
    return id;
  }
  std::shared_ptr<Capture> get(std::int64_t id) {
    std::lock_guard lock(mu_);
    const auto it = items_.find(id);
    return it == items_.end() ? nullptr : it->second.capture;
  }
  // Lookup and erase happen under one lock, so an entry is handed to a single caller and its
  // capture is stopped through the table once.
  std::optional<Entry> remove(std::int64_t id) {
    std::lock_guard lock(mu_);
    const auto it = items_.find(id);
    if (it == items_.end()) return std::nullopt;
    Entry entry = std::move(it->second);
    items_.erase(it);
    return entry;
  }

 private:
  std::mutex mu_;  // held only for the map operations, never across a capture's own calls
  std::map<std::int64_t, Entry> items_;
  std::int64_t next_ = 1;
};

CaptureRegistry& registry() {
  static auto* r = new CaptureRegistry;  // lives for the whole process, also past static teardown
  return *r;
}

class SystemKinds final : public CaptureKinds {
 public:
  std::unique_ptr<Capture> camera(const std::string& device_id, bool prompt,
                                  std::shared_ptr<CallbackGate> gate) const override {
    return make_camera_capture(device_id, prompt, std::move(gate));
  }
  std::unique_ptr<Capture> display(std::uint32_t display_id, int fps, bool prompt,
                                   std::shared_ptr<CallbackGate> gate) const override {
    return make_screen_capture(display_id, fps, prompt, std::move(gate));
  }
  std::unique_ptr<Capture> window(std::uint32_t window_id, const std::string& app,
                                  const std::string& title, int fps, bool prompt,
                                  std::shared_ptr<CallbackGate> gate) const override {
    return make_window_capture(window_id, app, title, fps, prompt, std::move(gate));
  }
  std::unique_ptr<Capture> file(const std::string& path,
                                std::shared_ptr<CallbackGate> gate) const override {
    return make_file_capture(path, std::move(gate));
  }
};

// Stops a capture and closes its gate even when the capture's own stop fails.
void stop_entry(CaptureRegistry::Entry& entry) {
  try {
    // An exception is swallowed here because the callers are a C entry point and a failure path
    // that must go on to close the gate.
    if (entry.capture) entry.capture->stop();
  } catch (...) {
  }
  entry.gate->close();
}

}  // namespace

const CaptureKinds& system_kinds() {
  static const SystemKinds kinds;
  return kinds;
}

std::uint64_t host_ns() { return brindlecast_platform::dispatch::now_ns(); }

// Turns a description into a running, registered capture and every exception into a text plus id
// 0. Builders report their first "running" before they return, so callbacks can reach ctx before
// the caller knows the id.
std::int64_t capture_start(const CaptureKinds& kinds, const char* spec, std::int32_t fps,
                           FrameCallback frame, StatusCallback status, void* ctx, char** err) {
  std::string failure;
  std::shared_ptr<CallbackGate> gate;
  try {
    gate = std::make_shared<CallbackGate>(frame, status, ctx);
    // The gate is copied, not moved, into both the builder and the entry, because the failure path
    // at the end still needs it.
    CaptureRegistry::Entry entry{make_capture(text_of(spec), clamp_fps(fps), gate, kinds), gate};
    if (!entry.capture) throw CaptureError("capture start failed");
    try {
      // The entry is passed by copy so that it stays intact if the insertion throws; the catch
      // block then still has the running capture to stop.
      return registry().add(entry);
    } catch (...) {
      stop_entry(entry);
      throw;
    }
  } catch (const CaptureError& e) {
    failure = e.description();
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown error";
  }
  if (gate) gate->close();  // whatever a failed constructor left running, nothing reaches ctx
  // On success *err is left untouched, so callers should test the returned id rather than the
  // pointer.
  if (err != nullptr) *err = heap_copy(failure);
  return 0;
}

}  // namespace brindlecast_kit

extern "C" {

int64_t vc_capture_start(const char* spec, int32_t fps, FrameCallback frame, StatusCallback status,
                         void* ctx, char** err) {
  return brindlecast_kit::capture_start(brindlecast_kit::system_kinds(), spec, fps, frame, status,
                                        ctx, err);
}

int32_t vc_capture_control(int64_t id, const char* command, int32_t value) {
  // The local shared pointer keeps the capture alive during control, even if it is stopped
  // meanwhile.
  const auto capture = brindlecast_kit::registry().get(id);
  if (!capture) return 0;
  try {
    return capture->control(brindlecast_kit::text_of(command), value) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

void vc_capture_stop(int64_t id) {
  // The entry leaves the table before the stop begins, so new control calls see an unknown id, and
  // the table lock is free while the stop waits for a callback.
  auto entry = brindlecast_kit::registry().remove(id);
  if (entry) brindlecast_kit::stop_entry(*entry);
}

}  // extern "C"
