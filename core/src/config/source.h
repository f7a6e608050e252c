#pragma once
// SourceSpec names one configured video source; SourceKind says which of six kinds it is and
// carries what the native capture needs to open it.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "json/json.h"

namespace brindlecast_core::config {

class SourceKind {
 public:
  struct Webcam {
    std::string device_id;  // the camera's unique device identifier from the source listing
    bool operator==(const Webcam&) const = default;
  };
  struct Display {
    std::uint32_t display_id = 0;
    bool operator==(const Display&) const = default;
  };
  struct Window {
    std::uint32_t window_id = 0;
    std::string app;    // name of the application that owns the window
    std::string title;  // the window's title
    bool operator==(const Window&) const = default;
  };
  struct File {
    std::string path;  // the video file
    bool operator==(const File&) const = default;
  };
  struct TestPattern {
    bool operator==(const TestPattern&) const = default;
  };
  struct Renderer {
    bool operator==(const Renderer&) const = default;
  };

  // The variants in their fixed order.
  enum class Type : std::uint8_t { Webcam, Display, Window, File, TestPattern, Renderer };
  using Variant = std::variant<Webcam, Display, Window, File, TestPattern, Renderer>;

  SourceKind() : v_(TestPattern{}) {}
  template <class K, class = std::enable_if_t<std::is_constructible_v<Variant, K&&>>>
  SourceKind(K&& kind) : v_(std::forward<K>(kind)) {}  // NOLINT: implicit from each variant

  Type type() const { return static_cast<Type>(v_.index()); }
  template <class K>
  bool is() const {
    return std::holds_alternative<K>(v_);
  }
  // The variant's members, or nullptr for another variant.
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&v_);
  }
  const Variant& variant() const { return v_; }

  bool operator==(const SourceKind&) const = default;

 private:
  Variant v_;
};

// The written "type" value: "webcam", "display", "window", "video_file", "test_pattern",
// "renderer".
std::string_view type_name(SourceKind::Type type);

struct SourceSpec {
  std::string id;    // roles, layers and commands refer to the source by it
  std::string name;  // shown to the user
  SourceKind kind;

  bool operator==(const SourceSpec&) const = default;
};

// JSON forms. A kind is an object whose first member is "type", followed by the variant's
// members; reading accepts "type" anywhere, "file" as well as "video_file", and skips members
// the variant does not have. A spec is {"id", "name", "kind"}; other members are skipped.
SourceKind json_read(json::Tag<SourceKind>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const SourceKind& kind);
SourceSpec json_read(json::Tag<SourceSpec>, json::ObjectReader& r);
void json_write(json::ObjectWriter& w, const SourceSpec& spec);

// The kind as an in-memory JSON object, as the native capture takes it; cannot fail.
inline json::Value to_json_value(const SourceKind& kind) { return json::to_value(kind); }

}  // namespace brindlecast_core::config
