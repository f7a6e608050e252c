/*
 * Does the non-template work behind typed reading: error texts, number conversion and the tracking
 * of object keys. For a record, read() builds an ObjectReader, json_read fetches members through
 * get(), which marks them, and finish() then reports a member left unmarked. Calling finish()
 * earlier would reject keys the record was still going to ask for.
 */
#include "json/record.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace brindlecast_core::json {
namespace detail {

void throw_type(std::string_view expected, const Value& found) {
  throw Error("expected " + std::string(expected) + ", found " + found.describe());
}

void throw_range(std::string_view type, const Value& found) {
  throw Error(found.describe() + " is out of range for " + std::string(type));
}

void throw_duplicate(const std::string& key) { throw Error("duplicate key " + quote(key)); }

void throw_enum(const Value& found, const std::vector<std::string_view>& names) {
  std::string list;
  for (std::string_view n : names) {
    if (!list.empty()) list += ", ";
    list += quote(n);
  }
  // A value of the wrong type and a string with an unknown spelling get different messages;
  // as_string() is reached only for strings.
  if (!found.is_string()) throw Error("expected one of " + list + ", found " + found.describe());
  throw Error("unknown value " + quote(found.as_string()) + " (expected one of " + list + ")");
}

void throw_length(std::size_t expected, std::size_t found) {
  throw Error("expected an array of " + std::to_string(expected) + " elements, found " +
              std::to_string(found));
}

std::string integer_type_name(bool is_signed, std::size_t bits) {
  return (is_signed ? "a signed " : "an unsigned ") + std::to_string(bits) + "-bit integer";
}

// Lets read_integer report a digits-only number held as a float as out of range, while 1.5 or 1e3
// is a type error. A lone minus sign does not count.
bool is_integer_text(std::string_view text) {
  if (!text.empty() && text[0] == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

float read_f32(const Value& v) {
  if (v.is_integer()) {
    const Integer& i = v.as_integer();
    return i.negative ? static_cast<float>(i.as_signed()) : static_cast<float>(i.as_unsigned());
  }
  if (!v.is_float()) throw_type("a number", v);
  const Float& f = v.as_float();
  if (f.single) return static_cast<float>(f.value);
  if (!f.text.empty()) {
    // Round once, from the decimal text, rather than twice through a double.
    float out = 0.0f;
    const auto r = std::from_chars(f.text.data(), f.text.data() + f.text.size(), out);
    if (r.ec == std::errc() && r.ptr == f.text.data() + f.text.size()) return out;
  }
  // Too large or too small for single precision: saturate to infinity, or round the double.
  if (std::isnan(f.value)) return std::numeric_limits<float>::quiet_NaN();
  // Casting a double beyond float's range is undefined, so 1e39 becomes infinity here, while 1e-50
  // goes on to the cast and rounds to zero.
  if (std::fabs(f.value) > static_cast<double>(std::numeric_limits<float>::max())) {
    const float inf = std::numeric_limits<float>::infinity();
    return f.value > 0 ? inf : -inf;
  }
  return static_cast<float>(f.value);
}

double read_f64(const Value& v) {
  if (!v.is_number()) throw_type("a number", v);
  return v.number();
}

}  // namespace detail

// Keeps a reference to the object, which must outlive the reader and keep its member count,
// because used_ is indexed in parallel with members.
ObjectReader::ObjectReader(const Object& object, Unknown unknown)
    : object_(object), unknown_(unknown), used_(object.members.size(), false) {}

const Value* ObjectReader::get(std::string_view key) {
  // Recorded even when the key is absent, so that finish() can list optional keys among the
  // expected ones.
  if (std::find(asked_.begin(), asked_.end(), key) == asked_.end()) asked_.emplace_back(key);
  const auto& members = object_.members;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) {
      used_[i] = true;
      return &members[i].value;
    }
  }
  return nullptr;
}

// Neither marks nor records the key: a member checked only through has() is still unknown to
// finish().
bool ObjectReader::has(std::string_view key) const {
  for (const Member& m : object_.members) {
    if (m.key == key) return true;
  }
  return false;
}

void ObjectReader::finish() const {
  if (unknown_ == Unknown::Skip) return;
  for (std::size_t i = 0; i < used_.size(); ++i) {
    if (used_[i]) continue;
    std::string message = "unknown key " + quote(object_.members[i].key);
    if (!asked_.empty()) {
      message += " (expected one of ";
      for (std::size_t k = 0; k < asked_.size(); ++k) {
        if (k > 0) message += ", ";
        message += quote(asked_[k]);
      }
      message += ")";
    }
    throw Error(message);
  }
}

}  // namespace brindlecast_core::json
