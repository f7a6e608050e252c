// What a user of the real application has on an X desktop, for the end-to-end tests: the
// programs they start, their eyes on the screen and their hands on mouse and keyboard.
//
// Eyes: the accessibility tree (AT-SPI, as a screen reader sees it) tells where a control with a
// given role and label is; the screen itself is read for pixel checks and saved as PNG
// artefacts. Hands: X input through xdotool (pointer moves, clicks, keys). A private session bus
// with its own accessibility bus is started once per test program; the application under test
// registers on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindlecast_e2e {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes; the bound only guards against hangs.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = 100ms);

// A child process with its output in a file. The destructor kills (SIGKILL) and reaps it.
class Child {
 public:
  Child() = default;
  // Starts `argv` with `env` added to (or replacing in) this process's environment; standard
  // output and error go to `log` (appended). In a process group of its own.
  static Child start(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     const std::filesystem::path& log);
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running();
  // The exit code (128 + signal when killed), or none when it did not end within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

// Runs a tool to its end (bounded); its exit code, or -1 when it could not start or hung.
int run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s,
             std::string* output = nullptr);

// The private session bus and accessibility bus of this test program, started on first use.
// DBUS_SESSION_BUS_ADDRESS of this process points at it afterwards, so the programs started
// later register there.
void ensure_desktop_session(const std::filesystem::path& dir);

// One control as the accessibility tree shows it; coordinates are the screen's.
struct Control {
  std::string role;  // AT-SPI role name: "push button", "toggle button", "page tab", …
  std::string name;
  std::string window;  // title of the window it is in
  std::string text;    // its text, for nodes that have some (first 200 characters)
  int x = 0, y = 0, width = 0, height = 0;
  bool checked = false;  // pressed, checked or selected
  bool showing = false;
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

// Every control of the windows of process `pid` (the whole tree, depth first).
std::vector<Control> controls_of(pid_t pid);

// How a control is picked: its role and a test of its label.
struct Pick {
  std::string role;
  std::function<bool(const std::string&)> name;
  std::string what;  // for messages
};
Pick named(std::string role, std::string name);       // label equals `name`
Pick starting(std::string role, std::string prefix);  // label begins with `prefix`
Pick containing(std::string role, std::string part);  // label contains `part`

std::optional<Control> find_control(pid_t pid, const Pick& pick);
// Whether such a control is in the tree at all, placed yet or not (a control that has just
// appeared can report no extents for a while).
bool present(pid_t pid, const Pick& pick);
// Whether one of the top-level windows of process `pid` is such a control; only the windows are
// read, not their contents, so it stays quick while a large window (a file dialog) is open.
bool window_shown(pid_t pid, const Pick& pick);
// The same, for the window that has the keyboard.
bool window_active(pid_t pid, const Pick& pick);
// The same, only in the window titled `window`.
std::optional<Control> find_in(pid_t pid, const std::string& window, const Pick& pick);
std::optional<Control> wait_in(pid_t pid, const std::string& window, const Pick& pick,
                               std::chrono::milliseconds limit = 60s);
// Whether some text the windows of `pid` show contains `part`.
bool shows_text(pid_t pid, const std::string& part);
// Waits (bounded) until the control is shown with a real size; none at the limit.
std::optional<Control> wait_control(pid_t pid, const Pick& pick,
                                    std::chrono::milliseconds limit = 60s);

// Clicks the control until `effect` holds, as a user clicks again when nothing happened (a
// click can land while the page is still covered, for example by the fading splash). The
// control is looked up before every click; true once the effect holds.
bool click_until(pid_t pid, const Pick& pick, const std::function<bool()>& effect, int tries = 6,
                 std::chrono::milliseconds wait_each = 10s);

// The user's hands.
void click_at(int x, int y, int count = 1);
void click(const Control& c, int count = 1);
void press_keys(const std::string& combo);  // xdotool key names: "ctrl+alt+d", "Return"
void type_text(const std::string& text);

// A picture in memory, 4 bytes a pixel in B, G, R, A order.
struct Picture {
  int width = 0, height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* at(int x, int y) const {
    return bytes.data() + static_cast<std::size_t>(y) * stride + x * 4u;
  }
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The screen now, read from the X server; or only the part `r` of it.
Picture grab_screen();
Picture grab_screen(Rect r);
// Saves the whole screen as a PNG artefact ("import -window root"); the path, or empty on failure.
std::filesystem::path save_screenshot(const std::string& name);
// Folder of this run's artefacts (screenshots, logs).
std::filesystem::path artefact_dir();

// Statistics of a region.
struct RegionStats {
  double mean_luma = 0;
  double luma_spread = 0;  // standard deviation
  std::size_t samples = 0;
  // Pixels of strong, clean colour as the test pattern's bars have them (cyan, magenta, green,
  // yellow, blue, red): one channel low while another is high, the third with one of them.
  std::size_t bar_coloured = 0;
};
RegionStats region_stats(const Picture& p, Rect r, int step = 4);
Rect whole(const Picture& p);
// The bounding box of the bar-coloured pixels (sampled every `step`), if there are at least
// `min_count`.
std::optional<Rect> bar_colour_box(const Picture& p, std::size_t min_count, int step = 4);

struct Colour {
  int r = 0, g = 0, b = 0;
};
// Whether a pixel has colour `c`, each channel within `tolerance`.
bool has_colour(const std::uint8_t* px, Colour c, int tolerance);
// The box of the area of `p` filled with colour `c` (sampled every `step`): the longest band of
// rows that hold at least `min_run` samples of it, narrowed to the longest band of such columns
// within those rows, so that scattered pixels of the colour elsewhere (a reflection, an edge) do
// not widen it. None when the box holds fewer than `min_samples` samples of the colour or the
// colour fills less than half of it.
std::optional<Rect> filled_box(const Picture& p, Colour c, int tolerance = 48,
                               std::size_t min_samples = 500, int min_run = 12, int step = 4);
// The area two boxes share.
long long shared_area(Rect a, Rect b);

}  // namespace brindlecast_e2e
