/*
 * Runs the shell application on the GTK main loop: builds the shared AppCore, opens web view
 * windows, and carries calls from other threads over to the main thread. AppBuilder::build
 * prepares the core and the web context, and App::run then starts the loop, calls setup, creates
 * the configured windows and cleans up once the loop ends. GTK work reaches the main thread
 * through post() or call_main(). The window map is guarded by windows_mutex, which must not be
 * held while a widget is destroyed, because the destroy handler takes it again.
 */
#include <X11/Xatom.h>
#include <gdk/gdkx.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "shell/app_core.h"
#include "shell/stealth.h"

namespace brindlecast_platform::shell {
namespace detail {
namespace {

std::atomic<AppCore*> g_live_app{nullptr};
constexpr const char* kRecKey = "brindlecast-shell-window";

gboolean run_posted_cb(gpointer data) {
  static_cast<AppCore*>(data)->run_posted();
  return G_SOURCE_REMOVE;
}

std::string strip_leading_slash(std::string_view page) {
  while (!page.empty() && page.front() == '/') page.remove_prefix(1);
  return std::string(page);
}

}  // namespace

// Windows are collected under the lock but destroyed after it is released, since each destroy
// signal leads to on_window_destroyed, which locks windows_mutex itself.
AppCore::~AppCore() {
  std::vector<GtkWidget*> left;
  {
    std::lock_guard lock(windows_mutex);
    for (auto& [label, rec] : windows) {
      (void)label;
      if (rec->window) left.push_back(rec->window);
    }
  }
  for (GtkWidget* w : left) gtk_widget_destroy(w);
  windows.clear();
  shortcut_unregister_all();
  remove_key_filter();
  if (context) g_object_unref(context);
  AppCore* self = this;
  // Clears the slot only if this core holds it. A core that build() refused because another was
  // alive also ends up here, and must not free the slot of the live one.
  g_live_app.compare_exchange_strong(self, nullptr);
}

void AppCore::post(std::function<void()> task) {
  // Checked under the lock the loop's end is marked under, so no task is queued after the queue
  // was dropped. A task that never runs is released (after the lock), breaking any promise it
  // holds.
  std::lock_guard lock(post_mutex);
  if (loop_ended) return;
  posted.push_back(std::move(task));
  // One idle callback serves every task queued before it runs, so a burst of posts adds a single
  // source to the loop.
  if (!post_scheduled) {
    post_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted_cb, this, nullptr);
  }
}

void AppCore::run_posted() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(post_mutex);
    // The queue is taken out whole so that tasks run without the lock and may call post()
    // themselves. The flag is reset under the same lock, so such a post schedules a new callback
    // instead of waiting for one that has already run.
    batch.swap(posted);
    post_scheduled = false;
  }
  for (auto& task : batch) {
    task();
    // Frees what the task captured before the next one starts, not at the end of the batch.
    task = nullptr;
  }
}

// Returns a shared pointer, so the record outlives its removal from the map for as long as the
// caller holds it. Its window and view can still become null in the meantime.
std::shared_ptr<WindowRec> AppCore::find_window(std::string_view label) const {
  std::lock_guard lock(windows_mutex);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

WindowRec* AppCore::rec_of_view(WebKitWebView* view) {
  if (!view) return nullptr;
  return static_cast<WindowRec*>(g_object_get_data(G_OBJECT(view), kRecKey));
}

void AppCore::quit_main(int code) {
  // The code is stored even when no loop is running; run() returns it at the end. gtk_main_quit
  // may only be called inside a loop, hence the level check.
  exit_code = code;
  if (gtk_main_level() > 0) gtk_main_quit();
}

std::string AppCore::init_script(const WindowRec& rec) const {
  // Building the object as JSON escapes quotes and backslashes in the label, and placing it before
  // the runtime script means it is already defined when that script runs.
  nlohmann::json boot = {{"label", rec.label}, {"origin", origin}, {"ipc", ipc_base}};
  return "window.__BRINDLECAST_INTERNAL__=" + boot.dump() + ";\n" + kShellRuntimeJs;
}

namespace {

// Runs the dispatch main queue's due work; a delayed item brings the loop back when it is due.
gboolean drain_dispatch_main(gpointer) {
  const std::uint64_t next = brindlecast_platform::dispatch::drain_main_queue();
  if (next != 0) {
    const std::uint64_t now = brindlecast_platform::dispatch::now_ns();
    // Rounds up so that the timer does not fire before the item is due: 2,500,000 ns left gives 2
    // + 1 = 3 ms. Work that is already due gets 0.
    const std::uint64_t ms = next > now ? (next - now) / 1'000'000 + 1 : 0;
    // The wait is capped at a minute, which also keeps it within guint; a later item just causes
    // another round. Each round adds its own source, so this one is removed.
    g_timeout_add(static_cast<guint>(std::min<std::uint64_t>(ms, 60'000)), drain_dispatch_main,
                  nullptr);
  }
  return G_SOURCE_REMOVE;
}

// Keeps the view on the application's own origin. TRUE means the decision has been made here,
// while FALSE leaves it to WebKit's default handling, which lets the load go on.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string_view uri = req ? webkit_uri_request_get_uri(req) : "";
    const std::string& o = core->origin;
    bool own = uri == o || (uri.size() > o.size() && uri.substr(0, o.size()) == o &&
                            (uri[o.size()] == '/' || uri[o.size()] == '?' || uri[o.size()] == '#'));
    if (!own) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* resp = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(resp)) {
      webkit_policy_decision_ignore(decision);  // never start downloads
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  // Until the commit the old document is still in place and its channels are in use, so earlier
  // load events must not tear them down.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* core = static_cast<AppCore*>(data);
  if (WindowRec* rec = AppCore::rec_of_view(view)) core->on_load_committed(rec);
}

// Finds the record by its widget, and calls on_window_destroyed only after the lock is released
// because that method takes the same lock.
void on_window_destroy(GtkWidget* widget, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WindowRec* found = nullptr;
  {
    std::lock_guard lock(core->windows_mutex);
    for (auto& [label, rec] : core->windows) {
      (void)label;
      if (rec->window == widget) found = rec.get();
    }
  }
  if (found) core->on_window_destroyed(found);
}

gboolean reload_view(gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  webkit_web_view_reload(view);
  // Gives back the reference taken when this callback was queued. It keeps the view object valid
  // even if its window is destroyed before the callback runs.
  g_object_unref(view);
  return G_SOURCE_REMOVE;
}

// A page whose web process crashed or went over its memory limit is loaded again, so that the
// window does not stay blank; one that crashes a fourth time within a minute is left as it is.
gboolean on_web_process_crashed(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WindowRec* rec = AppCore::rec_of_view(view);
  if (!rec) return FALSE;
  // The channels and the ring belonged to the process that has ended, so they go even when the
  // page is not loaded again.
  core->kill_channels(rec, UINT64_MAX);
  core->drop_ring(rec);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || !rec->alive) return FALSE;
  const std::string what =
      "window " + rec->label + ": the page's web process " +
      (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "went over its memory limit"
                                                          : "crashed");
  constexpr std::size_t kReloadsPerMinute = 3;
  const auto now = std::chrono::steady_clock::now();
  // Holds the times of recent reloads, oldest first, so expired ones leave at the front. After
  // reloads at 0, 20 and 40 seconds, a crash at 50 finds three entries and is left alone; a crash
  // at 65 would find two and reload.
  auto& reloads = rec->crash_reloads;
  while (!reloads.empty() && now - reloads.front() > std::chrono::minutes(1)) reloads.pop_front();
  if (reloads.size() >= kReloadsPerMinute) {
    core->report(DiagLevel::error, what + " again; the page is not loaded again");
    return FALSE;
  }
  reloads.push_back(now);
  core->report(DiagLevel::warning, what + "; loading the page again");
  g_idle_add(reload_view, g_object_ref(view));
  return FALSE;
}

}  // namespace

void AppCore::on_load_committed(WindowRec* rec) {
  // fetch_add returns the old value, so the added 1 makes next the new page's generation: 3
  // becomes 4 and next is 4.
  std::uint64_t next = rec->generation.fetch_add(1) + 1;
  kill_channels(rec, next);
  drop_ring(rec);
}

void AppCore::on_window_destroyed(WindowRec* rec) {
  // Makes the teardown run once per window; a second call finds alive already false and changes
  // nothing.
  if (!rec->alive) return;
  rec->alive = false;
  kill_channels(rec, UINT64_MAX);
  drop_ring(rec);
  // The view may outlive the record if someone else holds a reference to it. Without this,
  // rec_of_view would return a dangling pointer from a late signal.
  if (rec->view) g_object_set_data(G_OBJECT(rec->view), kRecKey, nullptr);
  bool exit_now = rec->options.exit_on_close;
  std::shared_ptr<WindowRec> keep;
  {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(rec->label);
    if (it != windows.end() && it->second.get() == rec) {
      // The map may hold the last owner of the record, and rec is still written to after the
      // erase, so this reference has to last until the method returns.
      keep = it->second;
      windows.erase(it);
    }
    if (windows.empty() && config.exit_on_last_window_closed) exit_now = true;
  }
  rec->window = nullptr;
  rec->view = nullptr;
  // Passes the current exit code back in, so a code set by an earlier quit is kept.
  if (exit_now) quit_main(exit_code);
}

// Builds the web view and its window, registers the record, then starts the load. It must run on
// the main thread, as it calls GTK directly; that also keeps two creations from interleaving
// between the label check and the insertion.
Result<void> AppCore::create_window_main(const WindowOptions& o) {
  if (o.label.empty()) return Err("a window needs a label");
  {
    std::lock_guard lock(windows_mutex);
    if (windows.count(o.label))
      return Err("a window with the label \"" + o.label + "\" already exists");
  }
  auto rec = std::make_shared<WindowRec>();
  rec->label = o.label;
  rec->options = o;

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string script = init_script(*rec);
  // Injected before any of the page's own scripts, and only in the top frame, so embedded frames
  // do not get the internal object.
  WebKitUserScript* us =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", ucm, nullptr));
  // The view holds its own reference to the content manager.
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_webgl(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              config.settings.console_to_stdout);
  webkit_settings_set_hardware_acceleration_policy(
      settings, o.gpu_compositing ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                  : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (o.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    // The visual has to be set before the window is realized. Transparency needs all of these
    // steps: a visual with alpha, no background drawn by GTK, and a clear background in the view.
    // Without an RGBA visual the window keeps the default one.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    GdkRGBA clear = {0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
  // Rounds to the nearest pixel, with 1 as the floor: 799.5 becomes 800 and 0.2 becomes 1.
  int w = std::max(1, static_cast<int>(o.width + 0.5));
  int h = std::max(1, static_cast<int>(o.height + 0.5));
  gtk_window_set_default_size(GTK_WINDOW(win), w, h);
  if (!o.resizable) {
    // GTK fits a window that cannot be resized to its content's size request and ignores the
    // default size, so the size is requested on the view.
    gtk_widget_set_size_request(GTK_WIDGET(view), w, h);
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
  }
  if (o.min_size) {
    GdkGeometry geometry{};
    geometry.min_width = static_cast<int>(o.min_size->first + 0.5);
    geometry.min_height = static_cast<int>(o.min_size->second + 0.5);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), o.always_on_top);
  if (o.all_workspaces) gtk_window_stick(GTK_WINDOW(win));
  if (o.position) gtk_window_move(GTK_WINDOW(win), o.position->first, o.position->second);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), o.focused);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));

  rec->window = win;
  rec->view = view;
  // A plain pointer without ownership, which on_window_destroyed clears again. The record is
  // complete by now, so the handlers connected next can rely on its window and view.
  g_object_set_data(G_OBJECT(view), kRecKey, rec.get());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_crashed), this);
  g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), this);
  fastpath_attach(view);
  {
    std::lock_guard lock(windows_mutex);
    // Registered before the load starts, so that a lookup by label works while the page is still
    // loading.
    windows.emplace(o.label, rec);
  }
  gtk_widget_show(GTK_WIDGET(view));
  // Creates the native window even when the window is to stay hidden.
  gtk_widget_realize(win);
  if (o.visible) {
    gtk_widget_show(win);
    if (o.focused) gtk_window_present(GTK_WINDOW(win));
  }
  // "index.html" and "/index.html" give the same address, and an empty page gives the origin
  // followed by "/".
  std::string uri = origin + "/" + strip_leading_slash(o.page);
  webkit_web_view_load_uri(view, uri.c_str());
  return ok();
}

// Can be called from any thread: it only looks the window up and leaves the script to the main
// thread. True means the event was handed on, not that the page has received it.
bool AppCore::emit_to(std::string_view label, std::string_view event,
                      std::string_view payload_json) {
  // The payload is pasted into the script as it is, so anything that is not valid JSON must be
  // stopped here. The event name is quoted by the JSON library instead: "tick" with {"n":1} ends
  // up as event("tick",{"n":1}).
  if (!nlohmann::json::accept(payload_json)) return false;
  std::string script = "window.__BRINDLECAST_INTERNAL__&&window.__BRINDLECAST_INTERNAL__.event(" +
                       nlohmann::json(std::string(event)).dump() + "," + std::string(payload_json) +
                       ")";
  std::weak_ptr<WindowRec> weak;
  {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return false;
    weak = it->second;
  }
  post([this, weak, script = std::move(script)] {
    // The window may be gone by the time the task runs; the weak pointer then yields nothing and
    // the event is dropped.
    if (auto rec = weak.lock()) eval_event(rec.get(), script);
  });
  return true;
}

void AppCore::eval_event(WindowRec* rec, const std::string& script) {
  if (!rec->alive || !rec->view) return;
  // Nothing waits for the result, so an error thrown by the script is not reported here.
  webkit_web_view_evaluate_javascript(rec->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

GBytes* bytes_from_vector(std::vector<std::uint8_t>&& data) {
  if (data.empty()) return g_bytes_new(nullptr, 0);
  // The vector is moved to the heap and handed to the GBytes, whose free function deletes it, so
  // the content is not copied. An empty vector has nothing to own and took the early return.
  auto* owned = new std::vector<std::uint8_t>(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned);
}

GBytes* bytes_of_reply(ReplyBody&& body) {
  if (!body.shared) return bytes_from_vector(std::move(body.bytes));
  if (body.shared->empty()) return g_bytes_new(nullptr, 0);
  // The GBytes owns one more shared pointer to the buffer, so several replies can use the same
  // bytes, which are freed when the last holder lets go.
  auto* owner = new std::shared_ptr<const std::vector<std::uint8_t>>(std::move(body.shared));
  return g_bytes_new_with_free_func(
      (*owner)->data(), (*owner)->size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p); },
      owner);
}

GBytes* bytes_from_string(std::string&& data) {
  if (data.empty()) return g_bytes_new(nullptr, 0);
  // The pointer must be taken from the moved string, not from the argument: short strings store
  // their characters inside the object itself, so moving changes their address.
  auto* owned = new std::string(std::move(data));
  return g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
}

}  // namespace detail

using detail::AppCore;

Result<std::filesystem::path> resolve_app_data_dir(std::string_view identifier) {
  if (identifier.empty()) return Err("no application identifier");
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored and HOME is tried next. With HOME set to "/home/u" and the
  // identifier "demo", the result is "/home/u/.local/share/demo".
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / std::string(identifier);
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share" / std::string(identifier);
  return Err("cannot resolve the data folder: neither XDG_DATA_HOME nor HOME is an absolute path");
}

// ---------------------------------------------------------------- App

int App::run() {
  if (!core_) return 1;
  AppCore* core = core_.get();
  core->main_thread = std::this_thread::get_id();
  // Setup runs as the first work inside the loop, not before it, because quit_main can only end a
  // loop that is already running.
  auto ready = [](gpointer data) -> gboolean {
    auto* c = static_cast<AppCore*>(data);
    App app(c->shared_from_this());
    if (c->setup) {
      Result<void> done = ok();
      try {
        done = c->setup(app);
      } catch (const std::exception& e) {
        // An exception must not pass through GTK's C code, so it is turned into an ordinary setup
        // error.
        done = Err(std::string(e.what()));
      }
      if (!done) {
        c->report(DiagLevel::error, "Failed to setup app: " + done.error());
        c->quit_main(1);
        return G_SOURCE_REMOVE;
      }
    }
    // The Ready event comes after setup but before the configured windows are created, so its
    // handler cannot count on finding them.
    if (c->on_event) c->on_event(app, RunEvent::Ready);
    for (const auto& w : c->config.windows) {
      if (auto made = c->create_window_main(w); !made) {
        c->report(DiagLevel::error, "Failed to create window " + w.label + ": " + made.error());
        c->quit_main(1);
        return G_SOURCE_REMOVE;
      }
    }
    return G_SOURCE_REMOVE;
  };
  // The high priority puts setup ahead of tasks that were posted before run() was called, which
  // use the default priority.
  g_idle_add_full(G_PRIORITY_HIGH, ready, core, nullptr);
  // The dispatch main queue runs on this loop: work queued there (extension request answers,
  // window work of the kit) is drained whenever it arrives and when delayed work falls due.
  brindlecast_platform::dispatch::set_main_queue_wakeup(
      [] { g_idle_add(detail::drain_dispatch_main, nullptr); });
  // Picks up work that was queued before the wakeup above was installed and so did not trigger it.
  g_idle_add(detail::drain_dispatch_main, nullptr);
  gtk_main();
  brindlecast_platform::dispatch::set_main_queue_wakeup({});
  {
    // Declared outside the locked block so that the dropped tasks are destroyed after post_mutex
    // is released. Destroying what they captured can run other code, which may call post() again
    // and would otherwise block on the mutex.
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(core->post_mutex);
      core->loop_ended = true;
      dropped.swap(core->posted);
    }
  }
  // The handler is called while windows that are still open exist; they are destroyed just below.
  if (core->on_event) core->on_event(*this, RunEvent::Exit);
  core->shortcut_unregister_all();
  std::vector<GtkWidget*> remaining;
  {
    std::lock_guard lock(core->windows_mutex);
    for (auto& [label, rec] : core->windows) {
      (void)label;
      if (rec->window) remaining.push_back(rec->window);
    }
  }
  for (GtkWidget* w : remaining) gtk_widget_destroy(w);
  core->remove_key_filter();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // release the web context here, on the main thread, whichever thread drops the last handle
  if (core->context) {
    g_object_unref(core->context);
    // Keeps the destructor from releasing the context a second time.
    core->context = nullptr;
  }
  return core->exit_code;
}

void App::quit(int code) const {
  if (!core_) return;
  // A quit that is still queued does not keep the core alive. On the main thread the loop is told
  // to end at once, without passing through the queue.
  std::weak_ptr<AppCore> weak = core_;
  if (core_->is_main()) {
    core_->quit_main(code);
    return;
  }
  core_->post([weak, code] {
    if (auto c = weak.lock()) c->quit_main(code);
  });
}

bool App::on_main_thread() const { return core_ && core_->is_main(); }
void App::post(std::function<void()> task) const {
  if (core_) core_->post(std::move(task));
}
TaskPool& App::blocking_pool() const { return *core_->blocking; }
TaskPool& App::async_executor() const { return *core_->async; }

bool App::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mutex);
  // The first value of a type stays: a second one is not stored and the result is false. Callers
  // of state_any get a null pointer for a type that was not added.
  return core_->states.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> App::state_any(std::type_index type) const {
  std::lock_guard lock(core_->state_mutex);
  auto it = core_->states.find(type);
  return it == core_->states.end() ? nullptr : it->second;
}

Result<void> App::create_window(const WindowOptions& options) const {
  auto core = core_;
  // The options are copied into the task, so they do not depend on the caller's object. The last
  // argument is the answer given when the loop can no longer run the task.
  return core->call_main<Result<void>>(
      [core, options] { return core->create_window_main(options); },
      Err("the event loop has ended"));
}

bool App::has_window(std::string_view label) const { return core_->find_window(label) != nullptr; }

std::vector<std::string> App::window_labels() const {
  // Returns copies, so callers can go through the labels without the lock, although a window may
  // have closed by the time its label is used.
  std::lock_guard lock(core_->windows_mutex);
  std::vector<std::string> out;
  for (auto& [label, rec] : core_->windows) {
    (void)rec;
    out.push_back(label);
  }
  return out;
}

namespace {

// Runs `op` on the main thread for the live window `label`.
Result<void> with_window(const std::shared_ptr<AppCore>& core, std::string_view label,
                         std::function<Result<void>(detail::WindowRec&)> op) {
  std::string name(label);
  return core->call_main<Result<void>>(
      [core, name, op = std::move(op)]() -> Result<void> {
        // The lookup happens on the main thread, where windows are also destroyed, so the window
        // cannot vanish between the check and op. The local shared pointer keeps the record valid
        // even when op destroys the window and so removes it from the map.
        auto rec = core->find_window(name);
        if (!rec || !rec->alive || !rec->window) return Err("window not found: " + name);
        return op(*rec);
      },
      Err("the event loop has ended"));
}

}  // namespace

Result<void> App::close_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WindowRec& rec) -> Result<void> {
    // Acts like the user's close request, which GTK handles later, so the window can still exist
    // when this returns. destroy_window, in contrast, takes it down before returning.
    gtk_window_close(GTK_WINDOW(rec.window));
    return ok();
  });
}

Result<void> App::destroy_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WindowRec& rec) -> Result<void> {
    gtk_widget_destroy(rec.window);
    return ok();
  });
}

Result<void> App::minimize_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WindowRec& rec) -> Result<void> {
    gtk_window_iconify(GTK_WINDOW(rec.window));
    return ok();
  });
}

Result<void> App::set_window_visible(std::string_view label, bool visible) const {
  return with_window(core_, label, [visible](detail::WindowRec& rec) -> Result<void> {
    if (visible)
      gtk_widget_show(rec.window);
    else
      gtk_widget_hide(rec.window);
    return ok();
  });
}

Result<void> App::set_window_position(std::string_view label, int x, int y) const {
  return with_window(core_, label, [x, y](detail::WindowRec& rec) -> Result<void> {
    gtk_window_move(GTK_WINDOW(rec.window), x, y);
    return ok();
  });
}

Result<void> App::set_window_inner_size(std::string_view label, double width, double height) const {
  // Written as a negated test so that NaN, for which every comparison is false, is refused too.
  if (!(width >= 1 && height >= 1 && width <= 65535 && height <= 65535))
    return Err("invalid window size");
  return with_window(core_, label, [width, height](detail::WindowRec& rec) -> Result<void> {
    int w = static_cast<int>(width + 0.5), h = static_cast<int>(height + 0.5);
    // A window that cannot be resized follows its content's size request, so without this the
    // resize would have no effect.
    if (!rec.options.resizable) gtk_widget_set_size_request(GTK_WIDGET(rec.view), w, h);
    gtk_window_resize(GTK_WINDOW(rec.window), w, h);
    return ok();
  });
}

// Turns a window into one that is mapped but hardly visible: 1% opaque, below other windows, on
// all workspaces, absent from the taskbar and pager, and taking neither focus nor clicks. It must
// run on the main thread.
void make_stealth(void* gtk_window) {
  GtkWidget* widget = GTK_WIDGET(gtk_window);
  GtkWindow* win = GTK_WINDOW(widget);
  // Cleared first because create_window_main may have asked for the window to stay on top.
  gtk_window_set_keep_above(win, FALSE);
  gtk_window_set_keep_below(win, TRUE);
  gtk_window_stick(win);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_accept_focus(win, FALSE);
  gtk_widget_set_opacity(widget, 0.01);
  // Showing comes after the hints, so the window does not first appear in its normal form, and
  // before the native window is fetched, which exists only once the widget is realized.
  if (!gtk_widget_get_visible(widget)) gtk_widget_show(widget);
  if (GdkWindow* gdk = gtk_widget_get_window(widget)) {
    gdk_window_set_opacity(gdk, 0.01);
    if (GDK_IS_X11_WINDOW(gdk)) {
      // the opacity hint a compositing manager reads, set whether or not one runs now
      Display* xd = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
      // 1% of the 32-bit range: 0.01 * 4294967295 is cut to 42949672. Xlib expects items of format
      // 32 as longs, even where a long has 64 bits.
      unsigned long value = static_cast<unsigned long>(0.01 * 0xffffffffu);
      XChangeProperty(xd, GDK_WINDOW_XID(gdk), XInternAtom(xd, "_NET_WM_WINDOW_OPACITY", False),
                      XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value),
                      1);
    }
    // With an empty input region, pointer events go through to whatever lies below.
    cairo_region_t* empty = cairo_region_create();
    gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
    cairo_region_destroy(empty);
    gdk_display_flush(gdk_window_get_display(gdk));
  }
}

Result<void> App::stealth_window(std::string_view label) const {
  return with_window(core_, label, [](detail::WindowRec& rec) -> Result<void> {
    make_stealth(rec.window);
    return ok();
  });
}

std::optional<unsigned long> App::native_handle(std::string_view label) const {
  auto core = core_;
  std::string name(label);
  return core->call_main<std::optional<unsigned long>>(
      [core, name]() -> std::optional<unsigned long> {
        auto rec = core->find_window(name);
        if (!rec || !rec->window) return std::nullopt;
        // A window that has not been shown may have no native window yet, and so no X11 id;
        // realizing creates it without showing it.
        gtk_widget_realize(rec->window);
        GdkWindow* gdk = gtk_widget_get_window(rec->window);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
        return static_cast<unsigned long>(gdk_x11_window_get_xid(gdk));
      },
      std::nullopt);
}

std::optional<Monitor> App::primary_monitor() const {
  return core_->call_main<std::optional<Monitor>>(
      []() -> std::optional<Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // Some setups mark no monitor as primary; the first one is used then.
        if (!monitor && gdk_display_get_n_monitors(display) > 0)
          monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle geo;
        gdk_monitor_get_geometry(monitor, &geo);
        Monitor m;
        m.scale = gdk_monitor_get_scale_factor(monitor);
        m.x = geo.x;
        m.y = geo.y;
        // GDK reports the geometry in logical pixels, so 1920x1080 at scale 2 becomes 3840x2160.
        // The position stays in logical units.
        m.width_px = static_cast<int>(geo.width * m.scale);
        m.height_px = static_cast<int>(geo.height * m.scale);
        return m;
      },
      std::nullopt);
}

bool App::emit_to(std::string_view label, std::string_view event,
                  std::string_view payload_json) const {
  return core_->emit_to(label, event, payload_json);
}

bool App::emit_all(std::string_view event, std::string_view payload_json) const {
  bool any = false;
  // emit_to stands to the left of ||, so it is called for each label even after one has succeeded.
  // The result is true if at least one window accepted the event.
  for (const auto& label : window_labels()) any = core_->emit_to(label, event, payload_json) || any;
  return any;
}

std::filesystem::path App::data_dir() const { return core_->data_dir; }
std::filesystem::path App::website_data_dir() const { return core_->website_data_dir; }
std::string App::origin() const { return core_->origin; }

// Hands out a plain pointer without a reference. It is valid only while the window exists, so it
// should be used on the main thread and not kept.
void* App::gtk_window(std::string_view label) const {
  auto rec = core_->find_window(label);
  return rec ? rec->window : nullptr;
}

void* App::web_view(std::string_view label) const {
  auto rec = core_->find_window(label);
  return rec ? rec->view : nullptr;
}

// ---------------------------------------------------------------- builder

AppBuilder& AppBuilder::setup(SetupFn fn) {
  setup_ = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::router(Router fn) {
  router_ = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::on_event(RunEventFn fn) {
  on_event_ = std::move(fn);
  return *this;
}
AppBuilder& AppBuilder::with_dialogs() {
  dialogs_ = true;
  return *this;
}
AppBuilder& AppBuilder::with_global_shortcuts() {
  shortcuts_ = true;
  return *this;
}

namespace {
// WebKit calls plain C functions, so these two pass each request on to the core given at
// registration.
void asset_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<AppCore*>(data)->handle_asset(request);
}
void ipc_cb(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<AppCore*>(data)->handle_ipc(request);
}
}  // namespace

Result<App> AppBuilder::build(AppConfig config) {
  static bool gtk_ready = false;
  // The flag is set only on success, so a build that failed for want of a display can be tried
  // again. The backend has to be chosen before GTK is initialized; the shell relies on X11 window
  // ids.
  if (!gtk_ready) {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr))
      return Err("cannot open the X11 display (is DISPLAY set?)");
    gtk_ready = true;
  }
  auto core = std::make_shared<AppCore>();
  AppCore* expected = nullptr;
  // Claims the single slot for a live application. If a later step fails, the returned error drops
  // the core, and its destructor frees the slot for another attempt.
  if (!detail::g_live_app.compare_exchange_strong(expected, core.get()))
    return Err("another shell application is alive in this process");

  core->main_thread = std::this_thread::get_id();
  // The callbacks are moved out of the builder, so a second build needs them set again.
  core->router = std::move(router_);
  core->setup = std::move(setup_);
  core->on_event = std::move(on_event_);
  core->dialogs = dialogs_;
  core->shortcuts = shortcuts_;
  core->origin = config.scheme + "://localhost";
  core->ipc_base = config.ipc_scheme + "://localhost";
  core->assets = AssetTable(config.assets);

  if (config.data_dir.empty()) {
    auto resolved = resolve_app_data_dir(config.identifier);
    if (!resolved) return Err(std::move(resolved).error());
    core->data_dir = std::move(resolved).value();
  } else {
    core->data_dir = config.data_dir;
  }
  core->website_data_dir =
      config.website_data_dir.empty() ? core->data_dir / "webview" : config.website_data_dir;
  std::error_code ec;
  std::filesystem::create_directories(core->website_data_dir, ec);
  if (ec) return Err("cannot create " + core->website_data_dir.string() + ": " + ec.message());

  core->blocking = std::make_unique<TaskPool>(
      TaskPool::Options{0, config.settings.blocking_max_threads,
                        config.settings.blocking_keep_alive, config.diagnostics});
  // This pool gets the same thread count in both places, where the blocking pool gets 0 and its
  // maximum.
  core->async = std::make_unique<TaskPool>(
      TaskPool::Options{config.settings.async_threads, config.settings.async_threads,
                        std::chrono::milliseconds(10000), config.diagnostics});

  std::string data = core->website_data_dir.string();
  std::string cache = (core->website_data_dir / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  core->context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the data manager.
  g_object_unref(manager);
  webkit_web_context_set_cache_model(core->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  core->fastpath_setup();
  webkit_web_context_register_uri_scheme(core->context, config.scheme.c_str(), asset_cb, core.get(),
                                         nullptr);
  webkit_web_context_register_uri_scheme(core->context, config.ipc_scheme.c_str(), ipc_cb,
                                         core.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, config.ipc_scheme.c_str());
  // Pages come from the asset scheme and call the ipc scheme, which is another origin, so that
  // scheme must take part in CORS for their requests to work.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config.ipc_scheme.c_str());
  // Moved last, because the steps above still read the scheme names and settings from config.
  core->config = std::move(config);
  return App(core);
}

}  // namespace brindlecast_platform::shell
