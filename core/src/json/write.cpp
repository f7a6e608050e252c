/*
 * Turns a value tree into JSON text by recursive descent, appending everything to one string. The
 * indented and compact writers share this walk and differ in a flag that controls line breaks,
 * indentation and the space after a colon. Keys and string values go through the same escaping,
 * and the recursion goes as deep as the tree is nested.
 */
#include "json/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "util/utf8.h"

namespace brindlecast_core::json {
namespace {

// to_chars without a precision gives the shortest text for the type it is called with, so the type
// matters: 0.1f gives 0.1, but widened to double first it would give 0.10000000149011612.
template <class F>
std::string format_float(F value) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  std::string text(buf, result.ptr);
  // A whole number such as 7 gains .0 so it stays visibly a float; testing for n keeps nan and inf
  // unchanged.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

void write_value(std::string& out, const Value& v, bool pretty, std::size_t depth) {
  auto newline = [&](std::size_t level) {
    if (!pretty) return;
    out += '\n';
    out.append(level * 2, ' ');
  };
  switch (v.kind()) {
    case Kind::Null:
      out += "null";
      return;
    case Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      return;
    case Kind::Integer: {
      const Integer& i = v.as_integer();
      out += i.negative ? std::to_string(i.as_signed()) : std::to_string(i.as_unsigned());
      return;
    }
    case Kind::Float: {
      const Float& f = v.as_float();
      // JSON has no spelling for NaN or infinity. The stored source text is not used here, so a
      // parsed 1.50 is written as 1.5.
      if (!std::isfinite(f.value)) {
        out += "null";
      } else {
        out += f.single ? format_f32(static_cast<float>(f.value)) : format_f64(f.value);
      }
      return;
    }
    case Kind::String:
      append_quoted(out, v.as_string());
      return;
    case Kind::Array: {
      const auto& items = v.items();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        write_value(out, items[i], pretty, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Kind::Object: {
      const auto& members = v.as_object().members;
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        append_quoted(out, members[i].key);
        out += pretty ? ": " : ":";
        write_value(out, members[i].value, pretty, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string format_f32(float value) { return format_float(value); }
std::string format_f64(double value) { return format_float(value); }

std::string write_pretty(const Value& value) {
  std::string out;
  write_value(out, value, true, 0);
  return out;
}

std::string write_compact(const Value& value) {
  std::string out;
  write_value(out, value, false, 0);
  return out;
}

void append_quoted(std::string& out, std::string_view text) {
  if (!utf8::valid(text)) {
    // Recurses on the repaired copy, which has to pass the check above for this to end.
    append_quoted(out, utf8::lossy(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall into the control
    // character branch; as unsigned values they are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          // Two hex digits are enough below 0x20: 0x1B splits into 1 and b.
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_quoted(out, text);
  return out;
}

}  // namespace brindlecast_core::json
