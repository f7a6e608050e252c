#include "director/runner.h"

#include <cstdio>

namespace brindlecast_core::director::runner {
namespace {

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// "LLM decided: Switch → closeup (confidence 90%) because: chart mentioned"
std::string decided_line(const DirectorDecision& d) {
  std::string line = "LLM decided: ";
  line += display_name(d.action);
  line += ' ';
  if (d.target_camera_id) {
    line += "\u2192 ";
    line += *d.target_camera_id;
    line += ' ';
  }
  char percent[64];
  std::snprintf(percent, sizeof percent, "%.0f", static_cast<double>(d.confidence * 100.0f));
  line += "(confidence ";
  line += percent;
  line += "%)";
  if (!d.reason.empty()) {
    line += " because: ";
    line += d.reason;
  }
  return line;
}

std::string shot_line(const Shot& shot) {
  std::string line(display_name(shot.kind));
  line += " to ";
  line += shot.camera;
  return line;
}

}  // namespace

void json_write(json::ObjectWriter& w, const Entry& entry) {
  w.add("id", entry.id).add("ts_ms", entry.ts_ms).add("kind", entry.kind).add("text", entry.text);
}

std::shared_ptr<Runner> Runner::create(Director director, std::shared_ptr<ShotSink> sink) {
  return std::shared_ptr<Runner>(new Runner(std::move(director), std::move(sink)));
}

Runner::Runner(Director director, std::shared_ptr<ShotSink> sink)
    : director_(std::move(director)), sink_(std::move(sink)), start_(Clock::now()) {}

std::uint64_t Runner::now_ms() const {
  const auto elapsed = Clock::now() - start_;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void Runner::send(Event event) {
  std::optional<std::string> answer;
  if (const auto* a = std::get_if<Event::LlmAnswer>(&event.value)) answer = a->text;

  Status before, after;
  std::vector<Effect> effects;
  bool rejected = false;
  std::uint64_t ticket;
  {
    std::lock_guard lock(director_mu_);
    before = director_.status();
    const std::uint64_t rejections_before = director_.rejection_count();
    effects = director_.handle(std::move(event));
    after = director_.status();
    // Counted rather than read off the rejection lists: once the list is full of equal texts,
    // one more equal rejection leaves the list as it was.
    rejected = director_.rejection_count() > rejections_before;
    ticket = next_ticket_++;
  }

  Delivery steps;
  if (answer) {
    if (auto decision = decision::read(*answer)) {
      steps.emplace_back("llm", decided_line(*decision));
    } else {
      steps.emplace_back("llm", "LLM answer was not valid JSON");
    }
    if (rejected && after.reason)
      steps.emplace_back("decision", "Director ignored it: " + *after.reason);
  }
  if (before.state != after.state) {
    std::string line = "Director ";
    line += display_name(before.state);
    line += " \u2192 ";
    line += display_name(after.state);
    steps.emplace_back("state", std::move(line));
  }
  for (auto& effect : effects) {
    if (auto* shot = std::get_if<ShotEffect>(&effect)) {
      Step step("shot", shot_line(shot->shot));
      step.shot = std::move(shot->shot);
      steps.push_back(std::move(step));
    } else {
      Step step("llm", "Asking the LLM what to show\u2026");
      step.ask = true;
      steps.push_back(std::move(step));
    }
  }
  deliver(ticket, std::move(steps));
}

// Deliveries leave strictly in ticket order, which is the order in which the director handled
// the events. The first sender that finds nobody delivering hands on every delivery that is
// ready, its own and those of other threads; a sender that finds a delivery under way (another
// thread's, or its own further up the stack when the hook or the sink sends) only leaves its
// delivery in the outbox.
void Runner::deliver(std::uint64_t ticket, Delivery delivery) {
  std::unique_lock lock(outbox_mu_);
  outbox_.emplace(ticket, std::move(delivery));
  if (delivering_) return;
  delivering_ = true;
  struct Release {
    Runner& r;
    std::unique_lock<std::mutex>& lock;
    ~Release() {
      if (!lock.owns_lock()) lock.lock();
      r.delivering_ = false;
    }
  } release{*this, lock};
  for (auto next = outbox_.find(next_delivery_); next != outbox_.end();
       next = outbox_.find(next_delivery_)) {
    Delivery ready = std::move(next->second);
    outbox_.erase(next);
    ++next_delivery_;
    lock.unlock();
    run(ready);
    lock.lock();
  }
}

void Runner::run(const Delivery& delivery) {
  for (const auto& step : delivery) {
    note(step.kind, step.text);
    if (step.ask) {
      std::shared_ptr<const AskHook> hook;
      {
        std::lock_guard lock(hook_mu_);
        hook = ask_hook_;
      }
      if (hook && *hook) (*hook)();
    }
    if (step.shot && sink_) sink_->emit(*step.shot);
  }
}

void Runner::note(std::string_view kind, std::string_view text) {
  Entry entry{0, wall_clock_ms(), std::string(kind), std::string(text)};
  std::lock_guard lock(log_mu_);
  entry.id = ++last_id_;
  if (log_.size() == kLogCapacity) log_.pop_front();
  log_.push_back(std::move(entry));
}

std::vector<Entry> Runner::feed_since(std::uint64_t id) const {
  std::lock_guard lock(log_mu_);
  if (log_.empty()) return {};
  // Ids in the ring are consecutive, so the first newer entry is found by arithmetic.
  const std::uint64_t first = log_.front().id;
  const std::uint64_t skip = id < first ? 0 : id - first + 1;
  if (skip >= log_.size()) return {};
  return std::vector<Entry>(log_.begin() + static_cast<std::ptrdiff_t>(skip), log_.end());
}

void Runner::on_ask(AskHook hook) {
  auto fresh = std::make_shared<const AskHook>(std::move(hook));
  {
    std::lock_guard lock(hook_mu_);
    ask_hook_.swap(fresh);
  }
  // `fresh` now holds the earlier hook; it is released here, outside the lock.
}

}  // namespace brindlecast_core::director::runner
