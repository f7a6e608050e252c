/*
 * Keeps a table of virtual cameras and drives their sink streams through the kit, writing the
 * whole camera list to the extension after each creation or removal and before each start. Methods
 * fetch a shared camera under the table lock, release that lock and then lock the camera, so no
 * kit call runs under the table lock. Opening a stream waits without the camera's `mu` and then
 * compares generations to notice a stop or removal. Failed list writes and pushes answered with -2
 * set a flag that resync_if_needed acts on later. The extension's installation state is translated
 * separately, without the table.
 */
#include "mac/backend.h"

#include <optional>
#include <vector>

#include "base/result.h"
#include "log/log.h"
#include "util/utf8.h"

namespace brindlecast_lib::mac {

namespace {

using brindlecast_base::Err;
using brindlecast_core::backend::BackendStatus;
using brindlecast_core::backend::ConnectionState;
using brindlecast_core::backend::OutputFrame;
using brindlecast_core::config::VirtualCameraConfig;
using brindlecast_core::error::CameraError;
using brindlecast_core::error::CameraResult;

constexpr const char* kLogTarget = "brindlecast_lib::mac";
// Names the "default" camera and is also the device driver_status looks for, so both uses must
// keep the same value.
constexpr const char* kDefaultUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";
constexpr std::int32_t kStartTimeoutMs = 4000;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
// all. Upper-case output makes one UUID written in different cases give one UID.
std::string hyphenated(const std::uint8_t (&b)[16]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0F];
  }
  return out;
}

// The 16 bytes of a UUID text in simple, hyphenated, braced or URN form.
std::optional<std::string> uuid_form(std::string_view id) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // At most one wrapper is removed, and the prefix matches in lower case only. A prefixed UUID
  // without hyphens has 41 characters, matches neither branch and is refused by the length test
  // below.
  if (id.size() == kUrn.size() + 36 && id.substr(0, kUrn.size()) == kUrn) {
    id.remove_prefix(kUrn.size());
  } else if (id.size() == 38 && id.front() == '{' && id.back() == '}') {
    id = id.substr(1, 36);
  }
  const bool hyphens = id.size() == 36;
  if (!hyphens && id.size() != 32) return std::nullopt;
  std::uint8_t bytes[16] = {};
  // The length test keeps every read in range: 16 bytes take 32 digits, plus 4 hyphens in the long
  // form, so `pos` ends exactly at the end of the text.
  std::size_t pos = 0;
  for (int i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (id[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hex_value(id[pos]), lo = hex_value(id[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return hyphenated(bytes);
}

// The product wraps modulo 2^64, as FNV-1a expects, and an empty text returns the basis itself.
// Reading bytes as unsigned char keeps values from 0x80 up from being sign-extended before the
// xor.
std::uint64_t fnv1a(std::string_view bytes, std::uint64_t basis) {
  std::uint64_t h = basis;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::string code_text(const char* before, std::int32_t code) {
  return std::string(before) + " (code " + std::to_string(code) + ")";
}

}  // namespace

std::string device_uid(std::string_view id) {
  if (id == "default") return kDefaultUid;
  if (auto u = uuid_form(id)) return *u;
  const std::uint64_t a = fnv1a(id, 0xcbf29ce484222325ULL);
  // A second run over the same id supplies the other 64 bits; its basis is the first one with the
  // 32-bit halves swapped. Nothing random goes in, so an id keeps its UID across runs, and
  // changing either basis would give such cameras new devices.
  const std::uint64_t b = fnv1a(id, 0x84222325cbf29ce4ULL);
  std::uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    // The most significant byte goes first, with shifts from 56 down to 0, so the result does not
    // depend on the machine's byte order.
    bytes[i] = static_cast<std::uint8_t>(a >> (56 - 8 * i));
    bytes[8 + i] = static_cast<std::uint8_t>(b >> (56 - 8 * i));
  }
  // Version 4 goes into the high half of byte 6 and the variant bits 10 into the top of byte 8. A
  // hash byte 0xC7 would become 0x47 in byte 6 and 0x87 in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return hyphenated(bytes);
}

brindlecast_extension::CameraConfig control_entry(const VirtualCameraConfig& config,
                                                  const std::string& uid) {
  return brindlecast_extension::CameraConfig{config.id,     config.name, uid,         config.width,
                                             config.height, config.fps,  std::nullopt};
}

MacBackend::MacBackend(const KitApi& api)
    : api_(api), reopen_queue_(brindlecast_platform::dispatch::Queue::serial("vcam.reopen")) {}

// The shared pointer keeps the camera alive for the caller even when another thread removes it
// from the table meanwhile.
CameraResult<std::shared_ptr<Cam>> MacBackend::get(std::string_view id) {
  std::lock_guard lk(table_mu_);
  auto it = table_.find(std::string(id));
  if (it == table_.end()) return Err(CameraError::not_found(std::string(id)));
  return it->second;
}

CameraResult<> MacBackend::sync() {
  std::int32_t result = 0;
  {
    std::lock_guard serial(sync_mu_);
    // The pointers are copied first so that no camera is locked while the table is: a camera busy
    // in a kit call then delays this write but not lookups of other cameras.
    std::vector<std::shared_ptr<Cam>> cams;
    {
      std::lock_guard lk(table_mu_);
      cams.reserve(table_.size());
      for (auto& [id, cam] : table_) cams.push_back(cam);
    }
    std::vector<brindlecast_extension::CameraConfig> entries;
    entries.reserve(cams.size());
    for (auto& cam : cams) {
      std::lock_guard lk(cam->mu);
      entries.push_back(control_entry(cam->config, cam->uid));
    }
    const std::string text = brindlecast_extension::control_text(entries);
    result = api_.ruru_sync(text.c_str());
    // Stored while sync_mu_ is still held, so a slower, older write cannot replace the outcome of
    // a newer one.
    needs_resync_.store(result != 0);
  }
  if (result == 0) return {};
  if (result == -1) {
    return Err(CameraError::backend(
        "camera extension is not active \u2014 install and approve it in Settings"));
  }
  return Err(CameraError::backend(code_text("could not configure camera extension", result)));
}

void MacBackend::resync_if_needed() {
  if (!needs_resync_.load()) return;
  // On failure sync has set the flag again, so the next call makes another attempt.
  if (!sync().ok()) return;
  BC_INFO(kLogTarget, "camera extension device list synchronised");
  // A started camera that lost its extension gets its sink stream on the new extension process.
  std::vector<std::shared_ptr<Cam>> cams;
  {
    std::lock_guard lk(table_mu_);
    for (auto& [id, cam] : table_) cams.push_back(cam);
  }
  for (auto& cam : cams) {
    {
      std::lock_guard lk(cam->mu);
      if (!cam->started || cam->connected) continue;
    }
    // The captured pointer keeps the camera alive until the queue reaches it. The flags tested
    // above may be outdated by then, which is why reopen tests them again.
    reopen_queue_->async([this, cam] { reopen(*cam); });
  }
}

void MacBackend::reopen(Cam& c) {
  std::lock_guard open(c.open_mu);
  Opening o;
  {
    std::lock_guard lk(c.mu);
    if (!c.started || c.connected) return;  // stopped, or reconnected by a push meanwhile
    o = opening(c);
  }
  const std::int32_t r = open_stream(o);
  std::lock_guard lk(c.mu);
  // A stop or removal ran during the wait, so a stream that did open is closed and the camera's
  // fields stay as that change left them.
  if (c.generation != o.generation) {
    if (r == 0) api_.ruru_stop(o.uid.c_str());
    return;
  }
  // A failed open changes nothing here: the camera stays started and disconnected, and a later
  // successful push can still mark it connected.
  if (r == 0) {
    c.connected = true;
    c.status = "streaming";
  }
}

// The caller must hold c.mu. The generation is copied together with the size and rate, so the
// later comparison tells whether a stop or removal followed this copy.
MacBackend::Opening MacBackend::opening(const Cam& c) {
  return Opening{c.uid, static_cast<std::int32_t>(c.config.width),
                 static_cast<std::int32_t>(c.config.height),
                 static_cast<std::int32_t>(c.config.fps), c.generation};
}

std::int32_t MacBackend::open_stream(const Opening& o) const {
  return api_.ruru_start(o.uid.c_str(), o.width, o.height, o.fps, kStartTimeoutMs);
}

CameraResult<std::string> MacBackend::create_camera(const VirtualCameraConfig& config) {
  if (config.id == "default" && !((config.width == 1280 && config.height == 720) ||
                                  (config.width == 1920 && config.height == 1080))) {
    return Err(CameraError::invalid("the default camera supports 1280x720 or 1920x1080"));
  }
  {
    std::lock_guard lk(table_mu_);
    // The test and the insertion share one lock, so two creations of the same id cannot both
    // succeed. The lock must be gone before sync, which takes table_mu_ itself and would deadlock.
    if (table_.count(config.id) > 0) return Err(CameraError::already_exists(config.id));
    auto cam = std::make_shared<Cam>();
    cam->config = config;
    cam->uid = device_uid(config.id);
    table_.emplace(config.id, std::move(cam));
  }
  (void)sync();  // a failed write only leaves needs_resync set
  return config.id;
}

CameraResult<> MacBackend::remove_camera(std::string_view id) {
  std::shared_ptr<Cam> cam;
  {
    std::lock_guard lk(table_mu_);
    auto it = table_.find(std::string(id));
    if (it == table_.end()) return Err(CameraError::not_found(std::string(id)));
    cam = std::move(it->second);
    table_.erase(it);
  }
  {
    std::lock_guard lk(cam->mu);
    // A start still waiting for the device holds its own pointer to this camera and learns of the
    // removal only through the generation.
    ++cam->generation;
    api_.ruru_stop(cam->uid.c_str());
  }
  (void)sync();
  return {};
}

CameraResult<> MacBackend::start_camera(std::string_view id) {
  auto cam = get(id);
  if (!cam) return Err(cam.error());
  // The list is written first so that the extension has been told of this camera before its device
  // is awaited. A failed write ends the start here, with the camera unchanged.
  if (auto s = sync(); !s) return s;
  Cam& c = **cam;
  // The wait for the device holds only open_mu: status polls, stops and pushes go on meanwhile.
  std::lock_guard open(c.open_mu);
  Opening o;
  {
    std::lock_guard lk(c.mu);
    o = opening(c);
  }
  const std::int32_t r = open_stream(o);
  std::lock_guard lk(c.mu);
  if (c.generation != o.generation) {
    // Stopped or removed while the device came up: that change wins.
    if (r == 0) api_.ruru_stop(o.uid.c_str());
    return Err(CameraError::not_found(std::string(id)));
  }
  if (r == 0) {
    c.started = true;
    c.connected = true;
    c.status = "streaming";
    return {};
  }
  c.status = code_text("sink stream unavailable", r);
  if (r == -1) {
    return Err(CameraError::backend(
        "virtual camera device did not appear \u2014 is the extension installed and approved?"));
  }
  return Err(CameraError::backend(code_text("could not open the camera sink stream", r)));
}

CameraResult<> MacBackend::stop_camera(std::string_view id) {
  auto cam = get(id);
  if (!cam) return Err(cam.error());
  Cam& c = **cam;
  std::lock_guard lk(c.mu);
  // Raised even when the camera is not started, because that is how a start still waiting is
  // cancelled.
  ++c.generation;
  c.started = false;
  c.connected = false;
  c.status = "stopped";
  // Called under `mu`, so no push can slip in between the cleared flags and the kit's stop.
  api_.ruru_stop(c.uid.c_str());
  return {};
}

CameraResult<> MacBackend::push_frame(std::string_view id, const OutputFrame& frame) {
  auto cam = get(id);
  if (!cam) return Err(cam.error());
  Cam& c = **cam;
  std::lock_guard lk(c.mu);
  if (!c.started) return Err(CameraError::backend("camera not started"));
  const std::int32_t r = api_.ruru_push(c.uid.c_str(), frame.width, frame.height,
                                        frame.bytes_per_row, frame.pixels.data(), frame.pts_ns);
  // Success also sets `connected`, so a stream that works again shows as connected without a
  // reopen.
  if (r == 0) {
    ++c.frames_pushed;
    c.connected = true;
    return {};
  }
  ++c.frames_dropped;
  // Answer 1 is a dropped frame but no failure: it is counted, the camera stays connected and the
  // caller sees success.
  if (r == 1) return {};
  // Clearing `connected` makes resync_if_needed select this camera, but that pass runs only once
  // the resync flag is set, which of the push answers only -2 does.
  c.connected = false;
  c.status = "extension disconnected";
  // A device gone or replaced means a new extension process, which starts from its base list.
  if (r == -2) needs_resync_.store(true);
  return Err(CameraError::backend(code_text("push failed", r)));
}

CameraResult<BackendStatus> MacBackend::status(std::string_view id) {
  auto cam = get(id);
  if (!cam) return Err(cam.error());
  Cam& c = **cam;
  std::lock_guard lk(c.mu);
  const bool present = api_.ruru_device_present(c.uid.c_str()) == 1;
  BackendStatus s;
  if (!c.started) {
    s.state = ConnectionState::Stopped;
  } else {
    // Both signs are needed: `connected` reflects the last open or push, so a device that has
    // since vanished is reported as disconnected before another push fails.
    s.state = c.connected && present ? ConnectionState::Connected : ConnectionState::Disconnected;
  }
  s.detail = present ? c.status : c.status + " (device not visible to the system)";
  s.frames_pushed = c.frames_pushed;
  s.frames_dropped = c.frames_dropped;
  return s;
}

std::pair<std::string, std::string> driver_status(const KitApi& api) {
  static const std::string kHint =
      "Run BrindleCast from the install tree of the project's release build, where the camera "
      "extension is "
      "installed beside the application.";
  const std::int32_t code = api.camera_extension_status();
  // `code` was read before this refresh, so the answer below still describes the earlier state and
  // a change shows up in a later call.
  if (code == 1 || code == 2) api.refresh_camera_extension();
  const std::int32_t error_code = api.camera_extension_error_code();
  const char* raw = api.camera_extension_error();
  // A null error text becomes an empty string, and invalid UTF-8 is made valid before it reaches
  // the user.
  const std::string error =
      brindlecast_core::utf8::lossy(raw ? std::string_view(raw) : std::string_view());
  switch (code) {
    case 0:
      return {"Camera extension is not installed.", "not_installed"};
    case 1:
      return {"Activation requested. If the system prompts for approval, open extension settings.",
              "activation_requested"};
    case 2:
      return {"Enable BrindleCast in the extension settings \u2192 Camera Extensions.",
              "awaiting_approval"};
    case 3:
      // An enabled extension counts as activated only once the default camera's device is visible;
      // until then the state word is the same as for code 1.
      if (api.ruru_device_present(kDefaultUid) == 1)
        return {"Camera extension is active.", "activated"};
      return {"Extension enabled; waiting for the camera device to appear\u2026",
              "activation_requested"};
    case 4:
      // Error codes 2 and 3 add the installation hint and report "unavailable"; other codes pass
      // the kit's text on alone as "error".
      if (error_code == 2 || error_code == 3) return {error + ". " + kHint, "unavailable"};
      return {error, "error"};
    case 5:
      return {"This build has no embedded camera extension (development build). " + kHint,
              "unavailable"};
    case 6:
      return {"Deactivation requested\u2026", "not_installed"};
    case 8:
      return {"Restart the computer to finish activating the camera extension.",
              "awaiting_approval"};
    default:
      // Code 7 and every number without a case of its own end here.
      return {"Camera extension was removed.", "not_installed"};
  }
}

}  // namespace brindlecast_lib::mac
