/*
 * Connects to an X server over xcb, lists its displays and top-level windows, and produces
 * pictures of a display or a window. XcbServer::connect opens one Connection, and the session and
 * the sources it makes share it by shared_ptr, so the socket closes after the last of them is
 * gone. A source is built, then init() must succeed before grab() is used. Each grab first drains
 * pending X events, has the server write pixels into a shared-memory segment, then draws the
 * cursor and scales the result on the client side. Requests are sent in batches before their
 * replies are read, which keeps the number of waits on the server low. Failures are judged through
 * Connection::broken(), because a null reply alone does not tell a lost connection from a refused
 * request.
 */
#include "x11/xcb_server.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/os_error.h"
#include "x11/pixels.h"

namespace brindlecast_platform::capture::x11 {

using brindlecast_base::Err;

namespace {

// xcb hands out replies as malloc'ed blocks the caller must release with free(), so a plain
// unique_ptr with delete would be wrong for them.
template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005. The cast comes
// before the multiplication so that it runs in 64 bits.
std::uint64_t monotonic_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(ts.tv_nsec);
}

// Takes the error code only and leaves the error to the caller to free. A null error gives "X
// error 0".
std::string x_error_text(const xcb_generic_error_t* e) {
  return "X error " + std::to_string(e ? e->error_code : 0);
}

// The values index both kAtomNames and Connection::atoms_, so a new atom needs its entry at the
// same position in both lists, and kAtomCount must stay last.
enum AtomName {
  kNetClientList,
  kNetClientListStacking,
  kNetWmName,
  kUtf8String,
  kNetWmPid,
  kNetWmWindowType,
  kNetWmWindowTypeNormal,
  kNetWmWindowTypeDialog,
  kNetWmState,
  kNetWmStateHidden,
  kGtkApplicationId,
  kAtomCount
};
constexpr const char* kAtomNames[kAtomCount] = {"_NET_CLIENT_LIST",
                                                "_NET_CLIENT_LIST_STACKING",
                                                "_NET_WM_NAME",
                                                "UTF8_STRING",
                                                "_NET_WM_PID",
                                                "_NET_WM_WINDOW_TYPE",
                                                "_NET_WM_WINDOW_TYPE_NORMAL",
                                                "_NET_WM_WINDOW_TYPE_DIALOG",
                                                "_NET_WM_STATE",
                                                "_NET_WM_STATE_HIDDEN",
                                                "_GTK_APPLICATION_ID"};

// One connection with what the sources need to know about the server. Shared by a session and
// its sources; interrupt() shuts the socket so that a blocked round trip returns at once.
class Connection {
 public:
  // The constructor is private, so this is how a Connection comes into being. On failure the
  // half-made object is dropped and its destructor disconnects.
  static Result<std::shared_ptr<Connection>> open(const std::string& name);
  ~Connection() {
    std::lock_guard lk(m_);
    xcb_disconnect(c_);
  }

  xcb_connection_t* c() const { return c_; }
  xcb_window_t root() const { return root_; }
  xcb_atom_t atom(AtomName a) const { return atoms_[a]; }
  bool has_randr() const { return randr_; }
  // Extension events have no fixed numbers: the server assigns a base at run time, and an event's
  // type is this base plus the extension's own event number.
  std::uint8_t randr_event_base() const { return randr_event_base_; }
  bool has_composite() const { return composite_; }
  bool has_xfixes() const { return xfixes_; }
  // True when the server can place a pixmap directly in a shared segment in Z format, which
  // DisplaySource needs for its XRender path.
  bool has_shm_pixmaps() const { return shm_pixmaps_; }
  // Picture formats of the root window's visual and of 32-bit ARGB; 0 without XRender.
  xcb_render_pictformat_t root_format() const { return root_format_; }
  xcb_render_pictformat_t argb_format() const { return argb_format_; }
  // This machine's name, compared with a window's WM_CLIENT_MACHINE to decide whether its process
  // id means anything here. Empty when gethostname failed.
  const std::string& hostname() const { return hostname_; }

  void interrupt() {
    std::lock_guard lk(m_);
    // The flag is set before the socket is shut, so a thread whose call fails because of the
    // shutdown finds "interrupted" in broken() and not a lost connection.
    interrupted_ = true;
    ::shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
  }
  // The error that makes every call fail, or nothing while the connection works.
  std::optional<std::string> broken() const {
    // Tested first because an interrupted connection soon has an xcb error as well, and the more
    // exact reason should win.
    if (interrupted_) return std::string("interrupted");
    if (xcb_connection_has_error(c_)) return std::string("connection to the X server lost");
    return std::nullopt;
  }

 private:
  Connection() = default;
  // Held by interrupt() and by the destructor, so the socket is not shut down in the middle of
  // being closed.
  std::mutex m_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t atoms_[kAtomCount] = {};
  bool randr_ = false, composite_ = false, xfixes_ = false, shm_pixmaps_ = false;
  xcb_render_pictformat_t root_format_ = 0, argb_format_ = 0;
  std::uint8_t randr_event_base_ = 0;
  std::string hostname_;
  // Atomic because broken() reads it without taking m_, possibly while another thread is in
  // interrupt().
  std::atomic<bool> interrupted_{false};
};

Result<std::shared_ptr<Connection>> Connection::open(const std::string& name) {
  std::shared_ptr<Connection> conn(new Connection());
  int screen_number = 0;
  // xcb_connect returns an object even when it fails, so success is tested with
  // xcb_connection_has_error, and the object must still be disconnected, which the destructor
  // does. A null name makes xcb use DISPLAY.
  conn->c_ = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
  if (xcb_connection_has_error(conn->c_)) {
    return Err(std::string("cannot connect to the X display ") +
               (name.empty()
                    ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "(DISPLAY not set)")
                    : name));
  }
  xcb_connection_t* c = conn->c_;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen named in the display string: for ":0.1" screen_number is 1 and the
  // iterator advances once. If the server has fewer screens, rem reaches 0 and the next line
  // reports it.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Err("X display has no screen");
  conn->root_ = it.data->root;

  // All names are sent first and the answers read later, so the whole table costs about one round
  // trip instead of one per atom. The 0 argument asks the server to create atoms that do not exist
  // yet.
  xcb_intern_atom_cookie_t cookies[kAtomCount];
  for (int a = 0; a < kAtomCount; ++a) {
    cookies[a] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[a])),
                                 kAtomNames[a]);
  }
  // These requests do more than read a version: they also announce the version this client speaks,
  // which extensions such as Composite, RandR and XFixes expect before their other requests are
  // used.
  const auto shm_cookie = xcb_shm_query_version(c);
  const auto randr_cookie = xcb_randr_query_version(c, 1, 5);
  const auto composite_cookie = xcb_composite_query_version(c, 0, 4);
  const auto xfixes_cookie = xcb_xfixes_query_version(c, 4, 0);
  const auto render_cookie = xcb_render_query_version(c, 0, 11);
  const auto formats_cookie = xcb_render_query_pict_formats(c);
  const xcb_visualid_t root_visual = it.data->root_visual;
  for (int a = 0; a < kAtomCount; ++a) {
    Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[a], nullptr));
    // A failed lookup leaves XCB_ATOM_NONE, which client_windows() checks for before it asks for a
    // list.
    conn->atoms_[a] = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }
  Reply<xcb_shm_query_version_reply_t> shm(xcb_shm_query_version_reply(c, shm_cookie, nullptr));
  Reply<xcb_randr_query_version_reply_t> randr(
      xcb_randr_query_version_reply(c, randr_cookie, nullptr));
  Reply<xcb_composite_query_version_reply_t> comp(
      xcb_composite_query_version_reply(c, composite_cookie, nullptr));
  Reply<xcb_xfixes_query_version_reply_t> fixes(
      xcb_xfixes_query_version_reply(c, xfixes_cookie, nullptr));
  // A lost connection makes the replies null too, so it is ruled out before a null SHM reply is
  // read as a missing extension.
  if (auto e = conn->broken()) return Err(*e);
  if (!shm) return Err("the X server has no MIT-SHM extension");
  // GetMonitors, which read_displays() relies on, came with RandR 1.5; an older server is treated
  // as having no RandR.
  conn->randr_ = randr && (randr->major_version > 1 || randr->minor_version >= 5);
  if (conn->randr_) conn->randr_event_base_ = xcb_get_extension_data(c, &xcb_randr_id)->first_event;
  // NameWindowPixmap, the request both sources use to reach a window's own pixels, came with
  // Composite 0.2.
  conn->composite_ = comp && (comp->major_version > 0 || comp->minor_version >= 2);
  conn->xfixes_ = fixes && fixes->major_version >= 1;
  // Both conditions matter: a shared pixmap in another format would not have the row layout the
  // pixel code reads.
  conn->shm_pixmaps_ = shm->shared_pixmaps && shm->pixmap_format == XCB_IMAGE_FORMAT_Z_PIXMAP;
  Reply<xcb_render_query_version_reply_t> render(
      xcb_render_query_version_reply(c, render_cookie, nullptr));
  Reply<xcb_render_query_pict_formats_reply_t> formats(
      xcb_render_query_pict_formats_reply(c, formats_cookie, nullptr));
  if (render && formats) {
    // Looks for the direct 32-bit format with alpha in bits 24 to 31, red in 16 to 23, green in 8
    // to 15 and blue in 0 to 7. As a little-endian word that is B, G, R, A in memory, the byte
    // order a Grab promises.
    for (auto f = xcb_render_query_pict_formats_formats_iterator(formats.get()); f.rem > 0;
         xcb_render_pictforminfo_next(&f)) {
      const auto& d = f.data->direct;
      if (f.data->type == XCB_RENDER_PICT_TYPE_DIRECT && f.data->depth == 32 &&
          d.alpha_mask == 0xFF && d.alpha_shift == 24 && d.red_mask == 0xFF && d.red_shift == 16 &&
          d.green_mask == 0xFF && d.green_shift == 8 && d.blue_mask == 0xFF && d.blue_shift == 0) {
        conn->argb_format_ = f.data->id;
      }
    }
    // XRender lists formats by screen, then depth, then visual, so three nested walks are needed
    // to find the one that belongs to the root window's visual. No match leaves root_format_ at 0,
    // and DisplaySource then uses GetImage.
    for (auto sc = xcb_render_query_pict_formats_screens_iterator(formats.get()); sc.rem > 0;
         xcb_render_pictscreen_next(&sc)) {
      for (auto dp = xcb_render_pictscreen_depths_iterator(sc.data); dp.rem > 0;
           xcb_render_pictdepth_next(&dp)) {
        for (auto v = xcb_render_pictdepth_visuals_iterator(dp.data); v.rem > 0;
             xcb_render_pictvisual_next(&v)) {
          if (v.data->visual == root_visual) conn->root_format_ = v.data->format;
        }
      }
    }
  }
  // The buffer is zeroed and gethostname gets one byte less than its size, so the text stays
  // terminated even if the name is cut.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) conn->hostname_ = host;
  return conn;
}

// Property values: text, 32-bit cardinals, window and atom lists. Texts of type STRING are
// ISO 8859-1 and become UTF-8; other 8-bit types (UTF8_STRING) are taken as they are.
std::string prop_text(const xcb_get_property_reply_t* r) {
  // An absent property comes back with format 0 and a vanished window with a null reply; both give
  // an empty text.
  if (r == nullptr || r->format != 8) return {};
  const auto* bytes = static_cast<const unsigned char*>(xcb_get_property_value(r));
  const auto n = static_cast<std::size_t>(xcb_get_property_value_length(r));
  if (r->type != XCB_ATOM_STRING) return std::string(reinterpret_cast<const char*>(bytes), n);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (bytes[i] < 0x80) {
      out += static_cast<char>(bytes[i]);
    } else {
      // Latin-1 codes equal the Unicode code points, so a byte from 0x80 up becomes two UTF-8
      // bytes. For 0xE9 the top two bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x29 =
      // 0xA9.
      out += static_cast<char>(0xC0 | (bytes[i] >> 6));
      out += static_cast<char>(0x80 | (bytes[i] & 0x3F));
    }
  }
  return out;
}
// Gives an empty list for a null reply or a property that does not hold 32-bit items, so callers
// test empty() before using element 0.
std::vector<std::uint32_t> prop_words(const xcb_get_property_reply_t* r) {
  if (r == nullptr || r->format != 32) return {};
  const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
  // The length is in bytes, hence the division: 12 bytes are 3 words.
  return std::vector<std::uint32_t>(v, v + xcb_get_property_value_length(r) / 4);
}

xcb_get_property_cookie_t ask_property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t atom) {
  // The limit counts 32-bit units, so up to 16384 bytes are returned and a longer value is cut
  // there. Any type is accepted; prop_text() and prop_words() check the format afterwards.
  return xcb_get_property(c, 0, w, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
}

// Passing no error pointer makes xcb discard the error, so a window that has gone shows up here as
// a null reply.
Reply<xcb_get_property_reply_t> get_reply(xcb_connection_t* c, xcb_get_property_cookie_t cookie) {
  return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(c, cookie, nullptr));
}

// The client windows the window manager lists, bottom to top; the root's children without one.
std::vector<xcb_window_t> client_windows(const Connection& conn) {
  xcb_connection_t* c = conn.c();
  // The stacking list is tried first because it carries the front-to-back information; the plain
  // client list is the fallback.
  for (AtomName list : {kNetClientListStacking, kNetClientList}) {
    if (conn.atom(list) == XCB_ATOM_NONE) continue;
    auto r = get_reply(
        c, xcb_get_property(c, 0, conn.root(), conn.atom(list), XCB_ATOM_WINDOW, 0, 16384));
    // Type and format are checked because a missing property still gets a reply, with type None. A
    // list that exists but is empty is accepted as the answer and does not fall through to the
    // root's children.
    if (r && r->type == XCB_ATOM_WINDOW && r->format == 32) return prop_words(r.get());
  }
  Reply<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(c, xcb_query_tree(c, conn.root()), nullptr));
  if (!tree) return {};
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(kids, kids + xcb_query_tree_children_length(tree.get()));
}

// The owning process of each window of `windows` (0 when unknown or on another machine).
std::vector<pid_t> window_pids(const Connection& conn, const std::vector<xcb_window_t>& windows) {
  // Sends both questions for every window before reading an answer. The result has one entry per
  // input window in the same order, which callers rely on when they index it with the window's
  // position.
  xcb_connection_t* c = conn.c();
  std::vector<xcb_get_property_cookie_t> pid_cookies, host_cookies;
  for (auto w : windows) {
    pid_cookies.push_back(ask_property(c, w, conn.atom(kNetWmPid)));
    host_cookies.push_back(ask_property(c, w, XCB_ATOM_WM_CLIENT_MACHINE));
  }
  std::vector<pid_t> pids;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    auto pid = get_reply(c, pid_cookies[i]);
    auto host = get_reply(c, host_cookies[i]);
    const auto words = prop_words(pid.get());
    const std::string machine = prop_text(host.get());
    // A process id is only meaningful on the machine that issued it. A window that does not name
    // its machine is taken as local.
    const bool here = machine.empty() || machine == conn.hostname();
    pids.push_back(here && !words.empty() ? static_cast<pid_t>(words[0]) : 0);
  }
  return pids;
}

// Asks RandR for the active monitors and falls back to one display covering the root window when
// none come back. The primary monitor is moved to the front; the others keep the server's order.
Result<std::vector<DisplayDesc>> read_displays(const Connection& conn) {
  xcb_connection_t* c = conn.c();
  std::vector<DisplayDesc> out;
  if (conn.has_randr()) {
    Reply<xcb_randr_get_monitors_reply_t> r(
        xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, conn.root(), 1), nullptr));
    if (r) {
      std::vector<xcb_get_atom_name_cookie_t> names;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        DisplayDesc d;
        // The first output's id is stable while the server runs; a monitor without outputs is
        // known by its name atom.
        d.id = m->nOutput > 0 ? xcb_randr_monitor_info_outputs(m)[0] : m->name;
        d.x = m->x, d.y = m->y, d.width = m->width, d.height = m->height;
        // The name is only an atom here. Its text is requested now and read after the loop, so the
        // number of monitors does not multiply the waiting.
        names.push_back(xcb_get_atom_name(c, m->name));
        if (m->primary) {
          out.insert(out.begin(), d);
          // Keeps names in step with out, whose new entry went to the front. With cookies A, B and
          // a primary C, the list A B C becomes C A B, so names[i] still belongs to out[i].
          std::rotate(names.begin(), names.end() - 1, names.end());
        } else {
          out.push_back(d);
        }
      }
      for (std::size_t i = 0; i < names.size(); ++i) {
        Reply<xcb_get_atom_name_reply_t> n(xcb_get_atom_name_reply(c, names[i], nullptr));
        if (n)
          out[i].output.assign(xcb_get_atom_name_name(n.get()),
                               static_cast<std::size_t>(xcb_get_atom_name_name_length(n.get())));
      }
    }
  }
  // Without this check a connection lost during the queries would look like a server without
  // monitors.
  if (auto e = conn.broken()) return Err(*e);
  if (out.empty()) {
    // No RandR monitors: the whole screen is one display.
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, conn.root()), nullptr));
    if (!g) return Err(conn.broken().value_or("cannot read the screen size"));
    // The root window's id serves as the display id, since there is no output to take one from.
    out.push_back(DisplayDesc{conn.root(), "screen", 0, 0, g->width, g->height, 1.0});
  }
  return out;
}

// Collects the windows in three passes: list them, send all questions about all of them, then read
// the answers and build a description for each window that still exists.
Result<std::vector<WindowDesc>> read_windows(const Connection& conn) {
  xcb_connection_t* c = conn.c();
  std::vector<xcb_window_t> ids = client_windows(conn);
  std::reverse(ids.begin(), ids.end());  // front to back
  // The pending requests of one window. Their replies are kept by xcb until fetched, so it does no
  // harm that window_pids() makes its own requests and reads its own replies in between.
  struct Cookies {
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geometry;
    xcb_get_property_cookie_t net_name, name, klass, type, state, app_id;
  };
  std::vector<Cookies> cookies;
  for (auto w : ids) {
    cookies.push_back({xcb_get_window_attributes(c, w), xcb_get_geometry(c, w),
                       ask_property(c, w, conn.atom(kNetWmName)),
                       ask_property(c, w, XCB_ATOM_WM_NAME), ask_property(c, w, XCB_ATOM_WM_CLASS),
                       ask_property(c, w, conn.atom(kNetWmWindowType)),
                       ask_property(c, w, conn.atom(kNetWmState)),
                       ask_property(c, w, conn.atom(kGtkApplicationId))});
  }
  const std::vector<pid_t> pids = window_pids(conn, ids);
  std::vector<WindowDesc> out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Cookies& k = cookies[i];
    Reply<xcb_get_window_attributes_reply_t> attrs(
        xcb_get_window_attributes_reply(c, k.attrs, nullptr));
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, k.geometry, nullptr));
    auto net_name = get_reply(c, k.net_name), name = get_reply(c, k.name),
         klass = get_reply(c, k.klass);
    auto type = get_reply(c, k.type), state = get_reply(c, k.state),
         app_id = get_reply(c, k.app_id);
    // Skipping comes after all replies of the window were fetched, so none stay queued in xcb. It
    // also means out can be shorter than ids, and i indexes ids, cookies and pids but not out.
    if (!attrs || !geometry) continue;  // gone meanwhile
    WindowDesc w;
    w.id = ids[i];
    w.title = prop_text(net_name.get());
    // The older WM_NAME is used only when _NET_WM_NAME is missing or empty.
    if (w.title.empty()) w.title = prop_text(name.get());
    // WM_CLASS holds the instance and the class name, each NUL-terminated; the class names the
    // application.
    const std::string cls = prop_text(klass.get());
    // For "xterm\0XTerm\0" the first NUL is at 5, the rest is "XTerm\0", and dropping its last NUL
    // leaves "XTerm". An empty class part falls back to the instance name; text without any NUL
    // leaves app empty.
    const std::size_t nul = cls.find('\0');
    if (nul != std::string::npos) {
      std::string second = cls.substr(nul + 1);
      if (!second.empty() && second.back() == '\0') second.pop_back();
      w.app = second.empty() ? cls.substr(0, nul) : second;
    }
    w.bundle = prop_text(app_id.get());
    w.pid = pids[i];
    const auto types = prop_words(type.get());
    // The property lists types in order of preference and only the first is looked at. A window
    // without the property counts as an ordinary one.
    const bool normal = types.empty() || types[0] == conn.atom(kNetWmWindowTypeNormal) ||
                        types[0] == conn.atom(kNetWmWindowTypeDialog);
    w.layer = normal ? 0 : 1;
    const auto states = prop_words(state.get());
    // A minimised window may still be mapped under some window managers, so the map state alone
    // does not answer whether it can be seen.
    const bool hidden =
        std::find(states.begin(), states.end(), conn.atom(kNetWmStateHidden)) != states.end();
    w.on_screen = attrs->map_state == XCB_MAP_STATE_VIEWABLE && !hidden;
    // X reports the size without the border, which is also the area WindowSource captures.
    w.width = geometry->width;
    w.height = geometry->height;
    out.push_back(std::move(w));
  }
  if (auto e = conn.broken()) return Err(*e);
  return out;
}

// A shared-memory segment the server writes pictures into.
class ShmImage {
 public:
  ShmImage() = default;
  ~ShmImage() { release(); }
  // Copying is ruled out because two objects would detach and unmap the same segment.
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;

  brindlecast_base::Status ensure(const std::shared_ptr<Connection>& conn, std::size_t bytes) {
    // The segment only grows: a smaller picture reuses the larger one. When it does grow, data()
    // and seg() change, so views and server objects made on the old segment must not be used
    // afterwards.
    if (bytes <= size_ && addr_ != nullptr) return brindlecast_base::ok();
    // Must come before conn_ is replaced, because the old segment is detached through the
    // connection it was attached on.
    release();
    conn_ = conn;
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0)
      return Err("cannot make a shared-memory segment: " + brindlecast_base::errno_text());
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return Err("cannot map a shared-memory segment: " + brindlecast_base::errno_text());
    }
    seg_ = xcb_generate_id(conn->c());
    // The checked request waits until the server has attached. Only then may the id be marked for
    // removal; removing it earlier could leave the server unable to find the segment.
    xcb_generic_error_t* e = xcb_request_check(
        conn->c(), xcb_shm_attach_checked(conn->c(), seg_, static_cast<std::uint32_t>(id), 0));
    shmctl(id, IPC_RMID, nullptr);  // gone once both sides detach
    // xcb_request_check also returns null when the connection has failed, so a null error alone
    // does not prove that the server attached.
    if (e != nullptr || conn->broken()) {
      const std::string why = e ? x_error_text(e) : *conn->broken();
      std::free(e);
      shmdt(addr);
      return Err("cannot share memory with the X server: " + why);
    }
    // Set only after everything worked: a non-null addr_ is what tells release() that there is
    // something to detach.
    addr_ = static_cast<std::uint8_t*>(addr);
    size_ = bytes;
    return brindlecast_base::ok();
  }

  // Reads (x, y, width, height) of `drawable` into the segment, rows of width * 4 bytes.
  xcb_shm_get_image_cookie_t ask(xcb_drawable_t drawable, std::int16_t x, std::int16_t y,
                                 std::uint16_t width, std::uint16_t height) {
    // ensure() must have succeeded with at least width * height * 4 bytes. The reply carries no
    // pixels; its arrival means the server has finished writing the segment, so data() must not be
    // read before it.
    return xcb_shm_get_image(conn_->c(), drawable, x, y, width, height, ~0u,
                             XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0);
  }

  std::uint8_t* data() const { return addr_; }
  xcb_shm_seg_t seg() const { return seg_; }

 private:
  void release() {
    if (addr_ == nullptr) return;
    // The detach is skipped on a broken connection, but the local mapping is still undone.
    if (!conn_->broken()) xcb_shm_detach(conn_->c(), seg_);
    shmdt(addr_);
    addr_ = nullptr;
    size_ = 0;
  }
  std::shared_ptr<Connection> conn_;
  xcb_shm_seg_t seg_ = 0;
  std::uint8_t* addr_ = nullptr;
  std::size_t size_ = 0;
};

// pixels() points into the reply's memory, so it is valid only as long as this object lives.
struct CursorImage {
  Reply<xcb_xfixes_get_cursor_image_reply_t> reply;
  const std::uint32_t* pixels() const {
    return xcb_xfixes_get_cursor_image_cursor_image(reply.get());
  }
};

// Asking and taking are separate so that the cursor request can go out right behind the picture
// request, which keeps the two close in time and avoids a second wait. An empty cookie means no
// cursor is wanted or available.
std::optional<xcb_xfixes_get_cursor_image_cookie_t> ask_cursor(const Connection& conn, bool show) {
  if (!show || !conn.has_xfixes()) return std::nullopt;
  return xcb_xfixes_get_cursor_image(conn.c());
}

std::optional<CursorImage> take_cursor(const Connection& conn,
                                       std::optional<xcb_xfixes_get_cursor_image_cookie_t> cookie) {
  if (!cookie) return std::nullopt;
  Reply<xcb_xfixes_get_cursor_image_reply_t> r(
      xcb_xfixes_get_cursor_image_reply(conn.c(), *cookie, nullptr));
  // A failed cursor reply costs the cursor only; the picture is delivered without it.
  if (!r) return std::nullopt;
  return CursorImage{std::move(r)};
}

// Touching edges do not count as overlap: a rectangle at x 0 with width 100 and one at x 100 fail
// the test 100 < 0 + 100. The 64-bit values keep the sums from overflowing.
bool intersects(std::int64_t ax, std::int64_t ay, std::int64_t aw, std::int64_t ah, std::int64_t bx,
                std::int64_t by, std::int64_t bw, std::int64_t bh) {
  return ax < bx + bw && bx < ax + aw && ay < by + bh && by < ay + ah;
}

// The root's child that holds `w` (its window-manager frame, or `w` itself).
xcb_window_t top_level_of(const Connection& conn, xcb_window_t w) {
  // Climbs one parent per round trip. The bound of 16 ends the walk in any case, and a window that
  // vanished or lies deeper yields XCB_WINDOW_NONE.
  for (int depth = 0; depth < 16; ++depth) {
    Reply<xcb_query_tree_reply_t> t(
        xcb_query_tree_reply(conn.c(), xcb_query_tree(conn.c(), w), nullptr));
    if (!t) return XCB_WINDOW_NONE;
    if (t->parent == conn.root() || t->parent == XCB_WINDOW_NONE) return w;
    w = t->parent;
  }
  return XCB_WINDOW_NONE;
}

// Captures one display from the root window. It has two ways to get the pixels, chosen once in
// init_render(): an XRender copy into a pixmap in shared memory, or a shared-memory GetImage. Both
// fill the same segment with rows of width * 4 bytes, so everything after that step is common to
// them.
class DisplaySource final : public Source {
 public:
  DisplaySource(std::shared_ptr<Connection> conn, DisplayDesc display, SourceOptions options)
      : conn_(std::move(conn)), display_(std::move(display)), options_(options) {
    resizer_.set_output(options.width, options.height);
  }

  brindlecast_base::Status init() {
    xcb_connection_t* c = conn_->c();
    if (conn_->has_randr()) {
      xcb_randr_select_input(c, conn_->root(),
                             XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                                 XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE);
    }
    if (options_.exclude_pid != 0) {
      // Changes of the client lists are announced on the root. They are selected before the first
      // search, so a window that appears while the search runs leaves an event and triggers
      // another one.
      const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
      xcb_change_window_attributes(c, conn_->root(), XCB_CW_EVENT_MASK, &mask);
      find_own_windows();
    }
    // Sized for the full display, for example 1920 x 1080 x 4 = 8294400 bytes, and not resized
    // later: the pixmap made by init_render() is bound to this segment. The cast makes the product
    // 64-bit where size_t is.
    if (auto s = shm_.ensure(conn_, static_cast<std::size_t>(display_.width) * display_.height * 4);
        !s)
      return s;
    init_render();
    if (auto e = conn_->broken()) return Err(*e);
    return brindlecast_base::ok();
  }

  ~DisplaySource() override {
    // On a broken connection no request can be sent, and the server normally drops a client's
    // resources when its socket closes.
    if (conn_->broken()) return;
    xcb_connection_t* c = conn_->c();
    // This body runs before the members are destroyed, so the pictures and the pixmap go while
    // shm_ is still attached.
    if (root_pic_ != 0) xcb_render_free_picture(c, root_pic_);
    if (dst_pic_ != 0) xcb_render_free_picture(c, dst_pic_);
    if (shm_pixmap_ != 0) xcb_free_pixmap(c, shm_pixmap_);
  }

  // An error is returned only when the connection is broken. Any other failure to read the screen
  // gives an incomplete Grab and raises display_changed_, which the caller collects through
  // take_display_change().
  Result<Grab> grab() override {
    if (auto e = conn_->broken()) return Err(*e);
    take_events();
    xcb_connection_t* c = conn_->c();
    const auto x = static_cast<std::int16_t>(display_.x), y = static_cast<std::int16_t>(display_.y);
    const auto w = static_cast<std::uint16_t>(display_.width),
               h = static_cast<std::uint16_t>(display_.height);
    xcb_generic_error_t* err = nullptr;
    bool got = false;
    std::optional<CursorImage> cursor;
    if (render_) {
      // The server copies the screen into our memory and writes opaque alpha as it goes.
      const auto done = xcb_render_composite_checked(c, XCB_RENDER_PICT_OP_SRC, root_pic_, XCB_NONE,
                                                     dst_pic_, x, y, 0, 0, 0, 0, w, h);
      // Sent before waiting for the copy, so the cursor is read right after the picture was made.
      const auto cursor_cookie = ask_cursor(*conn_, options_.show_cursor);
      err = xcb_request_check(c, done);
      cursor = take_cursor(*conn_, cursor_cookie);
      // A null error is also what a lost connection gives, hence the second test.
      got = err == nullptr && !conn_->broken();
    } else {
      const auto image = shm_.ask(conn_->root(), x, y, w, h);
      const auto cursor_cookie = ask_cursor(*conn_, options_.show_cursor);
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, image, &err));
      cursor = take_cursor(*conn_, cursor_cookie);
      got = reply != nullptr;
    }
    // Taken as soon as the server has delivered, so the time spent on painting, cursor and scaling
    // does not shift it.
    const std::uint64_t ts = monotonic_now_ns();
    if (!got) {
      const std::string why = err ? x_error_text(err) : conn_->broken().value_or("no picture");
      std::free(err);
      if (conn_->broken()) return Err(why);
      // The display changed size under us: report it, the capture restarts.
      display_changed_ = true;
      return Grab{};
    }
    const PixelView native{shm_.data(), display_.width, display_.height,
                           static_cast<std::int64_t>(display_.width) * 4};
    // GetImage on a 24-bit root leaves the fourth byte of a pixel without a defined value, while
    // the XRender copy has already written it.
    if (!render_) make_opaque(native);
    // Must come before the cursor is drawn, otherwise repainting the place of an own window would
    // wipe out a cursor over it.
    if (!own_tops_.empty()) leave_out_own_windows(native);
    if (cursor) {
      const auto* r = cursor->reply.get();
      // XFixes gives the hotspot in root coordinates. Hotspot x 2000, xhot 4 and a display
      // starting at 1920 put the cursor image at 2000 - 4 - 1920 = 76. The result can be negative
      // or past the picture when the pointer is on another display.
      draw_cursor(native, cursor->pixels(), r->width, r->height, r->x - r->xhot - display_.x,
                  r->y - r->yhot - display_.y);
    }
    const PixelView out = resizer_.apply(native);
    Grab g;
    g.complete = true;
    g.data = out.data, g.width = out.width, g.height = out.height,
    g.bytes_per_row = out.bytes_per_row;
    g.ts_ns = ts;
    g.content_width = display_.width, g.content_height = display_.height, g.scale = display_.scale;
    return g;
  }

  void set_output_size(std::uint32_t width, std::uint32_t height) override {
    resizer_.set_output(width, height);
  }

  bool take_display_change() override {
    take_events();
    // Reading clears the flag, so one change is reported once. grab() may have set it earlier; it
    // stays set until this call.
    return std::exchange(display_changed_, false);
  }

 private:
  // A 32-bit pixmap in our shared memory with an XRender picture on it, and a picture of the
  // root that includes its children. Without XRender or shared pixmaps grabs use GetImage.
  void init_render() {
    // Returning early leaves render_ false, which is what sends grab() down the GetImage path.
    if (!conn_->has_shm_pixmaps() || conn_->root_format() == 0 || conn_->argb_format() == 0) return;
    xcb_connection_t* c = conn_->c();
    shm_pixmap_ = xcb_generate_id(c);
    root_pic_ = xcb_generate_id(c);
    dst_pic_ = xcb_generate_id(c);
    // By default a picture of the root is clipped by its child windows and would give the bare
    // background; this mode includes what the windows show.
    const std::uint32_t include_inferiors = XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS;
    const xcb_void_cookie_t cookies[] = {
        xcb_shm_create_pixmap_checked(
            c, shm_pixmap_, conn_->root(), static_cast<std::uint16_t>(display_.width),
            static_cast<std::uint16_t>(display_.height), 32, shm_.seg(), 0),
        xcb_render_create_picture_checked(c, root_pic_, conn_->root(), conn_->root_format(),
                                          XCB_RENDER_CP_SUBWINDOW_MODE, &include_inferiors),
        xcb_render_create_picture_checked(c, dst_pic_, shm_pixmap_, conn_->argb_format(), 0,
                                          nullptr)};
    bool ok = true;
    // Each request is checked even after one failed, so that no error object is left unclaimed.
    // One failure is enough to give up the XRender path.
    for (const auto& k : cookies) {
      if (xcb_generic_error_t* e = xcb_request_check(c, k)) {
        std::free(e);
        ok = false;
      }
    }
    render_ = ok;  // otherwise GetImage it is; what was made goes with the destructor
  }

  // Drains the queue without blocking. It runs from both grab() and take_display_change(), so a
  // display change is noticed whichever is called first.
  void take_events() {
    bool clients_changed = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_->c())) {
      // The top bit marks events sent by other clients and is masked off: 0x9C becomes 0x1C, which
      // is PropertyNotify.
      const std::uint8_t type = ev->response_type & 0x7F;
      if (conn_->has_randr() &&
          (type == conn_->randr_event_base() + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
           type == conn_->randr_event_base() + XCB_RANDR_NOTIFY)) {
        display_changed_ = true;
      } else if (type == XCB_PROPERTY_NOTIFY) {
        const auto* p = reinterpret_cast<xcb_property_notify_event_t*>(ev);
        if (p->atom == conn_->atom(kNetClientList) ||
            p->atom == conn_->atom(kNetClientListStacking))
          clients_changed = true;
      }
      std::free(ev);
    }
    // Done once after the loop because the search needs several round trips and one window change
    // often touches both lists.
    if (clients_changed && options_.exclude_pid != 0) find_own_windows();
  }

  // Rebuilds the list of root children that hold a window of the excluded process. Frames are
  // stored and not the clients themselves, because top_levels() sees only the root's direct
  // children. Callers make sure exclude_pid is not 0, or windows with an unknown owner would match
  // it.
  void find_own_windows() {
    own_tops_.clear();
    const std::vector<xcb_window_t> clients = client_windows(*conn_);
    const std::vector<pid_t> pids = window_pids(*conn_, clients);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      if (pids[i] != options_.exclude_pid) continue;
      const xcb_window_t top = top_level_of(*conn_, clients[i]);
      if (top != XCB_WINDOW_NONE) own_tops_.push_back(top);
    }
  }

  struct TopLevel {
    xcb_window_t id;
    bool own;
    std::int64_t x, y, w, h;  // outer rectangle on the root, border included
  };

  // The root's viewable children, bottom to top.
  std::vector<TopLevel> top_levels() {
    xcb_connection_t* c = conn_->c();
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, conn_->root()), nullptr));
    if (!tree) return {};
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    // Entry i belongs to kids[i]; the second loop depends on both having the same order.
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> cookies;
    for (int i = 0; i < n; ++i)
      cookies.emplace_back(xcb_get_window_attributes(c, kids[i]), xcb_get_geometry(c, kids[i]));
    std::vector<TopLevel> out;
    for (int i = 0; i < n; ++i) {
      Reply<xcb_get_window_attributes_reply_t> a(
          xcb_get_window_attributes_reply(c, cookies[i].first, nullptr));
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, cookies[i].second, nullptr));
      // Besides windows that vanished or are not shown, input-only windows are skipped, since they
      // have no pixels.
      if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE ||
          a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
        continue;
      const bool own = std::find(own_tops_.begin(), own_tops_.end(), kids[i]) != own_tops_.end();
      // X gives the position of the outer corner but the size without the border. A width of 800
      // with a border of 2 therefore takes 800 + 2 * 2 = 804 pixels on the root.
      out.push_back({kids[i], own, g->x, g->y, g->width + 2 * g->border_width,
                     g->height + 2 * g->border_width});
    }
    return out;
  }

  // Paints the places of this process's windows again from the windows below and above them,
  // as if ours were not there: each other window's own pixels come from its Composite pixmap.
  void leave_out_own_windows(const PixelView& picture) {
    // Without Composite the picture stays as it was grabbed, because the covered pixels of other
    // windows cannot be read.
    if (!conn_->has_composite()) return;
    std::vector<TopLevel> stack = top_levels();
    xcb_connection_t* c = conn_->c();
    for (const TopLevel& own : stack) {
      if (!own.own || !intersects(own.x, own.y, own.w, own.h, display_.x, display_.y,
                                  display_.width, display_.height))
        continue;
      // Naming a window's pixmap requires the window to be redirected to off-screen storage. This
      // is put off until an own window actually overlaps the display, and then done once per
      // source.
      if (!redirected_) {
        xcb_composite_redirect_subwindows(c, conn_->root(), XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        redirected_ = true;
      }
      const std::int64_t rx = own.x - display_.x, ry = own.y - display_.y;
      // Clears the place first, so that parts no other window covers show black and not our own
      // window.
      fill_black(picture, rx, ry, own.w, own.h);
      // Goes through the stack bottom to top, so a higher window overwrites a lower one as on the
      // screen. Windows above ours are painted too, since the black fill has just covered them.
      for (const TopLevel& other : stack) {
        if (other.own ||
            !intersects(other.x, other.y, other.w, other.h, own.x, own.y, own.w, own.h))
          continue;
        // The overlap in root coordinates. Another window at x 100, 400 wide, and ours at x 300,
        // 500 wide, give x0 = 300 and x1 = min(500, 800) = 500: 200 columns, read from column 300
        // - 100 = 200 of the other's pixmap, which includes its border.
        const std::int64_t x0 = std::max(other.x, own.x), y0 = std::max(other.y, own.y);
        const std::int64_t x1 = std::min(other.x + other.w, own.x + own.w),
                           y1 = std::min(other.y + other.h, own.y + own.h);
        const xcb_pixmap_t pixmap = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, other.id, pixmap);
        Reply<xcb_get_image_reply_t> img(xcb_get_image_reply(
            c,
            xcb_get_image(
                c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, static_cast<std::int16_t>(x0 - other.x),
                static_cast<std::int16_t>(y0 - other.y), static_cast<std::uint16_t>(x1 - x0),
                static_cast<std::uint16_t>(y1 - y0), ~0u),
            nullptr));
        // The pixels are already in the reply, and an unfreed name would keep the window's old
        // storage alive on the server.
        xcb_free_pixmap(c, pixmap);
        // Depths under 24 do not use four bytes per pixel, and the length test keeps the copy
        // within the reply. A window that fails here is left out, and what was painted before
        // stays.
        if (!img || img->depth < 24 ||
            xcb_get_image_data_length(img.get()) < (x1 - x0) * (y1 - y0) * 4)
          continue;
        const PixelView part{xcb_get_image_data(img.get()), static_cast<std::uint32_t>(x1 - x0),
                             static_cast<std::uint32_t>(y1 - y0), (x1 - x0) * 4};
        // The pixels are copied without blending, so a translucent window appears solid in this
        // area.
        make_opaque(part);
        copy_rect(part, 0, 0, part.width, part.height, picture, x0 - display_.x, y0 - display_.y);
      }
    }
  }

  std::shared_ptr<Connection> conn_;
  DisplayDesc display_;
  SourceOptions options_;
  ShmImage shm_;
  Resizer resizer_;
  xcb_pixmap_t shm_pixmap_ = 0;
  xcb_render_picture_t root_pic_ = 0, dst_pic_ = 0;
  bool render_ = false;
  std::vector<xcb_window_t> own_tops_;
  bool redirected_ = false;
  bool display_changed_ = false;
};

// Captures one window from its Composite pixmap, so windows lying over it do not appear in the
// picture. X events keep width_, height_, border_, viewable_ and pixmap_ up to date: a size
// change, unmap or map drops the pixmap, and the next grab of a viewable window names a new one.
class WindowSource final : public Source {
 public:
  WindowSource(std::shared_ptr<Connection> conn, WindowDesc window, SourceOptions options)
      : conn_(std::move(conn)), window_(std::move(window)), options_(options) {
    resizer_.set_output(options.width, options.height);
  }
  ~WindowSource() override {
    if (pixmap_ != 0 && !conn_->broken()) xcb_free_pixmap(conn_->c(), pixmap_);
  }

  brindlecast_base::Status init() {
    xcb_connection_t* c = conn_->c();
    if (!conn_->has_composite()) return Err("the X server has no Composite extension");
    // Selected before the geometry is read, so a resize that happens after the read still arrives
    // as an event.
    const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, window_.id, XCB_CW_EVENT_MASK, &mask);
    xcb_composite_redirect_window(c, window_.id, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    Reply<xcb_get_geometry_reply_t> g(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window_.id), nullptr));
    if (!g) return Err(conn_->broken().value_or("window not found"));
    // grab() reads four bytes per pixel, which windows of smaller depth do not supply.
    if (g->depth < 24)
      return Err("window of depth " + std::to_string(g->depth) + " cannot be captured");
    width_ = g->width, height_ = g->height, border_ = g->border_width;
    viewable_ = true;
    // Also checks that the window can be captured now: Composite refuses to name the pixmap of a
    // window that is not viewable, and opening the source then fails.
    if (auto s = name_pixmap(); !s) return s;
    return brindlecast_base::ok();
  }

  Result<Grab> grab() override {
    if (auto e = conn_->broken()) return Err(*e);
    if (auto s = take_events(); !s) return Err(s.error());
    Grab g;
    g.content_width = width_, g.content_height = height_, g.scale = 1.0;
    // Gives an incomplete Grab a time as well; a successful one gets a later value once the pixels
    // have arrived.
    g.ts_ns = monotonic_now_ns();
    if (!viewable_) return g;
    if (pixmap_ == 0) {
      // Not an error, since the window may have been unmapped a moment ago. The next call reads
      // the events and finds out, or reports a broken connection.
      if (!name_pixmap()) return g;
    }
    xcb_connection_t* c = conn_->c();
    // Called for every picture because the window may have grown; it returns at once while the
    // segment is large enough. It may move the memory, so data() is read after it.
    if (auto s = shm_.ensure(conn_, static_cast<std::size_t>(width_) * height_ * 4); !s)
      return Err(s.error());
    // The pixmap includes the border, so with a border of 2 the content starts at (2, 2).
    const auto image =
        shm_.ask(pixmap_, static_cast<std::int16_t>(border_), static_cast<std::int16_t>(border_),
                 static_cast<std::uint16_t>(width_), static_cast<std::uint16_t>(height_));
    const auto cursor_cookie = ask_cursor(*conn_, options_.show_cursor);
    // Asks for the pointer relative to the window, because the cursor image reports root
    // coordinates and the window's place on the root is not tracked here.
    const auto pointer_cookie = xcb_query_pointer(c, window_.id);
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(c, image, &err));
    // The cursor and pointer replies are collected before the picture's result is looked at, so a
    // failed picture leaves none of them queued.
    auto cursor = take_cursor(*conn_, cursor_cookie);
    Reply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, pointer_cookie, nullptr));
    g.ts_ns = monotonic_now_ns();
    if (!reply) {
      std::free(err);
      if (auto e = conn_->broken()) return Err(*e);
      // The pixmap went with a resize or unmap the events have not told yet: name it again next
      // time.
      drop_pixmap();
      return g;
    }
    const PixelView native{shm_.data(), width_, height_, static_cast<std::int64_t>(width_) * 4};
    make_opaque(native);
    // win_x and win_y mean something only when the pointer is on the window's screen. With win_x
    // 50 and xhot 4 the cursor image starts at column 46.
    if (cursor && pointer && pointer->same_screen) {
      const auto* r = cursor->reply.get();
      draw_cursor(native, cursor->pixels(), r->width, r->height, pointer->win_x - r->xhot,
                  pointer->win_y - r->yhot);
    }
    const PixelView out = resizer_.apply(native);
    g.complete = true;
    g.data = out.data, g.width = out.width, g.height = out.height,
    g.bytes_per_row = out.bytes_per_row;
    return g;
  }

  void set_output_size(std::uint32_t width, std::uint32_t height) override {
    resizer_.set_output(width, height);
  }
  // A window capture does not follow the display arrangement; its own size changes are reported in
  // each Grab's content size.
  bool take_display_change() override { return false; }

 private:
  // Callers make sure pixmap_ is 0, as the new name simply replaces it. The name refers to the
  // storage the window has now; after a resize or a new map the window gets other storage and must
  // be named again. On failure pixmap_ stays 0, so grab() can try again.
  brindlecast_base::Status name_pixmap() {
    xcb_connection_t* c = conn_->c();
    const xcb_pixmap_t p = xcb_generate_id(c);
    xcb_generic_error_t* e =
        xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, window_.id, p));
    if (e != nullptr || conn_->broken()) {
      const std::string why = e ? x_error_text(e) : *conn_->broken();
      std::free(e);
      return Err("cannot read the window's pixels: " + why);
    }
    pixmap_ = p;
    return brindlecast_base::ok();
  }

  void drop_pixmap() {
    if (pixmap_ != 0) xcb_free_pixmap(conn_->c(), pixmap_);
    pixmap_ = 0;
  }

  brindlecast_base::Status take_events() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_->c())) {
      const std::uint8_t type = ev->response_type & 0x7F;
      if (type == XCB_CONFIGURE_NOTIFY) {
        const auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
        // ConfigureNotify also arrives for plain moves, which keep the storage, so the pixmap is
        // dropped only when the size or border differs.
        if (e->window == window_.id &&
            (e->width != width_ || e->height != height_ || e->border_width != border_)) {
          width_ = e->width, height_ = e->height, border_ = e->border_width;
          drop_pixmap();
        }
      } else if (type == XCB_UNMAP_NOTIFY) {
        // The window is compared by id because the connection is shared and can deliver events
        // about other windows.
        if (reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window == window_.id)
          viewable_ = false, drop_pixmap();
      } else if (type == XCB_MAP_NOTIFY) {
        if (reinterpret_cast<xcb_map_notify_event_t*>(ev)->window == window_.id)
          viewable_ = true, drop_pixmap();
      } else if (type == XCB_DESTROY_NOTIFY) {
        if (reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window == window_.id) {
          // Freed here because the return skips the free at the end of the loop.
          std::free(ev);
          pixmap_ = 0;
          return Err("window closed");
        }
      }
      std::free(ev);
    }
    return brindlecast_base::ok();
  }

  std::shared_ptr<Connection> conn_;
  WindowDesc window_;
  SourceOptions options_;
  ShmImage shm_;
  Resizer resizer_;
  xcb_pixmap_t pixmap_ = 0;
  std::uint32_t width_ = 0, height_ = 0, border_ = 0;
  bool viewable_ = false;
};

// Hands the one Connection to every source it opens. A source keeps its own reference and can
// therefore outlive the session.
class XcbSession final : public Session {
 public:
  explicit XcbSession(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}

  Result<Content> content() override {
    Content out;
    auto displays = read_displays(*conn_);
    // Either list failing fails the whole call, so a Content is not returned half filled.
    if (!displays) return Err(displays.error());
    auto windows = read_windows(*conn_);
    if (!windows) return Err(windows.error());
    out.displays = std::move(*displays);
    out.windows = std::move(*windows);
    return out;
  }

  Result<std::unique_ptr<Source>> open_display(const DisplayDesc& display,
                                               const SourceOptions& options) override {
    auto source = std::make_unique<DisplaySource>(conn_, display, options);
    // When init() fails the source is destroyed here, and its destructor releases what had been
    // made so far.
    if (auto s = source->init(); !s) return Err(s.error());
    return std::unique_ptr<Source>(std::move(source));
  }

  Result<std::unique_ptr<Source>> open_window(const WindowDesc& window,
                                              const SourceOptions& options) override {
    auto source = std::make_unique<WindowSource>(conn_, window, options);
    if (auto s = source->init(); !s) return Err(s.error());
    return std::unique_ptr<Source>(std::move(source));
  }

  void interrupt() override { conn_->interrupt(); }

 private:
  std::shared_ptr<Connection> conn_;
};

}  // namespace

// Blocks while Connection::open connects and reads the server's abilities. Each call makes a
// separate connection, so interrupting one session leaves the others working.
Result<std::shared_ptr<Session>> XcbServer::connect() {
  auto conn = Connection::open(display_name_);
  if (!conn) return Err(conn.error());
  return std::shared_ptr<Session>(std::make_shared<XcbSession>(std::move(*conn)));
}

}  // namespace brindlecast_platform::capture::x11
