// Structured logging: every event has a level, a target (the module that logs, such as
// "brindlecast_core::engine"), a message and ordered named fields with typed values. Events
// go through one process-wide facility to the installed sinks; with no sink that wants a
// level, the macros skip building the event altogether.
//
//   BC_WARN("brindlecast_core::engine", "capture failed", {"source", id}, {"attempt", n});
//   log::info("brindlecast_core::studio", "loaded");            // function form
//
// A sink's format_fields(event) text for the first line is
//   capture failed source="cam-1" attempt=3
// (texts quoted and escaped, numbers in decimal, booleans as true/false).
//
// Tests capture events with `log::ScopedCapture cap;` and read `cap->events()`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace brindlecast_core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// A byte string field, written as hexadecimal bytes: "[0a ff]".
struct Bytes {
  std::vector<std::uint8_t> data;
};

// A value written by its display text, unquoted (error values).
struct Display {
  std::string text;
};

using FieldValue =
    std::variant<std::string, std::int64_t, std::uint64_t, float, double, bool, Bytes, Display>;

struct Field {
  std::string name;
  FieldValue value;

  template <class T>
  Field(std::string_view field_name, T&& v)
      : name(field_name), value(convert(std::forward<T>(v))) {}

 private:
  template <class T>
  static FieldValue convert(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return FieldValue(std::in_place_type<bool>, v);
    } else if constexpr (std::is_same_v<D, float> || std::is_same_v<D, double>) {
      return FieldValue(std::in_place_type<D>, v);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return FieldValue(std::in_place_type<std::int64_t>, static_cast<std::int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return FieldValue(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(v));
    } else if constexpr (std::is_same_v<D, Bytes> || std::is_same_v<D, Display>) {
      return FieldValue(std::in_place_type<D>, std::forward<T>(v));
    } else {
      static_assert(
          std::is_convertible_v<const D&, std::string_view>,
          "log fields take texts, integers, floats, booleans, log::Bytes or log::Display");
      return FieldValue(std::in_place_type<std::string>, std::string(std::string_view(v)));
    }
  }
};

struct Event {
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;

  // The first field of that name, or nullptr.
  const FieldValue* field(std::string_view name) const;
};

// A field value's debug form: texts in double quotes with JSON escapes, integers and floats
// in decimal (floats in shortest form, "1.0", "NaN", "inf"), booleans as true or false,
// bytes as "[0a ff]", display values as their text.
std::string debug_text(const FieldValue& value);

// The message followed by " name=value" for every field, in order.
std::string format_fields(const Event& event);

// An output of the facility. write() may be called from any thread at once.
class Sink {
 public:
  virtual ~Sink() = default;
  // The least severe level this sink wants; read once when the sink is added.
  virtual Level min_level() const { return Level::Trace; }
  virtual void write(const Event& event) = 0;
};

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const Sink* sink);
bool has_sinks();

// Whether any sink wants events of `level`: one relaxed atomic load.
bool enabled(Level level);

// Hands the event to every sink whose min_level it reaches.
void emit(Event event);
void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields = {});

// Function forms; their arguments are always evaluated (use the macros where that costs).
void trace(std::string_view target, std::string message, std::initializer_list<Field> fields = {});
void debug(std::string_view target, std::string message, std::initializer_list<Field> fields = {});
void info(std::string_view target, std::string message, std::initializer_list<Field> fields = {});
void warn(std::string_view target, std::string message, std::initializer_list<Field> fields = {});
void error(std::string_view target, std::string message, std::initializer_list<Field> fields = {});

// Installs a sink for the lifetime of this object.
class ScopedSink {
 public:
  explicit ScopedSink(std::shared_ptr<Sink> sink);
  ~ScopedSink();
  ScopedSink(const ScopedSink&) = delete;
  ScopedSink& operator=(const ScopedSink&) = delete;

 private:
  std::shared_ptr<Sink> sink_;
};

// Keeps every event it receives, for tests.
class CaptureSink : public Sink {
 public:
  explicit CaptureSink(Level min = Level::Trace) : min_(min) {}
  Level min_level() const override { return min_; }
  void write(const Event& event) override;

  std::vector<Event> events() const;
  // "LEVEL target: message field=value" per event.
  std::vector<std::string> lines() const;
  std::size_t size() const;
  void clear();

 private:
  Level min_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

// A CaptureSink installed while this object lives: `ScopedCapture cap; ... cap->events()`.
class ScopedCapture {
 public:
  explicit ScopedCapture(Level min = Level::Trace);
  CaptureSink* operator->() const { return sink_.get(); }
  CaptureSink& operator*() const { return *sink_; }

 private:
  std::shared_ptr<CaptureSink> sink_;
  ScopedSink scope_;
};

}  // namespace brindlecast_core::log

// Log with fields only when some sink wants the level; the arguments are not evaluated
// otherwise. Fields are {"name", value} pairs.
#define BC_LOG(level, target, message, ...)                                 \
  do {                                                                      \
    if (::brindlecast_core::log::enabled(level)) {                          \
      ::brindlecast_core::log::emit(level, target, message, {__VA_ARGS__}); \
    }                                                                       \
  } while (0)
#define BC_TRACE(target, message, ...) \
  BC_LOG(::brindlecast_core::log::Level::Trace, target, message, __VA_ARGS__)
#define BC_DEBUG(target, message, ...) \
  BC_LOG(::brindlecast_core::log::Level::Debug, target, message, __VA_ARGS__)
#define BC_INFO(target, message, ...) \
  BC_LOG(::brindlecast_core::log::Level::Info, target, message, __VA_ARGS__)
#define BC_WARN(target, message, ...) \
  BC_LOG(::brindlecast_core::log::Level::Warn, target, message, __VA_ARGS__)
#define BC_ERROR(target, message, ...) \
  BC_LOG(::brindlecast_core::log::Level::Error, target, message, __VA_ARGS__)
