/*
 * Keeps the engine's sources, role holders, cameras and settings, and starts, stops and retries
 * the captures that fill each source's frame slot. Sources, roles and cameras live in inner_ under
 * mu_, while the slot registry and each settings record have mutexes of their own. A capture start
 * takes three steps: reserve a token under mu_, call the provider with mu_ released, then lock
 * again and commit only if the token still stands. Settings setters check their input where it can
 * be invalid, change the record under its own mutex, release that, and then save under mu_.
 */
#include "engine/engine.h"

#include <algorithm>
#include <utility>

#include "compositor/compositor.h"
#include "log/log.h"

namespace brindlecast_core::engine {
namespace {

constexpr std::string_view kTarget = "brindlecast_core::engine";

using error::CameraError;

// Studio ids are checked against the studio list.
CameraError unknown_studio(std::string_view id) {
  return CameraError::invalid("unknown studio " + std::string(id));
}

// Seconds until the retry after failed retry number `n`: 2, 4, 8, 16, then 30.
std::chrono::seconds retry_delay(std::uint32_t n) {
  // Only the chosen branch is evaluated, so a large n never reaches the shift, which is undefined
  // from 32 up.
  return std::chrono::seconds(n >= 5 ? 30 : (1u << n));
}

// The compose function used when the options bring none.
void draw(const config::Composition& composition, std::span<std::uint8_t> canvas,
          std::uint32_t width, std::uint32_t height, const compositor::FrameLookup& lookup) {
  compositor::render(composition, canvas, width, height, lookup);
}

// Consulted by set_role only; add_source leaves a new source's role to assign_free. The final
// return covers a value outside the enum.
bool may_hold(config::Role role, const config::SourceKind& kind) {
  using K = config::SourceKind::Type;
  switch (role) {
    case config::Role::Presenter:
      return kind.type() == K::Webcam;
    case config::Role::Display:
      return kind.type() == K::Display || kind.type() == K::Window || kind.type() == K::File ||
             kind.type() == K::TestPattern;
  }
  return false;
}

}  // namespace

std::shared_ptr<Engine> Engine::create(std::shared_ptr<backend::VirtualCameraBackend> backend,
                                       std::shared_ptr<sources::CaptureProvider> provider,
                                       std::optional<std::filesystem::path> state_path,
                                       EngineOptions options) {
  return std::shared_ptr<Engine>(new Engine(std::move(backend), std::move(provider),
                                            std::move(state_path), std::move(options)));
}

// Each empty option falls back to a default: the shared system clock, start_named_thread and draw.
// The state path is only stored; nothing is loaded or started here.
Engine::Engine(std::shared_ptr<backend::VirtualCameraBackend> backend,
               std::shared_ptr<sources::CaptureProvider> provider,
               std::optional<std::filesystem::path> state_path, EngineOptions options)
    : studios_(studio::builtin()),
      state_path_(std::move(state_path)),
      backend_(std::move(backend)),
      provider_(std::move(provider)),
      slots_(std::make_shared<SlotRegistry>()),
      preview_sink_(std::make_shared<PreviewSinkCell>()),
      clock_(options.clock ? std::move(options.clock) : brindlecast_base::shared_system_clock()),
      start_thread_(options.start_thread ? std::move(options.start_thread)
                                         : ThreadStarter(start_named_thread)),
      compose_(options.compose ? std::move(options.compose) : ComposeFn(draw)) {}

Engine::~Engine() {
  // Cameras first: their render threads end before the sources' captures stop.
  std::lock_guard lock(mu_);
  inner_.cameras.clear();
  inner_.sources.clear();
}

// ---- helpers ----

Engine::SourceEntry* Engine::find_source(Inner& inner, std::string_view id) {
  // The pointer leads into the source list itself, so callers hold mu_ and drop it before the list
  // changes or the mutex is released.
  auto it = std::find_if(inner.sources.begin(), inner.sources.end(),
                         [&](const SourceEntry& e) { return e.spec.id == id; });
  return it == inner.sources.end() ? nullptr : &*it;
}

const Engine::SourceEntry* Engine::find_source(const Inner& inner, std::string_view id) {
  // Casting const away is sound because the other overload only reads, and the return type puts
  // const back on the result.
  return find_source(const_cast<Inner&>(inner), id);
}

const studio::StudioDefinition* Engine::find_studio(std::string_view id) const {
  // Takes no lock: studios_ is filled in the constructor and the methods here only read it.
  auto it =
      std::find_if(studios_.begin(), studios_.end(), [&](const auto& s) { return s.id == id; });
  return it == studios_.end() ? nullptr : &*it;
}

CameraResult<> Engine::check_studio(std::string_view id) const {
  if (!find_studio(id)) return unknown_studio(id);
  return {};
}

void Engine::save_now() {
  // For callers that do not hold mu_; methods that already hold it call save directly.
  std::lock_guard lock(mu_);
  save(inner_);
}

Engine::PendingCapture Engine::reserve_capture(SourceEntry& entry) {
  // Needs mu_. The counter rises before use, so a token is never 0, the value that means no start
  // is pending. A newer reservation replaces the older one: if an add holds token 1 and a restart
  // takes 2, the add comes back with 1, finds 2 and gives up its capture.
  entry.starting = ++inner_.last_token;
  return {entry.spec, entry.slot, entry.status, entry.starting};
}

Engine::SourceEntry* Engine::reserved_source(std::string_view id, std::uint64_t token) {
  SourceEntry* entry = find_source(inner_, id);
  // No match means the source was removed or reserved again since. A source removed and added anew
  // under the same id does not match either, as its token is higher. On a match the token is
  // spent, which lets later retries consider the entry again.
  if (!entry || entry->starting != token) return nullptr;
  entry->starting = 0;
  return entry;
}

CameraResult<> Engine::commit_capture(
    SourceEntry& entry, CameraResult<std::unique_ptr<sources::CaptureHandle>> started) {
  // A failure leaves the entry untouched, since each caller words the error and plans the next try
  // its own way. Success clears both but keeps the attempt count, which restart_source sets back
  // to 0.
  if (!started) return std::move(started).error();
  entry.capture = std::move(started).value();
  entry.error.reset();
  entry.next_retry.reset();
  return {};
}

// ---- sources ----

CameraResult<> Engine::add_source(config::SourceSpec spec) {
  // A duplicate id is the only error returned. If the capture fails to start, the source still
  // stays in the list with its error and a planned retry, and the call succeeds.
  PendingCapture pending;
  {
    std::lock_guard lock(mu_);
    if (find_source(inner_, spec.id)) return CameraError::already_exists(spec.id);
    SourceEntry entry;
    entry.spec = std::move(spec);
    entry.slot = std::make_shared<frame::FrameSlot>(clock_);
    entry.status = std::make_shared<sources::SourceStatus>();
    pending = reserve_capture(entry);
    {
      std::unique_lock registry(slots_->mu);
      slots_->slots.insert_or_assign(entry.spec.id, entry.slot);
    }
    // Must come before the push_back, which moves the spec out of this local entry.
    inner_.roles.assign_free(entry.spec);
    inner_.sources.push_back(std::move(entry));
  }

  // Runs without mu_, so other engine calls go on however long the start takes; it works from the
  // copies in pending. Because `started` is declared before the second lock, a capture that is no
  // longer wanted is destroyed after that lock is released.
  auto started = provider_->start(pending.spec, pending.slot, pending.status);
  std::lock_guard lock(mu_);
  SourceEntry* entry = reserved_source(pending.spec.id, pending.token);
  if (!entry) return {};  // removed meanwhile: `started` stops its capture as it goes
  if (auto committed = commit_capture(*entry, std::move(started)); !committed) {
    const std::string text = committed.error().message();
    BC_WARN(kTarget, "capture failed to start", {"source", entry->spec.id}, {"error", text});
    entry->status->set("error");
    entry->error = text;
    // retry_failed_sources picks the source up once this time has passed.
    entry->next_retry = clock_->now() + kFirstRetry;
  }
  save(inner_);
  return {};
}

CameraResult<> Engine::remove_source(std::string_view id) {
  // Declared ahead of the lock because locals are destroyed in reverse order.
  std::unique_ptr<sources::CaptureHandle> capture;  // stopped after the mutex is released
  std::lock_guard lock(mu_);
  auto it = std::find_if(inner_.sources.begin(), inner_.sources.end(),
                         [&](const SourceEntry& e) { return e.spec.id == id; });
  if (it == inner_.sources.end()) return CameraError::not_found(std::string(id));
  // Copied because the erase below invalidates `it`, while the id is still needed for the roles,
  // the registry and the layers.
  const std::string removed = it->spec.id;
  capture = std::move(it->capture);
  inner_.sources.erase(it);

  if (inner_.roles.presenter == removed) inner_.roles.presenter.reset();
  if (inner_.roles.display == removed) inner_.roles.display.reset();
  {
    // Later lookups miss the slot, but whoever already holds its shared_ptr keeps it alive. The
    // registry mutex is taken inside mu_, as in add_source.
    std::unique_lock registry(slots_->mu);
    slots_->slots.erase(removed);
  }
  for (auto& camera : inner_.cameras) {
    std::unique_lock comp(camera->composition->mu);
    auto& layers = camera->composition->composition.layers;
    std::erase_if(layers, [&](const config::Layer& l) { return l.source_id == removed; });
    // Rises for each camera, even one whose layers never named the source.
    camera->composition->version += 1;
  }
  save(inner_);
  return {};
}

CameraResult<> Engine::restart_source(std::string_view id) {
  PendingCapture pending;
  std::unique_ptr<sources::CaptureHandle> old;
  {
    std::lock_guard lock(mu_);
    SourceEntry* entry = find_source(inner_, id);
    if (!entry) return CameraError::not_found(std::string(id));
    // Only moved out here, so that stopping it happens without mu_. The slot object stays the same
    // and is merely emptied, so those who hold it need not look it up again.
    old = std::move(entry->capture);
    entry->slot->clear();
    entry->attempts = 0;
    entry->next_retry.reset();
    // The fresh token also makes any add or retry still under way for this source give up its
    // result.
    pending = reserve_capture(*entry);
  }
  old.reset();  // the old capture stops before the new one starts

  auto started = provider_->start(pending.spec, pending.slot, pending.status);
  std::lock_guard lock(mu_);
  SourceEntry* entry = reserved_source(pending.spec.id, pending.token);
  if (!entry) return CameraError::not_found(pending.spec.id);
  if (auto committed = commit_capture(*entry, std::move(started)); !committed) {
    entry->error = committed.error().message();
    // Unlike add_source, the failure is returned to the caller, yet a retry is planned all the
    // same, with the attempts counted from 0 again.
    entry->next_retry = clock_->now() + kFirstRetry;
    return committed;
  }
  return {};
}

CameraResult<> Engine::control_source(std::string_view id, std::string_view action,
                                      std::int64_t value) {
  std::lock_guard lock(mu_);
  SourceEntry* entry = find_source(inner_, id);
  if (!entry) return CameraError::not_found(std::string(id));
  // A source without a running capture gets the same error as one whose capture refuses the
  // action. mu_ is held during the call, so the capture cannot be removed under it.
  if (!entry->capture || !entry->capture->control(action, value)) {
    return CameraError::unsupported("control " + std::string(action) + " on " + std::string(id));
  }
  return {};
}

void Engine::retry_failed_sources(TimePoint now) {
  struct Retry {
    PendingCapture pending;
    std::uint32_t attempt;
  };
  // Due sources are collected and reserved under one lock, then started one by one without it. The
  // provider is asked through start_without_prompt here, unlike in add and restart.
  std::vector<Retry> due;
  {
    std::lock_guard lock(mu_);
    for (auto& entry : inner_.sources) {
      // Skips a source that is capturing, has a start pending, has no retry planned or is not due
      // yet.
      if (entry.capture || entry.starting || !entry.next_retry || *entry.next_retry > now) continue;
      const std::uint32_t n = ++entry.attempts;
      due.push_back({reserve_capture(entry), n});
    }
  }
  for (Retry& retry : due) {
    const PendingCapture& p = retry.pending;
    auto started = provider_->start_without_prompt(p.spec, p.slot, p.status);
    std::lock_guard lock(mu_);
    SourceEntry* entry = reserved_source(p.spec.id, p.token);
    if (!entry) continue;  // removed or restarted meanwhile
    const std::uint32_t n = retry.attempt;
    if (auto committed = commit_capture(*entry, std::move(started)); committed) {
      BC_INFO(kTarget, "capture recovered", {"source", entry->spec.id}, {"attempt", n});
    } else if (n < kMaxRetries) {
      entry->error = committed.error().message() + " \u2014 retrying (" + std::to_string(n) + "/" +
                     std::to_string(kMaxRetries) + ")";
      // Counted from the `now` passed in, not from the end of the start: when attempt 3 fails, the
      // next is due at now + 8 s.
      entry->next_retry = now + retry_delay(n);
    } else {
      entry->error = committed.error().message() + " \u2014 gave up retrying, press Restart";
      // Without a planned time the check above passes this source over until restart_source is
      // called.
      entry->next_retry.reset();
    }
  }
}

CameraResult<> Engine::set_role(config::Role role, std::string_view id) {
  std::lock_guard lock(mu_);
  const SourceEntry* entry = find_source(inner_, id);
  if (!entry) return CameraError::not_found(std::string(id));
  if (!may_hold(role, entry->spec.kind)) {
    return CameraError::unsupported("source " + std::string(id) + " cannot be " +
                                    std::string(config::display_name(role)));
  }
  (role == config::Role::Presenter ? inner_.roles.presenter : inner_.roles.display) =
      std::string(id);
  save(inner_);
  return {};
}

config::Roles Engine::roles() const {
  std::lock_guard lock(mu_);
  return inner_.roles;
}

std::shared_ptr<frame::FrameSlot> Engine::source_slot(std::string_view id) const {
  return slots_->find(id);
}

std::shared_ptr<frame::FrameSlot> Engine::slot_of(std::optional<std::string> id) const {
  if (!id) return nullptr;
  return slots_->find(*id);
}

std::shared_ptr<frame::FrameSlot> Engine::presenter_slot() const {
  // The id is copied under mu_ and looked up after its release. If the source is removed in
  // between, its slot is no longer found.
  std::optional<std::string> id;
  {
    std::lock_guard lock(mu_);
    id = inner_.roles.presenter;
  }
  return slot_of(std::move(id));
}

std::shared_ptr<frame::FrameSlot> Engine::display_slot() const {
  std::optional<std::string> id;
  {
    std::lock_guard lock(mu_);
    id = inner_.roles.display;
  }
  return slot_of(std::move(id));
}

std::shared_ptr<sources::SourceStatus> Engine::source_status(std::string_view id) const {
  std::lock_guard lock(mu_);
  const SourceEntry* entry = find_source(inner_, id);
  return entry ? entry->status : nullptr;
}

bool Engine::display_unavailable() const {
  std::lock_guard lock(mu_);
  if (!inner_.roles.display) return false;
  const SourceEntry* entry = find_source(inner_, *inner_.roles.display);
  // A recorded error counts as unavailable until a capture start succeeds and clears it. Otherwise
  // the status decides by its prefix, so more text may follow the word.
  if (!entry) return false;
  if (entry->error) return true;
  return entry->status->get().starts_with("unavailable");
}

SourceState Engine::view(const SourceEntry& entry) const {
  // Copies everything under the caller's lock on mu_, so the result can be read after that lock is
  // gone.
  SourceState s;
  s.spec = entry.spec;
  s.error = entry.error;
  s.status = entry.status->get();
  s.capturing = entry.capture != nullptr;
  s.next_retry = entry.next_retry;
  s.attempts = entry.attempts;
  return s;
}

std::optional<SourceState> Engine::source_state(std::string_view id) const {
  std::lock_guard lock(mu_);
  const SourceEntry* entry = find_source(inner_, id);
  if (!entry) return std::nullopt;
  return view(*entry);
}

std::vector<SourceState> Engine::source_states() const {
  std::lock_guard lock(mu_);
  std::vector<SourceState> out;
  out.reserve(inner_.sources.size());
  for (const auto& entry : inner_.sources) out.push_back(view(entry));
  return out;
}

// ---- settings ----

CameraResult<> Engine::set_keying(const keying::KeyingSettings& settings) {
  // Checked before anything is stored, so invalid settings leave the old ones in force. The inner
  // scope ends before save_now, so keying_.mu is not held while waiting for mu_; the other setters
  // do the same.
  if (auto valid = settings.validate(); !valid) return valid;
  {
    std::unique_lock holder(keying_.mu);
    keying_.value = settings;
  }
  save_now();
  return {};
}

void Engine::reset_keying() {
  // The shared lock must end before set_keying, which takes the same mutex exclusively and would
  // otherwise wait on this thread's own lock.
  keying::KeyingSettings current;
  {
    std::shared_lock holder(keying_.mu);
    current = keying_.value;
  }
  // The reset record always passes validation.
  (void)set_keying(current.reset());
}

keying::KeyingSettings Engine::keying() const {
  std::shared_lock holder(keying_.mu);
  return keying_.value;
}

void Engine::set_perf_prefs(const config::PerfPrefs& prefs) {
  {
    std::unique_lock holder(perf_.mu);
    perf_.value = prefs;
  }
  save_now();
}

std::optional<config::PerfPrefs> Engine::perf_prefs() const {
  std::shared_lock holder(perf_.mu);
  return perf_.value;
}

void Engine::set_director_prefs(const std::function<void(config::DirectorPrefs&)>& edit) {
  {
    std::unique_lock holder(director_.mu);
    // The edit runs under the exclusive lock, so it sees and changes the record as one step. It
    // must not call director_prefs or set_director_prefs, which lock the same mutex.
    edit(director_.value);
  }
  save_now();
}

config::DirectorPrefs Engine::director_prefs() const {
  std::shared_lock holder(director_.mu);
  return director_.value;
}

studio::StudioState Engine::studio_state() const {
  std::shared_lock holder(studio_.mu);
  return studio_.value;
}

CameraResult<> Engine::set_active_studio(std::string_view studio_id) {
  if (auto known = check_studio(studio_id); !known) return known;
  {
    std::unique_lock holder(studio_.mu);
    studio_.value.active = std::string(studio_id);
  }
  save_now();
  return {};
}

void Engine::set_easing(studio::Easing easing) {
  {
    std::unique_lock holder(studio_.mu);
    studio_.value.easing = easing;
  }
  save_now();
}

CameraResult<> Engine::set_placement(std::string_view studio_id,
                                     std::optional<studio::Placement> placement) {
  // An empty placement removes the stored one; if there is none, nothing changes and the call
  // still saves and succeeds.
  if (auto known = check_studio(studio_id); !known) return known;
  if (placement) {
    if (auto valid = placement->validate(); !valid) return CameraError::invalid(valid.error());
  }
  {
    std::unique_lock holder(studio_.mu);
    auto& placements = studio_.value.placements;
    if (placement) {
      placements.insert_or_assign(std::string(studio_id), *placement);
    } else if (auto it = placements.find(studio_id); it != placements.end()) {
      placements.erase(it);
    }
  }
  save_now();
  return {};
}

CameraResult<> Engine::set_look(std::string_view studio_id, std::optional<studio::Look> look) {
  if (auto known = check_studio(studio_id); !known) return known;
  if (look) {
    if (auto valid = look->validate(); !valid) return CameraError::invalid(valid.error());
  }
  {
    std::unique_lock holder(studio_.mu);
    auto& looks = studio_.value.looks;
    if (look) {
      looks.insert_or_assign(std::string(studio_id), std::move(*look));
    } else if (auto it = looks.find(studio_id); it != looks.end()) {
      looks.erase(it);
    }
  }
  save_now();
  return {};
}

CameraResult<> Engine::set_display_fit(std::string_view studio_id, studio::DisplayFit fit) {
  if (auto known = check_studio(studio_id); !known) return known;
  {
    std::unique_lock holder(studio_.mu);
    studio_.value.display_fit.insert_or_assign(std::string(studio_id), fit);
  }
  save_now();
  return {};
}

CameraResult<> Engine::set_camera_ai(std::string_view studio_id, std::string_view camera_id,
                                     bool enabled) {
  const studio::StudioDefinition* def = find_studio(studio_id);
  if (!def) return unknown_studio(studio_id);
  {
    std::unique_lock holder(studio_.mu);
    // Gets the studio's definition along with the camera id, which is why check_studio is not
    // enough here. A refusal returns before the save.
    if (auto set = studio_.value.set_ai(*def, camera_id, enabled); !set) {
      return CameraError::invalid(set.error());
    }
  }
  save_now();
  return {};
}

// ---- shutdown ----

void Engine::shutdown() {
  std::lock_guard lock(mu_);
  for (auto& camera : inner_.cameras) {
    // The exchange lets just one caller see true, so an active camera is stopped at the backend
    // once. The result is ignored so that one failure does not keep the others running.
    if (camera->active->exchange(false)) (void)backend_->stop_camera(camera->config.id);
  }
  // mu_ is held during the joins, so a render thread must not wait for mu_ on its way out. Cameras
  // go before sources, as in the destructor. Roles and settings stay, and nothing is saved.
  inner_.cameras.clear();  // each render thread is stopped and joined
  inner_.sources.clear();  // each capture stops
  std::unique_lock registry(slots_->mu);
  slots_->slots.clear();
}

}  // namespace brindlecast_core::engine
