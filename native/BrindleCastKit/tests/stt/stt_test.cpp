// The kit's speech session through the C interface: availability and languages, the microphone
// handed to the session's feed and back, a second start replacing the first, a failing task
// giving the microphone back; and a real PocketSphinx session fed by spoken sentences through a
// private PulseAudio daemon's pipe source.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "BrindleCastKit.h"
#include "base/testing/temp_dir.h"
#include "fake_recognizer.h"
#include "mic.h"
#include "private_pulse.h"
#include "stt.h"

namespace brindlecast_kit {
namespace {

using namespace std::chrono_literals;
namespace speech = brindlecast_platform::speech;
namespace pt = brindlecast_platform::capture::pulse::testing;

speech::testing::Reports& reports() {
  static speech::testing::Reports r;
  return r;
}

void on_speech(std::int32_t kind, const char* text) { reports().report()(kind, text ? text : ""); }

void clear_reports() {
  std::lock_guard lock(reports().mu);
  reports().events.clear();
}

std::string take(char* text) {
  std::string s = text ? text : "";
  vc_free(text);
  return s;
}

// Puts a scripted recogniser behind the C interface for one test.
struct ScriptedSpeech {
  std::shared_ptr<speech::testing::FakeRecognizer> port =
      std::make_shared<speech::testing::FakeRecognizer>();
  ScriptedSpeech() {
    clear_reports();
    set_speech_recognizer(port);
  }
  ~ScriptedSpeech() {
    vc_stt_stop();
    set_speech_recognizer(nullptr);
  }
};

TEST(KitSpeech, WithoutAModelNothingIsAvailable) {
  ScriptedSpeech s;
  s.port->locales.clear();
  EXPECT_EQ(vc_stt_available(), 0);
  EXPECT_EQ(vc_stt_start("en-US", &on_speech), 1);
  EXPECT_EQ(take(vc_stt_languages()), "[]");
  EXPECT_FALSE(speech_feed_installed());
}

TEST(KitSpeech, ASessionTakesTheMicrophoneUntilItStops) {
  ScriptedSpeech s;
  EXPECT_EQ(vc_stt_available(), 1);
  EXPECT_EQ(take(vc_stt_languages()), R"J([{"id":"en-US","name":"English (United States)"}])J");
  ASSERT_EQ(vc_stt_start(nullptr, &on_speech), 0);
  EXPECT_TRUE(speech_feed_installed());
  ASSERT_GE(
      reports().wait_kind(4, "native recognizer ready \u00b7 locale en-US \u00b7 input 16000 Hz"),
      0);
  vc_stt_stop();
  EXPECT_FALSE(speech_feed_installed());
  std::lock_guard lock(s.port->analyzer->mu);
  EXPECT_TRUE(s.port->analyzer->cancelled);
}

TEST(KitSpeech, ASecondStartStopsTheFirstBeforeItBegins) {
  ScriptedSpeech s;
  s.port->hold_assets = true;
  ASSERT_EQ(vc_stt_start("en-US", &on_speech), 0);
  ASSERT_TRUE(s.port->wait_in_assets(10s));
  s.port->release_assets();
  ASSERT_EQ(vc_stt_start("en-US", &on_speech), 0);
  ASSERT_GE(
      reports().wait_kind(4, "native recognizer ready \u00b7 locale en-US \u00b7 input 16000 Hz"),
      0);
  EXPECT_TRUE(speech_feed_installed());
  vc_stt_stop();
  std::this_thread::sleep_for(100ms);  // the first task, stopped while preparing, says nothing
  int ready = 0;
  for (const auto& e : reports().copy()) ready += e.text.rfind("native recognizer ready", 0) == 0;
  EXPECT_EQ(ready, 1);
}

TEST(KitSpeech, AFailedTaskReportsOnceAndGivesTheMicrophoneBack) {
  ScriptedSpeech s;
  ASSERT_EQ(vc_stt_start("fr-FR", &on_speech), 0);
  ASSERT_GE(reports().wait_kind(2, "Language fr-FR is not supported for on-device speech"), 0);
  for (int i = 0; i < 1000 && speech_feed_installed(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(speech_feed_installed());
  vc_stt_stop();
}

// ---- a real recogniser over a private PulseAudio daemon ----

// Speech of `text` by espeak-ng as 22050 Hz 16-bit mono samples.
std::vector<char> spoken(const brindlecast_base::testing::TempDir& dir, const std::string& text) {
  const std::string wav = (dir.path() / "speech.wav").string();
  const std::string cmd = "espeak-ng -s 150 -w '" + wav + "' '" + text + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(wav, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Walk the chunks to "data".
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id(bytes.data() + at, 4);
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (id == "data") {
      const std::size_t end = std::min(bytes.size(), at + 8 + size);
      return std::vector<char>(bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                               bytes.begin() + static_cast<std::ptrdiff_t>(end));
    }
    at += 8 + size + (size & 1);
  }
  return {};
}

TEST(KitSpeechPocketSphinx, SpokenSentencesGivePartialsThenAFinalTextAfterTheSpeechEnds) {
  if (!speech::pocketsphinx_recognizer()->available())
    GTEST_SKIP() << "no PocketSphinx model installed";
  if (std::system("command -v espeak-ng >/dev/null 2>&1") != 0) GTEST_SKIP() << "espeak-ng missing";
  pt::PrivatePulse daemon(pt::PipeFormat{"s16le", 22050, 1});
  if (!daemon.running()) GTEST_SKIP() << "pulseaudio cannot be started here";
  brindlecast_base::testing::TempDir dir;
  const auto audio = spoken(dir, "the director switches to the wide camera now");
  ASSERT_GT(audio.size(), 22050u);
  clear_reports();
  set_speech_recognizer(nullptr);  // the system's: PocketSphinx
  ::setenv("PULSE_SERVER", daemon.server.c_str(), 1);
  char* err = vc_mic_start("pipe_mic");
  ASSERT_EQ(err, nullptr) << err;
  ASSERT_EQ(vc_stt_start("en-US", &on_speech), 0);
  ASSERT_GE(
      reports().wait_kind(4, "native recognizer ready \u00b7 locale en-US \u00b7 input 16000 Hz"),
      0);
  pt::PipeWriter writer(daemon.fifo);
  // At the pace of speech: a pipe delivers whatever is written at once.
  const std::size_t chunk = 22050 * 2 / 10;  // 100 ms
  auto due = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < audio.size(); at += chunk) {
    ASSERT_TRUE(writer.write(audio.data() + at, std::min(chunk, audio.size() - at)));
    due += 100ms;
    std::this_thread::sleep_until(due);
  }
  const auto ended = std::chrono::steady_clock::now();
  const int final_at =
      reports().wait_for([&](const auto& e) { return e.kind == 1 && e.at > ended; }, 30s);
  ASSERT_GE(final_at, 0);
  vc_stt_stop();
  vc_mic_stop();
  ::unsetenv("PULSE_SERVER");
  const auto events = reports().copy();
  for (const auto& e : events) std::printf("%d %s\n", e.kind, e.text.c_str());
  int first_partial = -1, first_final = -1;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    if (events[i].kind == 0 && first_partial < 0) first_partial = i;
    if (events[i].kind == 1 && first_final < 0) first_final = i;
  }
  ASSERT_GE(first_partial, 0);
  EXPECT_LT(first_partial, first_final) << "no partial text before the first final one";
  // Every forced finalisation comes at least 500 ms after the result before it and is followed
  // by a final result; the speech ending with the pipe is finalised within 1.5 s
  // of the last result (the detector or the timer).
  int forced = 0;
  for (int i = 0; i < static_cast<int>(events.size()); ++i) {
    if (events[i].text.find("forcing finalize") == std::string::npos) continue;
    ++forced;
    int before = i - 1;
    while (before >= 0 && events[before].text.rfind("analyzer ", 0) != 0) --before;
    ASSERT_GE(before, 0);
    EXPECT_GE(events[i].at - events[before].at, 500ms);
    // Audio queued before the request is decoded first; then the utterance ends.
    int after = i + 1;
    while (after < static_cast<int>(events.size()) &&
           events[after].text.rfind("analyzer FINAL", 0) != 0)
      ++after;
    EXPECT_LT(after, static_cast<int>(events.size()))
        << "no final result after a forced finalisation";
  }
  int last_volatile = -1;
  for (int i = 0; i < final_at; ++i) {
    if (events[i].text.rfind("analyzer volatile", 0) == 0) last_volatile = i;
  }
  if (last_volatile >= 0 && events[last_volatile].at > ended - 200ms) {
    EXPECT_LT(events[final_at].at - events[last_volatile].at, 1500ms);
  }
  std::printf("forced finalisations: %d\n", forced);
  // The texts are words of the model's dictionary: lower-case letters, apostrophes and spaces,
  // trimmed.
  for (const auto& e : events) {
    if (e.kind != 0 && e.kind != 1) continue;
    EXPECT_FALSE(e.text.empty());
    EXPECT_NE(e.text.front(), ' ');
    EXPECT_NE(e.text.back(), ' ');
    for (char c : e.text) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '\'' || c == ' ') << e.text;
  }
}

}  // namespace
}  // namespace brindlecast_kit
