// Reading and writing typed records over the value tree.
//
// A record declares its reader and writer next to its struct, in its own namespace, as two
// free functions found by argument-dependent lookup:
//
//   struct CameraPose { std::array<float, 3> position, target; float fov; };
//
//   inline CameraPose json_read(json::Tag<CameraPose>, json::ObjectReader& r) {
//     return {r.req<std::array<float, 3>>("position"), r.req<std::array<float, 3>>("target"),
//             r.req<float>("fov")};
//   }
//   inline void json_write(json::ObjectWriter& w, const CameraPose& p) {
//     w.add("position", p.position).add("target", p.target).add("fov", p.fov);
//   }
//
// and an enumeration its spellings, used for both directions:
//
//   enum class Easing { Smooth, Snappy, Linear };
//   constexpr std::array<json::EnumName<Easing>, 3> json_enum(json::Tag<Easing>) {
//     return {{{Easing::Smooth, "smooth"}, {Easing::Snappy, "snappy"}, {Easing::Linear,
//     "linear"}}};
//   }
//
// Then `json::read_text<CameraPose>(text, json::Unknown::Reject)` parses and reads (throws
// json::Error; json::try_read_text gives a Result<T> with the error text instead),
// `json::to_pretty(pose)` / `json::to_compact(pose)` write. Inside a reader:
//   r.req<T>("key")             required; absent is "missing key", null is a type error
//   r.opt<T>("key")             std::optional<T>: none when absent or null
//   r.def<T>("key", fallback)   fallback when absent; null is a type error
// Members are read in any order; a key given twice in one record object is an error; keys
// the reader never asked for are rejected or skipped by the Unknown policy the read was
// started with (nested records inherit it; ObjectReader::set_unknown changes it for one
// object). Supported member types: bool, every integer type (exact JSON integers in range),
// float (rounded once from the decimal text) and double (both accept integers),
// std::string, std::optional, std::vector, std::array (exact length), std::pair (two
// elements), std::map<std::string, T> (a repeated key keeps the last value), json::Value,
// enumerations with json_enum, records with json_read/json_write, and any type with the
// custom hooks `T json_read_value(json::Tag<T>, const json::Value&, json::Unknown)` and
// `json::Value json_write_value(const T&)`.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/error.h"
#include "json/parse.h"
#include "json/value.h"
#include "json/write.h"
#include "util/result.h"

namespace brindlecast_core::json {

// What a record reader does with a key it does not know.
enum class Unknown { Reject, Skip };

template <class T>
struct Tag {};

template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

class ObjectReader;
class ObjectWriter;

template <class T>
concept Enumerated = std::is_enum_v<T> && requires {
  json_enum(Tag<T>{});
};

template <class T>
concept ReadableRecord = requires(ObjectReader& r) {
  { json_read(Tag<T>{}, r) } -> std::same_as<T>;
};

template <class T>
concept WritableRecord = requires(ObjectWriter& w, const T& t) {
  json_write(w, t);
};

template <class T>
concept CustomReadable = requires(const Value& v, Unknown u) {
  { json_read_value(Tag<T>{}, v, u) } -> std::same_as<T>;
};

template <class T>
concept CustomWritable = requires(const T& t) {
  { json_write_value(t) } -> std::same_as<Value>;
};

template <Enumerated E>
std::string_view enum_name(E value) {
  for (const auto& entry : json_enum(Tag<E>{})) {
    if (entry.value == value) return entry.name;
  }
  return {};
}

template <Enumerated E>
std::optional<E> enum_from(std::string_view name) {
  for (const auto& entry : json_enum(Tag<E>{})) {
    if (entry.name == name) return entry.value;
  }
  return std::nullopt;
}

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class T, std::size_t N>
struct is_array<std::array<T, N>> : std::true_type {};
template <class T>
struct is_pair : std::false_type {};
template <class A, class B>
struct is_pair<std::pair<A, B>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T, class C, class A>
struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
inline constexpr bool always_false = false;

[[noreturn]] void throw_type(std::string_view expected, const Value& found);
[[noreturn]] void throw_range(std::string_view type, const Value& found);
[[noreturn]] void throw_duplicate(const std::string& key);
[[noreturn]] void throw_enum(const Value& found, const std::vector<std::string_view>& names);
[[noreturn]] void throw_length(std::size_t expected, std::size_t found);
std::string integer_type_name(bool is_signed, std::size_t bits);
bool is_integer_text(std::string_view text);
float read_f32(const Value& v);
double read_f64(const Value& v);

template <class T>
std::string type_name() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return integer_type_name(std::is_signed_v<T>, sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "a number";
  } else if constexpr (std::is_same_v<T, std::string> || Enumerated<T>) {
    return "a string";
  } else if constexpr (is_optional<T>::value) {
    return type_name<typename T::value_type>() + " or null";
  } else if constexpr (is_array<T>::value) {
    return "an array of " + std::to_string(std::tuple_size_v<T>) + " elements";
  } else if constexpr (is_pair<T>::value) {
    return "an array of 2 elements";
  } else if constexpr (is_vector<T>::value) {
    return "an array";
  } else {
    return "an object";
  }
}

template <class T>
T read_integer(const Value& v) {
  if (v.is_integer()) {
    const Integer& i = v.as_integer();
    if (i.negative) {
      if constexpr (std::is_signed_v<T>) {
        if (i.as_signed() >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          return static_cast<T>(i.as_signed());
        }
      }
    } else if (i.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return static_cast<T>(i.as_unsigned());
    }
    throw_range(type_name<T>(), v);
  }
  if (v.is_float() && is_integer_text(v.as_float().text)) throw_range(type_name<T>(), v);
  throw_type(type_name<T>(), v);
}

}  // namespace detail

template <class T>
T read(const Value& v, Unknown unknown = Unknown::Reject);

template <class T>
Value to_value(const T& x);

// Reads the members of one JSON object for a record's json_read.
class ObjectReader {
 public:
  ObjectReader(const Object& object, Unknown unknown);

  template <class T>
  T req(std::string_view key) {
    const Value* v = get(key);
    if (v == nullptr) throw Error("missing key " + quote(key));
    return member<T>(key, *v);
  }

  template <class T>
  std::optional<T> opt(std::string_view key) {
    const Value* v = get(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    return member<T>(key, *v);
  }

  template <class T>
  T def(std::string_view key, T fallback) {
    const Value* v = get(key);
    if (v == nullptr) return fallback;
    return member<T>(key, *v);
  }

  // The member's raw value, or nullptr when absent; counts as asked for.
  const Value* get(std::string_view key);
  bool has(std::string_view key) const;

  Unknown unknown() const { return unknown_; }
  void set_unknown(Unknown unknown) { unknown_ = unknown; }

  // Applies the unknown-key policy; called by read() after json_read returns.
  void finish() const;

 private:
  template <class T>
  T member(std::string_view key, const Value& v) {
    try {
      return read<T>(v, unknown_);
    } catch (Error& e) {
      e.prepend_key(key);
      throw;
    }
  }

  const Object& object_;
  Unknown unknown_;
  std::vector<bool> used_;
  std::vector<std::string> asked_;
};

// Collects the members of one record for its json_write, in the order they are added.
class ObjectWriter {
 public:
  template <class T>
  ObjectWriter& add(std::string_view key, const T& value) {
    object_.add(std::string(key), to_value(value));
    return *this;
  }
  Value take() { return std::move(object_); }

 private:
  Value object_ = Value::object();
};

template <class T>
T read(const Value& v, Unknown unknown) {
  using namespace detail;
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_bool()) throw_type("a boolean", v);
    return v.as_bool();
  } else if constexpr (std::is_integral_v<T>) {
    return read_integer<T>(v);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32(v);
  } else if constexpr (std::is_same_v<T, double>) {
    return read_f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) throw_type("a string", v);
    return v.as_string();
  } else if constexpr (is_optional<T>::value) {
    if (v.is_null()) return T{};
    return T{read<typename T::value_type>(v, unknown)};
  } else if constexpr (is_vector<T>::value || is_array<T>::value || is_pair<T>::value) {
    if (!v.is_array()) throw_type(type_name<T>(), v);
    const auto& items = v.items();
    auto element = [&]<class E>(std::size_t i, Tag<E>) {
      try {
        return read<E>(items[i], unknown);
      } catch (Error& e) {
        e.prepend_index(i);
        throw;
      }
    };
    if constexpr (is_vector<T>::value) {
      T out;
      out.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        out.push_back(element(i, Tag<typename T::value_type>{}));
      }
      return out;
    } else if constexpr (is_array<T>::value) {
      if (items.size() != std::tuple_size_v<T>) throw_length(std::tuple_size_v<T>, items.size());
      T out{};
      for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = element(i, Tag<typename T::value_type>{});
      return out;
    } else {
      if (items.size() != 2) throw_length(2, items.size());
      auto first = element(0, Tag<typename T::first_type>{});
      return T{std::move(first), element(1, Tag<typename T::second_type>{})};
    }
  } else if constexpr (is_string_map<T>::value) {
    if (!v.is_object()) throw_type("an object", v);
    T out;
    for (const Member& m : v.as_object().members) {
      try {
        out.insert_or_assign(m.key, read<typename T::mapped_type>(m.value, unknown));
      } catch (Error& e) {
        e.prepend_key(m.key);
        throw;
      }
    }
    return out;
  } else if constexpr (Enumerated<T>) {
    if (v.is_string()) {
      if (auto e = enum_from<T>(v.as_string())) return *e;
    }
    std::vector<std::string_view> names;
    for (const auto& entry : json_enum(Tag<T>{})) names.push_back(entry.name);
    throw_enum(v, names);
  } else if constexpr (ReadableRecord<T>) {
    if (!v.is_object()) throw_type("an object", v);
    const Object& object = v.as_object();
    if (object.duplicate) throw_duplicate(*object.duplicate);
    ObjectReader r(object, unknown);
    T out = json_read(Tag<T>{}, r);
    r.finish();
    return out;
  } else if constexpr (CustomReadable<T>) {
    return json_read_value(Tag<T>{}, v, unknown);
  } else {
    static_assert(always_false<T>, "no JSON reader for this type (declare json_read)");
  }
}

template <class T>
Value to_value(const T& x) {
  using namespace detail;
  if constexpr (std::is_same_v<T, Value>) {
    return x;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(x);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Value::from_i64(static_cast<std::int64_t>(x));
    } else {
      return Value::from_u64(static_cast<std::uint64_t>(x));
    }
  } else if constexpr (std::is_same_v<T, float>) {
    return Value::f32(x);
  } else if constexpr (std::is_same_v<T, double>) {
    return Value::f64(x);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Value(std::string_view(x));
  } else if constexpr (is_optional<T>::value) {
    return x ? to_value(*x) : Value();
  } else if constexpr (is_vector<T>::value || is_array<T>::value) {
    Value out = Value::array();
    for (const auto& e : x) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        out.push_back(Value(static_cast<bool>(e)));  // std::vector<bool> hands out proxies
      } else {
        out.push_back(to_value(e));
      }
    }
    return out;
  } else if constexpr (is_pair<T>::value) {
    Value out = Value::array();
    out.push_back(to_value(x.first));
    out.push_back(to_value(x.second));
    return out;
  } else if constexpr (is_string_map<T>::value) {
    Value out = Value::object();
    for (const auto& [k, e] : x) out.add(k, to_value(e));
    return out;
  } else if constexpr (Enumerated<T>) {
    return Value(enum_name(x));
  } else if constexpr (WritableRecord<T>) {
    ObjectWriter w;
    json_write(w, x);
    return w.take();
  } else if constexpr (CustomWritable<T>) {
    return json_write_value(x);
  } else {
    static_assert(always_false<T>, "no JSON writer for this type (declare json_write)");
  }
}

// Parses `text` (one JSON value) and reads it as T.
template <class T>
T read_text(std::string_view text, Unknown unknown = Unknown::Reject,
            const ParseOptions& options = {}) {
  return read<T>(parse(text, options), unknown);
}

// Without exceptions: the value, or the error text (Error::what()).
template <class T>
Result<T> try_read(const Value& v, Unknown unknown = Unknown::Reject) {
  try {
    return read<T>(v, unknown);
  } catch (const Error& e) {
    return Err(std::string(e.what()));
  }
}

template <class T>
Result<T> try_read_text(std::string_view text, Unknown unknown = Unknown::Reject,
                        const ParseOptions& options = {}) {
  try {
    return read_text<T>(text, unknown, options);
  } catch (const Error& e) {
    return Err(std::string(e.what()));
  }
}

template <class T>
std::string to_pretty(const T& x) {
  return write_pretty(to_value(x));
}

template <class T>
std::string to_compact(const T& x) {
  return write_compact(to_value(x));
}

}  // namespace brindlecast_core::json
