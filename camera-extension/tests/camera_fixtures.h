// What the extension's tests build their cameras and checks from: the device identifiers, the
// control property's address, camera configurations and their list text, what a host shows of
// the control property and the devices, a stream's median frame gap, and a bounded wait.
#pragma once

#include <algorithm>
#include <chrono>
#include <map>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "dispatch/clock.h"
#include "extension_config/camera_config.h"
#include "mediaio/consumer.h"
#include "mediaio/types.h"

namespace brindlecast_extension::testing {

inline constexpr const char* kBaseUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";
inline constexpr const char* kUidA = "11111111-2222-4333-8444-55555555555A";
inline constexpr const char* kUidB = "11111111-2222-4333-8444-55555555555B";
inline constexpr const char* kUidC = "11111111-2222-4333-8444-55555555555C";
inline const brindlecast_platform::mediaio::PropertyAddress kControl{
    controlProperty.selector, controlProperty.scope, controlProperty.element};

// Camera `id` ("default" is named "BrindleCast Camera", any other "Cam <id>").
inline CameraConfig cam(std::string id, std::string uuid, std::int64_t w = 320,
                        std::int64_t h = 180, std::int64_t fps = 30,
                        std::optional<std::string> placeholder = std::nullopt) {
  return CameraConfig{id,
                      id == "default" ? "BrindleCast Camera" : "Cam " + id,
                      std::move(uuid),
                      w,
                      h,
                      fps,
                      std::move(placeholder)};
}

// The JSON array text of `cams`, as the control property carries it.
inline std::string list(const std::vector<CameraConfig>& cams) {
  std::string out = "[";
  for (std::size_t i = 0; i < cams.size(); ++i) out += (i ? "," : "") + encode(cams[i]);
  return out + "]";
}

// The default device's control property text as `client` reads it, or "(<status>)".
inline std::string control_text(brindlecast_platform::mediaio::Host& client) {
  namespace mediaio = brindlecast_platform::mediaio;
  auto d = mediaio::find_device(client, kBaseUid);
  auto v = client.get_property(d.value().id, kControl);
  const auto* text = std::get_if<std::string>(&v.value());
  return v.ok() && text ? *text
                        : "(" + std::string(mediaio::status_text(mediaio::status_of(v))) + ")";
}

// The devices `client` lists, by UID.
inline std::map<std::string, brindlecast_platform::mediaio::DeviceEntry> devices_by_uid(
    brindlecast_platform::mediaio::Host& client) {
  std::map<std::string, brindlecast_platform::mediaio::DeviceEntry> out;
  for (auto& d : brindlecast_platform::mediaio::list_devices(client)) out[d.uid] = d;
  return out;
}

// The median gap between consecutive host times, in ns: the rate a stream keeps, whatever the
// lateness of a single tick on a busy machine.
inline std::uint64_t median_gap(const std::vector<std::uint64_t>& times) {
  std::vector<std::uint64_t> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  std::sort(gaps.begin(), gaps.end());
  return gaps.empty() ? 0 : gaps[gaps.size() / 2];
}

// Polls `pred` until it holds or `limit` passes (the bound only guards against hangs).
template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const std::uint64_t deadline = brindlecast_platform::dispatch::deadline_after(limit);
  while (!pred()) {
    if (brindlecast_platform::dispatch::now_ns() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brindlecast_extension::testing
