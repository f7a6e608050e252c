// Window and process helpers: not implemented yet; until the shell's window layer is reached these
// do nothing; no settings page is opened and no web view is found.

#include "BrindleCastKit.h"

extern "C" {

bool vc_open_extension_settings(void) { return false; }
void vc_activity(int32_t) {}
void vc_stealth_window(void*) {}
void* vc_find_webview(void*) { return nullptr; }

}  // extern "C"
