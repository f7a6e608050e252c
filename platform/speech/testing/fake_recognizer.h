/*
 * Lets a test thread and a session's task thread meet in state that both can reach. The task
 * blocks in install_assets or next_result until the test releases the asset step, queues a result
 * or cancels. The analyzers made by one FakeRecognizer share a single state block, so a test can
 * queue results before an analyzer exists and read the fed audio and flags after the session has
 * ended. What the session says in return is logged by Reports in order of arrival, and the test
 * waits on that log.
 */
#pragma once
// A scripted recogniser for the session's tests: locales, an asset step that can fail or wait,
// and analyzers whose results the test pushes.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "speech/port.h"
#include "speech/session.h"

namespace brindlecast_platform::speech::testing {

class FakeAnalyzer final : public Analyzer {
 public:
  // mu guards the fields below. Before the session starts no other thread uses them, so a test may
  // script them then without locking.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<brindlecast_base::Result<std::optional<Transcript>>> results;
    std::vector<float> fed;
    int finalizes = 0;
    bool finished = false, cancelled = false;
    std::optional<double> rate = 16000;
    std::string pending;  // what a finalisation turns into a final result
  };
  explicit FakeAnalyzer(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::optional<double> best_rate() override {
    std::lock_guard lock(s_->mu);
    return s_->rate;
  }
  void yield(std::vector<float> samples) override {
    std::lock_guard lock(s_->mu);
    s_->fed.insert(s_->fed.end(), samples.begin(), samples.end());
    s_->cv.notify_all();
  }
  // Wakes nobody: the end of input alone does not release a blocked next_result, only a queued
  // result or a cancellation does.
  void finish_input() override {
    std::lock_guard lock(s_->mu);
    s_->finished = true;
  }
  // Queues a final result even when pending is empty, and counts the call so that a test can tell
  // one forced result from none.
  void finalize() override {
    std::lock_guard lock(s_->mu);
    ++s_->finalizes;
    s_->results.push_back(std::optional<Transcript>(Transcript{s_->pending, true, 0.0, 1.0}));
    s_->cv.notify_all();
  }
  void cancel_and_finish_now() override {
    std::lock_guard lock(s_->mu);
    s_->cancelled = true;
    s_->cv.notify_all();
  }
  brindlecast_base::Result<std::optional<Transcript>> next_result() override {
    std::unique_lock lock(s_->mu);
    // The predicate also covers a result queued before the wait began, and it sends the task back
    // to sleep after the wake-up from yield.
    s_->cv.wait(lock, [&] { return s_->cancelled || !s_->results.empty(); });
    // Tested before the queue, so results still waiting at a cancellation are never delivered.
    if (s_->cancelled) return std::optional<Transcript>();
    auto r = std::move(s_->results.front());
    s_->results.pop_front();
    return r;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class FakeRecognizer final : public Recognizer {
 public:
  std::vector<std::pair<std::string, std::string>> locales{{"en-US", "English (United States)"}};
  std::string current = "en-US";
  std::optional<std::string> asset_error;
  std::optional<std::string> analyzer_error;
  std::shared_ptr<FakeAnalyzer::Shared> analyzer = std::make_shared<FakeAnalyzer::Shared>();
  std::chrono::milliseconds list_delay{0};

  // The asset step waits until release_assets() when hold_assets is set.
  bool hold_assets = false;
  void release_assets() {
    std::lock_guard lock(mu_);
    hold_assets = false;
    cv_.notify_all();
  }
  // False on a timeout. in_assets_ is never cleared, so this returns at once after the first
  // install.
  bool wait_in_assets(std::chrono::milliseconds t) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, t, [&] { return in_assets_; });
  }

  bool available() override { return !locales.empty(); }
  std::vector<std::string> supported_locales() override {
    if (list_delay.count() > 0) {
      std::unique_lock lock(mu_);
      // The predicate is constantly false, so a notification meant for the asset step cannot cut
      // the delay short; mu_ is free meanwhile.
      cv_.wait_for(lock, list_delay, [] { return false; });
    }
    std::vector<std::string> out;
    for (const auto& l : locales) out.push_back(l.first);
    return out;
  }
  // Matches the exact id only: with the default list "en-US" is found and "fr-FR" gives nullopt.
  std::optional<std::string> supported_locale(const std::string& locale) override {
    for (const auto& l : locales) {
      if (l.first == locale) return l.first;
    }
    return std::nullopt;
  }
  std::string current_locale() override { return current; }
  std::string display_name(const std::string& locale) override {
    for (const auto& l : locales) {
      if (l.first == locale) return l.second;
    }
    return {};
  }
  brindlecast_base::Status install_assets(const std::string&) override {
    std::unique_lock lock(mu_);
    // Set before the hold, so wait_in_assets can return while the task is still blocked here.
    // asset_error is read after the release.
    in_assets_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_assets; });
    if (asset_error) return brindlecast_base::Err(*asset_error);
    return {};
  }
  brindlecast_base::Result<std::unique_ptr<Analyzer>> make_analyzer(const std::string&) override {
    if (analyzer_error) return brindlecast_base::Err(*analyzer_error);
    return std::unique_ptr<Analyzer>(std::make_unique<FakeAnalyzer>(analyzer));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool in_assets_ = false;
};

// The reports of a session, with the time each arrived.
struct Reports {
  struct Event {
    int kind;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;

  // The callback keeps a plain pointer to this object, which must therefore outlive the session's
  // last report.
  Report report() {
    return [this](int kind, const std::string& text) {
      std::lock_guard lock(mu);
      events.push_back({kind, text, std::chrono::steady_clock::now()});
      cv.notify_all();
    };
  }
  // Waits until some event satisfies `pred`; returns its index or -1.
  template <class P>
  int wait_for(P pred, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    // Scans the log from its start, so an event that came before the call counts and the earliest
    // match wins. pred runs with mu held and must not call copy() or another wait.
    std::unique_lock lock(mu);
    int found = -1;
    cv.wait_for(lock, t, [&] {
      for (std::size_t i = 0; i < events.size(); ++i) {
        if (pred(events[i])) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  int wait_kind(int kind, const std::string& text) {
    return wait_for([&](const Event& e) { return e.kind == kind && e.text == text; });
  }
  std::vector<Event> copy() {
    std::lock_guard lock(mu);
    return events;
  }
};

}  // namespace brindlecast_platform::speech::testing
