/*
 * Runs speech recognition sessions in two forms that share one statistics object and one event
 * type. An outside session clears the microphone ring, turns collection on and starts a pump
 * thread; about every 100 ms the pump takes the new samples, feeds the segmenter, transcribes at
 * most one segment and hands the outcome to the sink. A native session has no thread here: the
 * recogniser's events pass through a wrapper that counts them and forwards them. Releasing either
 * kind stops its source of events, and an outside session also joins the pump before the ring is
 * cleared.
 */
#include "stt/stt.h"

#include "util/utf8.h"

#include <chrono>
#include <system_error>

#include "audio/ring.h"
#include "base/thread.h"
#include "log/log.h"

namespace brindlecast_core::stt {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTarget = "brindlecast_core::stt";

// Whole milliseconds, rounded down: 1.9 ms gives 1. An end at or before the start gives 0, so the
// unsigned result cannot wrap.
std::uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// The test matters because calling an empty std::function throws std::bad_function_call.
void emit(const EventSink& sink, SttEvent event) {
  if (sink) sink(std::move(event));
}

// The pump thread "ruru-stt": warm-up, then one step every 100 ms until stopped.
void pump_main(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<SttStats> stats,
               std::shared_ptr<Transcribe> transcriber, EventSink sink) {
  brindlecast_base::name_current_thread("ruru-stt");
  try {
    // Samples that arrive during the warm-up belong to the first step.
    const std::uint64_t position = audio::MIC().total();

    // Half a second of silence at 16 kHz (8000 / 16000), so the tool's first run does not delay
    // real speech.
    const std::vector<float> quiet(8000, 0.0f);
    const auto warm_start = Clock::now();
    // The text is dropped, and a failure shows only in the info event: it is not counted in errors
    // and the pump still starts.
    const bool warmed = static_cast<bool>(transcriber->run(quiet));
    if (transcriber->cancelled()) return;
    emit(sink,
         SttEvent::info("whisper warm-up " + std::to_string(ms_between(warm_start, Clock::now())) +
                        " ms" + (warmed ? "" : " · FAILED")));

    // Transcriber, stats and sink are moved away here, so the warm-up event has to be sent before
    // this line.
    Pump pump(std::move(transcriber), std::move(stats), std::move(sink), position);
    // The pause comes on top of the step's own duration, so this is no fixed rate. A stop during
    // the sleep still lets one more step begin, but its run fails at once because the destructor
    // has cancelled the transcriber.
    while (!stop->load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Pump::kStepMs));
      pump.step();
    }
  } catch (const std::exception& e) {
    // Out of memory or a throwing sink: the session goes quiet instead of ending the process.
    BC_ERROR(kTarget, "speech pump stopped", {"error", e.what()});
  }
}

}  // namespace

const char* kind_name(SttEvent::Kind kind) {
  switch (kind) {
    case SttEvent::Kind::Partial:
      return "Partial";
    case SttEvent::Kind::Final:
      return "Final";
    case SttEvent::Kind::Error:
      return "Error";
    case SttEvent::Kind::Info:
      return "Info";
  }
  return "Info";
}

std::optional<std::string> SttStats::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

void SttStats::set_last_error(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  last_error_ = std::move(text);
}

// A space is owed, not written, until the next visible byte arrives, so trailing whitespace
// vanishes; leading whitespace owes nothing because the output is still empty. "  hello \n world "
// becomes "hello world".
std::optional<std::string> clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = utf8::white_space_at(text, i)) {
      pending_space = !out.empty();
      i += n;
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += text[i++];
  }
  if (out.empty()) return std::nullopt;
  // Looks at the outer characters only: "(door closes)" is dropped, "(laughs) hello" is kept.
  if (out.front() == '(' && out.back() == ')') return std::nullopt;
  if (out.front() == '[' && out.back() == ']') return std::nullopt;
  if (out.find("\xE2\x99\xAA") != std::string::npos) return std::nullopt;  // U+266A eighth note
  return out;
}

Pump::Pump(std::shared_ptr<Transcribe> transcriber, std::shared_ptr<SttStats> stats, EventSink sink,
           std::uint64_t position)
    : transcriber_(std::move(transcriber)),
      stats_(std::move(stats)),
      sink_(std::move(sink)),
      position_(position) {}

void Pump::step() {
  const std::vector<float> fresh = audio::MIC().take_since(position_);
  if (fresh.empty()) return;

  const auto step_start = Clock::now();
  std::vector<audio::Seg> segs = segmenter_.feed(fresh);
  if (segs.empty()) return;
  // One run per step: the newest final segment, else the newest partial one.
  const audio::Seg* kept = &segs.back();
  // For Partial, Final, Partial the middle one is chosen; without a Final the last stays. The
  // pointer refers into segs, which must stay unchanged until the run is over.
  for (auto it = segs.rbegin(); it != segs.rend(); ++it) {
    if (it->kind == audio::Seg::Kind::Final) {
      kept = &*it;
      break;
    }
  }
  const bool is_final = kept->kind == audio::Seg::Kind::Final;

  const auto run_start = Clock::now();
  Result<std::string> result = transcriber_->run(kept->samples);
  // A run ended by the stop is not a failure, so it touches neither the error count nor the sink.
  // A run that succeeded just before the stop is still reported.
  if (!result && transcriber_->cancelled()) return;  // the session is stopping
  const auto run_end = Clock::now();
  const std::uint64_t asr = ms_between(run_start, run_end);
  const std::uint64_t queue = ms_between(step_start, run_start);
  const std::uint64_t audio_ms = audio::samples_to_ms(kept->samples.size());
  emit(sink_, SttEvent::info(std::string("whisper ") + (is_final ? "final" : "partial") +
                             " · audio " + std::to_string(audio_ms) + " ms · asr " +
                             std::to_string(asr) + " ms · queue " + std::to_string(queue) + " ms" +
                             (result ? "" : " · FAILED")));

  if (!result) {
    stats_->errors.fetch_add(1);
    stats_->set_last_error(result.error());
    emit(sink_, SttEvent::error(result.error()));
    return;
  }
  std::optional<std::string> text = clean(*result);
  // A Final with no usable text still ends the utterance, so the remembered partial is cleared and
  // the next utterance may begin with the same words.
  if (!text) {
    if (is_final) last_partial_.clear();
    return;
  }
  if (!is_final) {
    // Repeated partials with the same text are sent once.
    if (*text != last_partial_) {
      last_partial_ = *text;
      emit(sink_, SttEvent::partial(std::move(*text)));
    }
    return;
  }
  // The statistics are stored before the event goes out, so a sink that reads them on a Final sees
  // this run's values.
  last_partial_.clear();
  stats_->asr_ms.store(asr);
  // The fixed 700 ms plus the time since this step began: a step of 450 ms so far gives 1150.
  stats_->end_to_text_ms.store(kEndSilenceMs + ms_between(step_start, Clock::now()));
  stats_->finals.fetch_add(1);
  stats_->set_last_error(std::nullopt);
  emit(sink_, SttEvent::final_text(std::move(*text)));
}

Result<std::unique_ptr<Stt>> Stt::start(std::shared_ptr<Transcribe> transcriber, EventSink sink) {
  std::unique_ptr<Stt> s(new Stt());
  audio::MIC().clear();
  audio::COLLECT.store(true, std::memory_order_relaxed);
  s->stats_->listening.store(true);
  try {
    // The session keeps its own reference for cancelling, taken before the parameter is moved into
    // the thread.
    s->transcriber_ = transcriber;
    s->thread_.emplace(pump_main, s->stop_, s->stats_, std::move(transcriber), std::move(sink));
  } catch (const std::system_error& e) {
    // No pump: collection must not stay on with nobody taking the samples.
    audio::COLLECT.store(false, std::memory_order_relaxed);
    s->stats_->listening.store(false);
    audio::MIC().clear();
    BC_ERROR(kTarget, "speech pump thread did not start", {"error", e.code().message()});
    return Err("stt thread: " + e.code().message());
  }
  s->engine_ = "whisper";
  // Set only on success: after a failed start the destructor still runs and cancels the
  // transcriber, but logs no "stopped" line.
  s->started_ = true;
  BC_INFO(kTarget, "speech session started", {"engine", "whisper"});
  return s;
}

Result<std::unique_ptr<Stt>> Stt::start_native(NativeStt& native, const std::string& language,
                                               EventSink sink) {
  // Made before the session exists because events may arrive while native.start() is still
  // running. The wrapper shares ownership, so the counters outlive a late event.
  auto stats = std::make_shared<SttStats>();
  EventSink wrapped = [stats, sink = std::move(sink)](SttEvent event) {
    if (event.kind == SttEvent::Kind::Error) {
      stats->errors.fetch_add(1);
      stats->set_last_error(event.text);
    } else if (event.kind == SttEvent::Kind::Final) {
      stats->finals.fetch_add(1);
      stats->set_last_error(std::nullopt);
    }
    emit(sink, std::move(event));
  };
  auto guard = native.start(language, std::move(wrapped));
  if (!guard) return Err(std::move(guard).error());
  std::unique_ptr<Stt> s(new Stt());
  s->stats_ = std::move(stats);
  s->guard_ = std::move(*guard);
  s->stats_->listening.store(true);
  s->started_ = true;
  BC_INFO(kTarget, "speech session started", {"engine", "native"}, {"language", language});
  return s;
}

// The stop flag is set before the cancel, so a pump coming back from an aborted run finds it and
// leaves its loop. The ring is cleared only after the join, when the pump can no longer read from
// it.
Stt::~Stt() {
  stop_->store(true);
  if (transcriber_) transcriber_->cancel();
  guard_.reset();  // stops the native recogniser
  if (!thread_) {
    stats_->listening.store(false);
    if (started_) BC_INFO(kTarget, "speech session stopped", {"engine", engine_});
    return;
  }
  audio::COLLECT.store(false, std::memory_order_relaxed);
  stats_->listening.store(false);
  if (thread_->joinable()) thread_->join();
  audio::MIC().clear();
  if (started_) BC_INFO(kTarget, "speech session stopped", {"engine", engine_});
}

}  // namespace brindlecast_core::stt
