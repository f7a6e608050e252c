/*
 * Turns a provider's status, and if needed the user's answer, into a permission code. A settled
 * status decides at once; otherwise the caller blocks on a shared cell that the provider's
 * callback fills.
 */
#include "permission/permission.h"

#include <condition_variable>
#include <mutex>
#include <optional>

namespace brindlecast_platform::capture::permission {

namespace {

class SystemPermissions final : public PermissionProvider {
 public:
  Authorization status(Media) override { return Authorization::authorized; }
  void request(Media, std::function<void(bool)> answer) override { answer(true); }
  bool screen_preflight() override { return true; }
  bool screen_request() override { return true; }
};

// Where a request's answer lands; shared with the provider so that a late answer is harmless.
struct AnswerCell {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> granted;
};

}  // namespace

std::shared_ptr<PermissionProvider> system_permissions() {
  static const auto provider = std::make_shared<SystemPermissions>();
  return provider;
}

int permission_code(PermissionProvider& provider, Media media, bool request,
                    std::chrono::milliseconds wait) {
  switch (provider.status(media)) {
    case Authorization::authorized:
      return kGranted;
    case Authorization::denied:
    case Authorization::restricted:
      return kDenied;
    case Authorization::not_determined:
      break;
  }
  if (!request) return kNotDetermined;
  auto cell = std::make_shared<AnswerCell>();
  provider.request(media, [cell](bool granted) {
    std::lock_guard lk(cell->m);
    // The first answer stands; a repeated call cannot change it.
    if (!cell->granted) cell->granted = granted;
    cell->cv.notify_all();
  });
  // Locked only after request() has returned, because a provider may answer inside that call on
  // this same thread, and the callback takes this mutex.
  std::unique_lock lk(cell->m);
  // The predicate is tested before waiting, so an answer that is already there returns at once.
  // Silence until the timeout counts as a refusal.
  if (!cell->cv.wait_for(lk, wait, [&] { return cell->granted.has_value(); })) return kDenied;
  return *cell->granted ? kGranted : kDenied;
}

bool screen_permission(PermissionProvider& provider, bool request) {
  if (provider.screen_preflight()) return true;
  return request ? provider.screen_request() : false;
}

}  // namespace brindlecast_platform::capture::permission
