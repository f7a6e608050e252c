// Shared rings between the UI process and each app page's web process. The page's extension
// asks for its ring with a user message; the answer carries the ring's memfd. Large request
// bodies then arrive as a slot number in a small command request, and large byte replies leave
// through a reply slot. A ring belongs to one page load of one view: a new document gets a new
// ring, and the old one is unmapped once the backend's last lease on it is gone.

#include <gio/gunixfdlist.h>

#include <charconv>
#include <filesystem>

#include "shell/shared_ring.h"
#include "shell/app_core.h"

namespace brindlecast_platform::shell::detail {
namespace {

constexpr const char* kRingMessage = "brindlecast.ring";

bool parse_u64(const std::optional<std::string>& text, std::uint64_t* out) {
  if (!text || text->empty()) return false;
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), *out);
  return ec == std::errc() && ptr == text->data() + text->size();
}

gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WindowRec* rec = AppCore::rec_of_view(view);
  if (g_strcmp0(webkit_user_message_get_name(message), kCallMessage) == 0) {
    core->handle_call(rec, message);
    return TRUE;
  }
  if (g_strcmp0(webkit_user_message_get_name(message), kRingMessage) != 0) return FALSE;
  std::shared_ptr<SharedRing> ring = rec ? core->ring_for_page(rec) : nullptr;
  WebKitUserMessage* reply;
  if (ring) {
    GUnixFDList* fds = g_unix_fd_list_new();
    g_unix_fd_list_append(fds, ring->fd(), nullptr);  // duplicates the descriptor
    const RingLayout& l = ring->layout();
    GVariant* params =
        g_variant_new("(sttt)", ring->token().c_str(), static_cast<guint64>(l.upload_slots),
                      static_cast<guint64>(l.reply_slots), static_cast<guint64>(l.slot_bytes));
    reply = webkit_user_message_new_with_fd_list(kRingMessage, params, fds);
    g_object_unref(fds);
  } else {
    reply = webkit_user_message_new(kRingMessage, nullptr);  // not an app page: no ring
  }
  webkit_user_message_send_reply(message, reply);
  return TRUE;
}

// The folder of the web-process extension: "lib/brindlecast/webext" beside the executable's
// folder in the install tree, else the build tree's own folder.
std::string web_extension_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto installed = exe.parent_path().parent_path() / "lib" / "brindlecast" / "webext";
    if (std::filesystem::exists(installed / "brindlecast_shell_webext.so", ec))
      return installed.string();
  }
  return BC_SHELL_WEBEXT_DIR;
}

}  // namespace

void AppCore::fastpath_setup() {
  webkit_web_context_set_web_extensions_directory(context, web_extension_folder().c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(origin.c_str()));
}

void AppCore::fastpath_attach(WebKitWebView* view) {
  g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), this);
}

bool AppCore::page_is_app(const WindowRec* rec) const {
  if (!rec || !rec->alive || !rec->view) return false;
  bool listed = false;
  for (const auto& label : config.ipc_windows) listed = listed || label == rec->label;
  const char* uri = webkit_web_view_get_uri(rec->view);
  std::string_view u = uri ? uri : "";
  return listed && u.size() > origin.size() && u.substr(0, origin.size()) == origin &&
         u[origin.size()] == '/';
}

std::shared_ptr<SharedRing> AppCore::ring_for_page(const WindowRec* rec) {
  if (!page_is_app(rec)) return nullptr;
  std::uint64_t generation = rec->generation.load();
  std::lock_guard lock(rings_mutex);
  auto& entry = rings[rec];
  if (entry.ring && entry.generation == generation) return entry.ring;
  auto made = SharedRing::create(ring_layout);
  if (!made) {
    rings.erase(rec);
    return nullptr;  // the page keeps the plain path
  }
  entry = {generation, *made};
  return entry.ring;
}

std::shared_ptr<SharedRing> AppCore::ring_of(const WindowRec* rec, std::string_view token) {
  std::lock_guard lock(rings_mutex);
  auto it = rings.find(rec);
  if (it == rings.end() || it->second.generation != rec->generation.load() ||
      it->second.ring->token() != token)
    return nullptr;
  return it->second.ring;
}

void AppCore::drop_ring(const WindowRec* rec) {
  std::shared_ptr<SharedRing> old;
  std::lock_guard lock(rings_mutex);
  auto it = rings.find(rec);
  if (it == rings.end()) return;
  old = std::move(it->second.ring);
  rings.erase(it);
}

std::optional<std::string> AppCore::take_shared_body(const WindowRec* rec, Request& request,
                                                     std::shared_ptr<SharedRing>* ring_out) {
  auto token = request.header("x-bc-ring");
  std::shared_ptr<SharedRing> ring = token ? ring_of(rec, *token) : nullptr;
  *ring_out = ring;
  auto slot_text = request.header("x-bc-slot");
  if (!slot_text) return std::nullopt;
  if (!ring) return std::string("the shared buffer is not this page's");
  std::uint64_t slot = 0, offset = 0, length = 0;
  if (!parse_u64(slot_text, &slot) || !parse_u64(request.header("x-bc-offset"), &offset) ||
      !parse_u64(request.header("x-bc-length"), &length))
    return std::string("the shared buffer's slot, offset and length must be whole numbers");
  auto lease = ring->take_upload(slot, offset, length);
  if (!lease) return lease.error();
  request.kind = Request::BodyKind::Raw;
  request.shared_body = std::move(*lease);
  return std::nullopt;
}

}  // namespace brindlecast_platform::shell::detail
