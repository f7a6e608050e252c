#pragma once
// The compiled application context: identity, the main window, the content-security policy,
// the windows allowed to call commands and the embedded pages. The definitions are generated
// at build time from brindlecast.shell.json and the built web pages (see gen/).

#include <span>
#include <string_view>

#include "shell/app.h"

namespace brindlecast_lib::shell_context {

struct Identity {
  std::string_view product_name;  // "BrindleCast"
  std::string_view version;       // "0.1.0"
  std::string_view identifier;    // "marrowfieldsoft.brindlecast"
  std::string_view dev_url;       // development server of the pages (development builds only)
};

const Identity& identity();

// "sha256-…" of every inline script of the built pages, admitted by the policy.
std::span<const std::string_view> script_hashes();
// The policy every page is served with (the shell adds a style nonce where a page asks for one).
std::string_view content_security_policy();
std::string_view style_nonce_placeholder();

// The shell configuration with every embedded asset. Allocates; may throw std::bad_alloc.
brindlecast_platform::shell::AppConfig make_config();

}  // namespace brindlecast_lib::shell_context
