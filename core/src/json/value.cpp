/*
 * Builds, searches, compares and describes JSON values held in one variant. Each factory starts
 * from a null value and replaces its variant. Conversion, comparison and description branch on the
 * kind, which is the variant's index, so the enum and the variant must list their alternatives in
 * the same order. A typed accessor used on another kind throws std::bad_variant_access.
 */
#include "json/value.h"

#include "json/write.h"

namespace brindlecast_core::json {

Value Value::from_i64(std::int64_t i) {
  Value v;
  // The cast keeps the two's-complement bits: -1 is stored as negative with all 64 bits set, while
  // 5 is stored just as from_u64(5) stores it, so those two compare equal.
  v.v_ = Integer{i < 0, static_cast<std::uint64_t>(i)};
  return v;
}

Value Value::from_u64(std::uint64_t u) {
  Value v;
  v.v_ = Integer{false, u};
  return v;
}

Value Value::f32(float f) {
  Value v;
  // Widening is exact, so narrowing back for output restores the same float.
  v.v_ = Float{static_cast<double>(f), {}, true};
  return v;
}

Value Value::f64(double d) {
  Value v;
  v.v_ = Float{d, {}, false};
  return v;
}

Value Value::parsed_float(double d, std::string text) {
  Value v;
  v.v_ = Float{d, std::move(text), false};
  return v;
}

Value Value::array() {
  Value v;
  v.v_ = std::vector<Value>{};
  return v;
}

Value Value::object() {
  Value v;
  v.v_ = Object{};
  return v;
}

double Value::number() const {
  if (is_float()) return as_float().value;
  const Integer& i = as_integer();
  return i.negative ? static_cast<double>(i.as_signed()) : static_cast<double>(i.as_unsigned());
}

void Value::push_back(Value v) { items().push_back(std::move(v)); }

void Value::add(std::string key, Value v) {
  as_object().members.push_back(Member{std::move(key), std::move(v)});
}

// The pointer refers into the member vector, so a later add can invalidate it; nullptr means the
// key is absent.
const Value* Value::find(std::string_view key) const {
  const auto& members = as_object().members;
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::Integer:
      // -1 and 18446744073709551615 share the same bits, so the sign flag must match too.
      return a.as_integer().negative == b.as_integer().negative &&
             a.as_integer().magnitude_bits == b.as_integer().magnitude_bits;
    case Kind::Float:
      // Source text and the precision flag are ignored, so 1.50 equals 1.5; NaN is unequal even to
      // itself.
      return a.as_float().value == b.as_float().value;
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array:
      return a.items() == b.items();
    case Kind::Object: {
      const auto& am = a.as_object().members;
      const auto& bm = b.as_object().members;
      if (am.size() != bm.size()) return false;
      for (std::size_t i = 0; i < am.size(); ++i) {
        if (am[i].key != bm[i].key || !(am[i].value == bm[i].value)) return false;
      }
      return true;
    }
  }
  return false;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return as_bool() ? "true" : "false";
    case Kind::Integer: {
      const Integer& i = as_integer();
      return i.negative ? std::to_string(i.as_signed()) : std::to_string(i.as_unsigned());
    }
    case Kind::Float: {
      const Float& f = as_float();
      if (!f.text.empty()) return f.text;
      return f.single ? format_f32(static_cast<float>(f.value)) : format_f64(f.value);
    }
    case Kind::String: {
      std::string_view s = as_string();
      // The limit counts bytes, so the cut can split a character; quote then replaces the broken
      // end.
      if (s.size() > 40) return "a string " + quote(s.substr(0, 40)) + "…";
      return "a string " + quote(s);
    }
    case Kind::Array:
      return "an array";
    case Kind::Object:
      return "an object";
  }
  return "a value";
}

}  // namespace brindlecast_core::json
