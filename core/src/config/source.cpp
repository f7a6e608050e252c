/*
 * Maps a source and its kind to and from JSON, where "type" selects which further keys a kind
 * carries. Reading goes through a private enum with one extra spelling, while writing uses
 * type_name, so the two name lists must agree: each name written has to be accepted on reading. A
 * new kind needs an entry in both lists, a case in the reader and, if it has data, a branch in the
 * writer.
 */
#include "config/source.h"

#include <array>

namespace brindlecast_core::config {
namespace {

// The accepted "type" values for reading, in the order they are listed in errors.
enum class ReadType : std::uint8_t { Webcam, Display, Window, File, TestPattern, Renderer };

// Seven names for six values: "file" and "video_file" both read as File. Since type_name gives
// only "video_file", a source read as "file" is written back under the longer name.
constexpr std::array<json::EnumName<ReadType>, 7> json_enum(json::Tag<ReadType>) {
  return {{{ReadType::Webcam, "webcam"},
           {ReadType::Display, "display"},
           {ReadType::Window, "window"},
           {ReadType::File, "file"},
           {ReadType::File, "video_file"},
           {ReadType::TestPattern, "test_pattern"},
           {ReadType::Renderer, "renderer"}}};
}

}  // namespace

std::string_view type_name(SourceKind::Type type) {
  switch (type) {
    case SourceKind::Type::Webcam:
      return "webcam";
    case SourceKind::Type::Display:
      return "display";
    case SourceKind::Type::Window:
      return "window";
    case SourceKind::Type::File:
      return "video_file";
    case SourceKind::Type::TestPattern:
      return "test_pattern";
    case SourceKind::Type::Renderer:
      return "renderer";
  }
  return "";
}

SourceKind json_read(json::Tag<SourceKind>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  // Read first because it decides which keys are required; a key of another kind, such as "path"
  // on a webcam, is skipped as unknown.
  switch (r.req<ReadType>("type")) {
    case ReadType::Webcam:
      return SourceKind::Webcam{r.req<std::string>("device_id")};
    case ReadType::Display:
      return SourceKind::Display{r.req<std::uint32_t>("display_id")};
    case ReadType::Window: {
      SourceKind::Window w;
      w.window_id = r.req<std::uint32_t>("window_id");
      w.app = r.req<std::string>("app");
      w.title = r.req<std::string>("title");
      return w;
    }
    case ReadType::File:
      return SourceKind::File{r.req<std::string>("path")};
    case ReadType::TestPattern:
      return SourceKind::TestPattern{};
    case ReadType::Renderer:
      return SourceKind::Renderer{};
  }
  // Each enumerator returns above; this keeps the function from ending without a value.
  return SourceKind::TestPattern{};
}

void json_write(json::ObjectWriter& w, const SourceKind& kind) {
  w.add("type", type_name(kind.type()));
  // Test pattern and renderer match no branch, as they carry no data and "type" alone restores
  // them.
  if (const auto* k = kind.get_if<SourceKind::Webcam>()) {
    w.add("device_id", k->device_id);
  } else if (const auto* k = kind.get_if<SourceKind::Display>()) {
    w.add("display_id", k->display_id);
  } else if (const auto* k = kind.get_if<SourceKind::Window>()) {
    w.add("window_id", k->window_id).add("app", k->app).add("title", k->title);
  } else if (const auto* k = kind.get_if<SourceKind::File>()) {
    w.add("path", k->path);
  }
}

SourceSpec json_read(json::Tag<SourceSpec>, json::ObjectReader& r) {
  r.set_unknown(json::Unknown::Skip);
  SourceSpec s;
  s.id = r.req<std::string>("id");
  s.name = r.req<std::string>("name");
  // The kind is an object of its own, so its "type" and data sit under "kind", not beside "id".
  s.kind = r.req<SourceKind>("kind");
  return s;
}

void json_write(json::ObjectWriter& w, const SourceSpec& spec) {
  w.add("id", spec.id).add("name", spec.name).add("kind", spec.kind);
}

}  // namespace brindlecast_core::config
