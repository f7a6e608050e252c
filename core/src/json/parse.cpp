#include "json/parse.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "json/error.h"
#include "json/write.h"

namespace brindlecast_core::json {
namespace {

// Builds the value tree from nlohmann's SAX events. Containers are opened on a stack of
// pointers into the tree; a parent never grows while one of its children is open, so the
// pointers stay valid.
class Builder {
 public:
  explicit Builder(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(std::int64_t i) { return put(Value::from_i64(i)); }
  bool number_unsigned(std::uint64_t u) { return put(Value::from_u64(u)); }
  bool number_float(double d, const std::string& text) { return put(Value::parsed_float(d, text)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) {
    error_ = "binary values are not JSON";
    return false;
  }

  bool start_object(std::size_t) { return open(Value::object()); }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Frame& f = stack_.back();
    Object& object = f.value->as_object();
    if (!object.duplicate && seen(f, object, k)) object.duplicate = k;
    key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
    // nlohmann's text starts with "[json.exception.parse_error.101] "; keep what follows.
    std::string_view what = ex.what();
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    error_ = std::string(what);
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    Value* value;
    std::unique_ptr<std::unordered_set<std::string>> keys;  // only for large objects
  };

  static constexpr std::size_t kLinearKeys = 16;

  // Whether `k` is already a key of the open object; large objects keep a hash set.
  static bool seen(Frame& f, const Object& object, const std::string& k) {
    if (!f.keys && object.members.size() < kLinearKeys) {
      for (const Member& m : object.members) {
        if (m.key == k) return true;
      }
      return false;
    }
    if (!f.keys) {
      f.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const Member& m : object.members) f.keys->insert(m.key);
    }
    return !f.keys->insert(k).second;
  }

  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value* top = stack_.back().value;
    if (top->is_array()) {
      top->items().push_back(std::move(v));
      return &top->items().back();
    }
    top->add(std::move(key_), std::move(v));
    return &top->as_object().members.back().value;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  bool open(Value v) {
    if (stack_.size() >= max_depth_) {
      error_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    Value* placed = place(std::move(v));
    stack_.push_back(Frame{placed, nullptr});
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  std::size_t max_depth_;
  Value root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

Value parse(std::string_view text, const ParseOptions& options) {
  // nlohmann's lexer silently skips a leading UTF-8 byte order mark; a text here is exactly
  // one value with only white space around it, so the mark is refused.
  if (text.starts_with("\xEF\xBB\xBF")) {
    throw Error(
        "parse error at line 1, column 1: syntax error while parsing value - unexpected byte order "
        "mark; "
        "expected '[', '{', or a literal");
  }
  Builder builder(options.max_depth);
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true, false);
  if (!ok) throw Error(builder.error().empty() ? std::string("malformed JSON") : builder.error());
  // The lexer takes a NUL byte for the end of the input, so a value followed by a NUL and
  // anything at all would pass; only white space may follow the value.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n');
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t column =
        nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    throw Error("parse error at line " + std::to_string(line) + ", column " +
                std::to_string(column) +
                ": syntax error while parsing value - unexpected NUL byte; expected end of input");
  }
  return builder.take();
}

}  // namespace brindlecast_core::json
