/*
 * Drives a real X desktop from test code: it starts programs, reads their widgets through AT-SPI,
 * sends input with xdotool and measures screen pixels. Child underlies the process work, and
 * run_tool builds on it for the short-lived tools behind the input, screenshot and bus checks.
 * ensure_desktop_session has to run before the application under test starts, because children
 * inherit the bus address from this process's environment. Lookups go through controls_of, which
 * walks the whole tree afresh on each call, and the waiting variants repeat them through
 * wait_until. The pixel functions work on a Picture copied from the X server and keep no state
 * between calls.
 */
#include "e2e_ui/desktop.h"

#include <atspi/atspi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

// Xlib last: its macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef Bool

extern char** environ;

namespace brindlecast_e2e {
namespace fs = std::filesystem;

// The condition is tested before the clock, so even a zero limit evaluates it once, and it gets
// another test after the last sleep. The limit is not exact: a call can overrun it by one sleep
// plus the time the condition itself takes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Processes

namespace {

// Inherited entries whose key is in env are dropped before the new ones are appended, so an
// overridden key does not appear twice. With PATH=/bin inherited and PATH set to /opt in env, only
// PATH=/opt reaches the child. Inherited entries without an equals sign are kept as they are.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos && env.count(entry.substr(0, eq))) continue;
    out.push_back(std::move(entry));
  }
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

// An empty argv or a failed fork gives a Child whose started() is false. A program that cannot be
// executed still counts as started, since the fork succeeded; it shows up later as exit code 127.
Child Child::start(const std::vector<std::string>& argv,
                   const std::map<std::string, std::string>& env, const fs::path& log) {
  Child c;
  if (argv.empty()) return c;
  std::vector<std::string> envs = merged_environment(env);
  // These arrays hold pointers into argv and envs, so both must stay unchanged until the child has
  // called exec. They are built before the fork, which leaves the child with plain system calls
  // only.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The descriptor itself closes on exec; the copies that dup2 puts on 1 and 2 do not carry that
  // flag and stay open in the program.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // A test program that is killed (a CTest timeout) takes its children with it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Standard input comes from /dev/null, so a program that reads it sees end of file and does
    // not wait on the terminal of the test run.
    const int null_in = ::open("/dev/null", O_RDONLY);
    if (null_in >= 0) ::dup2(null_in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execve(args[0], args.data(), envp.data());
    ::execvpe(args[0], args.data(), envp.data());
    // Reached only when both exec calls failed: the first takes argv[0] as a path, the second
    // searches PATH for it. _exit skips the atexit handlers and stdio buffers copied from the
    // parent, which must not run or be flushed twice.
    _exit(127);
  }
  if (out >= 0) ::close(out);
  c.pid_ = pid;
  return c;
}

// Once code_ is set the process has been reaped and its pid may belong to another one, so nothing
// is killed then. Otherwise the blocking waitpid prevents a zombie, and it returns soon because
// SIGKILL cannot be caught.
Child::~Child() {
  if (pid_ > 0 && !code_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Resetting the source's pid keeps its destructor from killing the process that now belongs to
// this object.
Child::Child(Child&& other) noexcept : pid_(other.pid_), code_(other.code_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    pid_ = other.pid_;
    code_ = other.code_;
    other.pid_ = -1;
  }
  return *this;
}

// Not a pure query: the call that notices the end also reaps the process and stores its code for
// wait(), the destructor and signal().
bool Child::running() {
  if (pid_ <= 0 || code_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    // A normal exit with 3 gives 3; death by SIGKILL, signal 9, gives 137, as a shell reports it.
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

// Polls through running() because waitpid has no time limit of its own. After a timeout the
// process is still running and can be waited for again; after its end, repeated calls return the
// stored code at once.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  wait_until([&] { return !running(); }, limit, 20ms);
  return code_;
}

void Child::signal(int sig) {
  // The code_ test keeps a signal from reaching an unrelated process that has taken over a reaped
  // pid. The signal goes to the process itself, not to its whole group.
  if (pid_ > 0 && !code_) ::kill(pid_, sig);
}

// The result merges the failures: -1 stands for a failed start and for a timeout, while a tool
// that could not be executed gives 127. After a timeout the destructor of c kills the tool on
// return.
int run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
             std::string* output) {
  // The name depends on the process id alone, so calls within one process share the file and have
  // to run one after another.
  const fs::path log = artefact_dir() / ("tool-" + std::to_string(::getpid()) + ".out");
  std::error_code ec;
  // Child::start appends to its log, so a leftover file would put old output in front of the new.
  fs::remove(log, ec);
  Child c = Child::start(argv, {}, log);
  if (!c.started()) return -1;
  auto code = c.wait(limit);
  // Read even after a timeout, so the caller then gets whatever the tool had written up to that
  // point.
  if (output) {
    std::ifstream in(log);
    *output = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::remove(log, ec);
  return code ? *code : -1;
}

// ---------------------------------------------------------------------------------------------
// The session bus and the accessibility bus

namespace {

// Ends the two services in reverse order of their start, since the accessibility launcher is a
// client of the session bus. Each has three seconds to react to SIGTERM; the Child destructors
// that run afterwards kill whatever is left.
struct DesktopSession {
  Child bus;
  Child a11y;
  ~DesktopSession() {
    a11y.signal(SIGTERM);
    a11y.wait(3s);
    bus.signal(SIGTERM);
    bus.wait(3s);
  }
};

// Guards the session pointer. ensure_desktop_session holds it through the whole startup, so a
// second thread waits and then finds the session in place.
std::mutex session_mu;
DesktopSession* session = nullptr;

// Runs at normal process exit through atexit. A killed test program does not get here; its
// children then end through the parent-death signal set in Child::start.
void end_session() {
  std::lock_guard lock(session_mu);
  delete session;
  session = nullptr;
}

}  // namespace

void ensure_desktop_session(const fs::path& dir) {
  std::lock_guard lock(session_mu);
  if (session) return;
  fs::create_directories(dir);
  const fs::path socket = dir / "session-bus";
  std::error_code ec;
  // A socket file left by an earlier run would satisfy the wait below before the new bus is
  // listening.
  fs::remove(socket, ec);
  auto* s = new DesktopSession;
  const std::string address = "unix:path=" + socket.string();
  s->bus =
      Child::start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address},
                   {}, dir / "session-bus.log");
  wait_until([&] { return fs::exists(socket); }, 20s, 20ms);
  // Has to come before the launcher and dbus-send are started, because merged_environment copies
  // this process's environment at each start.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  s->a11y = Child::start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {},
                         dir / "a11y-bus.log");
  // The launcher owns org.a11y.Bus on the session bus once it is up.
  wait_until(
      [&] {
        std::string out;
        run_tool(
            {"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.a11y.Bus"},
            10s, &out);
        return out.find("boolean true") != std::string::npos;
      },
      20s, 50ms);
  session = s;
  std::atexit(end_session);
  // Comes last so that the library finds the private bus address in the environment.
  atspi_init();
}

// ---------------------------------------------------------------------------------------------
// The accessibility tree

namespace {

// Takes ownership of a string the AT-SPI library allocated: copies it, frees it and turns null
// into an empty string, so a failed query reads as an empty label.
std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Adds the node before its children, so a container precedes its contents and the first match of a
// lookup is the outermost one. The depth limit bounds the recursion should a tree be extremely
// deep or loop back on itself.
void walk(AtspiAccessible* a, int depth, const std::string& window, std::vector<Control>& out) {
  if (depth > 80) return;
  Control c;
  c.role = take(atspi_accessible_get_role_name(a, nullptr));
  c.name = take(atspi_accessible_get_name(a, nullptr));
  // A window-like node starts a new title and other nodes inherit the one above them. A button in
  // the frame "Main" gets "Main", while a button in a dialog "Open" below that frame gets "Open".
  c.window = c.role == "frame" || c.role == "dialog" || c.role == "file chooser" ? c.name : window;
  const int n = atspi_accessible_get_child_count(a, nullptr);
  // Inner nodes have text of their own too: a badge inside a row is part of the row's text (its
  // children stand in it as object replacement characters), not always a leaf of its own.
  if (AtspiText* text = atspi_accessible_get_text_iface(a)) {
    c.text = take(atspi_text_get_text(text, 0, 200, nullptr));
    g_object_unref(text);
  }
  if (AtspiComponent* comp = atspi_accessible_get_component_iface(a)) {
    if (AtspiRect* r = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      c.x = r->x;
      c.y = r->y;
      c.width = r->width;
      c.height = r->height;
      g_free(r);
    }
    g_object_unref(comp);
  }
  if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
    // Toggle buttons, check boxes and list or tab items report being on through different states,
    // so the three are folded into one flag.
    c.checked = atspi_state_set_contains(states, ATSPI_STATE_PRESSED) ||
                atspi_state_set_contains(states, ATSPI_STATE_CHECKED) ||
                atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    c.showing = atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
    g_object_unref(states);
  }
  out.push_back(c);
  const std::string inner = c.window;
  for (int i = 0; i < n; ++i) {
    if (AtspiAccessible* child = atspi_accessible_get_child_at_index(a, i, nullptr)) {
      walk(child, depth + 1, inner, out);
      g_object_unref(child);
    }
  }
}

}  // namespace

// A process that has not registered on the accessibility bus gives an empty list, the same as
// having no controls, so callers poll. The application node itself is included, with an empty
// window title.
std::vector<Control> controls_of(pid_t pid) {
  std::vector<Control> out;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return out;
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  for (int i = 0; i < n; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      // The page's tree changes under the cache (sections re-rendered): read it afresh.
      atspi_accessible_clear_cache(app);
      walk(app, 0, "", out);
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return out;
}

namespace {

// Whether one of the top-level windows of `pid` matches `pick` (and, with `active`, is the
// window that has the keyboard).
bool top_window(pid_t pid, const Pick& pick, bool active) {
  bool found = false;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return false;
  const int n = atspi_accessible_get_child_count(desktop, nullptr);
  // The loops end through found and not through a break, so each window and application reference
  // is still released after a match.
  for (int i = 0; i < n && !found; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (!app) continue;
    if (static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      atspi_accessible_clear_cache(app);
      const int windows = atspi_accessible_get_child_count(app, nullptr);
      for (int w = 0; w < windows && !found; ++w) {
        AtspiAccessible* win = atspi_accessible_get_child_at_index(app, w, nullptr);
        if (!win) continue;
        const std::string role = take(atspi_accessible_get_role_name(win, nullptr));
        const std::string name = take(atspi_accessible_get_name(win, nullptr));
        found = (pick.role.empty() || role == pick.role) && pick.name(name);
        // A matching window without the keyboard resets found, so the search goes on to further
        // windows with a matching title.
        if (found && active) {
          AtspiStateSet* states = atspi_accessible_get_state_set(win);
          found = states && atspi_state_set_contains(states, ATSPI_STATE_ACTIVE);
          if (states) g_object_unref(states);
        }
        g_object_unref(win);
      }
    }
    g_object_unref(app);
  }
  g_object_unref(desktop);
  return found;
}

}  // namespace

bool window_shown(pid_t pid, const Pick& pick) { return top_window(pid, pick, false); }

bool window_active(pid_t pid, const Pick& pick) { return top_window(pid, pick, true); }

Pick named(std::string role, std::string name) {
  // Built before role is moved into the result, which would leave it empty. The lambda holds its
  // own copy of the name, so a Pick can outlive the arguments it was made from.
  std::string what = role + " '" + name + "'";
  return {std::move(role), [name](const std::string& n) { return n == name; }, std::move(what)};
}

Pick starting(std::string role, std::string prefix) {
  std::string what = role + " '" + prefix + "…'";
  // Starting rfind at position 0 allows a match only at the very beginning, without searching the
  // rest of the label.
  return {std::move(role), [prefix](const std::string& n) { return n.rfind(prefix, 0) == 0; },
          std::move(what)};
}

Pick containing(std::string role, std::string part) {
  std::string what = role + " '…" + part + "…'";
  return {std::move(role),
          [part](const std::string& n) { return n.find(part) != std::string::npos; },
          std::move(what)};
}

// Returns the first match in tree order. Nodes without a size are skipped because there is no
// point on them to click; present() accepts those too. An empty role in the pick matches any role.
std::optional<Control> find_control(pid_t pid, const Pick& pick) {
  for (const auto& c : controls_of(pid)) {
    if ((pick.role.empty() || c.role == pick.role) && pick.name(c.name) && c.width > 0 &&
        c.height > 0)
      return c;
  }
  return std::nullopt;
}

bool present(pid_t pid, const Pick& pick) {
  for (const auto& c : controls_of(pid))
    if ((pick.role.empty() || c.role == pick.role) && pick.name(c.name)) return true;
  return false;
}

// The window title is compared exactly, so a title that changes with the document stops matching.
std::optional<Control> find_in(pid_t pid, const std::string& window, const Pick& pick) {
  for (const auto& c : controls_of(pid)) {
    if (c.window == window && (pick.role.empty() || c.role == pick.role) && pick.name(c.name) &&
        c.width > 0 && c.height > 0)
      return c;
  }
  return std::nullopt;
}

std::optional<Control> wait_in(pid_t pid, const std::string& window, const Pick& pick,
                               std::chrono::milliseconds limit) {
  std::optional<Control> found;
  // Each poll reads the whole tree again, and the control returned carries the position it had at
  // the last read.
  wait_until([&] { return (found = find_in(pid, window, pick)).has_value(); }, limit, 200ms);
  return found;
}

bool shows_text(pid_t pid, const std::string& part) {
  for (const auto& c : controls_of(pid))
    if (c.text.find(part) != std::string::npos || c.name.find(part) != std::string::npos)
      return true;
  return false;
}

std::optional<Control> wait_control(pid_t pid, const Pick& pick, std::chrono::milliseconds limit) {
  std::optional<Control> found;
  wait_until([&] { return (found = find_control(pid, pick)).has_value(); }, limit, 200ms);
  return found;
}

// ---------------------------------------------------------------------------------------------
// Hands

void click_at(int x, int y, int count) {
  // Waits until the pointer has really moved, so the click that follows does not land at the old
  // position.
  run_tool({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y)});
  // A count of 2 makes a double click, with 80 ms between the presses.
  run_tool({"xdotool", "click", "--repeat", std::to_string(count), "--delay", "80", "1"});
}

void click(const Control& c, int count) { click_at(c.cx(), c.cy(), count); }

// The effect is tested before each click, so one that arrived late does not cause another click,
// which could undo it on a toggle. With the defaults the worst case is about seven minutes: six
// tries of up to 60 seconds to find the control and 10 seconds to see the effect.
bool click_until(pid_t pid, const Pick& pick, const std::function<bool()>& effect, int tries,
                 std::chrono::milliseconds wait_each) {
  for (int i = 0; i < tries; ++i) {
    if (effect()) return true;
    auto c = wait_control(pid, pick, 60s);
    // The control may be gone precisely because the earlier click worked, so the effect has the
    // last word.
    if (!c) return effect();
    click(*c);
    if (wait_until(effect, wait_each, 100ms)) return true;
  }
  return effect();
}

void press_keys(const std::string& combo) {
  // Modifiers that are held down at the moment are released for the keystroke, so they do not turn
  // it into another shortcut.
  run_tool({"xdotool", "key", "--clearmodifiers", combo});
}

void type_text(const std::string& text) { run_tool({"xdotool", "type", "--delay", "30", text}); }

// ---------------------------------------------------------------------------------------------
// Eyes

fs::path artefact_dir() {
  const char* env = std::getenv("BC_E2E_ARTEFACTS");
  // An empty variable counts as unset and falls back to the folder compiled into the program.
  fs::path dir = env && *env ? fs::path(env) : fs::path(BC_E2E_ARTEFACT_DIR);
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

Picture grab_screen() { return grab_screen(Rect{0, 0, 0, 0}); }

// A rectangle without a positive width and height means the whole screen. Any other must lie
// inside the root window, since nothing is clipped here and XGetImage fails with an X error
// outside it. If the display cannot be opened or pixels are not 32 bits wide, the picture is empty
// with width 0.
Picture grab_screen(Rect r) {
  Picture p;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return p;
  Window root = DefaultRootWindow(d);
  XWindowAttributes attrs;
  XGetWindowAttributes(d, root, &attrs);
  if (r.width <= 0 || r.height <= 0) r = Rect{0, 0, attrs.width, attrs.height};
  XImage* img = XGetImage(d, root, r.x, r.y, static_cast<unsigned>(r.width),
                          static_cast<unsigned>(r.height), AllPlanes, ZPixmap);
  if (img && img->bits_per_pixel == 32) {
    p.width = img->width;
    p.height = img->height;
    p.stride = static_cast<std::size_t>(img->width) * 4;
    p.bytes.resize(p.stride * static_cast<std::size_t>(p.height));
    // Copied row by row because the X server may pad its rows, while the Picture's rows are packed
    // at four bytes a pixel.
    for (int y = 0; y < p.height; ++y) {
      std::memcpy(
          p.bytes.data() + static_cast<std::size_t>(y) * p.stride,
          img->data + static_cast<std::size_t>(y) * static_cast<std::size_t>(img->bytes_per_line),
          p.stride);
    }
    for (std::size_t i = 3; i < p.bytes.size(); i += 4) p.bytes[i] = 255;  // the X byte is 0
  }
  if (img) XDestroyImage(img);
  XCloseDisplay(d);
  return p;
}

fs::path save_screenshot(const std::string& name) {
  const fs::path path = artefact_dir() / (name + ".png");
  // Any nonzero result counts as a failure, including the -1 of run_tool for a timeout.
  if (run_tool({"import", "-window", "root", path.string()}, 60s) != 0) return {};
  std::printf("screenshot: %s\n", path.c_str());
  return path;
}

namespace {

// Yellow at r 180, g 180, b 16 passes: high 180, low 16, and the middle 180 sits with the high. A
// wood tone of 180, 120, 60 fails, since 120 is neither at least 140 nor at most 100.
bool bar_coloured(const std::uint8_t* px) {
  const int b = px[0], g = px[1], r = px[2];
  const int hi = std::max({r, g, b}), lo = std::min({r, g, b});
  const int mid = r + g + b - hi - lo;
  // The bars are primaries and secondaries: the middle channel sits with the high or the low
  // one. Wood and skin tones (a middle channel half way) are not bars.
  return hi >= 150 && lo <= 90 && hi - lo >= 110 && (mid >= hi - 40 || mid <= lo + 40);
}

}  // namespace

// The region is clipped to the picture, and one that lies outside it leaves all values at zero.
// The step has to be positive or the loops do not advance.
RegionStats region_stats(const Picture& p, Rect r, int step) {
  RegionStats s;
  double sum = 0, sum2 = 0;
  const int x1 = std::min(p.width, r.x + r.width), y1 = std::min(p.height, r.y + r.height);
  for (int y = std::max(0, r.y); y < y1; y += step) {
    for (int x = std::max(0, r.x); x < x1; x += step) {
      const std::uint8_t* px = p.at(x, y);
      // Bytes are in B, G, R order, so the weight of blue comes first.
      const double l = 0.114 * px[0] + 0.587 * px[1] + 0.299 * px[2];
      sum += l;
      sum2 += l * l;
      ++s.samples;
      if (bar_coloured(px)) ++s.bar_coloured;
    }
  }
  if (s.samples) {
    s.mean_luma = sum / static_cast<double>(s.samples);
    // The spread is the root of the mean square minus the squared mean: samples 0 and 200 give
    // 20000 - 10000, so 100. On an even area rounding can push the difference slightly below zero,
    // which max keeps away from sqrt.
    s.luma_spread =
        std::sqrt(std::max(0.0, sum2 / static_cast<double>(s.samples) - s.mean_luma * s.mean_luma));
  }
  return s;
}

Rect whole(const Picture& p) { return {0, 0, p.width, p.height}; }

std::optional<Rect> bar_colour_box(const Picture& p, std::size_t min_count, int step) {
  // The box starts inverted, so the first hit sets all four edges.
  int x0 = p.width, y0 = p.height, x1 = -1, y1 = -1;
  std::size_t n = 0;
  for (int y = 0; y < p.height; y += step) {
    for (int x = 0; x < p.width; x += step) {
      if (!bar_coloured(p.at(x, y))) continue;
      ++n;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  }
  // The count is of samples, not pixels: at step 4 one sample stands for a 4 by 4 block, so 100
  // samples cover about 1600 pixels.
  if (n < min_count) return std::nullopt;
  return Rect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

// With a tolerance of 48, a wanted value of 200 accepts 152 and above. The pixel is in B, G, R
// order, hence the reversed indices.
bool has_colour(const std::uint8_t* px, Colour c, int tolerance) {
  return std::abs(px[2] - c.r) <= tolerance && std::abs(px[1] - c.g) <= tolerance &&
         std::abs(px[0] - c.b) <= tolerance;
}

namespace {

// The longest run of consecutive entries of `counts` that reach `min_run`: its first and last
// index, or none.
std::optional<std::pair<int, int>> longest_band(const std::vector<int>& counts, int min_run) {
  std::optional<std::pair<int, int>> best;
  int start = -1;
  // Runs one index past the end, where in is false, so a run that reaches the last entry is closed
  // as well.
  for (int i = 0; i <= static_cast<int>(counts.size()); ++i) {
    const bool in = i < static_cast<int>(counts.size()) && counts[i] >= min_run;
    if (in && start < 0) start = i;
    if (!in && start >= 0) {
      // The strict comparison keeps the earlier of two equally long runs. Counts 0, 5, 6, 0, 7
      // with min_run 5 give the runs 1 to 2 and 4 to 4, and the first wins.
      if (!best || i - 1 - start > best->second - best->first) best = std::pair{start, i - 1};
      start = -1;
    }
  }
  return best;
}

}  // namespace

std::optional<Rect> filled_box(const Picture& p, Colour c, int tolerance, std::size_t min_samples,
                               int min_run, int step) {
  // Rounded up so the partial cell at the edge is sampled too: width 10 at step 4 gives 3 columns,
  // at x 0, 4 and 8, all inside the picture.
  const int cols = (p.width + step - 1) / step, rows = (p.height + step - 1) / step;
  if (cols <= 0 || rows <= 0) return std::nullopt;
  std::vector<std::uint8_t> hit(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows));
  std::vector<int> per_row(static_cast<std::size_t>(rows));
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      if (!has_colour(p.at(i * step, j * step), c, tolerance)) continue;
      hit[static_cast<std::size_t>(j) * static_cast<std::size_t>(cols) + i] = 1;
      ++per_row[static_cast<std::size_t>(j)];
    }
  }
  const auto band = longest_band(per_row, min_run);
  if (!band) return std::nullopt;
  // Only rows of the chosen band are counted, so the same colour above or below it cannot widen
  // the box sideways. min_run counts samples here as well: 12 at step 4 spans about 48 pixels.
  std::vector<int> per_col(static_cast<std::size_t>(cols));
  for (int j = band->first; j <= band->second; ++j)
    for (int i = 0; i < cols; ++i)
      per_col[static_cast<std::size_t>(i)] +=
          hit[static_cast<std::size_t>(j) * static_cast<std::size_t>(cols) + i];
  const auto span = longest_band(per_col, min_run);
  if (!span) return std::nullopt;
  std::size_t inside = 0, total = 0;
  for (int j = band->first; j <= band->second; ++j) {
    for (int i = span->first; i <= span->second; ++i, ++total)
      inside += hit[static_cast<std::size_t>(j) * static_cast<std::size_t>(cols) + i];
  }
  // Rejects a frame or scattered pattern whose rows and columns are long enough but whose inside
  // is mostly another colour: 600 hits among 1300 samples fail, as 1200 is less than 1300.
  if (inside < min_samples || inside * 2 < total) return std::nullopt;
  // Turns sample indices back into pixels, with the last sample covering its whole cell: columns 2
  // to 5 at step 4 give x 8 and width 16. The min calls cut a cell that reaches past the picture's
  // edge.
  const int x0 = span->first * step, y0 = band->first * step;
  return Rect{x0, y0, std::min(p.width, (span->second + 1) * step) - x0,
              std::min(p.height, (band->second + 1) * step) - y0};
}

long long shared_area(Rect a, Rect b) {
  const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  // Both sides must be positive, because boxes apart in both directions give two negative lengths
  // whose product would look like an overlap. Boxes that only touch share 0; two 10 by 10 boxes
  // offset by 5 each way share 25.
  return w > 0 && h > 0 ? w * h : 0;
}

}  // namespace brindlecast_e2e
