#pragma once
// A scripted display server for tests: the content it offers, its failures and hangs, and
// pictures filled with one colour per display or window.

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "x11/server.h"

namespace brindlecast_platform::capture::x11 {

class FakeServer final : public Server {
 public:
  Result<std::shared_ptr<Session>> connect() override;

  // Script. Every change takes effect for the next call of any session or source.
  void set_content(Content content);
  Content content() const;
  // Adds the window or replaces the one with its id.
  void put_window(const WindowDesc& window);
  // Removes the window; its open sources fail with "window closed".
  void close_window(std::uint32_t id);
  // Replaces the displays and tells open display sources that the arrangement changed.
  void set_displays(std::vector<DisplayDesc> displays);
  // The colour (0xAARRGGBB) a display's or window's pictures are filled with.
  void set_color(std::uint32_t id, std::uint32_t argb);

  void fail_connect(std::optional<std::string> error);
  void fail_content(std::optional<std::string> error);
  void fail_open(std::optional<std::string> error);
  // While set, content() or opening a source blocks until the session is interrupted.
  void hang_content(bool hang);
  void hang_open(bool hang);

  // What happened.
  int connects() const;
  int opens() const;
  int interrupts() const;
  int live_sources() const;
  std::vector<std::uint32_t> opened_ids() const;  // display or window ids, in order
  std::vector<pid_t> excluded_pids() const;       // what each display source was told to leave out

  struct State;

 private:
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct FakeServer::State {
  mutable std::mutex m;
  std::condition_variable cv;
  Content content;
  std::map<std::uint32_t, std::uint32_t> colors;
  std::optional<std::string> connect_error, content_error, open_error;
  bool hang_content = false, hang_open = false;
  int connects = 0, opens = 0, interrupts = 0, live_sources = 0;
  std::uint64_t display_generation = 0;
  std::vector<std::uint32_t> opened;
  std::vector<pid_t> excluded;
};

}  // namespace brindlecast_platform::capture::x11
