/*
 * Runs the application for end-to-end tests, either as a child process whose output is collected
 * or inside the test process, and inspects its windows through X11. A reader thread gathers a
 * child's output under a mutex, and the query methods work on copies of that text. In process, the
 * event loop holds the thread that calls run while the test body runs on a second thread; its
 * script calls are posted to the loop and block until a shared reply is filled in. Such calls must
 * therefore not be made from the loop's own thread, which would wait for itself.
 */
#include "support/e2e_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app/shell/shell_context.h"
#include "lib/native_parts.h"

// Xlib last: its macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#undef Status
#undef Bool

extern char** environ;

namespace brindlecast_e2e {

namespace sh = brindlecast_platform::shell;
namespace json = brindlecast_core::json;

// The condition is tested at least once, even with a limit of zero. The limit is looked at only
// between tests, so a slow condition can exceed it.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ------------------------------------------------------------------------------------ Child

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env) {
  // Everything the child needs is made before fork: only exec-safe calls run after it.
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    // A variable named in env replaces the inherited one, and an empty value removes it:
    // {"DISPLAY", ""} drops the inherited entry here and adds none below.
    if (eq != std::string_view::npos && env.count(std::string(entry.substr(0, eq)))) continue;
    entries.emplace_back(entry);
  }
  for (const auto& [name, value] : env)
    if (!value.empty()) entries.push_back(name + "=" + value);
  // These arrays point into the strings of entries and argv. They are filled only once both are
  // complete, because a growing vector would move its strings. execve needs the null pointer at
  // the end of each.
  std::vector<char*> envp, args;
  for (auto& e : entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  // With close-on-exec, programs started later do not inherit the pipe's ends, and a leaked write
  // end would keep the reader from seeing the end of output. The copies that dup2 makes on 1 and 2
  // do not carry the flag and survive the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    // execve does not search PATH, so the first argument has to be a path to the program.
    execve(args[0], args.data(), envp.data());
    // _exit skips the exit handlers and the buffered output copied from the parent. 127 is the
    // code shells use for a command that was not found.
    _exit(127);
  }
  // The parent has to give up its write end, or read would never report the end of the output.
  close(out[1]);
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  // The child's own children may keep the pipe open after it ends, so the reader also stops
  // once the child has been reaped and the pipe is quiet.
  reader_ = std::thread([this, fd = out[0]] {
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // The timeout of 100 ms lets the loop look at reaped_ even when nothing arrives. Waiting
      // data is read first, so output left in the pipe at the child's end is still collected.
      const int ready = poll(&p, 1, 100);
      if (ready > 0) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(mu_);
        text_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      std::lock_guard lock(mu_);
      if (reaped_) break;
    }
    close(fd);
  });
}

Child::~Child() {
  if (pid_ > 0) {
    bool reaped;
    {
      std::lock_guard lock(mu_);
      reaped = reaped_;
    }
    if (!reaped) {
      // An unreaped child is killed and then waited for, so that no zombie stays behind. reaped_
      // must be set before the join, because a grandchild may still hold the pipe open and the
      // reader would go on.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      std::lock_guard lock(mu_);
      reaped_ = true;
    }
  }
  if (reader_.joinable()) reader_.join();
}

std::string Child::output() {
  std::lock_guard lock(mu_);
  return text_;
}

// Works on a copy of the text so far. While the child runs, the last line may be incomplete.
std::vector<std::string> Child::lines() {
  std::vector<std::string> out;
  std::istringstream in(output());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t Child::count(std::string_view part) {
  std::size_t n = 0;
  // This counts matching lines, not matches: a line that holds the text twice adds one.
  for (const auto& line : lines()) n += line.find(part) != std::string::npos;
  return n;
}

bool Child::wait_for_line(std::string_view part, std::chrono::milliseconds limit) {
  return wait_for([&] { return has(part); }, limit);
}

void Child::signal(int sig) {
  std::lock_guard lock(mu_);
  // Once the child has been reaped, the system may give its number to another process, so no
  // signal is sent then.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  // The call that returns pid_ also reaps the child, so the status can be had only once. A second
  // wait_exit after a success would run to its limit and return nothing.
  const bool ended = wait_for([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
  if (!ended) return std::nullopt;
  {
    std::lock_guard lock(mu_);
    reaped_ = true;
  }
  // An exit code of 3 gives 3; an end by SIGKILL gives 128 + 9 = 137, as in a shell.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<std::string> Child::finish(std::chrono::milliseconds limit) {
  bool reaped;
  {
    std::lock_guard lock(mu_);
    reaped = reaped_;
  }
  // A child already reaped by wait_exit is not waited for again. On a timeout the child keeps
  // running and nothing is returned.
  if (!reaped && !wait_exit(limit)) return std::nullopt;
  // Joining the reader first means the text returned holds what the reader could collect, not just
  // what had arrived when the child ended.
  if (reader_.joinable()) reader_.join();
  return output();
}

std::string extension_binary() { return BC_EXTENSION_BINARY; }

SessionBus::SessionBus() {
  // With --nofork the daemon stays the process that Child started, so destroying daemon_ also ends
  // the bus.
  daemon_ = std::make_unique<Child>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
  wait_for(
      [&] {
        for (const auto& line : daemon_->lines()) {
          // Standard error goes into the same text, so a warning must not be taken for the
          // address.
          if (line.starts_with("unix:")) {
            address_ = line;
            return true;
          }
        }
        return false;
      },
      20s);
}

// --------------------------------------------------------------------------- InProcessApp

json::Value Reply::json() const { return ok ? json::parse(value) : json::Value(); }

InProcessApp::InProcessApp(std::string driver_page, bool greybox)
    : ring_(brindlecast_lib::logs::init()), driver_page_(driver_page) {
  // All changes to the configuration come before build, which takes it over by move.
  sh::AppConfig config = brindlecast_lib::shell_context::make_config();
  if (greybox) brindlecast_lib::shell_context::leave_out_scene_module(config);
  for (auto& w : config.windows)
    if (w.label == "main") w.page = driver_page_;
  config.settings.console_to_stdout = std::getenv("BC_SHELL_CONSOLE") != nullptr;
  auto built = brindlecast_lib::Application::build(std::move(config), ring_,
                                                   brindlecast_lib::native_parts());
  if (!built) {
    // After a failed build app_ stays empty, and run would then use an empty optional. The caller
    // has to look at the error first.
    error_ = built.error();
    return;
  }
  app_.emplace(std::move(built).value());
  shell_ = app_->shell();
}

namespace {

// The waiting thread and the script's callback share this through a shared pointer, so a reply
// that comes after the wait was given up still has a place to go.
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Reply reply;
};

void on_invoked(GObject* view, GAsyncResult* res, gpointer data) {
  // The data is a shared pointer on the heap that this callback now owns; the delete at its end
  // releases the reference.
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
  Reply reply;
  if (value) {
    char* text = jsc_value_to_string(value);
    std::string raw = text ? text : "";
    g_free(text);
    g_object_unref(value);
    try {
      json::Value got = json::parse(raw);
      const json::Value* ok = member(got, "ok");
      const json::Value* v = member(got, "v");
      // A missing or non-boolean ok counts as a failure.
      reply.ok = ok && ok->is_bool() && ok->as_bool();
      // {"ok":true,"v":[1]} gives the value [1] as JSON text. {"ok":false,"v":"bad"} gives the
      // plain text bad without quotes, so a test can compare the message directly.
      if (reply.ok)
        reply.value = v ? json::write_compact(*v) : "null";
      else
        reply.value = v && v->is_string() ? v->as_string() : raw;
    } catch (const std::exception& e) {
      // The exception from parsing is turned into a failed reply here, because it must not travel
      // up through GLib's C code.
      reply.value = "unreadable script result: " + raw;
    }
  } else {
    reply.value = std::string("script failed: ") + (error ? error->message : "no result");
    if (error) g_error_free(error);
  }
  {
    std::lock_guard lock((*pending)->mu);
    (*pending)->reply = std::move(reply);
    (*pending)->done = true;
  }
  (*pending)->cv.notify_all();
  delete pending;
}

// Sends one command; undefined (no reply) reads as null.
constexpr const char* kInvokeScript = R"JS(
try {
  const v = await window.__BRINDLECAST__.core.invoke(command, JSON.parse(args));
  return JSON.stringify({ok: true, v: v === undefined ? null : v});
} catch (e) {
  return JSON.stringify({ok: false, v: typeof e === 'string' ? e : String(e)});
}
)JS";

}  // namespace

Reply InProcessApp::invoke(std::string_view command, std::string_view args,
                           std::chrono::milliseconds limit) {
  // The command and its arguments are passed as script variables and not pasted into the script,
  // so quotes in them need no escaping. args has to be JSON text, since the page parses it.
  return call("main", kInvokeScript,
              {{"command", std::string(command)}, {"args", std::string(args)}}, limit);
}

Reply InProcessApp::eval(std::string_view label, std::string_view body,
                         std::chrono::milliseconds limit) {
  // The body becomes an async function that must return JSON text, for example: return
  // JSON.stringify(document.title). Without a return, JSON.parse gets undefined and throws, which
  // gives a failed reply. The closing part follows on the same line, so the body must not end in a
  // line comment.
  std::string script = "try { return JSON.stringify({ok: true, v: JSON.parse(await (async () => {";
  script += body;
  script += "})())}); } catch (e) { return JSON.stringify({ok: false, v: String(e)}); }";
  return call(std::string(label), script, {}, limit);
}

Reply InProcessApp::call(std::string label, std::string script,
                         std::map<std::string, std::string> args, std::chrono::milliseconds limit) {
  auto pending = std::make_shared<Pending>();
  // WebKit has to be used on the loop's thread. Everything is captured by value because this call
  // may time out and return before the posted function runs.
  shell_.post([shell = shell_, pending, label, script, args] {
    auto* view = static_cast<WebKitWebView*>(shell.web_view(label));
    // An unknown window is answered at once, so the caller does not wait for the whole limit.
    if (!view) {
      std::lock_guard lock(pending->mu);
      pending->reply.value = "no window " + label;
      pending->done = true;
      pending->cv.notify_all();
      return;
    }
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, value] : args)
      g_variant_builder_add(&b, "{sv}", name.c_str(), g_variant_new_string(value.c_str()));
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), -1, g_variant_builder_end(&b), nullptr, nullptr, nullptr, on_invoked,
        new std::shared_ptr<Pending>(pending));
  });
  std::unique_lock lock(pending->mu);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pending->done) {
    // Once the loop has ended, a posted script can no longer answer, so waiting out the limit
    // would be pointless.
    if (ended_ || std::chrono::steady_clock::now() > end) {
      return Reply{false, ended_ ? "the event loop has ended" : "no reply within the bound"};
    }
    // The wait is cut into short pieces because nothing signals the condition variable when ended_
    // changes.
    pending->cv.wait_for(lock, 50ms);
  }
  return pending->reply;
}

bool wait_for_page(const sh::App& shell, const std::string& label,
                   const std::function<bool()>& stop, std::chrono::milliseconds limit) {
  // Shared with the posted functions, some of which may run after this function has returned.
  auto loaded = std::make_shared<std::atomic<bool>>(false);
  const bool ended = wait_for(
      [&] {
        if (stop()) return true;
        // Each poll posts a new look at the view. The answer is set on the loop's thread, so it is
        // often seen only at the next poll. The address is checked too, because a view that has
        // not begun its first load is not loading either.
        shell.post([shell, loaded, label] {
          auto* view = static_cast<WebKitWebView*>(shell.web_view(label));
          const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
          if (view && !webkit_web_view_is_loading(view) && uri &&
              std::string_view(uri).starts_with("brindlecast://"))
            *loaded = true;
        });
        return loaded->load();
      },
      limit);
  // A stop also ends the wait, so only loaded tells whether the page is really there.
  return ended && loaded->load();
}

int InProcessApp::run(const std::function<void(InProcessApp&)>& body, std::string* failure,
                      std::chrono::seconds limit) {
  std::atomic<bool> finished{false};
  // The driver runs the body once the main page has loaded, then ends the loop with code 0, also
  // when the page never came.
  std::thread driver([&] {
    const bool ok = wait_for_page(shell_, "main", [&] { return ended_.load(); });
    if (!ok || ended_) {
      if (failure) *failure = "the main window did not load its page";
    } else {
      body(*this);
    }
    finished = true;
    shell_.quit(0);
  });
  // The guard starts together with the driver, so the limit covers the loading of the page as well
  // as the body. It ends the loop with code 2.
  std::thread guard([&] {
    if (!wait_for([&] { return finished.load() || ended_.load(); }, limit)) {
      if (failure) *failure = "the test body did not finish within the bound";
      shell_.quit(2);
    }
  });
  const int code = app_->run();
  // Must be set before the joins: it releases script calls still waiting in the body and lets the
  // guard finish. A body that blocks on something else would hold up the join.
  ended_ = true;
  driver.join();
  guard.join();
  return code;
}

std::size_t InProcessApp::log_count(std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : ring_.lines()) n += line.message.find(part) != std::string::npos;
  return n;
}

// ------------------------------------------------------------------------------------- X

namespace {

std::string run_tool(std::vector<std::string> argv) {
  Child tool(std::move(argv));
  // A tool that takes over 20 seconds gives an empty text and is killed when tool goes out of
  // scope.
  return tool.finish(20s).value_or("");
}

std::string hex_id(unsigned long window) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%lx", window);
  return buf;
}

}  // namespace

std::map<std::string, std::string> xprop(unsigned long window) {
  std::map<std::string, std::string> props;
  std::istringstream in(run_tool({"/usr/bin/xprop", "-id", hex_id(window)}));
  std::string current;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Indented lines continue the property above them and are added to its value, indentation
    // included.
    if (line[0] == ' ' || line[0] == '\t') {
      if (!current.empty()) props[current] += line + "\n";
      continue;
    }
    const auto paren = line.find('(');
    const auto eq = line.find(" = ");
    const auto colon = line.find(':');
    // The name ends at the first of the three marks; a missing mark is npos, the largest value,
    // and so loses. WM_CLASS(STRING) = "a", "B" gives the name WM_CLASS and the value "a", "B"
    // with its quotes. A line with a colon but no equals sign gives an empty value.
    const auto name_end = std::min({paren, eq, colon});
    if (name_end == std::string::npos) continue;
    current = line.substr(0, name_end);
    props[current] = eq != std::string::npos ? line.substr(eq + 3) : "";
  }
  return props;
}

std::optional<int> input_shape_rectangles(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, window, ShapeInput, &count, &ordering);
  if (rects) XFree(rects);
  XCloseDisplay(d);
  // Zero means an empty input region, so the pointer reaches whatever lies below the window. No
  // value means that the display could not be opened.
  return count;
}

std::optional<WinInfo> xwininfo(unsigned long window) {
  std::istringstream in(run_tool({"/usr/bin/xwininfo", "-id", hex_id(window)}));
  WinInfo info;
  bool any = false;
  for (std::string line; std::getline(in, line);) {
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      const auto at = line.find(key);
      if (at == std::string::npos) return std::nullopt;
      std::string v = line.substr(at + key.size());
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    };
    // This line also marks that the tool found the window; an error message has no such line, and
    // the result is then empty.
    if (auto v = value("Absolute upper-left X:")) info.x = std::atoi(v->c_str()), any = true;
    if (auto v = value("Absolute upper-left Y:")) info.y = std::atoi(v->c_str());
    // The search is case-sensitive, which keeps the tool's "Border width:" line from matching.
    if (auto v = value("Width:")) info.width = std::atoi(v->c_str());
    if (auto v = value("Height:")) info.height = std::atoi(v->c_str());
    if (auto v = value("Map State:")) info.map_state = *v;
  }
  if (!any) return std::nullopt;
  return info;
}

namespace {

int ignore_x_error(Display*, XErrorEvent*) { return 0; }

unsigned long window_pid(Display* d, Window w) {
  Atom type;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  unsigned long pid = 0;
  // A property of format 32 arrives as C longs, 8 bytes each on 64-bit Linux, hence the cast to
  // unsigned long. A window without the property gives 0.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    pid = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return pid;
}

Window find_in(Display* d, Window w, const std::string& title, pid_t pid, bool viewable_only) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    // Title and process must both match, so a window of the same title from another process is
    // passed over.
    const bool match = title == name && window_pid(d, w) == static_cast<unsigned long>(pid);
    XFree(name);
    XWindowAttributes attrs;
    if (match && XGetWindowAttributes(d, w, &attrs) &&
        (!viewable_only || attrs.map_state == IsViewable))
      return w;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  // A window can vanish during the walk; the query then fails and the branch counts as not found.
  // 0 is never a real window.
  if (!XQueryTree(d, w, &root, &parent, &children, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i)
    found = find_in(d, children[i], title, pid, viewable_only);
  if (children) XFree(children);
  return found;
}

}  // namespace

unsigned long find_window(const std::string& title, pid_t pid, bool viewable_only) {
  // Xlib's default handler ends the process on an error such as a window that has just closed.
  // This one stays in place after the call, for the whole process.
  XSetErrorHandler(ignore_x_error);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 0;
  const Window w = find_in(d, DefaultRootWindow(d), title, pid, viewable_only);
  XCloseDisplay(d);
  return w;
}

void request_close(unsigned long window) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  // Sends the message a window manager sends for its close button, so the application goes through
  // its own close handling and can still refuse.
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
}

// ----------------------------------------------------------------------------------- JSON

const json::Value* member(const json::Value& v, std::string_view key) {
  // The result points into v and is valid only as long as v lives unchanged, so do not pass a
  // temporary and keep the pointer. A member holding JSON null gives a pointer, while a missing
  // one gives nullptr.
  if (!v.is_object()) return nullptr;
  for (const auto& m : v.as_object().members)
    if (m.key == key) return &m.value;
  return nullptr;
}

const json::Value* find_by_id(const json::Value& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list.items()) {
    const json::Value* v = member(item, "id");
    // Items without a string id are skipped, and the first match wins. The pointer refers to the
    // item inside the list.
    if (v && v->is_string() && v->as_string() == id) return &item;
  }
  return nullptr;
}

}  // namespace brindlecast_e2e
