/*
 * Turns recognised speech into director events and the director's asks into language-model
 * answers, with one transcript shared by both paths. Recogniser events enter through on_event,
 * which updates the transcript and sends a Speech event for a new final or for a longer partial
 * that has settled. Asks enter through on_ask, where busy_ admits one request thread at a time;
 * request builds an asker, reads transcript and director state under their locks, and sends back
 * the answer or the error. Settings are copied out before use, so tool and model lookups run
 * without the settings lock.
 */
#include "brain/brain.h"

#include <algorithm>
#include <iterator>
#include <thread>

#include "base/thread.h"
#include "director/context.h"
#include "llm/server_record.h"
#include "log/log.h"
#include "stt/whisper.h"
#include "util/utf8.h"

namespace brindlecast_core::brain {
namespace fs = std::filesystem;
using director::Event;
using Clock = std::chrono::steady_clock;

namespace {

// Returned by build_asker when no asker can be made; request then reports it like any other failed
// answer.
constexpr char kNoModel[] =
    "no language model available (Apple Intelligence off and no llama model installed)";
constexpr char kPrewarm[] = "You pick the camera for a live talk.";

// Counts each change from white space to anything else, so "go to  camera two" gives 4 despite the
// double space, and a lone dash between spaces counts as a word.
size_t word_count(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char32_t cp : utf8::decode(text)) {
    const bool space = utf8::is_white_space(cp);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

// An unset start gives 0, which is what the first partial of an utterance and a final without
// partials report.
std::uint64_t ms_between(std::optional<Clock::time_point> from, Clock::time_point to) {
  if (!from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - *from).count());
}

// The first `n` characters (Unicode scalar values) of `text`.
std::string first_chars(const std::string& text, size_t n) {
  std::string out;
  size_t count = 0;
  for (char32_t cp : utf8::decode(text)) {
    // The count runs over decoded characters, not bytes, so a multi-byte character is never cut in
    // half.
    if (count++ == n) break;
    utf8::append(out, cp);
  }
  return out;
}

// Starts a detached thread; false when the system cannot start one.
template <class F>
bool spawn_detached(F&& fn, const char* name = nullptr) {
  // The std::thread constructor throws std::system_error when no thread can be started; callers
  // get false and can undo what they had prepared.
  try {
    std::thread t([fn = std::forward<F>(fn), name]() mutable {
      if (name) brindlecast_base::name_current_thread(name);
      fn();
    });
    // Without the detach, destroying the still joinable thread object would end the process.
    // Nothing can join the thread later, so fn must own or share everything it uses.
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

// A space is held back until the next kept character, so none appears at the start or end and a
// run of them becomes one. Other characters vanish without leaving a gap: " It's Cam-2, now! "
// becomes "its cam2 now", and "a - b" becomes "a b".
std::string norm(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (char32_t cp : utf8::decode(text)) {
    if (utf8::is_white_space(cp) || utf8::is_c_space(cp)) {
      pending_space = !out.empty();
      continue;
    }
    if (!utf8::is_alphanumeric(cp)) continue;
    if (pending_space) out += ' ';
    pending_space = false;
    utf8::append(out, utf8::to_lower(cp));
  }
  return out;
}

void json_write(json::ObjectWriter& w, const ModelInfo& m) {
  w.add("id", m.id)
      .add("kind", m.kind)
      .add("name", m.name)
      .add("license", m.license)
      .add("size", m.size)
      .add("installed", m.installed)
      .add("selected", m.selected);
}

void json_write(json::ObjectWriter& w, const BrainStatus& s) {
  // An empty optional becomes a JSON null, so its key is still written.
  const auto nullable = [](const std::optional<std::string>& v) {
    return v ? json::Value(*v) : json::Value();
  };
  w.add("stt_listening", s.stt_listening)
      .add("stt_ready", s.stt_ready)
      .add("stt_engine", s.stt_engine)
      .add("stt_pref", s.stt_pref)
      .add("stt_asr_ms", s.stt_asr_ms)
      .add("stt_end_to_text_ms", s.stt_end_to_text_ms)
      .add("stt_finals", s.stt_finals)
      .add("stt_errors", s.stt_errors)
      .add("stt_error", nullable(s.stt_error))
      .add("llm_ready", s.llm_ready)
      .add("llm_engine", s.llm_engine)
      .add("llm_apple", s.llm_apple)
      .add("llm_ms", s.llm_ms)
      .add("llm_ok", s.llm_ok)
      .add("llm_failed", s.llm_failed)
      .add("llm_error", nullable(s.llm_error))
      .add("last_decision", nullable(s.last_decision))
      .add("models", s.models)
      .add("transcript", s.transcript)
      .add("partial", nullable(s.partial));
}

// ---- construction and settings ----------------------------------------------------------------

Brain::Brain(std::shared_ptr<director::runner::Runner> runner, fs::path models_folder,
             director::DirectorTimings timings, Options options)
    : runner_(std::move(runner)),
      models_(std::move(models_folder)),
      timings_(timings),
      options_(std::move(options)) {}

Brain::~Brain() = default;

std::shared_ptr<Brain> Brain::create(std::shared_ptr<director::runner::Runner> runner,
                                     fs::path models_folder, director::DirectorTimings timings,
                                     Options options) {
  // The constructor is private, so std::make_shared cannot reach it. The object must live in a
  // shared_ptr because shared_from_this and weak_from_this are used later.
  std::shared_ptr<Brain> brain(
      new Brain(std::move(runner), std::move(models_folder), timings, std::move(options)));
  // Runs before the ask hook is registered, so no server started by this Brain can be mistaken for
  // the leftover one.
  llm::server_record::stop_orphan(brain->server_note());
  // The Brain owns a share of the runner, and the runner is given this hook. A strong pointer here
  // could keep both alive in a cycle.
  std::weak_ptr<Brain> weak = brain;
  brain->runner_->on_ask([weak] {
    if (auto b = weak.lock()) b->on_ask();
  });
  return brain;
}

void Brain::set_native_stt(std::shared_ptr<stt::NativeStt> recogniser) {
  std::lock_guard lock(settings_mu_);
  settings_.native_stt = std::move(recogniser);
}

void Brain::set_native_llm(std::shared_ptr<llm::NativeLm> model) {
  std::lock_guard lock(settings_mu_);
  settings_.native_llm = std::move(model);
}

// Returns a copy, so callers work on one consistent set of values after the lock is released. The
// copied shared_ptrs keep the native recogniser and model alive even if a setter replaces them
// meanwhile.
Brain::Settings Brain::settings() {
  std::lock_guard lock(settings_mu_);
  return settings_;
}

// "auto" and "native" behave alike here: both use the native recogniser when it is set and
// available, and otherwise lead to Whisper.
bool Brain::native_usable(const Settings& s) const {
  return s.pref != "whisper" && s.native_stt && s.native_stt->available();
}

std::optional<fs::path> Brain::tool(std::string_view name) const {
  return proc::find_tool(name, options_.places);
}

// Needs both an entry in the model list and its file in the models folder; an unknown id gives the
// same empty result as a model that is not installed.
std::optional<fs::path> Brain::installed_model(const std::string& id) const {
  auto m = models::find(id);
  if (!m || !m->installed(models_)) return std::nullopt;
  return models_ / m->file;
}

// ---- listening ------------------------------------------------------------------------------

Status Brain::set_stt(bool on) {
  // Held through the whole start, so two callers cannot both find no session and start one each.
  // Switching on while a session exists keeps that session as it is.
  std::lock_guard lock(session_mu_);
  if (!on) {
    session_.reset();
    return ok();
  }
  if (session_) return ok();
  return start_session_locked();
}

Status Brain::start_session_locked() {
  // The session belongs to the Brain, so its event sink holds a weak pointer; events that arrive
  // after the Brain is gone are dropped.
  std::weak_ptr<Brain> weak = weak_from_this();
  stt::EventSink sink = [weak](stt::SttEvent e) {
    if (auto b = weak.lock()) b->on_event(std::move(e));
  };
  const Settings s = settings();
  const bool native = native_usable(s);
  runner_->note("stt", "starting speech: pref=" + s.pref + " engine=" +
                           (native ? "native" : "whisper") + " lang=" + json::quote(s.language));
  if (native) {
    // The sink is passed without a move because the Whisper path below still needs it if the
    // native start fails.
    auto started = stt::Stt::start_native(*s.native_stt, s.language, sink);
    if (started) {
      session_ = std::move(*started);
      return ok();
    }
    // A failed native start is noted and falls through to Whisper; the caller sees an error only
    // if that fails too.
    runner_->note("error", "Native speech unavailable (" + started.error() + "), using Whisper");
  }
  auto whisper = tool("whisper-cli");
  if (!whisper) return Err("whisper-cli not found");
  auto model = installed_model(s.stt_model);
  if (!model) return Err("speech model not installed");
  auto started = stt::Stt::start(
      std::make_shared<stt::Whisper>(*whisper, *model, s.language, stt::Whisper::kTimeLimit),
      std::move(sink));
  if (!started) return Err(started.error());
  session_ = std::move(*started);
  return ok();
}

Status Brain::restart_session() {
  {
    // The lock ends with this block because set_stt takes the same non-recursive mutex. With no
    // session there is nothing to restart, and the changed settings wait for the next start.
    std::lock_guard lock(session_mu_);
    if (!session_) return ok();
  }
  if (auto off = set_stt(false); !off) return off;
  return set_stt(true);
}

Status Brain::set_stt_engine(std::string_view engine) {
  if (engine != "auto" && engine != "native" && engine != "whisper") {
    return Err("unknown speech engine " + json::quote(engine));
  }
  {
    // The preference is stored before the restart and stays stored if the restart fails, so a
    // later start uses it.
    std::lock_guard lock(settings_mu_);
    settings_.pref = std::string(engine);
  }
  return restart_session();
}

Status Brain::set_stt_language(std::string language) {
  {
    std::lock_guard lock(settings_mu_);
    settings_.language = std::move(language);
  }
  return restart_session();
}

Status Brain::select_models(std::optional<std::string> stt_id, std::optional<std::string> llm_id) {
  const auto check = [](const std::optional<std::string>& id, const char* kind) -> Status {
    if (!id) return ok();
    auto m = models::find(*id);
    if (!m || m->kind != kind) return Err(std::string("unknown ") + kind + " model " + *id);
    return ok();
  };
  // Both ids are checked before either is stored, so a bad language-model id leaves the speech
  // model unchanged too. The kind must match as well: a speech model's id is refused as a language
  // model.
  if (auto r = check(stt_id, "stt"); !r) return r;
  if (auto r = check(llm_id, "llm"); !r) return r;
  // The new ids are read when a session next starts or an asker is next built; nothing is
  // restarted here.
  std::lock_guard lock(settings_mu_);
  if (stt_id) settings_.stt_model = *stt_id;
  if (llm_id) settings_.llm_model = *llm_id;
  return ok();
}

// The list comes from the native recogniser, so it is empty whenever Whisper would be used, also
// when the preference is "whisper".
std::vector<stt::Language> Brain::stt_languages() {
  const Settings s = settings();
  if (!native_usable(s)) return {};
  return s.native_stt->languages();
}

// ---- speech events --------------------------------------------------------------------------

void Brain::on_event(stt::SttEvent event) {
  using Kind = stt::SttEvent::Kind;
  switch (event.kind) {
    case Kind::Info:
      runner_->note("stt", event.text);
      return;
    case Kind::Error:
      runner_->note("error", "Speech recognition failed: " + event.text);
      runner_->send(Event::SttError{now()});
      return;
    case Kind::Partial: {
      const size_t words = word_count(event.text);
      std::uint64_t seq;
      {
        std::lock_guard lock(transcript_mu_);
        auto& t = transcript_;
        const auto at = Clock::now();
        // Set by the first partial of an utterance and reset by its final. Partials at 0, 400 and
        // 900 ms are noted with gaps of 0, 400 and 500 ms and utterance lengths of 0, 400 and 900
        // ms.
        if (!t.first_partial_at) t.first_partial_at = at;
        const std::uint64_t gap = ms_between(t.last_partial_at, at);
        t.last_partial_at = at;
        const std::uint64_t utterance = ms_between(t.first_partial_at, at);
        runner_->note("stt", "partial +" + std::to_string(gap) + " ms (utterance " +
                                 std::to_string(utterance) + " ms, " + std::to_string(words) +
                                 " words): " + event.text);
        t.partial = event.text;
        // The number identifies this partial; a timer started for an earlier one finds a different
        // value and stays silent.
        seq = ++t.partial_seq;
      }
      // Four words or more are needed before a partial may trigger a decision; shorter ones still
      // show in the transcript state.
      if (words > 3) {
        // The strong pointer keeps the Brain alive while the detached timer sleeps.
        auto self = shared_from_this();
        // Without a timer thread this partial simply never triggers a decision on its own.
        spawn_detached([self, text = std::move(event.text), seq]() mutable {
          self->partial_timer(std::move(text), seq);
        });
      }
      return;
    }
    case Kind::Final: {
      runner_->note("speech", event.text);
      bool same;
      {
        std::lock_guard lock(transcript_mu_);
        auto& t = transcript_;
        const auto at = Clock::now();
        const std::uint64_t after_first = ms_between(t.first_partial_at, at);
        const std::uint64_t after_last = ms_between(t.last_partial_at, at);
        runner_->note("stt", "final: " + std::to_string(after_first) + " ms after first partial, " +
                                 std::to_string(after_last) + " ms after last partial (" +
                                 std::to_string(utf8::decode(event.text).size()) + " chars)");
        t.first_partial_at.reset();
        t.last_partial_at.reset();
        // Cancels a timer still waiting on the last partial, as the final now speaks for the
        // utterance.
        ++t.partial_seq;
        // Taken and emptied in one step, so the comparison counts for one final only. If a request
        // already used the partial "show the stage" and the final is "Show the stage.", no second
        // Speech event is sent; the same sentence spoken again later does send one. A final
        // without letters or digits also equals an empty last_norm and sends nothing.
        const std::string last = std::exchange(t.last_norm, std::string());
        same = norm(event.text) == last;
        t.partial.reset();
        t.finals.push_back(std::move(event.text));
        // Keeps the newest 50 finals, dropping from the front.
        if (t.finals.size() > kMaxFinals)
          t.finals.erase(t.finals.begin(), t.finals.end() - kMaxFinals);
      }
      if (!same) runner_->send(Event::Speech{now()});
      return;
    }
  }
}

// Runs on its own thread and waits, 350 ms by default, for the speaker to pause. It fires if no
// partial or final arrived in that time and no request has already used the same words.
void Brain::partial_timer(std::string text, std::uint64_t seq) {
  std::this_thread::sleep_for(options_.partial_settle);
  bool fire;
  {
    std::lock_guard lock(transcript_mu_);
    fire = transcript_.partial_seq == seq && norm(text) != transcript_.last_norm;
  }
  if (fire) runner_->send(Event::Speech{now()});
}

// ---- decisions ------------------------------------------------------------------------------

void Brain::on_ask() {
  // The exchange tests and claims the flag in one step, so of two simultaneous asks just one
  // starts a thread. An ask that arrives during a request is dropped, not queued.
  if (busy_.exchange(true)) return;
  auto self = shared_from_this();
  // If the thread cannot start, request never runs to clear the flag, so it is cleared here;
  // otherwise every later ask would be refused.
  if (!spawn_detached([self] { self->request(); }, "ruru-llm"))
    busy_.store(false, std::memory_order_release);
}

std::shared_ptr<llm::LlamaServer> Brain::cached_server(const Settings& s) {
  auto server_tool = tool("llama-server");
  auto model = installed_model(s.llm_model);
  if (!server_tool || !model) return nullptr;
  std::lock_guard lock(server_mu_);
  // Checked under the same lock in which shutdown sets it, so no server can be created after
  // shutdown has passed.
  if (shut_down_) return nullptr;
  // Reuses the server while tool and model stay the same, and replaces it when either changes.
  // Normalised paths keep "models/./a" and "models/a" from counting as a change. An asker already
  // built keeps its share of the old server.
  if (!server_ || server_->tool().lexically_normal() != server_tool->lexically_normal() ||
      server_->model().lexically_normal() != model->lexically_normal()) {
    server_ = llm::LlamaServer::create(*server_tool, *model, llm::LlamaServer::Timings{}, nullptr,
                                       server_note());
  }
  return server_;
}

void Brain::shutdown() {
  std::lock_guard lock(server_mu_);
  shut_down_ = true;
  // An asker built earlier may share the server; stopping it stops it for them too.
  if (server_) server_->shutdown();
}

// Gathers the usable askers in order of preference: the native model, the local server, then the
// one-shot command line tool. It is rebuilt for each request, so changed settings, newly installed
// models and the current value of lean apply from the next ask.
Result<std::shared_ptr<llm::Ask>> Brain::build_asker() {
  const Settings s = settings();
  std::vector<std::shared_ptr<llm::Ask>> askers;
  if (s.native_llm && s.native_llm->available()) {
    askers.push_back(std::make_shared<llm::Apple>(s.native_llm, lean.load()));
  }
  if (auto server = cached_server(s)) askers.push_back(server);
  auto cli = tool("llama-completion");
  auto model = installed_model(s.llm_model);
  if (cli && model) askers.push_back(std::make_shared<llm::LlamaCli>(*cli, *model));
  if (askers.empty()) return Err(kNoModel);
  return std::shared_ptr<llm::Ask>(std::make_shared<llm::Chain>(std::move(askers)));
}

void Brain::request() {
  const auto start = Clock::now();
  Result<std::string> result = Err(std::string());
  auto asker = build_asker();
  if (!asker) {
    result = Err(asker.error());
  } else {
    director::context::Context ctx;
    std::string hint;
    {
      std::lock_guard lock(transcript_mu_);
      // Remembers the words this request is based on, so that neither a waiting timer nor a
      // matching final asks about them again. With no partial it becomes empty.
      transcript_.last_norm = transcript_.partial ? norm(*transcript_.partial) : std::string();
      std::optional<std::string_view> partial;
      if (transcript_.partial) partial = *transcript_.partial;
      // The director is read while the transcript lock is held, in the declared lock order, so the
      // context and last_norm describe the same transcript. The slow model call comes after both
      // are released.
      runner_->with([&](const director::Director& d) {
        ctx = director::context::build(d, transcript_.finals, partial);
        hint = d.profile().prompt_hint;
      });
    }
    const auto deadline = static_cast<std::int64_t>(timings_.llm_deadline_ms);
    // Keeps 150 ms of the deadline in reserve: a deadline of 2000 ms gives a budget of 1850 ms,
    // and one of 100 ms gives 0 rather than a negative value.
    const llm::Millis budget(std::max<std::int64_t>(deadline - 150, 0));
    result = (*asker)->ask(ctx, hint, budget);
  }
  const auto took = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  request_ms_.store(took);
  if (!result) {
    failures_.fetch_add(1);
    runner_->note("error", "LLM failed: " + result.error());
    {
      std::lock_guard lock(result_mu_);
      request_error_ = result.error();
    }
    runner_->send(Event::LlmError{now()});
  } else {
    answers_.fetch_add(1);
    {
      std::lock_guard lock(result_mu_);
      request_error_.reset();
      // The status keeps just the first 300 characters, while the event below carries the whole
      // answer.
      last_decision_ = first_chars(*result, kDecisionChars);
    }
    runner_->note("llm", "LLM answered in " + std::to_string(took) + " ms");
    runner_->send(Event::LlmAnswer{std::move(*result), now()});
  }
  // Cleared last, with release order, so a caller that sees busy() return false also sees the
  // counters and results stored above.
  busy_.store(false, std::memory_order_release);
}

// ---- warm-up and status ---------------------------------------------------------------------

void Brain::warm() {
  // Each slow step gets its own detached thread, which shares ownership of what it uses and does
  // not need the Brain. Failed warm-ups are ignored; a later real request reports its own errors.
  const Settings s = settings();
  if (!native_usable(s)) {
    auto whisper = tool("whisper-cli");
    auto model = installed_model(s.stt_model);
    if (whisper && model) {
      auto w =
          std::make_shared<stt::Whisper>(*whisper, *model, s.language, stt::Whisper::kTimeLimit);
      spawn_detached([w] {
        // 8000 zero samples are half a second at 16 kHz, enough to run the tool and model once.
        const std::vector<float> silence(8000, 0.0f);
        (void)w->run(silence);
      });
    }
  }
  if (s.native_llm && s.native_llm->available()) s.native_llm->prewarm(kPrewarm);
  if (auto server = cached_server(s)) {
    const auto limit = options_.server_warm_limit;
    spawn_detached([server, limit] { (void)server->warm(limit); });
  }
}

BrainStatus Brain::status() {
  // Session before transcript, as the lock order demands; both stay held to the end so the session
  // figures and the transcript belong together. The settings and result locks are taken inside
  // them.
  std::lock_guard session_lock(session_mu_);
  std::lock_guard transcript_lock(transcript_mu_);
  const Settings s = settings();
  BrainStatus st;
  const bool native = native_usable(s);
  st.stt_engine = native ? "native" : "whisper";
  st.stt_ready = native || (tool("whisper-cli") && installed_model(s.stt_model));
  st.stt_pref = s.pref;
  // Without a session the speech counters keep their defaults of false, 0 and no error.
  if (session_) {
    const auto& stats = *session_->stats();
    st.stt_listening = stats.listening.load();
    st.stt_asr_ms = stats.asr_ms.load();
    st.stt_end_to_text_ms = stats.end_to_text_ms.load();
    st.stt_finals = stats.finals.load();
    st.stt_errors = stats.errors.load();
    st.stt_error = stats.last_error();
  }
  const bool apple = s.native_llm && s.native_llm->available();
  const bool llm_model = installed_model(s.llm_model).has_value();
  const bool server = llm_model && tool("llama-server");
  const bool one_shot = llm_model && tool("llama-completion");
  st.llm_ready = apple || server || one_shot;
  // Follows the order in build_asker: the native model is named first, and "llama" covers both the
  // server and the one-shot tool.
  st.llm_engine = apple ? "apple" : (server || one_shot) ? "llama" : "none";
  st.llm_apple = s.native_llm ? s.native_llm->reason() : "none";
  st.llm_ms = request_ms_.load();
  st.llm_ok = answers_.load();
  st.llm_failed = failures_.load();
  {
    std::lock_guard lock(result_mu_);
    st.llm_error = request_error_;
    st.last_decision = last_decision_;
  }
  for (const auto& m : models::manifest()) {
    st.models.push_back({m.id, m.kind, m.name, m.license, m.size, m.installed(models_),
                         m.id == s.stt_model || m.id == s.llm_model});
  }
  const auto& f = transcript_.finals;
  // Copies the last five finals, oldest first; with three stored, min gives 3 and the range starts
  // at the beginning.
  st.transcript.assign(f.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(f.size(), 5)),
                       f.end());
  st.partial = transcript_.partial;
  return st;
}

}  // namespace brindlecast_core::brain
