#pragma once
// Stand-in for the system-extension manager: activation, deactivation and properties requests
// for an extension shipped in the application's install tree. Activation starts the extension's
// executable, deactivation stops it. Answers arrive through the request's delegate on the queue
// the request was made with. A test policy can answer with approval, failure or reboot instead.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatch/queue.h"

namespace brindlecast_platform::mediaio {

enum class RequestKind { activation, deactivation, properties };

// Result of a finished request.
enum class RequestResult : std::int32_t { completed = 0, will_complete_after_reboot = 1 };

enum class ReplacementAction { cancel, replace };

// Error codes of the system-extension error domain.
namespace extension_error {
constexpr std::int64_t kUnknown = 1;
constexpr std::int64_t kMissingEntitlement = 2;
constexpr std::int64_t kUnsupportedParentBundleLocation = 3;
constexpr std::int64_t kExtensionNotFound = 4;
constexpr std::int64_t kValidationFailed = 9;
constexpr std::int64_t kRequestCanceled = 11;
constexpr std::int64_t kRequestSuperseded = 12;
}  // namespace extension_error

struct ExtensionError {
  std::int64_t code = extension_error::kUnknown;
  std::string description;
};

struct ExtensionProperties {
  std::string identifier;
  std::string path;  // the extension's executable
  bool enabled = false;
  bool awaiting_user_approval = false;
  bool uninstalling = false;
};

class ExtensionRequest;

class ExtensionRequestDelegate {
 public:
  virtual ~ExtensionRequestDelegate() = default;
  // An activation finds the extension running already: replace it, or cancel the request.
  virtual ReplacementAction replacing(const std::shared_ptr<ExtensionRequest>& request,
                                      const ExtensionProperties& existing,
                                      const ExtensionProperties& extension) = 0;
  virtual void needs_user_approval(const std::shared_ptr<ExtensionRequest>& request) = 0;
  virtual void finished(const std::shared_ptr<ExtensionRequest>& request, RequestResult result) = 0;
  virtual void failed(const std::shared_ptr<ExtensionRequest>& request,
                      const ExtensionError& error) = 0;
  virtual void found_properties(const std::shared_ptr<ExtensionRequest>& request,
                                const std::vector<ExtensionProperties>& properties) = 0;
};

class ExtensionRequest {
 public:
  static std::shared_ptr<ExtensionRequest> activation(std::string identifier,
                                                      std::shared_ptr<dispatch::Queue> queue);
  static std::shared_ptr<ExtensionRequest> deactivation(std::string identifier,
                                                        std::shared_ptr<dispatch::Queue> queue);
  static std::shared_ptr<ExtensionRequest> properties(std::string identifier,
                                                      std::shared_ptr<dispatch::Queue> queue);

  RequestKind kind() const { return kind_; }
  const std::string& identifier() const { return identifier_; }
  const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

  std::shared_ptr<ExtensionRequestDelegate> delegate;

 private:
  ExtensionRequest(RequestKind k, std::string id, std::shared_ptr<dispatch::Queue> q)
      : kind_(k), identifier_(std::move(id)), queue_(std::move(q)) {}
  RequestKind kind_;
  std::string identifier_;
  std::shared_ptr<dispatch::Queue> queue_;
};

// How the "system" answers the next activation or deactivation (tests script it). `reboot`
// answers "completes after a restart"; a deactivation answered so leaves the extension running,
// reported as being uninstalled, until a later request carries it out.
struct PolicyStep {
  enum class Kind { proceed, needs_approval, fail, reboot } kind = Kind::proceed;
  ExtensionError error;  // for fail
};

class ScriptedPolicy {
 public:
  void push(PolicyStep step);
  PolicyStep next();  // proceed once the script is used up

 private:
  std::mutex m_;
  std::deque<PolicyStep> steps_;
};

struct ManagerSettings {
  std::string app_root;   // the application bundle's place in the install tree
  std::string state_dir;  // where activation records are kept; empty: the media service folder
  std::chrono::milliseconds stop_timeout{3000};  // SIGTERM, then SIGKILL after this
  // Like the system, the manager keeps an activated extension running: this often it looks at
  // the process of each extension it activated or found enabled, and starts one that has ended
  // (crashed or killed) again, until it is deactivated. 0: never.
  std::chrono::milliseconds keep_alive{1000};
};

class ExtensionManager {
 public:
  explicit ExtensionManager(ManagerSettings settings);
  ~ExtensionManager();
  ExtensionManager(const ExtensionManager&) = delete;
  ExtensionManager& operator=(const ExtensionManager&) = delete;

  // Handles the request on the manager's own queue; answers on the request's queue.
  void submit(std::shared_ptr<ExtensionRequest> request);
  void set_policy(std::shared_ptr<ScriptedPolicy> policy);
  // The user approves the request of `identifier` that waits for approval; false when none waits.
  bool approve(const std::string& identifier);

  // "<app_root>/Contents/Library/SystemExtensions/<identifier>.systemextension"
  static std::string bundle_path(const std::string& app_root, const std::string& identifier);
  // "<bundle>/Contents/MacOS/<identifier>"
  static std::string executable_path(const std::string& bundle, const std::string& identifier);
  // The process of an activated extension that is running, if any.
  std::optional<pid_t> running_pid(const std::string& identifier);
  // True while an activation of `identifier` is on record (until its deactivation), whether or
  // not its process still runs.
  bool activated(const std::string& identifier);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlecast_platform::mediaio
