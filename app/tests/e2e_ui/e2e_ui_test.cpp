// The real application driven as a user drives it: clicks and keys through X input into the
// control UI's page (found through the accessibility tree), global shortcuts, and the overlay;
// checked only through what a video application sees of the BrindleCast camera (the media
// service's consumer API) and through the screen. Screenshots and consumer frames are kept as
// artefacts (build tree, "artefacts/e2e_ui").
//
// The program runs over its own data folder and media service folder; the camera extension is
// the real one, installed from the onboarding screen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "e2e_ui/desktop.h"
#include "e2e_ui/user_app.h"
#include "support/trickle_server.h"

namespace brindlecast_e2e {
namespace {

// The preview's inner part: left of and above the preview bar's right end (its toggles sit
// under the preview's right edge), well inside a preview of at least 320 x 180.
std::optional<Rect> preview_inner(pid_t pid) {
  auto bg = find_control(pid, named("toggle button", "Remove background"));
  if (!bg) return std::nullopt;
  const int right = bg->x + bg->width;
  const int bottom = bg->y - 12;
  return Rect{right - 300, bottom - 160, 280, 140};
}

// Going live draws the greybox room: the built-in scene takes seconds a frame with software GL,
// and between its frames the camera shows the renderer's stall fallback (black).
TEST(E2eUi, GoingLiveByClicksShowsTheStudioInThePreviewAndTheCameraThenStops) {
  REQUIRE_DISPLAY();
  Machine m("golive", StudioLook::Greybox);
  m.start_app();
  ASSERT_TRUE(m.wait_main_window()) << m.app_log();
  install_extension_and_skip(m);
  if (HasFatalFailure()) return;

  // A video application has the camera open before the user goes live: the placeholder.
  auto camera = m.open_camera();
  ASSERT_TRUE(camera) << "no BrindleCast camera on the media service";
  EXPECT_EQ(camera->device().name, "BrindleCast Camera");
  ASSERT_TRUE(receive_frame(*camera, is_black, 30s)) << "the stopped camera shows no placeholder";
  save_screenshot(m.name() + "-2-main");

  // "Go live" on the preview's veil (the lower of the two).
  auto header_live = wait_control(m.app_pid(), named("push button", "Go live"));
  ASSERT_TRUE(header_live);
  std::optional<Control> veil;
  for (const auto& c : controls_of(m.app_pid()))
    if (c.role == "push button" && c.name == "Go live" && c.y > header_live->y + 40) veil = c;
  ASSERT_TRUE(veil) << "no Go live button on the preview";
  click(*veil);
  if (!wait_control(m.app_pid(), named("push button", "Stop"), 30s)) {
    ASSERT_TRUE(click_until(m.app_pid(), named("push button", "Go live"), [&] {
      return present(m.app_pid(), named("push button", "Stop"));
    })) << "the live button did not turn to Stop";
  }

  auto studio = receive_frame(*camera, looks_like_studio, 600s);
  ASSERT_TRUE(studio) << "the camera never showed a studio picture";
  EXPECT_EQ(studio->width, 1280);
  EXPECT_EQ(studio->height, 720);
  save_frame(*studio, m.name() + "-3-camera-frame");

  // The output preview draws the camera's frames: the veil is gone and the picture is not flat.
  // On a loaded machine the renderer can still fall behind and the camera show its stall
  // fallback (black) between rendered frames, so the screen is looked at often.
  std::optional<Rect> inner;
  ASSERT_TRUE(wait_until([&] { return (inner = preview_inner(m.app_pid())).has_value(); }, 60s));
  std::optional<RegionStats> seen;
  EXPECT_TRUE(wait_until(
      [&] {
        Picture part = grab_screen(*inner);
        RegionStats s = region_stats(part, whole(part));
        if (s.luma_spread < 8 || s.mean_luma < 12) return false;
        seen = s;
        return true;
      },
      600s, 10ms))
      << "the preview never showed a picture";
  save_screenshot(m.name() + "-4-live");
  if (seen)
    std::printf("preview region: mean luma %.1f, spread %.1f\n", seen->mean_luma,
                seen->luma_spread);

  // Stop: the button turns back, the veil returns and the camera falls back to its placeholder.
  const auto stopped_page = [&] {
    int n = 0;
    for (const auto& c : controls_of(m.app_pid()))
      n += c.role == "push button" && c.name == "Go live";
    return n == 2;  // header and veil
  };
  EXPECT_TRUE(click_until(m.app_pid(), named("push button", "Stop"), stopped_page))
      << "the page did not show the stopped state";
  EXPECT_TRUE(receive_frame(*camera, is_black, 30s)) << "the stopped camera shows no placeholder";
  save_screenshot(m.name() + "-5-stopped");

  camera.reset();
  EXPECT_EQ(m.quit_app(), std::optional<int>(0));
}

// Bytes that stand for a model file: the same on every run, not compressible.
std::string model_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

// The SHA-256 of a file as sha256sum computes it (64 hex digits), or empty.
std::string sha256sum(const std::filesystem::path& p) {
  std::string out;
  if (run_tool({"sha256sum", p.string()}, 60s, &out) != 0 || out.size() < 64) return {};
  return out.substr(0, 64);
}

// A model catalogue of our own in the models code's catalogue form, named to the program by
// RURU_MODEL_CATALOGUE: the built-in catalogue's ids, names and files, with the speech model
// "stt-base" as `body` from the loopback server and the others as small files never downloaded.
std::filesystem::path write_catalogue(const std::filesystem::path& dir, const TrickleServer& server,
                                      const std::string& body) {
  const auto served = dir / "served-ggml-base.bin";
  std::ofstream(served, std::ios::binary)
      .write(body.data(), static_cast<std::streamsize>(body.size()));
  const std::string sha = sha256sum(served);
  const auto entry = [&](const char* id, const char* kind, const char* name, const char* file,
                         std::size_t size, const std::string& digest) {
    return std::string("{\"id\":\"") + id + "\",\"kind\":\"" + kind + "\",\"name\":\"" + name +
           "\",\"file\":\"" + file + "\",\"size\":" + std::to_string(size) + ",\"sha256\":\"" +
           digest + "\",\"license\":\"MIT\",\"url\":\"" + server.url(file) + "\"}";
  };
  const std::string other(64, '0');
  const auto path = dir / "catalogue.json";
  std::ofstream(path) << "{\"version\":1,\"models\":["
                      << entry("stt-base", "stt", "Whisper base (multilingual)", "ggml-base.bin",
                               body.size(), sha)
                      << ","
                      << entry("stt-tiny", "stt", "Whisper tiny (multilingual)", "ggml-tiny.bin",
                               1000000, other)
                      << ","
                      << entry("llm-qwen-1.5b", "llm", "Qwen2.5 1.5B Instruct Q4_K_M",
                               "qwen2.5-1.5b-instruct-q4_k_m.gguf", 2000000, other)
                      << ","
                      << entry("llm-qwen-0.5b", "llm", "Qwen2.5 0.5B Instruct Q4_K_M",
                               "qwen2.5-0.5b-instruct-q4_k_m.gguf", 1000000, other)
                      << "]}\n";
  return path;
}

// Whether the row of the model `name` under "Speech recognition" on the AI models page shows the
// "In use" badge: a node with that text on the model label's row, right of the label.
bool in_use_badge_shown(pid_t pid, const std::string& name) {
  const auto controls = controls_of(pid);
  std::optional<Control> label, section;
  for (const auto& c : controls) {
    if (c.role == "landmark" && c.name == "Speech recognition" && c.width > 0) section = c;
    if (c.text == name && c.width > 0) label = c;
  }
  if (!label || !section) return false;
  for (const auto& c : controls) {
    if (c.text != "In use" || c.width == 0) continue;
    const bool in_section = c.x >= section->x && c.x + c.width <= section->x + section->width;
    const bool on_row =
        c.cy() >= label->y - label->height && c.cy() <= label->y + 3 * label->height;
    if (in_section && on_row && c.x > label->x + label->width) return true;
  }
  return false;
}

TEST(E2eUi, DirectorShortcutIsFollowedByTheOverlayAndAModelDownloadsFromTheModelsPage) {
  REQUIRE_DISPLAY();
  Machine m("director", StudioLook::Greybox);
  const std::string body = model_bytes(std::size_t{12} << 20);
  TrickleServer server(body, 30s);  // long enough for the progress bar to be seen under load
  const auto catalogue = write_catalogue(m.root(), server, body);
  m.start_app({{"RURU_MODEL_CATALOGUE", catalogue.string()}});
  ASSERT_TRUE(m.wait_main_window()) << m.app_log();
  install_extension_and_skip(m);
  if (HasFatalFailure()) return;

  // The presenter overlay from the header.
  ASSERT_TRUE(click_until(m.app_pid(), named("toggle button", "Presenter overlay"), [&] {
    return overlay_director(m.app_pid()).has_value();
  })) << "the overlay did not open";
  auto button = overlay_director(m.app_pid());
  ASSERT_TRUE(button);
  EXPECT_FALSE(button->checked) << button->name;
  const Rect button_rect{button->x, button->y, button->width, button->height};
  const Picture off = grab_screen();
  save_screenshot(m.name() + "-2-overlay-off");

  // The director's global shortcut, pressed while the control UI's window has the focus or not:
  // the overlay follows with its next poll.
  const auto pressed_on = [&] {
    auto b = overlay_director(m.app_pid());
    return b && b->checked;
  };
  auto t0 = std::chrono::steady_clock::now();
  press_keys("ctrl+alt+d");
  ASSERT_TRUE(wait_until(pressed_on, 60s, 50ms)) << "the overlay did not show the director on";
  const auto on_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  Picture on;
  EXPECT_TRUE(wait_until(
      [&] {
        on = grab_screen();
        return region_change(off, on, button_rect) > 12;
      },
      30s, 100ms))
      << "the overlay's director button looks the same on as off";
  save_screenshot(m.name() + "-3-overlay-on");

  t0 = std::chrono::steady_clock::now();
  press_keys("ctrl+alt+d");
  ASSERT_TRUE(wait_until([&] { return !pressed_on(); }, 60s, 50ms))
      << "the overlay did not show the director off";
  const auto off_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
          .count();
  std::printf(
      "shortcut to overlay: on after %lld ms, off after %lld ms (one overlay poll is 800 ms)\n",
      static_cast<long long>(on_ms), static_cast<long long>(off_ms));
  EXPECT_TRUE(
      wait_until([&] { return region_change(off, grab_screen(), button_rect) < 6; }, 30s, 100ms))
      << "the overlay's director button did not go back to its off look";

  // A model download from the AI models page: the progress bar shows while the loopback server
  // trickles the file, then the checked model is the one in use.
  ASSERT_TRUE(open_settings_page(m.app_pid(), "AI models", named("heading", "Speech recognition")))
      << "the AI models page did not open";
  save_screenshot(m.name() + "-4-models");
  const auto row_download = [&]() -> std::optional<Control> {
    auto heading = find_control(m.app_pid(), named("heading", "Speech recognition"));
    if (!heading) return std::nullopt;
    for (const auto& c : controls_of(m.app_pid()))
      if (c.role == "push button" && c.name == "Download" && c.y > heading->y && c.width > 0)
        return c;
    return std::nullopt;
  };
  std::optional<Control> download;
  ASSERT_TRUE(wait_until([&] { return (download = row_download()).has_value(); }, 60s))
      << "no Download button under Speech recognition";
  const auto progress_shown = [&] {
    return present(m.app_pid(), named("", "Downloading Whisper base (multilingual)"));
  };
  click(*download);
  if (!wait_until(progress_shown, 20s, 100ms)) {
    ASSERT_TRUE(wait_until([&] { return (download = row_download()).has_value(); }, 60s));
    click(*download);
  }
  ASSERT_TRUE(wait_until(progress_shown, 60s, 100ms)) << "no progress bar while downloading";
  save_screenshot(m.name() + "-5-downloading");
  // The row then marks the model as the one in use.
  EXPECT_TRUE(wait_until(
      [&] {
        return !progress_shown() && in_use_badge_shown(m.app_pid(), "Whisper base (multilingual)");
      },
      600s, 200ms))
      << "the downloaded model is not shown in use";
  save_screenshot(m.name() + "-6-model-ready");
  EXPECT_EQ(server.requests(), 1);
  const auto installed = m.data_dir() / "models" / "ggml-base.bin";
  EXPECT_EQ(sha256sum(installed), sha256sum(m.root() / "served-ggml-base.bin"));
  EXPECT_FALSE(std::filesystem::exists(m.data_dir() / "models" / "ggml-base.bin.part"));

  press_keys("Escape");
  EXPECT_EQ(m.quit_app(), std::optional<int>(0));
}

// The settings dialog's controls are where the accessibility tree says: a choice list in it is
// opened by a click on its reported middle, and its list shows right under the reported box.
TEST(E2eUi, AChoiceListInTheSettingsDialogIsReportedWhereItShows) {
  REQUIRE_DISPLAY();
  Machine m("settings-choice", StudioLook::Greybox);
  m.start_app();
  ASSERT_TRUE(m.wait_main_window()) << m.app_log();
  install_extension_and_skip(m);
  if (HasFatalFailure()) return;
  const pid_t app = m.app_pid();
  ASSERT_TRUE(open_settings_page(app, "AI models", named("heading", "Speech recognition")))
      << "the AI models page did not open";
  auto dialog = wait_control(app, named("dialog", "Settings"));
  auto engine = wait_control(app, named("combo box", "Speech engine"));
  ASSERT_TRUE(dialog && engine) << "no Speech engine choice in the settings dialog";
  std::printf("dialog %d,%d %dx%d; Speech engine %d,%d %dx%d\n", dialog->x, dialog->y,
              dialog->width, dialog->height, engine->x, engine->y, engine->width, engine->height);
  EXPECT_GE(engine->x, dialog->x);
  EXPECT_GE(engine->y, dialog->y);
  EXPECT_LE(engine->x + engine->width, dialog->x + dialog->width);
  EXPECT_LE(engine->y + engine->height, dialog->y + dialog->height);
  EXPECT_LT(engine->height, 80) << "one line of choice is reported as a large box";

  std::optional<Control> list;
  for (int i = 0; i < 3 && !list; ++i) {
    click(*engine);
    list = wait_control(app, named("list box", ""), 10s);
  }
  save_screenshot(m.name() + "-2-list");
  ASSERT_TRUE(list) << "a click on the reported middle of the choice did not open its list";
  EXPECT_NEAR(list->x, engine->x, 8);
  EXPECT_GE(list->y, engine->y + engine->height - 2);
  EXPECT_LE(list->y, engine->y + engine->height + 16);
  press_keys("Escape");
  EXPECT_TRUE(wait_until([&] { return !present(app, named("list box", "")); }, 20s))
      << "the list did not close";
  EXPECT_EQ(m.quit_app(), std::optional<int>(0));
}

}  // namespace
}  // namespace brindlecast_e2e
