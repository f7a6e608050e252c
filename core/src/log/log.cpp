/*
 * Passes log events from any thread to the installed sinks. The registry holds an immutable list
 * of sinks behind a mutex, plus an atomic threshold equal to the lowest level that any of them
 * wants. Adding or removing a sink builds a new list and publishes it with a new threshold; emit
 * checks the threshold without locking, takes the current list under the mutex and writes outside
 * it. The capturing sink has a mutex of its own and stores copies of events for later reading.
 */
#include "log/log.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "json/write.h"

namespace brindlecast_core::log {
namespace {

// Higher than every Level (0 to 4), so with no sink installed enabled is false for each of them.
constexpr int kNoSink = 255;

struct Registry {
  std::mutex mutex;
  // Replaced as a whole and never edited in place, since an emit on another thread may still be
  // walking the old list.
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks =
      std::make_shared<const std::vector<std::shared_ptr<Sink>>>();
  std::atomic<int> threshold{kNoSink};
};

Registry& registry() {
  static Registry r;
  return r;
}

// Called with the registry's mutex held.
void publish(Registry& r, std::vector<std::shared_ptr<Sink>> sinks) {
  int threshold = kNoSink;
  // With sinks at Warn (3) and Debug (1) the threshold becomes 1. Every sink is asked for its
  // level again at each change of the list.
  for (const auto& s : sinks) threshold = std::min(threshold, static_cast<int>(s->min_level()));
  r.sinks = std::make_shared<const std::vector<std::shared_ptr<Sink>>>(std::move(sinks));
  // Relaxed order is enough because the threshold is only a filter; the list itself is read under
  // the mutex.
  r.threshold.store(threshold, std::memory_order_relaxed);
}

template <class F>
std::string float_text(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // Floats keep their own path: widened to double, 0.1f would show as 0.10000000149011612.
  if constexpr (std::is_same_v<F, float>) {
    return json::format_f32(f);
  } else {
    return json::format_f64(f);
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

const FieldValue* Event::field(std::string_view name) const {
  for (const Field& f : fields) {
    // Points into the event, so it is valid only while the event and its fields stay unchanged.
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string debug_text(const FieldValue& value) {
  struct Visitor {
    std::string operator()(const std::string& s) const { return json::quote(s); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(float f) const { return float_text(f); }
    std::string operator()(double d) const { return float_text(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Display& d) const { return d.text; }
    std::string operator()(const Bytes& b) const {
      static constexpr char kHex[] = "0123456789abcdef";
      std::string out = "[";
      for (std::size_t i = 0; i < b.data.size(); ++i) {
        if (i > 0) out += ' ';
        // High half first: the byte 10 gives '0' and then 'a'.
        out += kHex[b.data[i] >> 4];
        out += kHex[b.data[i] & 0xF];
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{}, value);
}

std::string format_fields(const Event& event) {
  std::string out = event.message;
  for (const Field& f : event.fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += debug_text(f.value);
  }
  return out;
}

void add_sink(std::shared_ptr<Sink> sink) {
  if (!sink) return;
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto sinks = *r.sinks;
  sinks.push_back(std::move(sink));
  publish(r, std::move(sinks));
}

void remove_sink(const Sink* sink) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  auto sinks = *r.sinks;
  // Matches by address and removes every entry of that sink if it was added more than once.
  std::erase_if(sinks, [&](const auto& s) { return s.get() == sink; });
  publish(r, std::move(sinks));
}

bool has_sinks() { return registry().threshold.load(std::memory_order_relaxed) != kNoSink; }

bool enabled(Level level) {
  return static_cast<int>(level) >= registry().threshold.load(std::memory_order_relaxed);
}

void emit(Event event) {
  if (!enabled(event.level)) return;
  Registry& r = registry();
  // The shared pointer keeps the sinks alive after the lock is released, so a sink may itself log
  // or change the list without a deadlock. A sink removed meanwhile can still receive this event.
  std::shared_ptr<const std::vector<std::shared_ptr<Sink>>> sinks;
  {
    std::lock_guard lock(r.mutex);
    sinks = r.sinks;
  }
  for (const auto& s : *sinks) {
    // The threshold only tells that some sink wants the level; each one is checked here.
    if (event.level >= s->min_level()) s->write(event);
  }
}

void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields) {
  // Checked before the Event is built, to spare the copies of target and fields.
  if (!enabled(level)) return;
  emit(Event{level, std::string(target), std::move(message), std::vector<Field>(fields)});
}

void trace(std::string_view target, std::string message, std::initializer_list<Field> fields) {
  emit(Level::Trace, target, std::move(message), fields);
}
void debug(std::string_view target, std::string message, std::initializer_list<Field> fields) {
  emit(Level::Debug, target, std::move(message), fields);
}
void info(std::string_view target, std::string message, std::initializer_list<Field> fields) {
  emit(Level::Info, target, std::move(message), fields);
}
void warn(std::string_view target, std::string message, std::initializer_list<Field> fields) {
  emit(Level::Warn, target, std::move(message), fields);
}
void error(std::string_view target, std::string message, std::initializer_list<Field> fields) {
  emit(Level::Error, target, std::move(message), fields);
}

ScopedSink::ScopedSink(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) { add_sink(sink_); }
ScopedSink::~ScopedSink() { remove_sink(sink_.get()); }

void CaptureSink::write(const Event& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
}

std::vector<Event> CaptureSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> CaptureSink::lines() const {
  std::vector<std::string> out;
  // events() locks and returns a copy, so formatting runs unlocked; holding the mutex here as well
  // would deadlock.
  for (const Event& e : events()) {
    out.push_back(std::string(level_name(e.level)) + " " + e.target + ": " + format_fields(e));
  }
  return out;
}

std::size_t CaptureSink::size() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

// sink_ has to be declared before scope_, which is initialised from it; on destruction scope_ goes
// first and uninstalls the sink.
ScopedCapture::ScopedCapture(Level min)
    : sink_(std::make_shared<CaptureSink>(min)), scope_(sink_) {}

}  // namespace brindlecast_core::log
