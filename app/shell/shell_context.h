#pragma once
// The compiled application context: identity, the main window, the content-security policy,
// the windows allowed to call commands and the embedded pages. The definitions are generated
// at build time from brindlecast.shell.json and the built web pages (see gen/).

#include <cstddef>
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

// Leaves the built-in studio's scene module out of `config`'s pages, so that the renderer draws
// its greybox room (cheap with software GL); the number of files left out.
inline std::size_t leave_out_scene_module(brindlecast_platform::shell::AppConfig& config) {
  return std::erase_if(config.assets, [](const brindlecast_platform::shell::Asset& a) {
    return a.path.starts_with("/assets/scene-");
  });
}

}  // namespace brindlecast_lib::shell_context
