// Camera-extension installation and status (see extension.h).

#include "extension.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "BrindleCastKit.h"
#include "kit_text.h"

namespace brindlecast_kit::extension {

namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
using RequestPtr = std::shared_ptr<mediaio::ExtensionRequest>;

namespace {

void system_log(int priority, const std::string& text) {
  // The C library's openlog keeps the identifier pointer instead of copying the text, so it must
  // point to a string that outlives later log calls.
  openlog(kExtensionIdentifier, LOG_PID, LOG_USER);
  // The fixed "%s" format keeps percent signs in paths or error texts from being read as
  // conversions.
  syslog(priority, "%s", text.c_str());
}

}  // namespace

// Receives every answer on the answer queue; answers to a request that is no longer the current
// one (or the current properties request) are ignored.
struct Installer::Delegate final : mediaio::ExtensionRequestDelegate {
  explicit Delegate(Installer& owner) : owner(owner) {}
  // A plain reference, so the installer has to outlive any answer that can still arrive.
  Installer& owner;

  // Release order makes an error text and code written beforehand visible to a thread that reads
  // the new state with acquire order.
  void set(std::int32_t s) { owner.state_.store(s, std::memory_order_release); }

  mediaio::ReplacementAction replacing(const RequestPtr&, const mediaio::ExtensionProperties&,
                                       const mediaio::ExtensionProperties&) override {
    return mediaio::ReplacementAction::replace;
  }

  void needs_user_approval(const RequestPtr& r) override {
    if (r == owner.current_) set(kAwaitingApproval);
  }

  void finished(const RequestPtr& r, mediaio::RequestResult result) override {
    if (r != owner.current_) return;
    // Clearing the current request lets a later refresh query properties again.
    owner.current_.reset();
    if (result == mediaio::RequestResult::completed) {
      set(owner.state() == kDeactivationRequested ? kRemoved : kEnabled);
    } else if (result == mediaio::RequestResult::will_complete_after_reboot) {
      set(kNeedsRestart);
    }
  }

  void failed(const RequestPtr& r, const mediaio::ExtensionError& error) override {
    // A failed properties query only clears its slot; the last known state and error text stay as
    // they were.
    if (r == owner.properties_) {
      owner.properties_.reset();
      return;
    }
    if (r != owner.current_) return;
    owner.current_.reset();
    system_log(LOG_ERR, "BrindleCast extension request failed: " + error.description);
    // Text and code are in place before the state says 4.
    set_extension_error(error.description + " (code " + std::to_string(error.code) + ")",
                        static_cast<std::int32_t>(error.code));
    set(kFailed);
  }

  // Reduces the list to one state, then stores it only where the present state may be overwritten
  // by a query.
  void found_properties(const RequestPtr& r,
                        const std::vector<mediaio::ExtensionProperties>& found) override {
    if (r != owner.properties_) return;
    owner.properties_.reset();
    std::int32_t result = kNotInstalled;
    for (const auto& p : found) {
      // Entries being uninstalled do not count. An enabled entry wins at once, while one awaiting
      // approval is only remembered: awaiting followed by enabled gives kEnabled, and a list of
      // uninstalling entries alone gives kNotInstalled.
      if (p.uninstalling) continue;
      if (p.enabled) {
        result = kEnabled;
        break;
      }
      if (p.awaiting_user_approval) result = kAwaitingApproval;
    }
    // A query must not undo a more specific state. With kActivationRequested and nothing found,
    // the request stays shown as pending; kDeactivationRequested, kNeedsRestart and kNotEmbedded
    // are left alone whatever was found.
    const std::int32_t s = owner.state();
    // An extension found enabled also ends an earlier failure: it runs, whatever failed before.
    const bool store =
        s == kNotInstalled || s == kEnabled || s == kRemoved ||
        ((s == kActivationRequested || s == kAwaitingApproval) && result != kNotInstalled) ||
        (s == kFailed && result == kEnabled);
    if (store) set(result);
  }
};

Installer::Installer(std::string app_root, std::shared_ptr<mediaio::ExtensionManager> manager,
                     std::shared_ptr<dispatch::Queue> answers)
    : app_root_(std::move(app_root)), manager_(std::move(manager)), answers_(std::move(answers)) {}

Installer::~Installer() = default;

// Must run on the answer queue, where current_, properties_ and delegate_ are used without a lock.
void Installer::submit(RequestPtr request) {
  if (!delegate_) delegate_ = std::make_shared<Delegate>(*this);
  // The request is recorded before it reaches the manager, since the delegate ignores answers to a
  // request it does not find here. Replacing current_ also silences an earlier request, and
  // dropping properties_ keeps an older query from changing the state.
  current_ = request;
  properties_.reset();
  request->delegate = delegate_;
  manager_->submit(std::move(request));
}

// The file check runs on the caller's thread, so a missing extension is reported at once and no
// request is queued.
std::int32_t Installer::install() {
  const std::string exe = mediaio::ExtensionManager::executable_path(
      mediaio::ExtensionManager::bundle_path(app_root_, kExtensionIdentifier),
      kExtensionIdentifier);
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, while a directory of that
  // name counts as not embedded.
  if (stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    state_.store(kNotEmbedded, std::memory_order_release);
    system_log(LOG_ERR, "BrindleCast extension not embedded at " + exe);
    return kNotEmbedded;
  }
  // The state is set before the work is queued; set afterwards, it could overwrite an answer that
  // had already arrived.
  state_.store(kActivationRequested, std::memory_order_release);
  answers_->async(
      [this] { submit(mediaio::ExtensionRequest::activation(kExtensionIdentifier, answers_)); });
  return kActivationRequested;
}

std::int32_t Installer::uninstall() {
  // The delegate looks for this value when a request completes, to tell a removal (kRemoved) from
  // an activation (kEnabled).
  state_.store(kDeactivationRequested, std::memory_order_release);
  answers_->async(
      [this] { submit(mediaio::ExtensionRequest::deactivation(kExtensionIdentifier, answers_)); });
  return kDeactivationRequested;
}

// Returns at once; the outcome shows up in the state after the queued block and the manager's
// answer have run.
void Installer::refresh() {
  answers_->async([this] {
    if (!delegate_) delegate_ = std::make_shared<Delegate>(*this);
    // An outstanding request will deliver its own answer, so repeated refreshes do not pile up
    // queries.
    if (current_ || properties_) return;
    if (!restart_checked_) {
      // Set before the test, so the restart is considered once per installer, even if this first
      // look finds nothing to restart.
      restart_checked_ = true;
      // Activated before, not running now: start it again as the system would at log-in.
      if (manager_->activated(kExtensionIdentifier) &&
          !manager_->running_pid(kExtensionIdentifier)) {
        state_.store(kActivationRequested, std::memory_order_release);
        // Already on the answer queue, so submit is called directly.
        submit(mediaio::ExtensionRequest::activation(kExtensionIdentifier, answers_));
        return;
      }
    }
    // Stored before submission for the same reason as current_: found_properties compares against
    // it.
    properties_ = mediaio::ExtensionRequest::properties(kExtensionIdentifier, answers_);
    properties_->delegate = delegate_;
    manager_->submit(properties_);
  });
}

// Goes up two levels from the executable: /opt/app/bin/tool gives /opt/app. If the link cannot be
// read, the current directory stands in.
std::string application_root() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return ".";
  return exe.parent_path().parent_path().string();
}

// Relative values in either variable are ignored, and with no absolute one the result is an empty
// path. A failure to create the folder is not reported; the path is returned regardless.
std::string records_folder() {
  std::string base;
  if (const char* d = std::getenv("XDG_DATA_HOME"); d != nullptr && d[0] == '/') {
    base = d;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') {
    base = std::string(h) + "/.local/share";
  } else {
    return {};
  }
  const std::string dir = base + "/marrowfieldsoft.brindlecast";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

Installer& shared_installer() {
  // Built on first use and never deleted, so queued blocks and the delegate can keep pointing to
  // it until the process ends. Requests and answers run on the main queue, so they advance only
  // while that queue is being served.
  static Installer* installer = [] {
    mediaio::ManagerSettings settings;
    settings.app_root = application_root();
    settings.state_dir = records_folder();
    return new Installer(settings.app_root, std::make_shared<mediaio::ExtensionManager>(settings),
                         dispatch::main_queue());
  }();
  return *installer;
}

}  // namespace brindlecast_kit::extension

extern "C" {

int32_t vc_install_camera_extension(void) {
  return brindlecast_kit::extension::shared_installer().install();
}

int32_t vc_uninstall_camera_extension(void) {
  return brindlecast_kit::extension::shared_installer().uninstall();
}

void vc_refresh_camera_extension(void) { brindlecast_kit::extension::shared_installer().refresh(); }

// Reads the stored state without querying anything; vc_refresh_camera_extension is what brings it
// up to date.
int32_t vc_camera_extension_status(void) {
  return brindlecast_kit::extension::shared_installer().state();
}

}  // extern "C"
