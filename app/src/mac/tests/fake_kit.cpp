/*
 * Answers the bridge's kit calls from one process-wide script and records their arguments there. A
 * test resets the script, sets the answers it wants, passes fake_api() to the code under test and
 * then reads the records. The script's mutex guards the recorded lists against calls from several
 * threads. Texts go out as heap copies, and fake_free counts their return, so a test can check
 * that each was released.
 */
#include "mac/tests/fake_kit.h"

#include <algorithm>

namespace brindlecast_lib::mac::testing {
namespace {

// An unset text stays null and an empty one becomes an empty string, so tests can script both.
// strdup matches the std::free in fake_free.
char* copy(const std::optional<std::string>& s) { return s ? strdup(s->c_str()) : nullptr; }
// Building a std::string from null is undefined, and the marker keeps a null argument distinct
// from an empty one.
std::string str(const char* s) { return s ? s : "<null>"; }

void fake_free(char* t) {
  if (t) fake().frees.fetch_add(1);
  std::free(t);
}

// Arguments are recorded before the outcome is chosen, so refused starts show up too. The
// callbacks are dropped: tests call on_frame and on_status themselves.
int64_t fake_capture_start(const char* spec, int32_t fps, FrameCallback, StatusCallback, void* ctx,
                           char** err) {
  auto& f = fake();
  std::lock_guard lock(f.mu);
  f.specs.push_back(str(spec));
  f.fps.push_back(fps);
  f.ctxs.push_back(ctx);
  // Leaves *err untouched, so the caller sees the value it put there before the call.
  if (f.start_error_null) return 0;
  if (f.start_error) {
    *err = copy(f.start_error);
    return 0;
  }
  return f.next_id++;
}

int32_t fake_capture_control(int64_t, const char* command, int32_t value) {
  auto& f = fake();
  std::lock_guard lock(f.mu);
  f.commands.push_back(str(command));
  f.values.push_back(value);
  return f.control_answer;
}

void fake_capture_stop(int64_t id) {
  auto& f = fake();
  void (*hook)(void*) = nullptr;
  void* ctx = nullptr;
  {
    std::lock_guard lock(f.mu);
    f.stopped.push_back(id);
    hook = f.on_stop;
    // The context of the latest start, not one looked up by id, so the hook suits tests with a
    // single open capture.
    if (!f.ctxs.empty()) ctx = f.ctxs.back();
  }
  // Runs after the lock is released, because the mutex is not recursive and a hook that led to
  // another fake function would deadlock.
  if (hook) hook(ctx);
}

char* fake_list_sources() {
  std::lock_guard lock(fake().mu);
  return copy(fake().listing);
}

char* fake_mic_start(const char* id) {
  std::lock_guard lock(fake().mu);
  fake().mic_ids.push_back(str(id));
  return copy(fake().mic_error);
}

int32_t fake_stt_available() { return fake().stt_available; }
int32_t fake_stt_start(const char* locale, SpeechCallback cb) {
  std::lock_guard lock(fake().mu);
  fake().locales.push_back(str(locale));
  // Kept so that a test can play the recogniser and deliver results through it.
  fake().speech = cb;
  return fake().stt_start_answer;
}
char* fake_stt_languages() {
  std::lock_guard lock(fake().mu);
  return copy(fake().languages);
}
void fake_stt_stop() {
  std::lock_guard lock(fake().mu);
  ++fake().stt_stops;
}

int32_t fake_llm_available() { return fake().llm_available; }
char* fake_llm_reason() {
  std::lock_guard lock(fake().mu);
  return copy(fake().llm_reason);
}
void fake_llm_prewarm(const char* t) {
  std::lock_guard lock(fake().mu);
  fake().prewarms.push_back(str(t));
}
// The time limit is only recorded; the answer, or null when none is set, comes back at once.
char* fake_llm_ask(const char* s, const char* u, const char* c, const char* t, int32_t ms) {
  std::lock_guard lock(fake().mu);
  fake().asks.push_back({str(s), str(u), str(c), str(t)});
  fake().deadlines.push_back(ms);
  return copy(fake().llm_answer);
}

int64_t fake_segment_create() {
  std::lock_guard lock(fake().mu);
  return fake().next_segmenter++;
}
void fake_segment_set_quality(int64_t, int32_t q) {
  std::lock_guard lock(fake().mu);
  fake().qualities.push_back(q);
}
void fake_segment_destroy(int64_t h) {
  std::lock_guard lock(fake().mu);
  fake().segment_destroyed.push_back(h);
}
int32_t fake_segment_run(int64_t, const uint8_t* px, int32_t, int32_t, int64_t bpr, uint8_t* mask,
                         int64_t capacity, int32_t* mw, int32_t* mh) {
  auto& f = fake();
  std::lock_guard lock(f.mu);
  // Only the addresses are kept, for checking which buffers were passed; the pixels may be gone
  // later.
  f.run_pixels.push_back(px);
  f.run_masks.push_back(mask);
  f.run_bpr.push_back(bpr);
  f.run_capacity.push_back(capacity);
  // On failure the mask and its size are left unwritten.
  if (f.segment_code != 0) return f.segment_code;
  const std::int64_t n = std::int64_t{f.mask_w} * f.mask_h;
  // Writing stops at the capacity, though the full mask size is still reported. The values wrap at
  // 256: index 85 gives 255 and index 86 gives 2.
  for (std::int64_t i = 0; i < std::min(n, capacity); ++i)
    mask[i] = static_cast<std::uint8_t>(i * 3);
  *mw = f.mask_w;
  *mh = f.mask_h;
  return 0;
}

}  // namespace

FakeKit& fake() {
  // Never deleted, so a handle released during program exit still finds it.
  static FakeKit* f = new FakeKit;
  return *f;
}

// Fields are reset one by one because the mutex and the atomic make FakeKit unassignable. A new
// field needs a line here with the same default as in the struct, or its value leaks into the next
// test.
void reset_fake() {
  auto& f = fake();
  std::lock_guard lock(f.mu);
  f.start_error.reset();
  f.start_error_null = false;
  f.next_id = 41;
  f.control_answer = 1;
  f.listing.reset();
  f.mic_error.reset();
  f.stt_available = 1;
  f.stt_start_answer = 0;
  f.languages.reset();
  f.llm_available = 0;
  f.llm_reason = "unavailable";
  f.llm_answer.reset();
  f.segment_code = 0;
  f.mask_w = f.mask_h = 0;
  f.specs.clear();
  f.fps.clear();
  f.ctxs.clear();
  f.stopped.clear();
  f.commands.clear();
  f.values.clear();
  f.mic_ids.clear();
  f.locales.clear();
  f.speech = nullptr;
  f.stt_stops = 0;
  f.prewarms.clear();
  f.asks.clear();
  f.deadlines.clear();
  f.segment_destroyed.clear();
  f.qualities.clear();
  f.run_bpr.clear();
  f.run_capacity.clear();
  f.run_pixels.clear();
  f.run_masks.clear();
  f.next_segmenter = 7;
  f.frees.store(0);
  f.on_stop = nullptr;
}

const KitApi& fake_api() {
  // Built once, on first use. An entry not set here keeps KitApi's own default.
  static const KitApi api = [] {
    KitApi a;
    a.free = fake_free;
    a.capture_start = fake_capture_start;
    a.capture_control = fake_capture_control;
    a.capture_stop = fake_capture_stop;
    a.list_sources = fake_list_sources;
    a.mic_start = fake_mic_start;
    a.stt_available = fake_stt_available;
    a.stt_start = fake_stt_start;
    a.stt_languages = fake_stt_languages;
    a.stt_stop = fake_stt_stop;
    a.llm_available = fake_llm_available;
    a.llm_reason = fake_llm_reason;
    a.llm_prewarm = fake_llm_prewarm;
    a.llm_ask = fake_llm_ask;
    a.segment_create = fake_segment_create;
    a.segment_set_quality = fake_segment_set_quality;
    a.segment_destroy = fake_segment_destroy;
    a.segment_run = fake_segment_run;
    return a;
  }();
  return api;
}

}  // namespace brindlecast_lib::mac::testing
