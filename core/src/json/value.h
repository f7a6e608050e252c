// The JSON value tree shared by the readers and writers: an ordered, typed tree in which
// integers and floats stay apart and an object keeps its members in text order, repeats
// included (a record reader rejects a repeated key, a map reader keeps the last one).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brindlecast_core::json {

enum class Kind { Null, Bool, Integer, Float, String, Array, Object };

class Value;

// A JSON integer: non-negative values are kept as unsigned 64-bit, negative ones as signed
// 64-bit, so the whole range of both reads exactly.
struct Integer {
  bool negative = false;
  std::uint64_t magnitude_bits = 0;  // the value itself, or the two's-complement bits when negative

  std::int64_t as_signed() const { return static_cast<std::int64_t>(magnitude_bits); }
  std::uint64_t as_unsigned() const { return magnitude_bits; }
};

// A JSON float. `text` is the number exactly as it stood in a parsed text (so a
// single-precision reader can round once from the decimal text); `single` says whether a
// value built for writing is written in single-precision shortest form.
struct Float {
  double value = 0.0;
  std::string text;
  bool single = false;
};

struct Member;

struct Object {
  std::vector<Member> members;           // in text (or insertion) order
  std::optional<std::string> duplicate;  // first key that appeared twice, found while parsing
};

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  template <std::same_as<bool> B>
  Value(B b) : v_(b) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}

  static Value from_i64(std::int64_t i);
  static Value from_u64(std::uint64_t u);
  static Value f32(float f);
  static Value f64(double d);
  static Value parsed_float(double d, std::string text);
  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_integer() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Typed access; each requires the matching kind (checked with the is_ functions).
  bool as_bool() const { return std::get<bool>(v_); }
  const Integer& as_integer() const { return std::get<Integer>(v_); }
  const Float& as_float() const { return std::get<Float>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const std::vector<Value>& items() const { return std::get<std::vector<Value>>(v_); }
  std::vector<Value>& items() { return std::get<std::vector<Value>>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // The number as a double (integers converted), for a number value.
  double number() const;

  // Arrays: append an element. Objects: append a member (the caller keeps keys unique)
  // and look up the last member of a key.
  void push_back(Value v);
  void add(std::string key, Value v);
  const Value* find(std::string_view key) const;

  // Same kind and content; floats compare by value, objects member by member in order.
  friend bool operator==(const Value& a, const Value& b);

  // A short description for error messages: the literal for scalars, "a string \"…\"",
  // "an array", "an object".
  std::string describe() const;

 private:
  std::variant<std::monostate, bool, Integer, Float, std::string, std::vector<Value>, Object> v_;
};

struct Member {
  std::string key;
  Value value;
};

}  // namespace brindlecast_core::json
