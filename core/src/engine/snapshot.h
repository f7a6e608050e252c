#pragma once
// Snapshot: the read-only view of the engine that the control UI polls, with one SourceInfo per
// source and one CameraInfo per virtual camera, and its compact JSON form. Engine::snapshot
// builds it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "config/camera.h"
#include "config/persisted_state.h"
#include "config/source.h"
#include "json/json.h"

namespace brindlecast_core::engine {

// A source's newest frame older than this shows an input rate of 0.
inline constexpr std::uint64_t kInputStaleMs = 2500;

struct SourceInfo {
  std::string id;
  std::string name;
  config::SourceKind kind;
  std::string status;                // the status cell's text; empty until something writes it
  std::optional<std::string> error;  // the kept start error; none while the capture runs
  double input_fps = 0.0;            // 0 when the newest frame is older than 2500 ms or none came
  std::uint64_t frames_in = 0;       // frames published into the cell since it was made
  std::optional<std::uint64_t> age_ms;  // since the newest frame; none when none ever came

  bool operator==(const SourceInfo&) const = default;
};

struct CameraInfo {
  std::string id;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  config::Composition composition;                // the live composition
  bool running = false;                           // the saved "running" flag
  bool output_active = false;                     // the render thread pushes frames
  double output_fps = 0.0;                        // over the render thread's last completed window
  std::uint64_t frames_out = 0;                   // pushes made, failed ones included
  std::uint64_t dropped_frames = 0;               // frame slots missed because the thread ran late
  std::uint64_t push_errors = 0;                  // pushes the backend refused
  double process_ms = 0.0;                        // duration of the render thread's last pass
  std::optional<backend::BackendStatus> backend;  // none when the backend's status call failed
  std::optional<std::string> last_error;          // text of the last failed start

  bool operator==(const CameraInfo&) const = default;
};

struct Snapshot {
  config::Roles roles;
  std::vector<SourceInfo> sources;  // in order of addition
  std::vector<CameraInfo> cameras;  // in order of creation

  bool operator==(const Snapshot&) const = default;
};

// Written only, every key always present (null for an absent optional), in field order.
void json_write(json::ObjectWriter& w, const SourceInfo& info);
void json_write(json::ObjectWriter& w, const CameraInfo& info);
void json_write(json::ObjectWriter& w, const Snapshot& snapshot);

// The compact JSON text (no white space) of the poll reply.
std::string to_json(const Snapshot& snapshot);

}  // namespace brindlecast_core::engine
