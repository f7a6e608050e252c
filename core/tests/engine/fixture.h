/*
 * Gives engine tests an Engine wired to doubles: time moves only when the test moves the clock,
 * the provider answers starts as scripted, and the backend records what it is given. The inline
 * builders fill source, layer and camera specs with predictable values. A test derives from
 * EngineTest, passes such specs to the engine and reads the outcome through source(), camera() or
 * the doubles.
 */
#pragma once
// The engine under test: a manual clock, the fake capture provider and a backend double, and
// small builders for sources and cameras.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/testing/manual_clock.h"
#include "engine/engine.h"
#include "support/recording_backend.h"
#include "engine/fake_provider.h"

namespace brindlecast_core::engine::testing {

using brindlecast_base::testing::ManualClock;

// For example, webcam("s") carries "s", "Cam s" and "dev-s", so two sources in one test differ in
// more than their id.
inline config::SourceSpec webcam(std::string id) {
  return {id, "Cam " + id, config::SourceKind::Webcam{"dev-" + id}};
}
inline config::SourceSpec display(std::string id) {
  return {id, "Display " + id, config::SourceKind::Display{1}};
}
inline config::SourceSpec window(std::string id) {
  return {id, "Window " + id, config::SourceKind::Window{7, "App", "Title"}};
}
inline config::SourceSpec video_file(std::string id) {
  return {id, "File " + id, config::SourceKind::File{"/tmp/a.mp4"}};
}
inline config::SourceSpec test_pattern(std::string id) {
  return {id, "Bars", config::SourceKind::TestPattern{}};
}
inline config::SourceSpec renderer(std::string id) {
  return {id, "Studio", config::SourceKind::Renderer{}};
}

inline config::VirtualCameraConfig camera_config(std::string id, std::uint32_t w = 320,
                                                 std::uint32_t h = 240, std::uint32_t fps = 10,
                                                 std::string name = "Camera") {
  // The name is the last parameter but the second field.
  return {std::move(id), std::move(name), w, h, fps};
}
inline config::CameraSpec camera_spec(std::string id, std::uint32_t w = 320, std::uint32_t h = 240,
                                      std::uint32_t fps = 10) {
  return {camera_config(std::move(id), w, h, fps), {}, false};
}
// A full-canvas layer showing `source`.
inline config::Layer full_layer(std::string id, std::string source,
                                config::Fit fit = config::Fit::Stretch) {
  // Rect and opacity keep their defaults; a test that wants a smaller or translucent layer sets
  // them afterwards.
  config::Layer l;
  l.id = std::move(id);
  l.source_id = std::move(source);
  l.fit = fit;
  return l;
}

class EngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(ManualClock::time_point{} + std::chrono::hours(1));
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<backend::testing::RecordingBackend> backend =
      std::make_shared<backend::testing::RecordingBackend>();
  EngineOptions options() { return EngineOptions{clock, {}, {}}; }
  // Must stay below the three doubles: members initialise in declaration order, and this
  // initializer reads backend, provider and, through options(), the clock.
  std::shared_ptr<Engine> engine = Engine::create(backend, provider, std::nullopt, options());

  // An unknown id fails the test but yields a default state, so the caller runs on. ASSERT would
  // not compile here, since it returns void.
  SourceState source(const std::string& id) {
    auto s = engine->source_state(id);
    EXPECT_TRUE(s.has_value()) << id;
    return s.value_or(SourceState{});
  }
  CameraState camera(const std::string& id) {
    auto s = engine->camera_state(id);
    EXPECT_TRUE(s.has_value()) << id;
    return s.value_or(CameraState{});
  }
};

}  // namespace brindlecast_core::engine::testing
