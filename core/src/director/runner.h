// The director runner: the shared, thread-safe owner of the process's one `Director`. Every
// director event goes through `Runner::send`; the runner keeps the activity log (the director
// feed of the control UI) and defines the director clock (milliseconds since its creation).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "director/machine.h"
#include "json/json.h"

namespace brindlecast_core::director::runner {

// One activity-log line.
struct Entry {
  std::uint64_t id = 0;     // 1 for the first entry of the process, then rising by 1
  std::uint64_t ts_ms = 0;  // wall-clock milliseconds since the Unix epoch (0 before it)
  std::string kind;         // "llm", "decision", "state", "shot", or the coordinator's kinds
  std::string text;

  bool operator==(const Entry&) const = default;
};

// JSON form of an entry: "id", "ts_ms", "kind", "text" in that order; a feed is written as an
// array of them (`json::to_compact(runner.feed_since(id))`).
void json_write(json::ObjectWriter& w, const Entry& entry);

// Where shots leave the director. Called without any runner lock held; may call back into
// the runner.
class ShotSink {
 public:
  virtual ~ShotSink() = default;
  virtual void emit(const Shot& shot) = 0;
};

// The ask hook: called without any runner lock held when the director wants a decision.
using AskHook = std::function<void()>;

class Runner {
 public:
  // Newest activity-log entries kept.
  static constexpr std::size_t kLogCapacity = 600;

  using Clock = std::chrono::steady_clock;

  // The shared runner over `director`, handing shots to `sink`; the clock starts now.
  static std::shared_ptr<Runner> create(Director director, std::shared_ptr<ShotSink> sink);

  // Applies one event under the director lock, then writes its activity-log lines, calls the
  // ask hook for an ask and hands shots to the sink, all outside the locks. Lines and effects
  // leave in the order the director produced them, also when several threads send at once:
  // while one thread is handing on earlier events it hands this one on too, so `send` may
  // return before its lines are written; a `send` made from inside the hook or the sink is
  // handed on after that call returns. The sink is never called by two threads at once.
  void send(Event event);

  // Appends one activity-log entry.
  void note(std::string_view kind, std::string_view text);

  // Copies of the entries whose id is greater than `id`, oldest first.
  std::vector<Entry> feed_since(std::uint64_t id) const;

  // Installs the ask hook, replacing (and releasing) any earlier one.
  void on_ask(AskHook hook);

  // Runs `fn` with exclusive access to the director and returns its result. `fn` must not
  // call back into this runner's `send` or `with`.
  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(director_mu_);
    return std::forward<F>(fn)(director_);
  }

  // The monotonic instant of creation, and the director time: whole milliseconds since then.
  Clock::time_point start() const { return start_; }
  std::uint64_t now_ms() const;

 private:
  // One activity-log line of an event, followed by the ask or the shot it announces.
  struct Step {
    Step(std::string kind, std::string text) : kind(std::move(kind)), text(std::move(text)) {}
    std::string kind;
    std::string text;
    bool ask = false;          // then call the ask hook
    std::optional<Shot> shot;  // then hand the shot to the sink
  };
  using Delivery = std::vector<Step>;  // the steps of one event, in order

  Runner(Director director, std::shared_ptr<ShotSink> sink);

  void deliver(std::uint64_t ticket, Delivery delivery);
  void run(const Delivery& delivery);

  // The director lock guards the director and the ticket counter.
  mutable std::mutex director_mu_;
  Director director_;
  std::uint64_t next_ticket_ = 0;

  // The log lock guards the ring and the id counter.
  mutable std::mutex log_mu_;
  std::deque<Entry> log_;
  std::uint64_t last_id_ = 0;

  // The hook lock guards the ask hook handle.
  std::mutex hook_mu_;
  std::shared_ptr<const AskHook> ask_hook_;

  // The outbox lock guards the deliveries waiting for their turn (by ticket) and who hands
  // them on. Never held together with another lock.
  std::mutex outbox_mu_;
  std::map<std::uint64_t, Delivery> outbox_;
  std::uint64_t next_delivery_ = 0;
  bool delivering_ = false;

  const std::shared_ptr<ShotSink> sink_;
  const Clock::time_point start_;
};

}  // namespace brindlecast_core::director::runner
