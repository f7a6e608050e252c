#include "lib/setup.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "director/machine.h"
#include "director/profile.h"
#include "lib/app_state.h"
#include "lib/background.h"
#include "lib/identity.h"
#include "lib/sinks.h"
#include "mac/backend.h"
#include "util/utf8.h"

namespace brindlecast_lib {

namespace core = brindlecast_core;
namespace sh = brindlecast_platform::shell;
namespace director = core::director;

namespace {

[[noreturn]] void stop_process(const std::string& text) {
  std::fprintf(stderr, "brindlecast: %s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

void must_start(const core::Status& started) {
  if (!started) stop_process(started.error());
}

}  // namespace

sh::Result<void> setup(const sh::App& shell, logs::LogBuffer logs, const NativeParts& parts) {
  // 1-2. The application data folder.
  std::filesystem::path data_dir = shell.data_dir();
  if (data_dir.empty()) {
    auto resolved = sh::resolve_app_data_dir(kIdentifier);
    if (!resolved) return sh::Err(std::move(resolved).error());
    data_dir = std::move(resolved).value();
  }
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return sh::Err(ec.message());

  // 3-5. The backend, the capture provider and the engine over the state file.
  const std::filesystem::path state_path = data_dir / "state.json";
  auto backend = parts.make_backend();
  auto provider = parts.make_provider();
  auto engine = core::engine::Engine::create(backend, provider, state_path);

  // 6. Camera previews go to the channels the preview commands register.
  auto previews = std::make_shared<PreviewChannels>();
  engine->set_preview_sink(make_preview_sink(previews));

  // 7.
  parts.refresh_camera_extension();

  // 8. The saved settings. An unreadable state file has been moved aside by the engine; that
  // start counts as a first run like a missing file, so the default camera is created again.
  core::engine::RestoredSettings restored = engine->restore_settings();
  const bool first_run = restored.first_run();

  // 9.
  must_start(background::start_startup_thread(shell, engine, first_run, std::move(restored.state)));
  must_start(background::start_retry_thread(engine));

  // 10.
  auto presenter = core::presenter::Presenter::spawn(engine, parts.make_segmenter);
  if (!presenter) return sh::Err(presenter.error());

  // 11-14. Profiles, the active studio and its AI cameras, the saved director preferences.
  std::vector<director::DirectorProfile> profiles = director::profile::builtin();
  auto studios = engine->studios();
  if (studios.empty()) return sh::Err("no valid bundled studio");
  const core::studio::StudioState studio_state = engine->studio_state();
  const core::studio::StudioDefinition* studio = &studios.front();
  if (studio_state.active) {
    for (const auto& s : studios)
      if (s.id == *studio_state.active) studio = &s;
  }
  director::machine::AiSet ai;
  for (const auto& camera : studio->cameras)
    if (studio_state.ai_enabled(*studio, camera.id)) ai.insert(camera.id);

  const core::config::DirectorPrefs prefs = engine->director_prefs();
  if (profiles.empty()) return sh::Err("no valid bundled director profile");
  const director::DirectorProfile* profile = &profiles.front();
  if (prefs.profile) {
    for (const auto& p : profiles)
      if (p.id == *prefs.profile) profile = &p;
  }

  // 15-16. Director, runner and coordinator.
  director::machine::Director machine(*studio, ai, profile->with_prefs(prefs.transitions),
                                      kDirectorTimings);
  auto runner =
      director::runner::Runner::create(std::move(machine), std::make_shared<EmitSink>(shell));
  auto brain = core::brain::Brain::create(runner, data_dir / "models", kDirectorTimings);

  // 17.
  if (prefs.enabled) runner->send(director::machine::Event::Enable{});

  // 18-19. Microphone samples and the on-device recogniser and model.
  parts.register_mic_sink();
  brain->set_native_stt(parts.make_stt());
  brain->set_native_llm(parts.make_llm());
  if (prefs.enabled) brain->warm();

  // 20.
  must_start(background::start_tick_thread(runner));

  // 21.
  auto app = std::make_shared<App>();
  app->profiles = profiles;
  app->data_dir = data_dir;
  app->runner = runner;
  app->brain = brain;
  app->engine = engine;
  app->logs = std::move(logs);
  app->previews = previews;
  app->presenter = std::move(*presenter);
  app->backend = backend;
  app->profile_id.value = profile->id;
  // The status polls repeat a failed camera-configuration write of the extension bridge.
  if (auto bridge = std::dynamic_pointer_cast<mac::MacBackend>(backend))
    app->resync_backend = [bridge] { bridge->resync_if_needed(); };
  app->driver_status = [] { return mac::driver_status(); };
  (void)shell.manage(app);

  // 22.
  if (const char* text = std::getenv("VC_RENDERER"); text != nullptr && core::utf8::valid(text))
    must_start(background::start_renderer_options_thread(shell, text));

  return sh::ok();
}

}  // namespace brindlecast_lib
