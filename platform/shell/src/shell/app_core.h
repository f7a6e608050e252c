#pragma once
// Internal: the shared state behind App handles. Includes GTK and WebKit; not part of the
// public interface.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "shell/accelerator.h"
#include "shell/app.h"
#include "shell/ring_layout.h"

namespace brindlecast_platform::shell {
class SharedRing;
}

namespace brindlecast_platform::shell::detail {

// Name of the user message that carries a command from the page's extension and its answer.
inline constexpr const char* kCallMessage = "brindlecast.call";

struct WindowRec {
  std::string label;
  WindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::atomic<std::uint64_t> generation{1};  // page generation: +1 at every committed load
  std::atomic<bool> alive{true};             // false once the window is destroyed
  // When the page was last loaded again after its web process ended (main thread only).
  std::deque<std::chrono::steady_clock::time_point> crash_reloads;
};

struct ChannelKey {
  const WindowRec* window;
  std::uint64_t generation;
  std::uint64_t id;
  bool operator<(const ChannelKey& o) const {
    return std::tie(window, generation, id) < std::tie(o.window, o.generation, o.id);
  }
};

struct ChannelEntry {
  std::shared_ptr<ChannelQueue> queue;
  WebKitURISchemeRequest* pending_pull = nullptr;  // main thread only; holds a reference
  std::atomic<bool> flush_posted{false};
};

struct ShortcutGrab {
  std::string text;
  Accelerator accelerator;
  unsigned keycode = 0;
  Channel handler;
  bool pressed = false;
};

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  AppCore() = default;
  ~AppCore();

  // configuration
  AppConfig config;
  Router router;
  // Hands `text` to the configured diagnostics, if any.
  void report(DiagLevel level, const std::string& text) const {
    if (config.diagnostics) config.diagnostics(level, text);
  }
  SetupFn setup;
  RunEventFn on_event;
  bool dialogs = false;
  bool shortcuts = false;
  std::string origin;    // brindlecast://localhost
  std::string ipc_base;  // ipc://localhost
  AssetTable assets;
  std::filesystem::path data_dir;
  std::filesystem::path website_data_dir;

  std::thread::id main_thread;
  std::unique_ptr<TaskPool> blocking;
  std::unique_ptr<TaskPool> async;

  // main-thread task queue
  std::mutex post_mutex;
  std::deque<std::function<void()>> posted;
  bool post_scheduled = false;
  std::atomic<bool> loop_ended{false};
  int exit_code = 0;

  // shared state registry
  std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // windows by label
  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowRec>, std::less<>> windows;

  // channels
  std::mutex channels_mutex;
  std::map<ChannelKey, std::shared_ptr<ChannelEntry>> channels;

  // global shortcuts (main thread only)
  std::vector<ShortcutGrab> grabs;
  bool key_filter_installed = false;

  WebKitWebContext* context = nullptr;

  // shared rings, one per page load of a view (fastpath.cpp)
  struct RingEntry {
    std::uint64_t generation = 0;
    std::shared_ptr<SharedRing> ring;
  };
  RingLayout ring_layout;
  std::mutex rings_mutex;
  std::map<const WindowRec*, RingEntry> rings;
  void fastpath_setup();
  void fastpath_attach(WebKitWebView* view);
  bool page_is_app(const WindowRec* rec) const;
  std::shared_ptr<SharedRing> ring_for_page(const WindowRec* rec);
  std::shared_ptr<SharedRing> ring_of(const WindowRec* rec, std::string_view token);
  void drop_ring(const WindowRec* rec);
  // Resolves a body sent from a shared buffer (a failure text when the page named a slot
  // wrongly); `ring` is the page's ring when the request named it, for the reply.
  std::optional<std::string> take_shared_body(const WindowRec* rec, Request& request,
                                              std::shared_ptr<SharedRing>* ring);

  bool is_main() const { return std::this_thread::get_id() == main_thread; }
  void post(std::function<void()> task);
  void run_posted();

  // Runs fn on the main thread and waits for its result; `fallback` when the loop has ended.
  template <class T>
  T call_main(std::function<T()> fn, T fallback) {
    if (is_main()) return fn();
    if (loop_ended) return fallback;
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post([promise, fn = std::move(fn)] { promise->set_value(fn()); });
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fallback;
    }
  }

  std::shared_ptr<WindowRec> find_window(std::string_view label) const;
  static WindowRec* rec_of_view(WebKitWebView* view);

  // main thread
  Result<void> create_window_main(const WindowOptions& options);
  void on_window_destroyed(WindowRec* rec);
  void on_load_committed(WindowRec* rec);
  void quit_main(int code);
  std::string init_script(const WindowRec& rec) const;

  // schemes (main thread)
  void handle_asset(WebKitURISchemeRequest* request);
  void handle_ipc(WebKitURISchemeRequest* request);
  // A command sent as a user message by the page's extension (small JSON invokes), answered
  // with a reply message.
  void handle_call(WindowRec* rec, WebKitUserMessage* message);
  void handle_shell_op(WindowRec* rec, std::string_view op, Request& request,
                       WebKitURISchemeRequest* raw);
  // Lets the request's handler bind channels to `rec`'s current page.
  void give_channels(WindowRec* rec, Request& request);
  // Hands a command to the router; a command it does not know is answered through `reply` with a
  // failure, and so is a router that throws.
  void route(Request& request, Reply& reply);
  void finish_reply(WebKitURISchemeRequest* request, ReplyBody body);
  bool ipc_allowed(WindowRec* rec, WebKitURISchemeRequest* request) const;

  // channels
  Channel bind_channel(const std::weak_ptr<WindowRec>& rec, std::uint64_t generation,
                       std::uint64_t id);
  std::shared_ptr<ChannelEntry> channel_entry_locked(const WindowRec* rec, std::uint64_t generation,
                                                     std::uint64_t id);
  void channel_pull(WindowRec* rec, std::uint64_t id, WebKitURISchemeRequest* request);
  void flush_channel(const std::shared_ptr<ChannelEntry>& entry);
  void kill_channels(const WindowRec* rec, std::uint64_t below_generation);

  // events
  bool emit_to(std::string_view label, std::string_view event, std::string_view payload_json);
  void eval_event(WindowRec* rec, const std::string& script);

  // modules (main thread)
  void dialog_open(WindowRec* rec, const std::string& options_json, Reply reply);
  Result<void> shortcut_register(const std::vector<std::string>& shortcuts, Channel handler);
  void shortcut_unregister_all();
  void remove_key_filter();
};

// Finishes a scheme request with a complete response (takes ownership of `body`).
void finish_response(WebKitURISchemeRequest* request, int status, const char* content_type,
                     GBytes* body, const std::vector<std::pair<std::string, std::string>>& headers);
GBytes* bytes_from_vector(std::vector<std::uint8_t>&& data);
// The bytes of a Bytes reply: its own vector moved in, or a reference on its shared bytes.
GBytes* bytes_of_reply(ReplyBody&& body);
GBytes* bytes_from_string(std::string&& data);

extern const char* const kShellRuntimeJs;  // the page-side script, generated from js/

}  // namespace brindlecast_platform::shell::detail
