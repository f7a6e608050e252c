// Platform, permissions, microphone and camera-extension commands.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "BrindleCastKit.h"
#include "base/os_error.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/identity.h"
#include "mac/capture.h"

extern char** environ;

namespace brindlecast_lib::commands {

namespace {

struct Platform {
  std::string os;
  bool native_capture = true;
  bool fixed_default_camera = false;
};

void json_write(router::json::ObjectWriter& w, const Platform& p) {
  w.add("os", p.os)
      .add("native_capture", p.native_capture)
      .add("fixed_default_camera", p.fixed_default_camera);
}

struct Permissions {
  bool screen = false;
  std::int32_t camera = 0;
  std::int32_t mic = 0;
};

void json_write(router::json::ObjectWriter& w, const Permissions& p) {
  w.add("screen", p.screen).add("camera", p.camera).add("mic", p.mic);
}

struct DriverStatus {
  std::string state;
  std::string detail;
};

void json_write(router::json::ObjectWriter& w, const DriverStatus& s) {
  w.add("state", s.state).add("detail", s.detail);
}

// Without an extension bridge there is nothing to install.
constexpr std::string_view kNoExtension =
    "This build has no embedded camera extension (development build).";

DriverStatus driver_status(const App& app) {
  if (app.driver_status) {
    auto [detail, state] = app.driver_status();
    return {std::move(state), std::move(detail)};
  }
  return {"unavailable", std::string(kNoExtension)};
}

// The settings tool, looked up only in absolute entries of the search path.
std::optional<std::filesystem::path> find_tool(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate))
      return candidate;
  }
  return std::nullopt;
}

// Starts `tool link` with the application's standard streams; a helper thread reaps the
// child so that no zombie is left. Fails with the system's text when it cannot start.
router::Answer open_link(const std::string& link) {
  auto tool = find_tool("xdg-open");
  if (!tool) return router::Answer::failure("xdg-open not found");
  std::string tool_text = tool->string();
  char* argv[] = {tool_text.data(), const_cast<char*>(link.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, tool_text.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return router::Answer::failure(brindlecast_base::os_error_text(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return router::Answer::nothing();
}

std::string privacy_anchor(std::string_view pane) {
  if (pane == "mic") return "Privacy_Microphone";
  if (pane == "screen") return "Privacy_ScreenCapture";
  if (pane == "camera") return "Privacy_Camera";
  return "Privacy";
}

}  // namespace

void add_system_commands(Table& t) {
  // What the pages adapt to; consults no state.
  t.add("platform", Runs::Sync, [](Call&) -> Work {
    return [] { return Answer::json(Platform{std::string(kOsName), true, false}); };
  });
  // Prompts for at most the one kind named exactly by `request`.
  t.add("permissions", Runs::Pool, [](Call& c) -> Work {
    auto request = c.opt<std::string>("request").value_or("");
    return [request] {
      Permissions p;
      p.screen = vc_screen_permission(request == "screen" ? 1 : 0) == 1;
      p.camera = vc_camera_permission(request == "camera" ? 1 : 0);
      p.mic = vc_mic_permission(request == "mic" ? 1 : 0);
      return Answer::json(p);
    };
  });
  t.add("open_privacy_settings", Runs::Sync, [](Call& c) -> Work {
    auto pane = c.req<std::string>("pane");
    return [pane] {
      if (pane == "extensions") {
        if (!vc_open_extension_settings())
          return Answer::failure("Could not open extension settings.");
        return Answer::nothing();
      }
      return open_link("x-apple.systempreferences:com.apple.preference.security?" +
                       privacy_anchor(pane));
    };
  });
  t.add("mic_start", Runs::Pool, [](Call& c) -> Work {
    auto id = c.req<std::string>("id");
    return [id] { return done(mac::mic_start(id)); };
  });
  t.add("mic_stop", Runs::Sync, [](Call&) -> Work {
    return [] {
      vc_mic_stop();
      return Answer::nothing();
    };
  });
  t.add("mic_level", Runs::Sync, [](Call&) -> Work {
    return [] { return Answer::json(static_cast<double>(vc_mic_level())); };
  });
  // Polled every second with snapshot: a failed configuration write is repeated first.
  t.add("driver_status", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      if (app->resync_backend) app->resync_backend();
      return Answer::json(driver_status(*app));
    };
  });
  // The request's outcome shows through driver_status; a build without the extension fails
  // at once with the status sentence instead of pretending a request went out.
  t.add("driver_install", Runs::Sync, [](Call& c) -> Work {
    auto app = c.app();
    return [app] {
      if (vc_install_camera_extension() == 5) return Answer::failure(driver_status(*app).detail);
      return Answer::nothing();
    };
  });
  t.add("driver_uninstall", Runs::Sync, [](Call&) -> Work {
    return [] {
      (void)vc_uninstall_camera_extension();
      return Answer::nothing();
    };
  });
}

}  // namespace brindlecast_lib::commands
