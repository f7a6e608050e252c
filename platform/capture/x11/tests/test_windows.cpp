/*
 * Drives an X server over one xcb connection to make coloured test windows, and runs the same
 * operations in a child process through a pair of pipes. TestWindows issues plain X requests and
 * ends its window operations with sync(), so the server has processed them by the time the call
 * returns. The window manager reacts on its own schedule, so callers that depend on its view must
 * still wait for it. WindowHelper turns calls into text lines, one request and one reply at a
 * time, and keeps bytes read past a reply for the next one.
 */
#include "test_windows.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace brindlecast_platform::capture::x11::testing {

std::unique_ptr<TestWindows> TestWindows::open() {
  if (std::getenv("DISPLAY") == nullptr) return nullptr;
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  // xcb_connect returns a connection object even on failure, so the error has to be asked for, and
  // the failed object still needs xcb_disconnect to be freed.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return nullptr;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The screen number comes from the display string: ":0.1" gives 1, so one step moves from the
  // first root to the second.
  for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
  return std::unique_ptr<TestWindows>(new TestWindows(c, it.data));
}

TestWindows::~TestWindows() { xcb_disconnect(c_); }

xcb_atom_t TestWindows::atom(const char* name) {
  // The 0 means the atom is created if the server does not know it yet. Each call waits for a
  // reply, and a failed one yields XCB_ATOM_NONE.
  auto* r = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

std::uint32_t TestWindows::create(const WindowSpec& s) {
  const xcb_window_t w = xcb_generate_id(c_);
  // Values must follow the order of the mask bits, back pixel before event mask. The server paints
  // the background itself, so no drawing code is needed; using the rgb value as a pixel relies on
  // a root visual with that channel layout.
  const std::uint32_t values[] = {s.rgb, XCB_EVENT_MASK_EXPOSURE};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, static_cast<std::int16_t>(s.x),
                    static_cast<std::int16_t>(s.y), static_cast<std::uint16_t>(s.width),
                    static_cast<std::uint16_t>(s.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  // WM_CLASS holds two null-terminated strings, instance then class. "Helper" gives 6 + 1 + 6 + 1
  // = 14 bytes, and the size sent includes both nulls.
  const std::string klass = s.app + '\0' + s.app + '\0';
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(klass.size()), klass.data());
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(s.title.size()), s.title.data());
  // This property carries the title as UTF-8, which the STRING type of WM_NAME does not express
  // for characters such as an accented e.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                      static_cast<std::uint32_t>(s.title.size()), s.title.data());
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1,
                      &pid);
  char host[256] = {};
  // Passing one byte less than the zeroed buffer keeps the last byte null, so strlen stops even
  // when the name is cut.
  gethostname(host, sizeof host - 1);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, 8,
                      static_cast<std::uint32_t>(std::strlen(host)), host);
  // Ask the window manager to keep the position and size given here.
  std::uint32_t hints[18] = {};
  hints[0] = 1 | 2 | 4 | 8;  // USPosition, USSize, PPosition, PSize
  hints[1] = static_cast<std::uint32_t>(s.x), hints[2] = static_cast<std::uint32_t>(s.y);
  hints[3] = s.width, hints[4] = s.height;
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  // Above ordinary windows, so that windows of other tests on the display do not cover it.
  const xcb_atom_t above = atom("_NET_WM_STATE_ABOVE");
  // The state is written as a property because the window is not mapped yet; once a window is
  // managed, changes go through a client message instead.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1,
                      &above);
  // Mapping comes last, since the window manager reads the class, hints and state when it takes
  // the window over.
  xcb_map_window(c_, w);
  sync();
  return w;
}

void TestWindows::resize(std::uint32_t id, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t v[] = {width, height};
  xcb_configure_window(c_, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
  sync();
}

void TestWindows::move(std::uint32_t id, std::int32_t x, std::int32_t y) {
  // Negative coordinates pass through as two's complement, which the server reads back as signed.
  const std::uint32_t v[] = {static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y)};
  xcb_configure_window(c_, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, v);
  sync();
}

void TestWindows::raise(std::uint32_t id) {
  // Through the window manager, which restacks its frames.
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = id;
  ev.type = atom("_NET_ACTIVE_WINDOW");
  ev.data.data32[0] = 2;  // from a pager: obeyed at once
  xcb_send_event(c_, 0, screen_->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&ev));
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c_, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  sync();
}

void TestWindows::unmap(std::uint32_t id) {
  xcb_unmap_window(c_, id);
  sync();
}

void TestWindows::map(std::uint32_t id) {
  xcb_map_window(c_, id);
  sync();
}

void TestWindows::destroy(std::uint32_t id) {
  xcb_destroy_window(c_, id);
  sync();
}

void TestWindows::warp_pointer(std::int32_t x, std::int32_t y) {
  // With no source window the move is unconditional, and with the root as destination the
  // coordinates are absolute on the screen.
  xcb_warp_pointer(c_, XCB_WINDOW_NONE, screen_->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                   static_cast<std::int16_t>(y));
  sync();
}

std::pair<std::int32_t, std::int32_t> TestWindows::pointer() {
  auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, screen_->root), nullptr);
  const std::pair<std::int32_t, std::int32_t> at =
      r ? std::pair<std::int32_t, std::int32_t>{r->root_x, r->root_y} : std::pair{-1, -1};
  std::free(r);
  return at;
}

void TestWindows::sync() {
  // The server handles a connection's requests in order, so this reply proves the earlier ones are
  // done. The focus value itself is discarded.
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

std::unique_ptr<WindowHelper> WindowHelper::start(const std::string& path) {
  int to_child[2], from_child[2];
  if (pipe2(to_child, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(from_child, O_CLOEXEC) != 0) {
    close(to_child[0]), close(to_child[1]);
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Both pipes are close-on-exec, and dup2 clears that flag only on descriptors 0 and 1. If the
  // child kept the write end of its own input, it would never see end of file and the destructor
  // would wait forever.
  posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(to_child[0]);
  // The parent must drop its copy of the child's output end, or read() in ask() would not report
  // end of file after the helper exits.
  close(from_child[1]);
  if (rc != 0) {
    close(to_child[1]), close(from_child[0]);
    return nullptr;
  }
  auto h = std::unique_ptr<WindowHelper>(new WindowHelper());
  h->pid_ = pid;
  h->in_ = to_child[1];
  h->out_ = from_child[0];
  return h;
}

WindowHelper::~WindowHelper() {
  // Closing the input ends the helper's read loop, so this has to come before waitpid.
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}

std::string WindowHelper::ask(const std::string& line) {
  const std::string text = line + "\n";
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
  for (;;) {
    // A read may hold part of a line or more than one. From "ok\nwin" this returns "ok" and leaves
    // "win" in pending_.
    const std::size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return reply;
    }
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::uint32_t WindowHelper::create(const WindowSpec& s) {
  char rgb[8];
  // The mask limits the value to six hex digits, which with the null take 7 of the 8 bytes.
  std::snprintf(rgb, sizeof rgb, "%06X", s.rgb & 0xFFFFFF);
  std::ostringstream line;
  // The helper reads the application name as one word and the title to the end of the line, so
  // only the title may contain spaces and neither may contain a newline.
  line << "create " << rgb << ' ' << s.x << ' ' << s.y << ' ' << s.width << ' ' << s.height << ' '
       << s.app << ' ' << s.title;
  const std::string reply = ask(line.str());
  // The prefix "window " is 7 characters long, so the number starts at offset 7. An empty reply
  // from a failed ask() gives 0.
  if (reply.rfind("window ", 0) != 0) return 0;
  return static_cast<std::uint32_t>(std::strtoul(reply.c_str() + 7, nullptr, 10));
}

bool WindowHelper::command(const std::string& line) { return ask(line) == "ok"; }

}  // namespace brindlecast_platform::capture::x11::testing
