// Test doubles for the speech sessions: an event log to wait on, a scripted transcriber and a
// scripted native recogniser, plus temporary folders and environment variables.
#pragma once

#include "support/scoped.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stt/stt.h"

namespace brindlecast_core::stt::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects events from any thread; tests wait for a condition on them.
class EventLog {
 public:
  EventSink sink() {
    return [this](SttEvent e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      cv_.notify_all();
    };
  }
  std::vector<SttEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Events of one kind, in order.
  std::vector<std::string> texts(SttEvent::Kind kind) const {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.kind == kind) out.push_back(e.text);
    return out;
  }
  // Waits (bounded by a generous guard) until `done` holds for the events.
  bool wait_until(const std::function<bool(const std::vector<SttEvent>&)>& done,
                  std::chrono::milliseconds guard = 20000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return done(events_); });
  }
  bool wait_for_kind(SttEvent::Kind kind, std::size_t count = 1) {
    return wait_until([&](const auto& ev) {
      std::size_t n = 0;
      for (const auto& e : ev) n += e.kind == kind;
      return n >= count;
    });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SttEvent> events_;
};

// A transcriber that records every run's samples and answers from a script (the default answer
// when the script is empty).
class ScriptedTranscriber : public Transcribe {
 public:
  explicit ScriptedTranscriber(Result<std::string> fallback = std::string(""))
      : fallback_(std::move(fallback)) {}

  void answer(Result<std::string> r) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(r));
  }
  Result<std::string> run(std::span<const float> samples) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      runs_.emplace_back(samples.begin(), samples.end());
      hook = before_answer_;
      cv_.notify_all();
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    if (script_.empty()) return fallback_;
    Result<std::string> r = std::move(script_.front());
    script_.pop_front();
    return r;
  }
  // Called on the running thread after a run was recorded, before it answers.
  void set_before_answer(std::function<void()> hook) {
    std::lock_guard lock(mu_);
    before_answer_ = std::move(hook);
  }
  std::vector<std::vector<float>> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  bool wait_for_runs(std::size_t n, std::chrono::milliseconds guard = 20000ms) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, guard, [&] { return runs_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<std::string>> script_;
  Result<std::string> fallback_;
  std::vector<std::vector<float>> runs_;
  std::function<void()> before_answer_;
};

// Whether `text` matches `pattern`, where every "{n}" in the pattern stands for one or more
// decimal digits and everything else is literal. The numbers matched are appended to `numbers`.
inline bool like(std::string_view text, std::string_view pattern,
                 std::vector<unsigned long>* numbers = nullptr) {
  std::size_t t = 0, p = 0;
  while (p < pattern.size()) {
    if (pattern.substr(p, 3) == "{n}") {
      const std::size_t start = t;
      while (t < text.size() && text[t] >= '0' && text[t] <= '9') ++t;
      if (t == start) return false;
      if (numbers) numbers->push_back(std::stoul(std::string(text.substr(start, t - start))));
      p += 3;
    } else {
      if (t >= text.size() || text[t] != pattern[p]) return false;
      ++t;
      ++p;
    }
  }
  return t == text.size();
}

using brindlecast_core::testing::EnvVar;
using brindlecast_core::testing::TempDir;

}  // namespace brindlecast_core::stt::testing
