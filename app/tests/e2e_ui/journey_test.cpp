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
// the list is closed and the choice itself shows the option; each failed try says what it saw
// and keeps the screen.
bool choose(pid_t pid, const std::string& list, const std::string& option) {
  std::string letters;
  for (char ch : option) {
    if (static_cast<unsigned char>(ch) >= 0x80) break;
    letters += ch;
  }
  while (!letters.empty() && letters.back() == ' ') letters.pop_back();
  const auto list_open = [&] { return present(pid, named("list box", "")); };
  const auto shown = [&] {
    auto combo = find_control(pid, named("combo box", list));
    return combo && combo->text.find(option) != std::string::npos && !list_open();
  };
  for (int i = 0; i < 6; ++i) {
    if (shown()) return true;
    auto combo = wait_control(pid, named("combo box", list), 30s);
    if (combo && !list_open()) click(*combo);
    auto item = wait_control(pid, named("list item", option), 10s);
    if (item) {
      if (i % 2 == 0) {
        // A list item's reported size can be the list's; its top left is right.
        click_at(item->x + std::min(item->width, 200) / 2,
                 item->y + std::min(item->height, 28) / 2);
      } else {
        type_text(letters);
        press_keys("Return");
      }
      if (wait_until(shown, 10s)) return true;
    }
    combo = find_control(pid, named("combo box", list));
    std::printf("choosing '%s' in '%s', try %d: the choice %s; its list is %s\n", option.c_str(),
                list.c_str(), i, combo ? ("shows '" + combo->text + "'").c_str() : "is not found",
                list_open() ? (item ? "open" : "open without the option") : "closed");
    std::fflush(stdout);
    save_screenshot("choose-" + letters + "-" + std::to_string(i));
    // Closes a list left open; a closed one leaves the key to the page, which may close a dialog.
    if (list_open()) press_keys("Escape");
  }
  return shown();
}

// The clip on the studio's display: the whole picture one flat colour, azure and lime in turn
// for a second each. Neither the test pattern nor any surface of the studio shows either colour
// over a large area, so a large box of them is the display showing the video, and the change
// from one to the other shows that it plays.
constexpr Colour kClipColours[] = {{0, 128, 255}, {128, 255, 0}};
constexpr const char* kClipColourNames[] = {"azure", "lime"};

bool make_clip(const std::filesystem::path& clip) {
  const std::string first = "lt(mod(T\\,2)\\,1)";
  const auto channel = [&](int c0, int c1) {
    return "if(" + first + "\\," + std::to_string(c0) + "\\," + std::to_string(c1) + ")";
  };
  const Colour a = kClipColours[0], b = kClipColours[1];
  const std::string graph = "color=c=black:s=320x180:r=30:d=20,format=rgb24,geq=r='" +
                            channel(a.r, b.r) + "':g='" + channel(a.g, b.g) + "':b='" +
                            channel(a.b, b.b) + "'";
  return run_tool({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", graph, "-pix_fmt",
                   "yuv420p", clip.string()},
                  120s) == 0;
}

long long area(const Rect& r) { return static_cast<long long>(r.width) * r.height; }

std::string describe(const Rect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

// Whether a box reaches the picture's border (the camera shows only part of what is in it).
bool touches_edge(const Picture& p, const Rect& r) {
  return r.x <= 4 || r.y <= 4 || r.x + r.width >= p.width - 4 || r.y + r.height >= p.height - 4;
}

struct ClipOnWall {
  int colour = 0;  // index into kClipColours
  Rect box;
};

// The display as the clip paints it in `p`: the larger box filled with one of the clip's colours.
std::optional<ClipOnWall> clip_on_wall(const Picture& p) {
  std::optional<ClipOnWall> best;
  for (int i = 0; i < 2; ++i) {
    auto box = filled_box(p, kClipColours[i]);
    if (box && (!best || area(*box) > area(best->box))) best = ClipOnWall{i, *box};
  }
  return best;
}

// What the frames of a wait showed of the clip: the newest few, for the wait's report.
class WallLog {
 public:
  void add(const std::optional<ClipOnWall>& wall) {
    seen_.push_back(wall ? std::string(kClipColourNames[wall->colour]) + " " + describe(wall->box)
                         : std::string("no clip"));
    if (seen_.size() > 8) seen_.erase(seen_.begin());
  }
  void print(const std::string& step) const {
    std::string all;
    for (const auto& s : seen_) all += (all.empty() ? "" : "; ") + s;
    std::printf("%s: the display in the newest studio frames: %s\n", step.c_str(), all.c_str());
    std::fflush(stdout);
  }

 private:
  std::vector<std::string> seen_;
};

// Mean colour distance of two frames of one size outside the boxes `skip` (sampled): the clip on
// the display changes colour, the rest of a settled shot holds.
double distance_beside(const Picture& a, const Picture& b, const std::vector<Rect>& skip) {
  if (a.width != b.width || a.height != b.height) return 255;
  double sum = 0;
  std::size_t n = 0;
  for (int y = 0; y < a.height; y += 4) {
    for (int x = 0; x < a.width; x += 4) {
      bool skipped = false;
      for (const Rect& r : skip)
        skipped = skipped || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
      if (skipped) continue;
      ++n;
      for (int k = 0; k < 3; ++k) sum += std::abs(int(a.at(x, y)[k]) - int(b.at(x, y)[k]));
    }
  }
  return n ? sum / static_cast<double>(n) : 255;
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

// The camera the camera angles strip marks on air, by the name the strip gives it, or empty. Its
// button reads "<picture> ON AIR <name> <number>".
std::string on_air(pid_t pid) {
  for (const auto& c : controls_of(pid)) {
    const auto at = c.name.find("ON AIR ");
    if (c.role != "push button" || at == std::string::npos) continue;
    const std::string rest = c.name.substr(at + 7);
    return rest.substr(0, rest.rfind(' '));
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

// Waits (300 s at most) for a studio frame that `done` accepts, given where the clip shows on
// the display in it; the report names what the newest frames showed.
std::optional<Picture> await_wall(
    Machine& m, CameraPtr& camera, const std::string& step,
    const std::function<bool(const Picture&, const std::optional<ClipOnWall>&)>& done) {
  WallLog log;
  auto taken = await_frame(
      m, camera, step,
      [&](const Picture& p) {
        const auto wall = clip_on_wall(p);
        log.add(wall);
        return done(p, wall);
      },
      300s);
  log.print(step);
  return taken;
}

// Waits for the clip playing on the display: studio frames whose clip box `where` accepts, in
// the clip's two colours in turn (one, the other, the first again).
std::optional<Picture> await_clip(Machine& m, CameraPtr& camera, const std::string& step,
                                  const std::function<bool(const Picture&, const Rect&)>& where) {
  int last = -1, turns = 0;
  return await_wall(m, camera, step, [&](const Picture& p, const std::optional<ClipOnWall>& wall) {
    if (!wall || !where(p, wall->box)) return false;
    if (last >= 0 && wall->colour != last) ++turns;
    last = wall->colour;
    return turns >= 2;
  });
}

// Waits for a shot that holds: two studio frames in a row whose clip box `shows` accepts.
std::optional<Picture> await_shot(Machine& m, CameraPtr& camera, const std::string& step,
                                  const std::function<bool(const Picture&, const Rect&)>& shows) {
  int in_a_row = 0;
  return await_wall(m, camera, step, [&](const Picture& p, const std::optional<ClipOnWall>& wall) {
    in_a_row = wall && shows(p, wall->box) ? in_a_row + 1 : 0;
    return in_a_row >= 2;
  });
}

// The built-in scene drawn with software GL (no GPU here): a few studio frames a second, with
// the renderer's stall fallback between them, which the waits pass over. Most of its minutes go
// to the accessibility-tree walks, whose answers wait for the busy web process.
TEST(E2eUi, FirstRunToADirectorShotFromSpeechAndEverythingRestoredOnTheNextStart) {
  REQUIRE_DISPLAY();
  pulse_testing::PrivatePulse pulse(pulse_testing::PipeFormat{"s16le", 22050, 1});
  if (!pulse.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  Machine m("journey");
  const auto clip = m.root() / "clip.mp4";
  ASSERT_TRUE(make_clip(clip)) << "ffmpeg did not make the clip";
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
      // The model server continues the decision the prompt has begun after its target camera's
      // opening quote.
      {"FAKE_CONTENT", R"(closeup","transition":"cut","confidence":0.97})"},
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
    return open_settings_page(pid, "Performance", named("", "Efficient"));
  };
  ASSERT_TRUE(open_performance(app)) << "the Performance settings did not open";
  ASSERT_TRUE(click_until(app, named("", "Efficient"), [&] { return efficient_chosen(app); }))
      << "the Efficient preset was not taken";
  save_screenshot(m.name() + "-2-efficient");
  ASSERT_TRUE(close_settings(app)) << "the settings did not close";

  // The test pattern on the studio's display, then live.
  ASSERT_TRUE(click_until(app, named("page tab", "Sources"), [&] {
    return present(app, named("combo box", "Studio screen"));
  })) << "the Sources tab shows no Studio screen choice";
  ASSERT_TRUE(choose(app, "Studio screen", "Test · Test pattern"));
  ASSERT_TRUE(click_until(app, named("push button", "Go live"), [&] {
    return present(app, named("push button", "Stop"));
  })) << "the live button did not turn to Stop";
  std::optional<Rect> wall;
  auto with_pattern = await_frame(
      m, camera, "test-pattern",
      [&](const Picture& p) {
        wall = bar_colour_box(p, 200);
        return wall && wall->width < p.width * 9 / 10 && wall->width > p.width / 8;
      },
      300s);
  ASSERT_TRUE(with_pattern) << "no studio picture with the test pattern on its display";
  std::printf("test pattern on the display wall: %d,%d %dx%d\n", wall->x, wall->y, wall->width,
              wall->height);
  save_frame(*with_pattern, m.name() + "-2-camera-test-pattern");
  save_screenshot(m.name() + "-2-live");

  // A video file as the display source: added through the file dialog, then chosen.
  // A user whose click brought no dialog opens the menu and picks the item again; one whose
  // dialog went without adding the video opens it once more.
  const auto dialog_open = [&] { return window_shown(app, containing("file chooser", "")); };
  bool added = false;
  for (int attempt = 0; attempt < 2 && !added; ++attempt) {
    const std::string tag = "-" + std::to_string(attempt);
    bool dialog = false;
    for (int i = 0; i < 3 && !dialog; ++i) {
      ASSERT_TRUE(click_until(app, named("combo box", "Add"), [&] {
        return present(app, named("menu item", "Video file…"));
      })) << "the Add menu did not open";
      ASSERT_TRUE(click_until(app, named("menu item", "Video file…"), [&] {
        return !present(app, named("menu item", "Video file…"));
      })) << "the Add menu's Video file item did not close the menu";
      dialog = wait_until(dialog_open, 90s);
      if (!dialog) save_screenshot(m.name() + "-3-no-file-dialog" + tag + std::to_string(i));
    }
    ASSERT_TRUE(dialog) << "no file dialog";
    // The keys go to the dialog once it has the keyboard; a user clicks into it otherwise.
    if (!wait_until([&] { return window_active(app, containing("file chooser", "")); }, 20s)) {
      save_screenshot(m.name() + "-3-file-dialog-without-keyboard" + tag);
      run_tool({"xdotool", "search", "--name", "^Open File$", "windowactivate", "--sync"});
    }
    press_keys("ctrl+l");
    type_text(clip.string());
    // Return in the dialog's location entry opens the file; else its Open button, until the
    // dialog is gone (its own entry shows the file's name, so the page is read only afterwards).
    // The dialog's contents are large, so only the windows are looked at while it is open.
    for (int i = 0; i < 6 && dialog_open(); ++i) {
      if (i % 2 == 0) {
        press_keys("Return");
      } else if (auto open = find_in(app, "Open File", named("push button", "Open"))) {
        click(*open);
      }
      wait_until([&] { return !dialog_open(); }, 20s, 250ms);
    }
    if (dialog_open()) save_screenshot(m.name() + "-3-file-dialog-left-open" + tag);
    ASSERT_FALSE(dialog_open()) << "the file dialog did not take the video";
    added = wait_until([&] { return shows_text(app, "clip.mp4"); }, 60s);
    if (!added) save_screenshot(m.name() + "-3-video-not-added" + tag);
  }
  ASSERT_TRUE(added) << "the video was not added";
  ASSERT_TRUE(choose(app, "Studio screen", "Video · clip.mp4"));
  // The video fills the display where the test pattern was, and plays. The two boxes mostly
  // coincide: the test pattern's box can come out smaller than the display (its white bar and
  // counter strip are not bar colours), so most of the smaller box lies in the other one.
  auto with_video = await_clip(m, camera, "video", [&](const Picture&, const Rect& box) {
    const long long smaller = std::min(area(box), area(*wall));
    return shared_area(box, *wall) * 5 >= smaller * 4 && box.width * 10 >= wall->width * 7 &&
           wall->width * 10 >= box.width * 7;
  });
  ASSERT_TRUE(with_video) << "the display did not show the video playing where the test "
                             "pattern was ("
                          << describe(*wall) << ")";
  save_frame(*with_video, m.name() + "-3-camera-video");
  // The balanced camera shows the whole display; the close-up and the wide shot are told from it
  // by where and how large they show it.
  const Rect balanced = clip_on_wall(*with_video)->box;
  std::printf("the balanced camera shows the video at %s\n", describe(balanced).c_str());
  ASSERT_FALSE(touches_edge(*with_video, balanced))
      << "the balanced camera does not show the whole display: " << describe(balanced);

  // Cameras switched from the overlay: a click blends to the camera. (A double click cuts, but
  // its first click blends as well: two shots of one camera among the director's four newest
  // would hold back the director's own choice of it below.)
  ASSERT_TRUE(click_until(app, named("toggle button", "Presenter overlay"), [&] {
    return overlay_director(app).has_value();
  })) << "the overlay did not open";
  ASSERT_TRUE(click_until(app, named("push button", "Angles"), [&] {
    return find_in(app, "Presenter shortcuts", containing("push button", "Close-up")).has_value();
  })) << "the overlay's angles did not open";
  const auto switch_to = [&](const std::string& name) {
    auto b = wait_in(app, "Presenter shortcuts", containing("push button", name));
    if (b) click(*b);
    return b.has_value();
  };
  // The close-up is near enough to the display to cut it at the picture's border; the wide shot
  // shows all of it, smaller than the balanced camera does.
  const auto closeup_shows = [&](const Picture& p, const Rect& box) {
    return touches_edge(p, box);
  };
  const auto wide_shows = [&](const Picture& p, const Rect& box) {
    return !touches_edge(p, box) && box.width * 5 <= balanced.width * 4;
  };
  ASSERT_TRUE(switch_to("Close-up")) << "the overlay shows no Close-up button";
  auto closeup = await_shot(m, camera, "closeup", closeup_shows);
  ASSERT_TRUE(closeup) << "the camera did not change to the close-up";
  save_frame(*closeup, m.name() + "-4-camera-closeup");
  save_screenshot(m.name() + "-4-overlay");
  const Rect closeup_box = clip_on_wall(*closeup)->box;
  ASSERT_TRUE(switch_to("Wide")) << "the overlay shows no Wide button";
  auto wide = await_shot(m, camera, "wide", wide_shows);
  ASSERT_TRUE(wide) << "the camera did not change to the wide shot";
  save_frame(*wide, m.name() + "-5-camera-wide");
  const Rect wide_box = clip_on_wall(*wide)->box;
  std::printf("the display in the close-up: %s, in the wide shot: %s\n",
              describe(closeup_box).c_str(), describe(wide_box).c_str());

  // The director on, hearing through the whisper tool: the speech engine on the AI models page,
  // then the header's switch (which starts the microphone and listening).
  ASSERT_TRUE(open_settings_page(app, "AI models", named("heading", "Speech recognition")))
      << "the AI models page did not open";
  ASSERT_TRUE(choose(app, "Speech engine", "Whisper (whisper.cpp)"));
  ASSERT_TRUE(close_settings(app)) << "the settings did not close";
  if (auto resume = find_control(app, named("push button", "Resume AI"))) click(*resume);
  ASSERT_TRUE(click_until(app, named("toggle button", "Director"), [&] {
    auto d = find_control(app, named("toggle button", "Director"));
    return d && d->checked;
  })) << "the director did not switch on";
  save_screenshot(m.name() + "-6-director-on");

  // A spoken sentence ends in a shot: the camera angles mark the close-up on air, and the
  // consumer's picture becomes the close-up again (nearer the close-up's frame than the wide
  // one's). The sentence is said again while the director has not taken it.
  EXPECT_TRUE(wait_until([&] { return on_air(app) == "Wide"; }, 60s))
      << "the camera angles do not show the wide shot on air: '" << on_air(app) << "'";
  const auto on_air_closeup = [&] { return on_air(app) == "Close-up"; };
  const auto wav = m.root() / "speech.wav";
  bool shot = false;
  for (int i = 0; i < 6 && !shot; ++i) {
    ASSERT_TRUE(speak(pulse.fifo, wav, "Now show them the close-up camera."));
    shot = wait_until(on_air_closeup, 30s, 200ms);
  }
  save_screenshot(m.name() + "-7-after-speech");
  EXPECT_TRUE(shot) << "the camera angles do not show the close-up on air after the sentence: '"
                    << on_air(app) << "'";
  // Apart from the display, whose colour changes, the picture is the close-up's and far from the
  // wide shot's.
  auto after = await_shot(m, camera, "speech-closeup", [&](const Picture& p, const Rect& box) {
    const double to_closeup = distance_beside(p, *closeup, {box, closeup_box});
    const double to_wide = distance_beside(p, *wide, {box, wide_box});
    return closeup_shows(p, box) && to_closeup < to_wide / 2;
  });
  ASSERT_TRUE(after) << "speech did not bring the close-up to the camera";
  save_frame(*after, m.name() + "-7-camera-after-speech");

  // Stop and quit.
  ASSERT_TRUE(click_until(app, named("push button", "Stop"),
                          [&] { return !present(app, named("push button", "Stop")); }));
  EXPECT_TRUE(await_frame(m, camera, "stopped", is_black, 60s, false))
      << "no placeholder after stopping";
  ASSERT_FALSE(m.processes_of(BC_FAKE_LLAMA_SERVER).empty())
      << "the director's model server is not running";
  EXPECT_EQ(m.quit_app(), std::optional<int>(0));
  EXPECT_EQ(m.processes_of(BC_FAKE_LLAMA_SERVER), std::vector<pid_t>{})
      << "the model server outlived the application";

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
  auto restored = await_clip(m, camera, "restored", [](const Picture& p, const Rect& box) {
    return box.width * 8 >= p.width;
  });
  EXPECT_TRUE(restored) << "after the restart the camera shows no studio with the video";
  if (restored) save_frame(*restored, m.name() + "-9-camera-restored");
  camera.reset();
  EXPECT_EQ(m.quit_app(), std::optional<int>(0));
  EXPECT_EQ(m.processes_of(BC_FAKE_LLAMA_SERVER), std::vector<pid_t>{})
      << "the model server outlived the application";
}

}  // namespace
}  // namespace brindlecast_e2e
