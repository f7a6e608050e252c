// Camera-extension installation and status: activation, deactivation and properties requests
// to the system-extension manager, answered on one queue (the main queue in the application),
// kept as one state code plus the text and code of the last failed request.
//
// The vc_*camera_extension* functions use one process-wide installer whose application root is
// the folder above the executable's folder; tests make their own over any manager and queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dispatch/queue.h"
#include "mediaio/system_extension.h"

namespace brindlecast_kit::extension {

constexpr const char* kExtensionIdentifier = "marrowfieldsoft.brindlecast.cameraextension";

// CameraExtensionState.
enum State : std::int32_t {
  kNotInstalled = 0,
  kActivationRequested = 1,
  kAwaitingApproval = 2,
  kEnabled = 3,
  kFailed = 4,
  kNotEmbedded = 5,
  kDeactivationRequested = 6,
  kRemoved = 7,
  kNeedsRestart = 8,
};

class Installer {
 public:
  // `answers` is where every request is answered and where the request fields live.
  Installer(std::string app_root,
            std::shared_ptr<brindlecast_platform::mediaio::ExtensionManager> manager,
            std::shared_ptr<brindlecast_platform::dispatch::Queue> answers);
  ~Installer();

  // 1 submitted; 5 the extension executable is not at its place under the application root.
  std::int32_t install();
  // 6.
  std::int32_t uninstall();
  // Asks for the current properties unless a request is still waiting. The first refresh also
  // starts an extension that was activated before but is not running (after a logout or crash).
  void refresh();
  std::int32_t state() const { return state_.load(std::memory_order_acquire); }

  struct Delegate;

 private:
  void submit(std::shared_ptr<brindlecast_platform::mediaio::ExtensionRequest> request);

  const std::string app_root_;
  const std::shared_ptr<brindlecast_platform::mediaio::ExtensionManager> manager_;
  const std::shared_ptr<brindlecast_platform::dispatch::Queue> answers_;
  std::atomic<std::int32_t> state_{kNotInstalled};
  // Only on the answer queue:
  std::shared_ptr<Delegate> delegate_;
  std::shared_ptr<brindlecast_platform::mediaio::ExtensionRequest> current_;
  std::shared_ptr<brindlecast_platform::mediaio::ExtensionRequest> properties_;
  bool restart_checked_ = false;
};

// The application root of this process: the folder above the executable's folder
// ("<prefix>/bin/brindlecast" gives "<prefix>", the build tree's "<build>/app/brindlecast" gives
// "<build>").
std::string application_root();
// The folder that keeps activation records: the application data folder.
std::string records_folder();

Installer& shared_installer();

}  // namespace brindlecast_kit::extension
