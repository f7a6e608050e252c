// The speech session over a scripted recogniser: the ready line, results and their lines, the
// finalisation timer, errors, stop in every state, the feed's conversion, and the locale list.

#include "speech/session.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fake_recognizer.h"

namespace brindlecast_platform::speech {
namespace {

using namespace std::chrono_literals;
using testing::FakeRecognizer;
using testing::Reports;

// The locale and the rate are the defaults of the fakes; tests that change either spell out their
// own line.
const std::string kReady = "native recognizer ready \u00b7 locale en-US \u00b7 input 16000 Hz";

// Holds everything the session's callbacks touch, so it must stay alive until the task has ended.
struct Live {
  std::shared_ptr<FakeRecognizer> port = std::make_shared<FakeRecognizer>();
  Reports reports;
  std::atomic<int> failed{0};
  std::shared_ptr<Session> session;

  void start(std::string locale = "en-US") {
    session =
        Session::create(port, std::move(locale), reports.report(), [this] { failed.fetch_add(1); });
    // A failed ASSERT leaves only start(), not the calling test.
    ASSERT_TRUE(session->begin());
  }
  // Takes the lock and notifies because the task may already be asleep in next_result.
  void push(Transcript t) {
    std::lock_guard lock(port->analyzer->mu);
    port->analyzer->results.push_back(std::optional<Transcript>(std::move(t)));
    port->analyzer->cv.notify_all();
  }
  ~Live() {
    if (session) {
      // Stopping is also right after a failure or an earlier stop. The wait keeps reports and
      // failed alive until the task can no longer call into them.
      session->stop();
      EXPECT_TRUE(session->wait_ended(10s));
    }
  }
};

TEST(SpeechSession, ReportsReadyThenEachResultWithItsLineAndText) {
  Live r;
  r.start();
  ASSERT_GE(r.reports.wait_kind(kInfo, kReady), 0);
  r.push({"  hello there \n", false, 0.0, 1.234});
  r.push({" \t ", false, 0.0, 1.5});
  r.push({"hello there world", true, 0.0, 2.0});
  ASSERT_GE(r.reports.wait_kind(kFinal, "hello there world"), 0);
  const auto events = r.reports.copy();
  // The ready line, then line and text for the partial, the line alone for the blank result, and
  // line and text for the final: 1 + 2 + 1 + 2 = 6. The final text comes last, so having waited
  // for it means the log is complete.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[1].kind, kInfo);
  EXPECT_EQ(events[1].text, "analyzer volatile audio 0.00\u20131.23 s \u00b7 fed 0.00 s");
  EXPECT_EQ(events[2].kind, kPartial);
  EXPECT_EQ(events[2].text, "hello there");
  EXPECT_EQ(events[3].kind, kInfo);  // white space only: the line but no text
  EXPECT_EQ(events[4].text, "analyzer FINAL audio 0.00\u20132.00 s \u00b7 fed 0.00 s");
  EXPECT_EQ(r.failed.load(), 0);
}

// A start of NAN prints as a dash, while the end beside it still prints as 3.00.
TEST(SpeechSession, ResultLineShowsADashForTimesThatAreNoNumbers) {
  EXPECT_EQ(result_line({"x", true, NAN, 3.0}, 1.5),
            "analyzer FINAL audio -\u20133.00 s \u00b7 fed 1.50 s");
}

TEST(SpeechSession, AVolatileResultLeftAloneFor500msIsFinalised) {
  Live r;
  // Differs from the text pushed below, so the final result can only have come from finalize().
  r.port->analyzer->pending = "pending words";
  r.start();
  ASSERT_GE(r.reports.wait_kind(kInfo, kReady), 0);
  r.push({"pending", false, 0.0, 0.5});
  const int partial = r.reports.wait_kind(kPartial, "pending");
  const int forcing =
      r.reports.wait_kind(kInfo, "no new result for 500 ms \u2192 forcing finalize");
  const int final_text = r.reports.wait_kind(kFinal, "pending words");
  ASSERT_GE(partial, 0);
  // The indexes are positions in the log, so comparing them checks the order of the reports.
  ASSERT_GT(forcing, partial);
  ASSERT_GT(final_text, forcing);
  const auto events = r.reports.copy();
  // Only the lower bound is checked, as a busy machine may run the timer late.
  EXPECT_GE(events[forcing].at - events[partial].at, 500ms);
  // Declared after r, so the lock is released before ~Live stops the session, which needs the same
  // mutex to cancel the analyzer.
  std::lock_guard lock(r.port->analyzer->mu);
  EXPECT_EQ(r.port->analyzer->finalizes, 1);
}

// Taking the first result as time 0, its timer is due at 500 ms, but the second result arrives at
// about 250 ms and moves that to 750 ms. The final follows at once, and the 800 ms sleep then runs
// to about 1050 ms, past both due times.
TEST(SpeechSession, ANewResultWithin500msCancelsThePendingTimerAndAFinalStartsNone) {
  Live r;
  r.start();
  ASSERT_GE(r.reports.wait_kind(kInfo, kReady), 0);
  r.push({"one", false, 0.0, 0.5});
  ASSERT_GE(r.reports.wait_kind(kPartial, "one"), 0);
  std::this_thread::sleep_for(250ms);  // the speaker goes on before the timer is due
  r.push({"one two", false, 0.0, 0.8});
  ASSERT_GE(r.reports.wait_kind(kPartial, "one two"), 0);
  r.push({"one two three", true, 0.0, 1.0});
  ASSERT_GE(r.reports.wait_kind(kFinal, "one two three"), 0);
  std::this_thread::sleep_for(800ms);  // longer than the timer: nothing may come
  for (const auto& e : r.reports.copy())
    EXPECT_EQ(e.text.find("forcing finalize"), std::string::npos);
  std::lock_guard lock(r.port->analyzer->mu);
  EXPECT_EQ(r.port->analyzer->finalizes, 0);
}

// The cases fail at successive steps: the locale check, the asset install, the making of the
// analyzer and the reading of results. An empty locale stands for the fake's current one, en-US,
// which passes the first check.
TEST(SpeechSession, FailuresReportOneTerminalErrorAndGiveTheMicrophoneBack) {
  const struct {
    const char* name;
    std::function<void(FakeRecognizer&)> script;
    std::string locale;
    std::string error;
  } cases[] = {
      {"unsupported", [](FakeRecognizer&) {}, "fr-FR",
       "Language fr-FR is not supported for on-device speech"},
      {"assets", [](FakeRecognizer& f) { f.asset_error = "download failed"; }, "",
       "download failed"},
      {"analyzer", [](FakeRecognizer& f) { f.analyzer_error = "model broken"; }, "",
       "model broken"},
      {"results",
       [](FakeRecognizer& f) {
         // Queued before the session starts, so the task meets the error at its first next_result.
         f.analyzer->results.push_back(brindlecast_base::Err("decoder died"));
       },
       "", "decoder died"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Live r;
    c.script(*r.port);
    r.start(c.locale);
    ASSERT_GE(r.reports.wait_kind(kError, c.error), 0);
    // The error report may arrive before on_failed has run, so the counts are read only once the
    // task has ended.
    ASSERT_TRUE(r.session->wait_ended(10s));
    EXPECT_EQ(r.failed.load(), 1);
    int errors = 0;
    for (const auto& e : r.reports.copy()) errors += e.kind == kError;
    EXPECT_EQ(errors, 1);
    const std::vector<float> chunk(320, 0.1f);
    // A chunk arriving after the failure must be dropped, not handed to the analyzer.
    r.session->feed(chunk.data(), chunk.size(), 1, 16000);
    std::lock_guard lock(r.port->analyzer->mu);
    EXPECT_TRUE(r.port->analyzer->fed.empty());
  }
}

// en-US stays in the list, so the ready line shows that the current locale was chosen and not
// simply the first entry.
TEST(SpeechSession, AnEmptyLocaleUsesTheCurrentOne) {
  Live r;
  r.port->locales.push_back({"de-DE", "German (Germany)"});
  r.port->current = "de-DE";
  r.start("");
  ASSERT_GE(r.reports.wait_kind(
                kInfo, "native recognizer ready \u00b7 locale de-DE \u00b7 input 16000 Hz"),
            0);
}

TEST(SpeechSession, WithoutABestFormatTheReadyLineSaysDefaultAndNoAudioGoesIn) {
  Live r;
  // With no rate there is no format to convert to; the session still gets ready but takes no
  // audio.
  r.port->analyzer->rate.reset();
  r.start();
  ASSERT_GE(r.reports.wait_kind(kInfo,
                                "native recognizer ready \u00b7 locale en-US \u00b7 input default"),
            0);
  const std::vector<float> chunk(320, 0.1f);
  r.session->feed(chunk.data(), chunk.size(), 1, 16000);
  std::lock_guard lock(r.port->analyzer->mu);
  EXPECT_TRUE(r.port->analyzer->fed.empty());
}

TEST(SpeechSession, StopWhilePreparingIsSilent) {
  Live r;
  r.port->hold_assets = true;
  r.start();
  // Makes sure the task is inside the asset step before stop() is called.
  ASSERT_TRUE(r.port->wait_in_assets(10s));
  // Must come before the release: stop has to return while the task is blocked, and the task must
  // find itself cancelled when it wakes. Not even the ready line may follow.
  r.session->stop();
  r.port->release_assets();
  ASSERT_TRUE(r.session->wait_ended(10s));
  EXPECT_TRUE(r.reports.copy().empty());
  EXPECT_EQ(r.failed.load(), 0);
}

TEST(SpeechSession, StopWhileRunningFinishesTheInputAndCancelsSilently) {
  Live r;
  r.start();
  ASSERT_GE(r.reports.wait_kind(kInfo, kReady), 0);
  r.session->stop();
  ASSERT_TRUE(r.session->wait_ended(10s));
  {
    std::lock_guard lock(r.port->analyzer->mu);
    EXPECT_TRUE(r.port->analyzer->finished);
    EXPECT_TRUE(r.port->analyzer->cancelled);
  }
  // The one report is the ready line from before the stop.
  EXPECT_EQ(r.reports.copy().size(), 1u);
  EXPECT_EQ(r.failed.load(), 0);
}

TEST(SpeechSession, TheFeedMixesToMonoAndConvertsToTheAnalyzersRate) {
  Live r;
  r.start();
  // Chunks fed before the analyzer runs are dropped, which would make the sample count below too
  // small.
  ASSERT_GE(r.reports.wait_kind(kInfo, kReady), 0);
  // One second of 48 kHz stereo: left 0.3, right 0.1 → mono 0.2 at 16 kHz.
  std::vector<float> chunk(960 * 2);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = i % 2 ? 0.1f : 0.3f;
  // 50 chunks of 960 frames are 48000 frames, and a third of that is 16000 output samples. The
  // result is checked without a wait, so feed has to hand over the audio before it returns.
  for (int i = 0; i < 50; ++i) r.session->feed(chunk.data(), 960, 2, 48000);
  std::lock_guard lock(r.port->analyzer->mu);
  EXPECT_NEAR(static_cast<double>(r.port->analyzer->fed.size()), 16000, 2);
  // Every sample is compared, so a ramp up from zero at the start or a dip between two chunks
  // would fail.
  for (float v : r.port->analyzer->fed) ASSERT_NEAR(v, 0.2f, 1e-5);
  EXPECT_NEAR(r.session->fed_seconds(), 1.0, 0.001);
}

// The step is 44100 / 16000 = 2.75625 input samples, so each chunk of 441 yields about 160 outputs
// and 100 chunks about 16000. t runs on across the chunks, which keeps the input one unbroken
// sine.
TEST(RateConverter, KeepsASineAcrossChunkBoundaries) {
  RateConverter c(44100, 16000);
  std::vector<float> out;
  std::vector<float> in(441);
  std::size_t t = 0;
  for (int chunk = 0; chunk < 100; ++chunk) {
    for (auto& v : in)
      v = static_cast<float>(std::sin(2 * M_PI * 200 * static_cast<double>(t++) / 44100));
    c.convert(in.data(), in.size(), out);
  }
  EXPECT_NEAR(static_cast<double>(out.size()), 16000, 2);
  // Leaves out the first outputs, where the stream has no earlier input to interpolate from.
  for (std::size_t i = 10; i < out.size(); ++i) {
    // One output sample is 2π · 200 / 16000 ≈ 0.079 of phase, so a sample lost or repeated at a
    // boundary would shift the rest by up to 0.079, well over the 0.02 allowed.
    ASSERT_NEAR(out[i], std::sin(2 * M_PI * 200 * static_cast<double>(i) / 16000), 0.02) << i;
  }
}

TEST(SpeechLanguages, SortedByNameAndEmptyWhenTheRecogniserIsTooSlow) {
  auto port = std::make_shared<FakeRecognizer>();
  port->locales = {
      {"fr-FR", "French (France)"}, {"en-US", "English (United States)"}, {"xx-YY", ""}};
  // The locale without a name shows its id instead and is sorted by it: "xx-YY" comes after
  // "French (France)", where an empty name would have come first.
  const std::string want =
      R"J([{"id":"en-US","name":"English (United States)"},)J"
      R"J({"id":"fr-FR","name":"French (France)"},{"id":"xx-YY","name":"xx-YY"}])J";
  EXPECT_EQ(languages_json(port), want);
  port->list_delay = 2s;
  EXPECT_EQ(languages_json(port, 100ms), "[]");
  port->locales.clear();
  port->list_delay = 0ms;
  EXPECT_EQ(languages_json(port), "[]");
}

}  // namespace
}  // namespace brindlecast_platform::speech
