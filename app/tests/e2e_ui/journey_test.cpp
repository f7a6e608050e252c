// The first-run journey of one user through the real application: onboarding, going live with
// the built-in studio, a video file on the studio's display, camera cuts from the overlay, the
// director hearing a sentence through a private PulseAudio and cutting to the camera it names,
// then a restart that finds everything as it was left.
//
// Checked only through what a video application sees of the BrindleCast camera (the media
// service's consumer API) and through the screen; frames and screenshots are kept as artefacts.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <thread>

#include "e2e_ui/desktop.h"
#include "e2e_ui/user_app.h"
#include "private_pulse.h"

namespace brindlecast_e2e {
namespace {

namespace pulse_testing = brindlecast_platform::capture::pulse::testing;

// Picks `option` from the choice list labelled `list`: opens the list and clicks the option, or
// on every second try types its first letters, as the list's type-ahead takes them (a long list
// scrolls, so its lower items cannot be clicked where they are reported), then Return. True once
// the list is closed and shows the option; the screen is kept when it does not.
bool choose(pid_t pid, const std::string& list, const std::string& option) {
  std::string letters;
  for (char ch : option) {
    if (static_cast<unsigned char>(ch) >= 0x80) break;
    letters += ch;
  }
  while (!letters.empty() && letters.back() == ' ') letters.pop_back();
  const auto item_shown = [&] { return present(pid, named("list item", option)); };
  for (int i = 0; i < 6; ++i) {
    auto combo = wait_control(pid, named("combo box", list), 30s);
    if (!combo) return false;
    click(*combo);
    if (auto item = wait_control(pid, named("list item", option), 10s)) {
      if (i % 2 == 0) {
        // A list item's reported size can be the list's; its top left is right.
        click_at(item->x + std::min(item->width, 200) / 2,
                 item->y + std::min(item->height, 28) / 2);
      } else {
        type_text(letters);
        press_keys("Return");
      }
      if (wait_until([&] { return !item_shown() && shows_text(pid, option); }, 10s)) return true;
    }
    save_screenshot("choose-" + letters + "-" + std::to_string(i));
    // Closes a list left open; a closed one leaves the key to the page, which may close a dialog.
    if (item_shown()) press_keys("Escape");
  }
  return false;
}

// Mean colour distance of two frames of one size (sampled).
double frame_distance(const Picture& a, const Picture& b) {
  if (a.width != b.width || a.height != b.height) return 255;
  return region_change(a, b, whole(a));
}

// Speech as a microphone hears it: espeak-ng's voice written into the pipe source at the pace of
// sound, with a second of silence after it so the utterance ends.
bool speak(const std::string& fifo, const std::filesystem::path& wav, const std::string& sentence) {
  if (run_tool({"espeak-ng", "-w", wav.string(), sentence}, 60s) != 0) return false;
  std::ifstream in(wav, std::ios::binary);
  std::string w((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (w.size() <= 44) return false;
  std::vector<std::int16_t> samples((w.size() - 44) / 2);
  std::memcpy(samples.data(), w.data() + 44, samples.size() * 2);
  samples.insert(samples.end(), 22050, 0);
  pulse_testing::PipeWriter pipe(fifo);
  if (!pipe.valid()) return false;
  const std::size_t chunk = 22050 / 50;  // 20 ms
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    const std::size_t n = std::min(chunk, samples.size() - at);
    if (!pipe.write(samples.data() + at, n * 2)) return false;
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  return true;
}

// Closes the settings dialog with its close button; true once its page list is gone.
bool close_settings(pid_t pid) {
  return click_until(pid, named("push button", "Close"),
                     [&] { return !present(pid, named("push button", "Performance")); });
}

// The camera the status bar names on air ("Director: … · on air <camera id>"), or empty.
std::string on_air(pid_t pid) {
  const auto controls = controls_of(pid);
  for (std::size_t i = 0; i < controls.size(); ++i) {
    const std::string& t = controls[i].text;
    const auto at = t.find("on air");
    if (at == std::string::npos) continue;
    std::string rest = t.substr(at + 6);
    rest.erase(0, rest.find_first_not_of(" \u00a0"));
    if (rest.empty() && i + 1 < controls.size()) rest = controls[i + 1].text;
    return rest.substr(0, rest.find_first_of(" \n"));
  }
  return {};
}

using CameraPtr = std::unique_ptr<brindlecast_platform::mediaio::Consumer>;

// A video application follows the camera when its device is replaced (the extension publishes a
// new default device under the same UID when the camera's format changes): when the UID names
// another device object than the open one, the camera is opened again. True when it was.
bool follow_device(Machine& m, CameraPtr& camera) {
  auto found = brindlecast_platform::mediaio::find_device(*m.host(), kDefaultCameraUid);
  if (!found.ok() || found.value().id == camera->device().id) return false;
  auto again = m.open_camera(10s);
  if (!again) return false;
  camera = std::move(again);
  return true;
}

// Waits (bounded by `limit`) for a consumer frame that `accept` takes; with `studio_only`, only
// studio frames are offered to it. The software renderer of this machine delivers a studio frame
// now and then and the renderer's black stall frame between them, so every wait says how many
// frames and studio frames it saw and how long it took; when none is taken, the last studio frame
// seen is kept as an artefact "<step>-last-seen".
std::optional<Picture> await_frame(Machine& m, CameraPtr& camera, const std::string& step,
                                   const std::function<bool(const Picture&)>& accept,
                                   std::chrono::milliseconds limit, bool studio_only = true) {
  int frames = 0, studio = 0, reopened = 0;
  std::optional<Picture> last;
  const auto offer = [&](const Picture& p) {
    ++frames;
    const bool is_studio = looks_like_studio(p);
    if (is_studio) {
      ++studio;
      last = p;
    }
    return (is_studio || !studio_only) && accept(p);
  };
  const auto t0 = std::chrono::steady_clock::now();
  const auto deadline = t0 + limit;
  std::optional<Picture> taken;
  for (auto now = t0; !taken && now < deadline; now = std::chrono::steady_clock::now()) {
    const auto slice = std::min<std::chrono::milliseconds>(
        5s, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + 1ms);
    taken = receive_frame(*camera, offer, slice);
    if (!taken && follow_device(m, camera)) ++reopened;
  }
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0);
  std::printf(
      "%s: %s after %lld s (%d frames, %d of them studio frames; camera reopened %d times)\n",
      step.c_str(), taken ? "taken" : "none taken", static_cast<long long>(s.count()), frames,
      studio, reopened);
  std::fflush(stdout);
  if (!taken && last) save_frame(*last, m.name() + "-" + step + "-last-seen");
  return taken;
}

// Disabled until it has run green three times: on the loaded machine it was written on it passed
// onboarding, the Efficient preset, going live and the test pattern on the studio's display (a
// studio frame within seconds) and added the video once; the file dialog did not always come up
// within a minute, and the steps from choosing the video on have not been reached yet. Run it
// with --gtest_also_run_disabled_tests.
TEST(E2eUi, DISABLED_FirstRunToADirectorShotFromSpeechAndEverythingRestoredOnTheNextStart) {
  REQUIRE_DISPLAY();
  pulse_testing::PrivatePulse pulse(pulse_testing::PipeFormat{"s16le", 22050, 1});
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  Machine m("journey");
  const auto clip = m.root() / "clip.mp4";
  ASSERT_EQ(
      run_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                "testsrc2=size=640x360:rate=30", "-t", "20", "-pix_fmt", "yuv420p", clip.string()},
               120s),
      0);
  // The models the director needs, as files of the catalogue's sizes (the user has them): the
  // speech model is the fake recogniser's script, the language model is never read by the fake
  // server.
  {
    const auto models = m.data_dir() / "models";
    std::filesystem::create_directories(models);
    std::ofstream(models / "ggml-base.bin") << "text Now show them the close-up camera.\n";
    std::filesystem::resize_file(models / "ggml-base.bin", 147951465);
    std::ofstream(models / "qwen2.5-1.5b-instruct-q4_k_m.gguf");
    std::filesystem::resize_file(models / "qwen2.5-1.5b-instruct-q4_k_m.gguf", 1117320736);
  }
  const std::map<std::string, std::string> env{
      {"PULSE_SERVER", pulse.server},
      {"RURU_WHISPER_CLI", BC_FAKE_WHISPER_CLI},
      {"RURU_LLAMA_SERVER", BC_FAKE_LLAMA_SERVER},
      {"FAKE_CONTENT",
       R"({"action":"switch","confidence":0.97,"target_camera_id":"closeup","transition":"cut","reason":"close-up asked for"})"},
  };
  m.start_app(env);
  ASSERT_TRUE(m.wait_main_window()) << m.app_log();
  install_extension_and_skip(m);
  if (HasFatalFailure()) return;
  const pid_t app = m.app_pid();
  auto camera = m.open_camera();
  ASSERT_TRUE(camera);

  // No GPU on this machine: the user picks the Efficient preset (no shadows, no smoothing) in
  // the settings before going live.
  const auto efficient_chosen = [](pid_t pid) {
    auto b = find_control(pid, named("", "Efficient"));
    return b && b->checked;
  };
  const auto open_performance = [](pid_t pid) {
    return click_until(pid, named("push button", "Settings"),
                       [&] { return present(pid, named("push button", "Performance")); }) &&
           click_until(pid, named("push button", "Performance"),
                       [&] { return present(pid, named("", "Efficient")); });
  };
  ASSERT_TRUE(open_performance(app)) << "the Performance settings did not open";
  ASSERT_TRUE(click_until(app, named("", "Efficient"), [&] { return efficient_chosen(app); }))
      << "the Efficient preset was not taken";
  save_screenshot(m.name() + "-2-efficient");
  ASSERT_TRUE(close_settings(app)) << "the settings did not close";

  // The test pattern on the studio's display, then live.
  ASSERT_TRUE(click_until(app, named("page tab", "Sources"),
                          [&] { return present(app, named("combo box", "Studio screen")); }));
  ASSERT_TRUE(choose(app, "Studio screen", "Test · Test pattern"));
  ASSERT_TRUE(click_until(app, named("push button", "Go live"),
                          [&] { return present(app, named("push button", "Stop")); }));
  std::optional<Rect> wall;
  auto with_pattern = await_frame(
      m, camera, "test-pattern",
      [&](const Picture& p) {
        wall = bar_colour_box(p, 200);
        return wall && wall->width < p.width * 9 / 10 && wall->width > p.width / 8;
      },
      900s);
  ASSERT_TRUE(with_pattern) << "no studio picture with the test pattern on its display";
  std::printf("test pattern on the display wall: %d,%d %dx%d\n", wall->x, wall->y, wall->width,
              wall->height);
  save_frame(*with_pattern, m.name() + "-2-camera-test-pattern");
  save_screenshot(m.name() + "-2-live");

  // A video file as the display source: added through the file dialog, then chosen.
  // A user whose click brought no dialog opens the menu and picks the item again.
  bool dialog = false;
  for (int i = 0; i < 3 && !dialog; ++i) {
    ASSERT_TRUE(click_until(app, named("combo box", "Add"),
                            [&] { return present(app, named("menu item", "Video file…")); }));
    ASSERT_TRUE(click_until(app, named("menu item", "Video file…"),
                            [&] { return !present(app, named("menu item", "Video file…")); }));
    dialog = wait_control(app, containing("file chooser", ""), 90s).has_value();
    if (!dialog) save_screenshot(m.name() + "-3-no-file-dialog-" + std::to_string(i));
  }
  ASSERT_TRUE(dialog) << "no file dialog";
  press_keys("ctrl+l");
  type_text(clip.string());
  // The dialog's Open button, until the dialog is gone (its own entry shows the file's name, so
  // the page is read only afterwards).
  const auto dialog_open = [&] { return present(app, containing("file chooser", "")); };
  for (int i = 0; i < 6 && dialog_open(); ++i) {
    if (auto open = find_in(app, "Open File", named("push button", "Open"))) click(*open);
    wait_until([&] { return !dialog_open(); }, 10s);
  }
  ASSERT_FALSE(dialog_open()) << "the file dialog did not take the video";
  ASSERT_TRUE(wait_until([&] { return shows_text(app, "clip.mp4"); }, 60s))
      << "the video was not added";
  ASSERT_TRUE(choose(app, "Studio screen", "Video · clip.mp4"));
  auto with_video = await_frame(
      m, camera, "video",
      [&](const Picture& p) { return region_change(p, *with_pattern, *wall) > 20; }, 900s);
  ASSERT_TRUE(with_video) << "the display did not change to the video";
  save_frame(*with_video, m.name() + "-3-camera-video");

  // Cameras switched from the overlay: a double click cuts.
  ASSERT_TRUE(click_until(app, named("toggle button", "Presenter overlay"),
                          [&] { return overlay_director(app).has_value(); }));
  ASSERT_TRUE(click_until(app, named("push button", "Angles"), [&] {
    return find_in(app, "Presenter shortcuts", containing("push button", "Close-up")).has_value();
  }));
  const auto cut_to = [&](const std::string& name) {
    auto b = wait_in(app, "Presenter shortcuts", containing("push button", name));
    if (b) click(*b, 2);
    return b.has_value();
  };
  const auto settled = [&](const Picture& away, const std::string& step) {
    // A studio picture far from `away`, and the same again a moment later (the cut is done).
    std::optional<Picture> last;
    return await_frame(
        m, camera, step,
        [&](const Picture& p) {
          if (frame_distance(p, away) < 25) return false;
          bool same = last && frame_distance(p, *last) < 12;
          last = p;
          return same;
        },
        900s);
  };
  ASSERT_TRUE(cut_to("Close-up"));
  auto closeup = settled(*with_video, "closeup");
  ASSERT_TRUE(closeup) << "the camera did not change to the close-up";
  save_frame(*closeup, m.name() + "-4-camera-closeup");
  save_screenshot(m.name() + "-4-overlay");
  ASSERT_TRUE(cut_to("Wide"));
  auto wide = settled(*closeup, "wide");
  ASSERT_TRUE(wide) << "the camera did not change to the wide shot";
  save_frame(*wide, m.name() + "-5-camera-wide");

  // The director on, hearing through the whisper tool: the speech engine on the AI models page,
  // then the header's switch (which starts the microphone and listening).
  ASSERT_TRUE(click_until(app, named("push button", "Settings"),
                          [&] { return present(app, named("push button", "AI models")); }));
  ASSERT_TRUE(click_until(app, named("push button", "AI models"),
                          [&] { return present(app, named("heading", "Speech recognition")); }));
  ASSERT_TRUE(choose(app, "Speech engine", "Whisper (whisper.cpp)"));
  ASSERT_TRUE(close_settings(app)) << "the settings did not close";
  if (auto resume = find_control(app, named("push button", "Resume AI"))) click(*resume);
  ASSERT_TRUE(click_until(app, named("toggle button", "Director"), [&] {
    auto d = find_control(app, named("toggle button", "Director"));
    return d && d->checked;
  }));
  save_screenshot(m.name() + "-6-director-on");

  // A spoken sentence ends in a shot: the status bar names the close-up on air, and the
  // consumer's picture becomes the close-up again (nearer the close-up's frame than the wide
  // one's). The sentence is said again while the director has not taken it.
  EXPECT_TRUE(wait_until([&] { return on_air(app) == "wide"; }, 60s))
      << "the status bar does not show the wide shot on air: '" << on_air(app) << "'";
  const auto on_air_closeup = [&] { return on_air(app) == "closeup"; };
  const auto wav = m.root() / "speech.wav";
  bool shot = false;
  for (int i = 0; i < 6 && !shot; ++i) {
    ASSERT_TRUE(speak(pulse.fifo, wav, "Now show them the close-up camera."));
    shot = wait_until(on_air_closeup, 30s, 200ms);
  }
  save_screenshot(m.name() + "-7-after-speech");
  EXPECT_TRUE(shot) << "the status bar does not show the close-up on air after the sentence: '"
                    << on_air(app) << "'";
  auto after = await_frame(
      m, camera, "speech-closeup",
      [&](const Picture& p) { return frame_distance(p, *closeup) < frame_distance(p, *wide) / 2; },
      900s);
  ASSERT_TRUE(after) << "speech did not bring the close-up to the camera";
  save_frame(*after, m.name() + "-7-camera-after-speech");

  // Stop and quit.
  ASSERT_TRUE(click_until(app, named("push button", "Stop"),
                          [&] { return !present(app, named("push button", "Stop")); }));
  EXPECT_TRUE(await_frame(m, camera, "stopped", is_black, 60s, false))
      << "no placeholder after stopping";
  EXPECT_EQ(m.quit_app(), std::optional<int>(0));

  // The next start finds the video as the display source and the director on.
  m.start_app(env);
  ASSERT_TRUE(m.wait_main_window()) << m.app_log();
  const pid_t again = m.app_pid();
  ASSERT_TRUE(click_until(again, named("push button", "Skip for now"),
                          [&] { return present(again, named("page tab", "Sources")); }));
  EXPECT_TRUE(wait_until(
      [&] {
        auto d = find_control(again, named("toggle button", "Director"));
        return d && d->checked;
      },
      60s))
      << "the director is not on after the restart";
  ASSERT_TRUE(click_until(again, named("page tab", "Sources"),
                          [&] { return present(again, named("combo box", "Studio screen")); }));
  EXPECT_TRUE(wait_until([&] { return shows_text(again, "Video · clip.mp4"); }, 60s))
      << "the video is not the studio screen after the restart";
  save_screenshot(m.name() + "-8-restarted");
  EXPECT_TRUE(open_performance(again) && wait_until([&] { return efficient_chosen(again); }, 30s))
      << "the Efficient preset is not chosen after the restart";
  ASSERT_TRUE(close_settings(again)) << "the settings did not close";
  ASSERT_TRUE(click_until(again, named("push button", "Go live"),
                          [&] { return present(again, named("push button", "Stop")); }));
  auto restored = await_frame(
      m, camera, "restored",
      [&](const Picture& p) { return region_change(p, *with_pattern, *wall) > 20; }, 900s);
  EXPECT_TRUE(restored) << "after the restart the camera shows no studio with the video";
  if (restored) save_frame(*restored, m.name() + "-9-camera-restored");
  camera.reset();
  EXPECT_EQ(m.quit_app(), std::optional<int>(0));
}

}  // namespace
}  // namespace brindlecast_e2e
