#pragma once
// Capture permissions. Linux desktops have no privacy prompts for cameras, microphones or the
// screen, so the system provider answers granted; the provider interface lets tests script the
// other answers, and the rules that turn a provider's answers into permission codes live here.

#include <chrono>
#include <functional>
#include <memory>

namespace brindlecast_platform::capture::permission {

enum class Media { camera, microphone };
enum class Authorization { not_determined, authorized, denied, restricted };

class PermissionProvider {
 public:
  virtual ~PermissionProvider() = default;
  virtual Authorization status(Media media) = 0;
  // Asks the user. `answer` is called at most once, on any thread, perhaps never.
  virtual void request(Media media, std::function<void(bool granted)> answer) = 0;
  virtual bool screen_preflight() = 0;
  // Asks the user for screen capture; the answer.
  virtual bool screen_request() = 0;
};

// The provider of this system: everything granted, nothing ever asked.
std::shared_ptr<PermissionProvider> system_permissions();

// Permission codes.
constexpr int kNotDetermined = 0;
constexpr int kGranted = 1;
constexpr int kDenied = 2;

// The code for `media`: authorized 1; denied or restricted 2; otherwise 0 without `request`, and
// with it the user's answer (1 granted, 2 refused or no answer within `wait`).
int permission_code(PermissionProvider& provider, Media media, bool request,
                    std::chrono::milliseconds wait = std::chrono::seconds(60));

// Screen capture: the preflight, or when that says no and `request` is set, the request's answer.
bool screen_permission(PermissionProvider& provider, bool request);

}  // namespace brindlecast_platform::capture::permission
