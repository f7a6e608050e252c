// Camera-extension installation and status: not implemented yet; until the extension manager is
// reached the extension counts as not installed, so install answers 5 (not in the install tree)
// and the state stays "not available".

#include <atomic>

#include "BrindleCastKit.h"

namespace {
std::atomic<int32_t> g_state{0};
}  // namespace

extern "C" {

int32_t vc_install_camera_extension(void) {
  g_state.store(5, std::memory_order_release);
  return 5;
}

int32_t vc_uninstall_camera_extension(void) {
  g_state.store(6, std::memory_order_release);
  return 6;
}

void vc_refresh_camera_extension(void) {}

int32_t vc_camera_extension_status(void) { return g_state.load(std::memory_order_acquire); }

}  // extern "C"
