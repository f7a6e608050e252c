/*
 * Runs one speech recognition from captured audio to reported text, and holds the queue and the
 * rate converter it relies on. A detached thread picks the locale, makes the analyzer, publishes
 * it under a lock and then loops over its results, while the feeding side mixes audio to mono,
 * converts its rate and hands it to that analyzer. Each volatile result arms a timer that forces a
 * final result if nothing new follows. Stopping takes the analyzer away under the same lock and
 * cancels it, which ends the loop; waiting for the end is a separate call. The language list is
 * built on a queue with a limit on the wait.
 */
#include "speech/session.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/thread.h"
#include "dispatch/queue.h"
#include "json/json.h"

namespace brindlecast_platform::speech {

// ---- InputQueue ----

void InputQueue::push(Item item) {
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(item));
  }
  cv_.notify_one();
}

// Overtakes whatever is queued: pop() tests the flag before the items, so the backlog is not
// handed out.
void InputQueue::cancel() {
  {
    std::lock_guard lock(mu_);
    // Set under the mutex so that a waiter between testing its condition and going to sleep cannot
    // miss the wake-up.
    cancelled_.store(true);
  }
  cv_.notify_all();
}

std::optional<InputQueue::Item> InputQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return cancelled_.load() || !items_.empty(); });
  if (cancelled_.load()) return std::nullopt;
  Item item = std::move(items_.front());
  items_.pop_front();
  return item;
}

// ---- RateConverter ----

RateConverter::RateConverter(double from, double to) : from_(from), to_(to), step_(from / to) {}

// Appends the converted block to out and carries the last sample and the fractional position over
// to the next call, so consecutive blocks join without a gap. From 48000 to 16000 Hz the step is
// 3: a first block of 480 samples gives outputs at positions 1, 4, up to 478, which is 160
// samples, and the next position, 481, becomes 1 in the following block.
void RateConverter::convert(const float* in, std::size_t n, std::vector<float>& out) {
  if (n == 0) return;
  if (from_ == to_) {
    out.insert(out.end(), in, in + n);
    return;
  }
  if (!primed_) {
    prev_ = in[0];
    pos_ = 1;  // the first output sample is the first input sample
    primed_ = true;
  }
  // Input index -1 is prev_, 0..n-1 are `in`; pos_ counts from prev_.
  const auto at = [&](std::ptrdiff_t i) { return i < 0 ? prev_ : in[i]; };
  const auto last = static_cast<double>(n);  // position of in[n-1] counted from prev_
  while (pos_ <= last) {
    double v;
    // When lowering the rate, averaging damps frequencies the lower rate cannot hold. With step 3,
    // position 4 spans 2.5 to 5.5 and averages positions 3, 4 and 5, which are in[2] to in[4]. At
    // the block edges the span is cut to the samples at hand.
    if (step_ > 1.0) {
      // Average the input span that this output sample stands for.
      const double lo = std::max(0.0, pos_ - step_ / 2), hi = std::min(last, pos_ + step_ / 2);
      double sum = 0;
      int count = 0;
      for (auto i = static_cast<std::ptrdiff_t>(std::ceil(lo));
           i <= static_cast<std::ptrdiff_t>(hi); ++i) {
        sum += at(i - 1);
        ++count;
      }
      v = count > 0 ? sum / count : at(static_cast<std::ptrdiff_t>(pos_) - 1);
    } else {
      // When raising the rate, the value lies on the line between two neighbours: from 8000 to
      // 16000 Hz, position 1.5 is halfway between in[0] and in[1]. At the last sample the fraction
      // is zero, so having no right neighbour does no harm.
      const auto i = static_cast<std::ptrdiff_t>(std::floor(pos_));
      const double frac = pos_ - static_cast<double>(i);
      const float a = at(i - 1);
      const float b = i < static_cast<std::ptrdiff_t>(n) ? at(i) : a;
      v = a + (b - a) * frac;
    }
    out.push_back(static_cast<float>(v));
    pos_ += step_;
  }
  // Rebases the position on the new prev_. It stays above zero because the loop ended past the
  // last sample.
  pos_ -= last;
  prev_ = in[n - 1];
}

// ---- Session ----

namespace {

std::string two_decimals(double v) {
  if (!std::isfinite(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// Strips ASCII white space by explicit list, independent of the C locale; a string of nothing else
// becomes empty, which run() does not report as text.
std::string trimmed(const std::string& s) {
  const auto white = [](unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  std::size_t b = 0, e = s.size();
  while (b < e && white(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && white(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

}  // namespace

// The fed time next to the audio range shows how far the results lag behind the input.
std::string result_line(const Transcript& t, double fed_seconds) {
  return std::string("analyzer ") + (t.is_final ? "FINAL" : "volatile") + " audio " +
         two_decimals(t.start_s) + "\u2013" + two_decimals(t.end_s) + " s \u00b7 fed " +
         two_decimals(fed_seconds) + " s";
}

Session::Session(std::shared_ptr<Recognizer> recognizer, std::string locale, Report report,
                 std::function<void()> on_failed, Options options)
    : recognizer_(std::move(recognizer)),
      locale_(std::move(locale)),
      report_(std::move(report)),
      on_failed_(std::move(on_failed)),
      options_(options) {}

// Sessions have to live in a shared_ptr, since begin() and arm_timer() take shared and weak
// pointers to them.
std::shared_ptr<Session> Session::create(std::shared_ptr<Recognizer> recognizer, std::string locale,
                                         Report report, std::function<void()> on_failed,
                                         Options options) {
  return std::shared_ptr<Session>(new Session(std::move(recognizer), std::move(locale),
                                              std::move(report), std::move(on_failed), options));
}

Session::~Session() = default;

void Session::say(int kind, const std::string& text) {
  if (report_) report_(kind, text);
}

bool Session::begin() {
  auto self = shared_from_this();
  // The captured pointer keeps the session alive until run() returns, even if its owner lets go
  // earlier.
  auto thread = brindlecast_base::start_named_thread("ruru.stt", [self] { self->run(); });
  if (!thread) {
    // Reported, but the caller removes the feed itself: it may hold the lock on_failed takes.
    say(kError, "cannot start speech recognition: " + thread.error());
    std::lock_guard lock(ended_mu_);
    // No thread will set this flag now, so it is set here; otherwise wait_ended() would sit out
    // its whole timeout.
    ended_ = true;
    ended_cv_.notify_all();
    return false;
  }
  thread->detach();  // a stopped task may still be winding down; it keeps the session alive
  return true;
}

void Session::fail(const std::string& text) {
  if (cancelled_.load()) return;  // a cancellation is silent
  {
    std::lock_guard lock(lock_);
    input_ = false;  // the feed drops audio from now on
  }
  // Both callbacks run after the lock is released, so they may take locks of their own or call
  // back into the session.
  say(kError, text);
  if (on_failed_) on_failed_();
}

void Session::run() {
  // Its destructor runs on every return from run(), so the timer is cancelled and waiters are
  // woken however the run ends.
  struct Ended {
    Session* s;
    ~Ended() {
      s->cancel_timer();
      std::lock_guard lock(s->ended_mu_);
      s->ended_ = true;
      s->ended_cv_.notify_all();
    }
  } ended{this};
  const std::string wanted = locale_.empty() ? recognizer_->current_locale() : locale_;
  const auto supported = recognizer_->supported_locale(wanted);
  // The calls around these checks may take long, so a stop is looked for between them.
  if (cancelled_.load()) return;
  if (!supported) {
    fail("Language " + wanted + " is not supported for on-device speech");
    return;
  }
  if (auto installed = recognizer_->install_assets(*supported); !installed) {
    fail(installed.error());
    return;
  }
  if (cancelled_.load()) return;
  auto made = recognizer_->make_analyzer(*supported);
  if (!made) {
    fail(made.error());
    return;
  }
  // Shared because feed() and the timer copy the pointer under the lock and use it after letting
  // go, perhaps while stop() drops the session's own reference.
  std::shared_ptr<Analyzer> analyzer = std::move(*made);
  const std::optional<double> dst = analyzer->best_rate();
  {
    std::lock_guard lock(lock_);
    // stop() sets this flag under the same lock. Either it comes first and the run leaves here, or
    // it finds the published analyzer and cancels it; no order leaves an analyzer running
    // unattended.
    if (stopped_) return;  // stopped while preparing: nothing was installed, nothing to say
    analyzer_ = analyzer;
    input_ = true;
    dst_ = dst;
  }
  say(kInfo,
      "native recognizer ready \u00b7 locale " + *supported + " \u00b7 input " +
          (dst ? std::to_string(static_cast<long long>(*dst)) + " Hz" : std::string("default")));
  for (;;) {
    auto next = analyzer->next_result();
    if (!next) {
      fail(next.error());
      return;
    }
    if (!*next || cancelled_.load()) return;  // results ended (or stopped)
    const Transcript& t = **next;
    // Any result, even a repeated one, counts as a sign of life and resets the wait; after a final
    // result the timer stays off.
    cancel_timer();
    say(kInfo, result_line(t, fed_seconds_.load()));
    const std::string text = trimmed(t.text);
    if (!text.empty()) say(t.is_final ? kFinal : kPartial, text);
    if (!t.is_final) arm_timer();
  }
}

// Each arming takes a new generation number and the callback acts only if its number is still
// current: armed as 5 and then again as 6, the first callback sees 6 and returns. The weak pointer
// keeps a waiting timer from prolonging the session's life.
void Session::arm_timer() {
  const std::uint64_t generation = timer_generation_.fetch_add(1) + 1;
  std::weak_ptr<Session> weak = weak_from_this();
  dispatch::global_queue()->after(options_.finalize_after, [weak, generation] {
    auto self = weak.lock();
    if (!self || self->timer_generation_.load() != generation || self->cancelled_.load()) return;
    std::shared_ptr<Analyzer> analyzer;
    {
      std::lock_guard lock(self->lock_);
      analyzer = self->analyzer_;
    }
    if (!analyzer) return;
    self->say(kInfo, "no new result for " + std::to_string(self->options_.finalize_after.count()) +
                         " ms \u2192 forcing finalize");
    analyzer->finalize();
  });
}

// Takes interleaved samples and drops them until the analyzer is ready and again after a failure
// or stop. The mono buffer and the converter are used without a lock, so calls must not overlap.
void Session::feed(const float* samples, std::size_t frames, int channels, double rate) {
  std::shared_ptr<Analyzer> analyzer;
  std::optional<double> dst;
  {
    std::lock_guard lock(lock_);
    if (!input_) return;
    analyzer = analyzer_;
    dst = dst_;
  }
  // Written as !(rate > 0) so that NaN is refused too.
  if (!analyzer || !dst || frames == 0 || samples == nullptr || channels < 1 || !(rate > 0)) return;
  mono_.resize(frames);
  // Channels are averaged, which keeps the sum in range: stereo frame 3 is the mean of samples[6]
  // and samples[7].
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0;
    for (int c = 0; c < channels; ++c)
      sum += samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    mono_[f] = sum / static_cast<float>(channels);
  }
  // Kept between calls because it holds the position across blocks; a changed input rate starts a
  // fresh one.
  if (!converter_ || converter_->from() != rate)
    converter_ = std::make_unique<RateConverter>(rate, *dst);
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(*dst * static_cast<double>(frames) / rate) + 1024);
  converter_->convert(mono_.data(), frames, out);
  // A very short block may yield no output; the converter has still moved its position on.
  if (out.empty()) return;
  // fetch_add on atomic<double> is C++20; a compare-exchange loop keeps older libraries happy.
  double seen = fed_seconds_.load();
  // A failed exchange reloads seen, so the sum is redone from the current value. 160 samples at
  // 16000 Hz add 0.01 s.
  while (!fed_seconds_.compare_exchange_weak(seen, seen + static_cast<double>(out.size()) / *dst)) {
  }
  analyzer->yield(std::move(out));
}

// Does not wait for the thread; wait_ended() does. A second call finds no analyzer and has nothing
// left to end.
void Session::stop() {
  std::shared_ptr<Analyzer> analyzer;
  bool had_input = false;
  {
    std::lock_guard lock(lock_);
    stopped_ = true;
    had_input = input_;
    input_ = false;
    analyzer = std::move(analyzer_);
  }
  // Set before the analyzer is cancelled, so that an error caused by the shutdown is swallowed by
  // fail() and a late result is not reported.
  cancelled_.store(true);
  cancel_timer();
  if (analyzer) {
    if (had_input) analyzer->finish_input();
    analyzer->cancel_and_finish_now();
  }
}

bool Session::wait_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(ended_mu_);
  // False means the time ran out; a run that has already ended returns true at once.
  return ended_cv_.wait_for(lock, timeout, [&] { return ended_; });
}

// ---- languages ----

std::string languages_json(std::shared_ptr<Recognizer> recognizer, std::chrono::milliseconds wait) {
  namespace json = brindlecast_core::json;
  struct Cell {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> text;
  };
  auto cell =
      std::make_shared<Cell>();  // shared with a task that may answer after we stopped waiting
  dispatch::global_queue()->async([cell, recognizer] {
    std::string text = "[]";
    try {
      struct Entry {
        std::string id, name;
      };
      std::vector<Entry> entries;
      for (const auto& id : recognizer->supported_locales()) {
        std::string name = recognizer->display_name(id);
        // A language without a display name is listed, and sorted, under its id.
        entries.push_back({id, name.empty() ? id : name});
      }
      // Byte order of UTF-8 is the order of the Unicode scalar values.
      std::stable_sort(entries.begin(), entries.end(),
                       [](const Entry& a, const Entry& b) { return a.name < b.name; });
      auto array = json::Value::array();
      for (const auto& e : entries) {
        auto v = json::Value::object();
        v.add("id", e.id);
        v.add("name", e.name);
        array.push_back(std::move(v));
      }
      text = json::write_compact(array);
    } catch (const std::exception&) {
      text = "[]";
    }
    std::lock_guard lock(cell->mu);
    cell->text = std::move(text);
    cell->cv.notify_all();
  });
  std::unique_lock lock(cell->mu);
  // On timeout the caller gets an empty list; the task still finishes and writes into the cell,
  // which its own reference keeps alive.
  if (!cell->cv.wait_for(lock, wait, [&] { return cell->text.has_value(); })) return "[]";
  return *cell->text;
}

}  // namespace brindlecast_platform::speech
