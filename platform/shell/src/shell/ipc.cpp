// The two custom schemes: assets on the app origin and commands on the IPC scheme, plus the
// channel transport (the page keeps one pull request open per channel; the shell answers it
// with every queued message).

#include <libsoup/soup.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>

#include "shell/shared_ring.h"
#include "shell/app_core.h"

namespace brindlecast_platform::shell::detail {
namespace {

// Runs `task` at once on the main thread, or posts it there from another thread.
template <class Task>
void on_main(AppCore& core, Task task) {
  // On the main thread the task has finished when this returns; from another thread it may run
  // later, so a task must own all it uses.
  if (core.is_main())
    task();
  else
    core.post(std::move(task));
}

// What both reply sinks hold: the page's handle for the one reply (a reference of ours until the
// reply goes out), the shell core, and the page's ring for large byte replies of a command.
template <class Handle>
class PageReplySink : public ReplySink {
 public:
  PageReplySink(std::weak_ptr<AppCore> core, Handle* handle)
      : core_(std::move(core)), handle_(static_cast<Handle*>(g_object_ref(handle))) {}

  // Large byte replies of `command` go through the page's ring.
  void reply_through(std::shared_ptr<SharedRing> ring, std::string command) {
    // Has to be called before the command can be answered, since put_in_ring reads both members
    // without a lock, possibly on another thread.
    ring_ = std::move(ring);
    command_ = std::move(command);
  }

 protected:
  // Pairs the handle with a strong reference to the core, so the core cannot vanish between the
  // check in take and the posting of the reply.
  struct Taken {
    Handle* handle = nullptr;  // null: nothing to answer
    std::shared_ptr<AppCore> core;
  };

  // The handle for the reply, once. Nothing when it was taken before or when the page is gone
  // with the loop (the reference is then left).
  Taken take() {
    // The exchange leaves null behind, so a second deliver finds nothing and returns without
    // answering the page twice.
    Handle* handle = std::exchange(handle_, nullptr);
    if (!handle) return {};
    auto core = core_.lock();
    if (!core || core->loop_ended) return {};
    return {handle, std::move(core)};
  }

  // The ring slot a byte reply was copied into, when the page has a ring and it has room. The copy
  // is made here, on the answering thread; the main thread only sends the slot's name.
  std::optional<std::size_t> put_in_ring(const ReplyBody& body) {
    // An empty result is no error: the caller then sends the bytes inside the reply itself.
    if (!ring_ || body.kind != ReplyBody::Kind::Bytes) return std::nullopt;
    return ring_->put_reply(command_, body.byte_view());
  }

 private:
  std::weak_ptr<AppCore> core_;
  Handle* handle_;
  std::shared_ptr<SharedRing> ring_;
  std::string command_;
};

// Answers a request on the command scheme. A byte reply that fits the ring is sent as a short text
// naming its place, such as {"slot":2,"length":70000}, with its own content type so that the page
// can tell it from real data. Everything else goes through finish_reply. Either way the reference
// taken by the base constructor is dropped once, on the main thread, after the response is
// finished.
class SchemeReplySink : public PageReplySink<WebKitURISchemeRequest> {
 public:
  using PageReplySink::PageReplySink;

  void deliver(ReplyBody body) override {
    Taken taken = take();
    WebKitURISchemeRequest* request = taken.handle;
    if (!request) return;
    auto core = std::move(taken.core);
    if (auto slot = put_in_ring(body)) {
      std::string text = "{\"slot\":" + std::to_string(*slot) +
                         ",\"length\":" + std::to_string(body.byte_view().size()) + "}";
      // The task holds the core itself because it reads origin when it runs, which may be after
      // deliver has returned.
      on_main(*core, [core, request, text = std::move(text)]() mutable {
        finish_response(
            request, 200, "application/x-brindlecast-slot", bytes_from_string(std::move(text)),
            {{"Access-Control-Allow-Origin", core->origin}, {"Cache-Control", "no-store"}});
        g_object_unref(request);
      });
      return;
    }
    on_main(*core, [core, request, body = std::move(body)]() mutable {
      core->finish_reply(request, std::move(body));
    });
  }
};

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Answers a command that came as a user message from the page's web-process extension: the
// reply message carries (kind, text, slot, length, bytes) with kind 0 JSON text ("" for
// nothing), 1 failure text, 2 bytes in the message, 3 bytes in reply slot `slot`.
class MessageReplySink : public PageReplySink<WebKitUserMessage> {
 public:
  using PageReplySink::PageReplySink;

  void deliver(ReplyBody body) override {
    Taken taken = take();
    WebKitUserMessage* message = taken.handle;
    if (!message) return;
    // The copy into the ring has to come before the body is moved into the task; the slot number
    // then travels beside it.
    std::optional<std::size_t> slot = put_in_ring(body);
    on_main(*taken.core, [message, slot, body = std::move(body)]() mutable {
      send_call_reply(message, std::move(body), slot);
      // Drops the reference taken by the base constructor, now that the reply is out.
      g_object_unref(message);
    });
  }

 private:
  // Failure text goes out as it is, while finish_reply wraps it as a JSON string: here the kind
  // field already marks it as a failure.
  static void send_call_reply(WebKitUserMessage* message, ReplyBody body,
                              std::optional<std::size_t> slot) {
    guint32 kind = 0;
    guint64 length = 0;
    GBytes* inline_bytes = nullptr;
    switch (body.kind) {
      case ReplyBody::Kind::Json:
        break;
      case ReplyBody::Kind::Failure:
        kind = 1;
        break;
      case ReplyBody::Kind::Bytes:
        kind = slot ? 3 : 2;
        // The length is read before bytes_of_reply takes the body. It is sent for both byte kinds,
        // because a ring slot by itself does not say how much of it is filled.
        length = body.byte_view().size();
        if (!slot) inline_bytes = bytes_of_reply(std::move(body));
        break;
    }
    // The "@ay" in the format below needs a real variant, so kinds without inline bytes carry an
    // empty array.
    if (!inline_bytes) inline_bytes = g_bytes_new(nullptr, 0);
    GVariant* bytes = g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, inline_bytes, TRUE);
    g_bytes_unref(inline_bytes);  // the variant holds its own reference
    // The casts matter: g_variant_new is variadic and reads a full 64-bit value for each "t". It
    // also takes over the floating bytes variant, so that needs no unref.
    GVariant* params = g_variant_new("(ustt@ay)", kind, body.text.c_str(),
                                     static_cast<guint64>(slot.value_or(0)), length, bytes);
    webkit_user_message_send_reply(message, webkit_user_message_new(kCallMessage, params));
  }
};

// The body of a command, at most `limit` bytes, in one buffer sized from the length the page
// announces (X-BC-Length, set by the page-side script for binary bodies).
brindlecast_base::Result<Request::Body> read_body(WebKitURISchemeRequest* request,
                                                  std::size_t limit, std::uint64_t length_hint) {
  GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body stream is a valid empty body, not an error; handle_ipc later turns it
  // into "{}" for JSON commands.
  if (!stream) return Request::Body();
  auto body = read_body_within(
      [stream](std::uint8_t* into, std::size_t n, std::string* error) -> std::ptrdiff_t {
        GError* gerr = nullptr;
        const gssize got = g_input_stream_read(stream, into, n, nullptr, &gerr);
        // A negative count is passed on along with its text, so read_body_within can report why
        // the read failed; zero means the end of the stream.
        if (got < 0) {
          *error = gerr ? gerr->message : "unknown error";
          if (gerr) g_error_free(gerr);
        }
        return got;
      },
      limit, length_hint);
  // The getter hands over a reference to the stream, so it is released here whether or not the
  // read succeeded.
  g_object_unref(stream);
  return body;
}

std::vector<std::pair<std::string, std::string>> request_headers(WebKitURISchemeRequest* request) {
  std::vector<std::pair<std::string, std::string>> out;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  if (!headers) return out;
  SoupMessageHeadersIter it;
  soup_message_headers_iter_init(&it, headers);
  const char* name;
  const char* value;
  while (soup_message_headers_iter_next(&it, &name, &value)) {
    // Names are stored in lower case because the lookups use that form, as in "content-type" or
    // "x-bc-length". A repeated header stays as separate entries in its original order.
    std::string lower(name);
    for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
    out.emplace_back(std::move(lower), value);
  }
  return out;
}

std::string unescape(const char* text) {
  char* raw = g_uri_unescape_string(text, nullptr);
  // A malformed escape or an escaped NUL makes GLib return null, which becomes an empty string
  // here.
  if (!raw) return {};
  std::string out(raw);
  g_free(raw);
  return out;
}

}  // namespace

// Finishes the request with one complete body. It takes over the caller's reference to body but
// leaves the request's reference alone, so a caller that holds one must still drop it.
void finish_response(WebKitURISchemeRequest* request, int status, const char* content_type,
                     GBytes* body,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
  // The size is taken while body is still held, since the reference is given up two lines below.
  gsize size = g_bytes_get_size(body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(h, name.c_str(), value.c_str());
  // Replace rather than append, so a Content-Type in the given list cannot lead to two values.
  soup_message_headers_replace(h, "Content-Type", content_type);
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes ownership of h
  webkit_uri_scheme_response_set_content_type(response, content_type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Answers before it returns, so unlike the command path it takes no reference to the request.
void AppCore::handle_asset(WebKitURISchemeRequest* request) {
  std::string path = unescape(webkit_uri_scheme_request_get_path(request));
  // Made anew for each request and handed to serve_asset, which puts the same value into the page
  // and its policy. A page without the placeholder leaves it unused.
  std::string nonce = make_nonce();
  ServedAsset served = serve_asset(assets, path, config.policy, nonce);
  std::vector<std::pair<std::string, std::string>> headers;
  // Non-HTML assets and misses have an empty policy and so get no such header.
  if (!served.csp.empty()) headers.emplace_back("Content-Security-Policy", served.csp);
  headers.emplace_back("Cache-Control", "no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  if (served.status != 200) {
    finish_response(request, 404, "text/plain", bytes_from_string("not found"), headers);
    return;
  }
  finish_response(request, 200, served.content_type.c_str(),
                  bytes_from_vector(std::move(served.body)), headers);
}

// Decides whether a request may run commands: the window must be alive and listed in ipc_windows,
// its current page must lie on the app origin, and the request must carry that same Origin. A view
// without a window record is refused first, so callers may use rec freely after a true result.
bool AppCore::ipc_allowed(WindowRec* rec, WebKitURISchemeRequest* request) const {
  if (!rec || !rec->alive || !rec->view) return false;
  bool listed = false;
  for (const auto& label : config.ipc_windows) listed = listed || label == rec->label;
  if (!listed) return false;
  const char* uri = webkit_web_view_get_uri(rec->view);
  if (!uri || !starts_with(uri, origin + "/")) return false;
  // The page script's requests are cross-origin (app scheme to command scheme), so they always
  // carry the page's Origin. A script of an opaque origin inside an app page (a sandboxed frame)
  // sends simple requests without one: those are refused too.
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* o = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return o && origin == o;
}

// Writes a reply body as a response and uses up the caller's reference to the request, so the
// caller must not touch the request afterwards.
void AppCore::finish_reply(WebKitURISchemeRequest* request, ReplyBody body) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Access-Control-Allow-Origin", origin}, {"Cache-Control", "no-store"}};
  switch (body.kind) {
    case ReplyBody::Kind::Json:
      finish_response(request, 200, "application/json", bytes_from_string(std::move(body.text)),
                      headers);
      break;
    case ReplyBody::Kind::Bytes:
      finish_response(request, 200, "application/octet-stream", bytes_of_reply(std::move(body)),
                      headers);
      break;
    case ReplyBody::Kind::Failure:
      // The text is sent as a quoted JSON string. With the replace handler, invalid UTF-8 in an
      // error text becomes replacement characters; the default handler would throw and the page
      // would get no answer.
      finish_response(request, 400, "application/json",
                      bytes_from_string(nlohmann::json(body.text).dump(
                          -1, ' ', false, nlohmann::json::error_handler_t::replace)),
                      headers);
      break;
  }
  g_object_unref(request);
}

// Handles one request on the command scheme. The order counts: preflight first, then permission,
// then channel pulls, which stay open and so bypass the Reply object. After that the body is
// found, in the ring or in the request, channels are made bindable, and the request goes to a
// built-in operation or to the router.
void AppCore::handle_ipc(WebKitURISchemeRequest* raw) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(raw);
  WindowRec* rec = rec_of_view(view);
  std::string path = webkit_uri_scheme_request_get_path(raw);  // still percent-encoded
  const char* method = webkit_uri_scheme_request_get_http_method(raw);
  // The browser engine sends this preflight by itself before the real request. It runs no command,
  // so it is answered ahead of the permission check, which the real request still has to pass.
  if (method && std::strcmp(method, "OPTIONS") == 0) {
    finish_response(raw, 204, "text/plain", g_bytes_new(nullptr, 0),
                    {{"Access-Control-Allow-Origin", origin},
                     {"Access-Control-Allow-Methods", "POST"},
                     {"Access-Control-Allow-Headers", "*"},
                     {"Access-Control-Max-Age", "600"}});
    return;
  }
  if (!ipc_allowed(rec, raw)) {
    Reply(std::make_shared<SchemeReplySink>(weak_from_this(), raw))
        .fail("this page may not call commands");
    return;
  }
  if (path == "/__shell/channel_pull") {
    SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(raw);
    const char* id_text = hs ? soup_message_headers_get_one(hs, "X-BC-Channel") : nullptr;
    std::uint64_t id = 0;
    std::string_view t = id_text ? id_text : "";
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    // All three tests are needed: empty text has no digits, ec reports text such as "-1" or a
    // number too large for 64 bits, and ptr stops early at the "x" of "12x".
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
      Reply(std::make_shared<SchemeReplySink>(weak_from_this(), raw))
          .fail(invalid_args_text("channel_pull", "x-bc-channel", "not a channel id"));
      return;
    }
    channel_pull(rec, id, raw);
    return;
  }
  // Takes its own reference to the request, because a command may answer after this function has
  // returned. The concrete type is kept so that reply_through can still be called below.
  auto sink = std::make_shared<SchemeReplySink>(weak_from_this(), raw);
  Reply reply(sink);
  Request request;
  request.window = rec->label;
  request.headers = request_headers(raw);
  request.reply = reply;
  std::string content_type = request.header("content-type").value_or("");
  std::shared_ptr<SharedRing> ring;
  // A missing slot header is no error: ring may still be set then, so a command with an ordinary
  // body can answer through the ring.
  if (auto err = take_shared_body(rec, request, &ring)) {
    reply.fail(*err);
    return;
  }
  // Text that is not a number leaves the hint at 0, which does no harm because the limit is passed
  // separately. With a shared body the same header gives the length inside the slot, so it is not
  // used here.
  std::uint64_t length_hint = 0;
  if (auto text = request.header("x-bc-length"); text && !request.shared_body)
    std::from_chars(text->data(), text->data() + text->size(), length_hint);
  constexpr std::string_view kShellPrefix = "/__shell/";
  const bool shell_op = starts_with(path, kShellPrefix);
  // The prefix is tested on the encoded path and the name decoded afterwards: "/notes%2Fsave"
  // gives "notes/save", and an encoded spelling of the prefix goes to the router as an ordinary
  // name. Built-in operations have an empty name, which also selects their body limit.
  const std::string name =
      shell_op ? std::string() : unescape(path.c_str() + (path.empty() ? 0 : 1));
  Request::Body body;
  if (!request.shared_body) {
    // Each command's body is limited to what that command can need, so one call cannot make the
    // shell allocate more than that.
    auto read = read_body(raw, config.settings.body_limits.of(name), length_hint);
    if (!read) {
      reply.fail(read.error());
      return;
    }
    body = std::move(read).value();
  }
  if (request.shared_body) {
    // the body stays in the page's shared buffer
  } else if (starts_with(content_type, "application/octet-stream")) {
    // Matching the start allows for parameters after the type. Any other type, or none, is taken
    // as JSON text, which is not parsed at this point.
    request.kind = Request::BodyKind::Raw;
    request.body = std::move(body);
  } else {
    request.kind = Request::BodyKind::Json;
    request.json = body.empty() ? std::string("{}") : std::string(body.begin(), body.end());
  }
  give_channels(rec, request);

  if (shell_op) {
    handle_shell_op(rec, std::string_view(path).substr(kShellPrefix.size()), request, raw);
    return;
  }
  request.name = name;
  // The ring is attached just before routing, so the earlier failures and the built-in operations
  // answer in the response itself.
  if (ring) sink->reply_through(ring, request.name);
  route(request, reply);
}

void AppCore::give_channels(WindowRec* rec, Request& request) {
  std::weak_ptr<WindowRec> weak_rec = find_window(rec->label);
  // The generation is fixed now, not when a channel is bound. If the page reloads from 3 to 4
  // while a command runs, bind_channel compares 3 with 4 and returns a dead channel, so the new
  // page does not get the old page's messages.
  std::uint64_t generation = rec->generation.load();
  std::weak_ptr<AppCore> weak_core = weak_from_this();
  // Weak references are captured because a command may keep the request for long; it must not hold
  // the window or the core alive.
  request.bind_channel = [weak_core, weak_rec, generation](std::uint64_t id) -> Channel {
    auto core = weak_core.lock();
    return core ? core->bind_channel(weak_rec, generation, id) : Channel();
  };
}

// Shared end of both command paths. A missing router and a router that returns false both lead to
// the unknown-command failure.
void AppCore::route(Request& request, Reply& reply) {
  bool known = false;
  if (router) {
    try {
      known = router(request);
    } catch (const std::exception& e) {
      // An exception from a handler becomes a failure reply here, so it does not unwind into the
      // GLib callback that led to this call.
      request.reply.fail(task_failed_text(e.what()));
      return;
    }
  }
  if (!known) reply.fail(unknown_command_text(request.name));
}

// The message counterpart of handle_ipc: name, JSON arguments and headers arrive as three strings.
// It applies the same permission and size rules, then joins the same route.
void AppCore::handle_call(WindowRec* rec, WebKitUserMessage* message) {
  auto sink = std::make_shared<MessageReplySink>(weak_from_this(), message);
  Reply reply(sink);
  GVariant* params = webkit_user_message_get_parameters(message);
  // The type is checked first because g_variant_get requires a value that matches its format
  // string.
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) {
    reply.fail("invalid command message");
    return;
  }
  // The same rule as for command requests: the app's own windows on the app's origin only (the
  // extension offers the call to app pages' main frames, and is not trusted for it).
  if (!page_is_app(rec)) {
    reply.fail("this page may not call commands");
    return;
  }
  const char* name = nullptr;
  const char* args = nullptr;
  const char* header_text = nullptr;
  // The "&s" form borrows pointers into params, so nothing is freed here; the texts are copied
  // into the request before routing.
  g_variant_get(params, "(&s&s&s)", &name, &args, &header_text);
  if (std::strlen(args) > config.settings.body_limits.of(name)) {
    reply.fail("request body too large");  // the same limit as for a command request's body
    return;
  }
  Request request;
  request.name = name;
  request.window = rec->label;
  request.reply = reply;
  request.kind = Request::BodyKind::Json;
  request.json = *args ? args : "{}";
  // With exceptions turned off, bad text gives a discarded value that is not an object, and the
  // call goes on without headers.
  auto headers = nlohmann::json::parse(header_text, nullptr, false);
  if (headers.is_object()) {
    for (const auto& [key, value] : headers.items()) {
      // Other value types are skipped, because get<std::string> would throw on them.
      if (!value.is_string()) continue;
      std::string lower(key);
      for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
      request.headers.emplace_back(std::move(lower), value.get<std::string>());
    }
  }
  if (auto token = request.header("x-bc-ring")) {
    // A token from an earlier page load matches no ring, and byte replies then travel inside the
    // message.
    if (auto ring = ring_of(rec, *token)) sink->reply_through(std::move(ring), request.name);
  }
  give_channels(rec, request);
  route(request, reply);
}

// Runs the operations the shell itself offers to its pages. Each branch ends in a return, so the
// last line is reached for an unknown name alone. Answers go through request.reply, which is why
// the raw request parameter has no name.
void AppCore::handle_shell_op(WindowRec* rec, std::string_view op, Request& request,
                              WebKitURISchemeRequest*) {
  Reply reply = request.reply;
  // Bad JSON and non-object values become an empty object, so each operation reports its own
  // missing argument instead of throwing.
  auto args = [&]() -> nlohmann::json {
    auto parsed = nlohmann::json::parse(request.json, nullptr, false);
    return parsed.is_object() ? parsed : nlohmann::json::object();
  };
  if (op == "emit") {
    auto a = args();
    if (!a.contains("event") || !a["event"].is_string()) {
      reply.fail(invalid_args_text("emit", "event", "expected a text"));
      return;
    }
    // The payload is passed on as JSON text; a missing one becomes the text "null".
    std::string payload = a.contains("payload") ? a["payload"].dump() : "null";
    std::string event = a["event"].get<std::string>();
    App(shared_from_this()).emit_all(event, payload);
    reply.null();
    return;
  }
  if (op == "window_set_size") {
    auto a = args();
    if (!a.contains("width") || !a["width"].is_number() || !a.contains("height") ||
        !a["height"].is_number()) {
      reply.fail(
          invalid_args_text("window_set_size", "width", "expected width and height numbers"));
      return;
    }
    // The label comes from the calling window's record, not from the arguments, so a page resizes
    // its own window.
    auto done =
        App(shared_from_this())
            .set_window_inner_size(rec->label, a["width"].get<double>(), a["height"].get<double>());
    if (!done)
      reply.fail(done.error());
    else
      reply.null();
    return;
  }
  if (op == "window_start_drag") {
    GdkDisplay* display = gdk_display_get_default();
    // Each step may yield null, for example without a display or a pointer device, so the chain is
    // tested once at its end.
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer || !rec->window) {
      reply.fail("no pointer to drag with");
      return;
    }
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Button 1 is the primary mouse button. The original press event is not at hand here, so the
    // current pointer position and GDK_CURRENT_TIME take its place.
    gtk_window_begin_move_drag(GTK_WINDOW(rec->window), 1, x, y, GDK_CURRENT_TIME);
    reply.null();
    return;
  }
  if (op == "dialog_open") {
    if (!dialogs) {
      reply.fail("the dialog module is not enabled");
      return;
    }
    // From here on dialog_open is responsible for the answer, which is why it receives the reply.
    dialog_open(rec, request.json, reply);
    return;
  }
  if (op == "shortcut_register") {
    if (!shortcuts) {
      reply.fail("the global-shortcut module is not enabled");
      return;
    }
    auto a = args();
    std::vector<std::string> list;
    // One text or a list of texts is accepted, and list entries of other types are skipped:
    // ["Ctrl+K", 5] gives one shortcut.
    if (a.contains("shortcuts") && a["shortcuts"].is_string())
      list.push_back(a["shortcuts"].get<std::string>());
    else if (a.contains("shortcuts") && a["shortcuts"].is_array())
      for (auto& s : a["shortcuts"])
        if (s.is_string()) list.push_back(s.get<std::string>());
    // The conditional yields a temporary copy, which the const reference keeps alive to the end of
    // the scope.
    const auto& handler = a.contains("handler") ? a["handler"] : nlohmann::json();
    // {"__channel__": 7} passes; -1 and 7.5 do not, since the parser stores neither as an unsigned
    // number.
    if (!handler.is_object() || !handler.contains(kChannelKey) ||
        !handler[std::string(kChannelKey)].is_number_unsigned()) {
      reply.fail(invalid_args_text("register", "handler", "expected a channel"));
      return;
    }
    Channel channel = request.channel(handler[std::string(kChannelKey)].get<std::uint64_t>());
    if (auto done = shortcut_register(list, channel); !done)
      reply.fail(done.error());
    else
      reply.null();
    return;
  }
  if (op == "shortcut_unregister_all") {
    if (!shortcuts) {
      reply.fail("the global-shortcut module is not enabled");
      return;
    }
    shortcut_unregister_all();
    reply.null();
    return;
  }
  reply.fail(unknown_command_text(std::string(op)));
}

// ---------------------------------------------------------------- channels

std::shared_ptr<ChannelEntry> AppCore::channel_entry_locked(const WindowRec* rec,
                                                            std::uint64_t generation,
                                                            std::uint64_t id) {
  // The caller must hold channels_mutex. A command's bind and the page's first pull can come in
  // either order, so whichever is first creates the entry and the other finds it under the same
  // key.
  ChannelKey key{rec, generation, id};
  auto it = channels.find(key);
  if (it != channels.end()) return it->second;
  auto entry = std::make_shared<ChannelEntry>();
  // The entry owns the queue and the queue owns this callback, so a strong reference to the entry
  // would form a cycle that is never freed.
  std::weak_ptr<AppCore> weak_core = weak_from_this();
  std::weak_ptr<ChannelEntry> weak_entry = entry;
  entry->queue =
      std::make_shared<ChannelQueue>(config.settings.channel_capacity, [weak_core, weak_entry] {
        auto core = weak_core.lock();
        auto e = weak_entry.lock();
        // The exchange merges wakes: while one flush is posted, further wakes return here.
        if (!core || !e || e->flush_posted.exchange(true)) return;
        core->post([weak_core, weak_entry] {
          auto c = weak_core.lock();
          auto en = weak_entry.lock();
          if (!c || !en) return;
          // Cleared before the flush, not after it. A message pushed just after flush_channel
          // empties the queue can then post a new flush; otherwise its wake would be swallowed and
          // the message left waiting.
          en->flush_posted = false;
          c->flush_channel(en);
        });
      });
  channels.emplace(key, entry);
  return entry;
}

Channel AppCore::bind_channel(const std::weak_ptr<WindowRec>& weak_rec, std::uint64_t generation,
                              std::uint64_t id) {
  auto rec = weak_rec.lock();
  if (!rec) return Channel();
  // The check and the insertion share the lock that kill_channels takes, so its scan cannot run
  // between them.
  std::lock_guard lock(channels_mutex);
  // a page that has been replaced (or a closed window) gets a dead channel
  if (rec->generation.load() != generation || !rec->alive) return Channel();
  return Channel(channel_entry_locked(rec.get(), generation, id)->queue);
}

void AppCore::channel_pull(WindowRec* rec, std::uint64_t id, WebKitURISchemeRequest* request) {
  std::shared_ptr<ChannelEntry> entry;
  {
    std::lock_guard lock(channels_mutex);
    entry = channel_entry_locked(rec, rec->generation.load(), id);
  }
  if (entry->pending_pull) {
    // a newer pull replaces an older one: answer the old one with an empty batch
    WebKitURISchemeRequest* old = std::exchange(entry->pending_pull, nullptr);
    finish_response(old, 200, "application/x-brindlecast-batch", g_bytes_new(nullptr, 0),
                    {{"Access-Control-Allow-Origin", origin}});
    g_object_unref(old);
  }
  // This reference keeps the request open after the handler returns. It is dropped when messages
  // are delivered, a newer pull arrives or the channel is killed.
  entry->pending_pull = WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request));
  // Messages may have gathered while no pull was open. The queue wakes the shell when it goes from
  // empty to non-empty, so without this call they would stay there.
  flush_channel(entry);
}

void AppCore::flush_channel(const std::shared_ptr<ChannelEntry>& entry) {
  // Tested before take_all, because messages taken without an open pull would be lost. With a pull
  // but no messages, the pull stays open for the next wake.
  if (!entry->pending_pull) return;
  auto messages = entry->queue->take_all();
  if (messages.empty()) return;
  // batch: per message [u8 kind: 0 bytes, 1 JSON][u32 LE length][payload], payloads not copied
  GMemoryInputStream* stream = G_MEMORY_INPUT_STREAM(g_memory_input_stream_new());
  gint64 total = 0;
  for (auto& m : messages) {
    std::uint8_t head[5];
    auto n = static_cast<std::uint32_t>(m.data.size());
    head[0] = m.json ? 1 : 0;
    // Lowest byte first: a JSON message of 300 bytes gets the head 1, 44, 1, 0, 0, as 300 is 1 *
    // 256 + 44, and adds 305 to total.
    for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    // g_bytes_new copies the head, which is needed because the array is reused for the next
    // message while the stream is read later.
    GBytes* h = g_bytes_new(head, sizeof head);
    g_memory_input_stream_add_bytes(stream, h);
    g_bytes_unref(h);
    total += 5 + n;
    GBytes* payload = bytes_from_vector(std::move(m.data));
    g_memory_input_stream_add_bytes(stream, payload);
    g_bytes_unref(payload);
  }
  // The pull is cleared before it is answered, since one request can carry one batch; the page has
  // to open another for the next.
  WebKitURISchemeRequest* request = std::exchange(entry->pending_pull, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), total);
  g_object_unref(stream);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Access-Control-Allow-Origin", origin.c_str());
  soup_message_headers_append(h, "Content-Type", "application/x-brindlecast-batch");
  webkit_uri_scheme_response_set_http_headers(response, h);
  webkit_uri_scheme_response_set_content_type(response, "application/x-brindlecast-batch");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(request);
}

void AppCore::kill_channels(const WindowRec* rec, std::uint64_t below_generation) {
  // Entries are collected under the lock and closed after it, so no response is finished while
  // channels_mutex is held.
  std::vector<std::shared_ptr<ChannelEntry>> dead;
  {
    std::lock_guard lock(channels_mutex);
    for (auto it = channels.begin(); it != channels.end();) {
      // The bound itself survives: with below_generation 4, this window's channels of generation 3
      // go and those of 4 stay.
      if (it->first.window == rec && it->first.generation < below_generation) {
        dead.push_back(it->second);
        it = channels.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& entry : dead) {
    // Commands may still hold handles that share this queue, so erasing the entry is not enough;
    // kill makes their later sends return false.
    entry->queue->kill();
    // An open pull is answered with 410 so that the page's request does not hang.
    if (WebKitURISchemeRequest* pending = std::exchange(entry->pending_pull, nullptr)) {
      finish_response(pending, 410, "text/plain", bytes_from_string("channel closed"),
                      {{"Access-Control-Allow-Origin", origin}});
      g_object_unref(pending);
    }
  }
}

}  // namespace brindlecast_platform::shell::detail
