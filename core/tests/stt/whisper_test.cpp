/*
 * Tests the speech recogniser that drives an external command-line tool: the WAV writer on its
 * own, byte for byte, then the command it builds, then whole runs against a fake tool. In those
 * runs the model file is really a small script telling the fake what to print, log, sleep or exit
 * with, so a test steers the child process through the path it passes as the model. The fixture
 * points TMPDIR at a private folder, which lets the tests see whether a run left its recording
 * behind.
 */
#include "stt/whisper.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "proc/proc.h"
#include "stt/helpers.h"

namespace brindlecast_core::stt {
namespace {

using namespace stt::testing;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Skips the 44-byte header and takes two bytes per sample, so sample 1 sits at offset 46. Copying
// instead of casting avoids a misaligned read. The index is not checked against the length of the
// file.
std::int16_t pcm_at(const std::string& wav, std::size_t i) {
  std::int16_t v;
  std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
  return v;
}

unsigned mode_of(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0 and cannot pass for the expected 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// ---- write_wav ------------------------------------------------------------------------------

TEST(SttWriteWav, HeaderIsExact) {
  TempDir t;
  const fs::path p = t.path() / "a.wav";
  ASSERT_TRUE(write_wav(p, std::vector<float>{0.5f, -0.5f}));
  // The explicit length 4 keeps the zero bytes that would otherwise end each literal. The RIFF
  // size 0x28 = 40 is the 36 header bytes after that field plus 4 data bytes; 0x3e80 is 16000 Hz
  // and 0x7d00 the 32000 bytes per second of 16-bit mono. The samples 0.5 and -0.5 become 16383
  // (0x3fff) and -16383 (0xc001).
  const std::string expect = std::string("RIFF") + std::string("\x28\0\0\0", 4) + "WAVEfmt " +
                             std::string("\x10\0\0\0", 4) + std::string("\x01\0\x01\0", 4) +
                             std::string("\x80\x3e\0\0", 4) + std::string("\x00\x7d\0\0", 4) +
                             std::string("\x02\0\x10\0", 4) + "data" +
                             std::string("\x04\0\0\0", 4) + std::string("\xff\x3f\x01\xc0", 4);
  EXPECT_EQ(read_bytes(p), expect);
}

TEST(SttWriteWav, EightThousandSamples) {
  TempDir t;
  const fs::path p = t.path() / "b.wav";
  ASSERT_TRUE(write_wav(p, std::vector<float>(8000, 0.25f)));
  const std::string w = read_bytes(p);
  ASSERT_EQ(w.size(), 44u + 16000u);
  std::uint32_t data_len;
  std::memcpy(&data_len, w.data() + 40, 4);
  EXPECT_EQ(data_len, 16000u);
  // 0.25 * 32767 = 8191.75, and the fraction is cut off, not rounded.
  EXPECT_EQ(pcm_at(w, 7999), 8191);
  EXPECT_EQ(mode_of(p), 0600u);
}

TEST(SttWriteWav, SampleConversion) {
  TempDir t;
  const fs::path p = t.path() / "c.wav";
  // Clamping, scaling by 32767 and truncation towards zero: 1.5 and infinity end at 32767, -1.0 at
  // -32767 rather than -32768, 0.99999 gives 32766.67 and so 32766, 0.00002 gives 0.66 and so 0.
  // NaN has no defined integer conversion and must come out as 0.
  const std::vector<float> in = {
      1.5f, -1.0f,     0.99999f, std::numeric_limits<float>::quiet_NaN(), -1.5f,
      1.0f, -0.99999f, 0.0f,     std::numeric_limits<float>::infinity(),  0.00002f};
  const std::vector<std::int16_t> out = {32767, -32767, 32766, 0,     -32767,
                                         32767, -32766, 0,     32767, 0};
  ASSERT_TRUE(write_wav(p, in));
  const std::string w = read_bytes(p);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(pcm_at(w, i), out[i]) << i;
}

TEST(SttWriteWav, TruncatesAndRestrictsAnExistingFile) {
  TempDir t;
  const fs::path p = t.write("d.wav", std::string(100000, 'x'));
  ::chmod(p.c_str(), 0644);
  ASSERT_TRUE(write_wav(p, std::vector<float>(10, 0.0f)));
  // 44 header bytes plus 10 samples of 2 bytes. The mode is checked as well because the mode
  // passed when opening a file has no effect on one that already exists.
  EXPECT_EQ(fs::file_size(p), 64u);
  EXPECT_EQ(mode_of(p), 0600u);
}

TEST(SttWriteWav, ReportsFailures) {
  TempDir t;
  auto missing = write_wav(t.path() / "no/such/folder.wav", std::vector<float>(4));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  // A symbolic link in place of the file is not followed.
  const fs::path target = t.write("target", "keep");
  fs::create_symlink(target, t.path() / "link.wav");
  auto link = write_wav(t.path() / "link.wav", std::vector<float>(4));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_bytes(target), "keep");
}

// ---- command --------------------------------------------------------------------------------

TEST(SttWhisper, CommandLine) {
  TempDir t;
  const fs::path tool = t.write("whisper-cli", "");
  Whisper w(tool, "/models/ggml-base.bin", "en-US");
  const proc::Command c = w.command("/tmp/x.wav");
  EXPECT_EQ(c.program, tool.string());
  EXPECT_EQ(c.args, (std::vector<std::string>{"-m", "/models/ggml-base.bin", "-f", "/tmp/x.wav",
                                              "-nt", "-np", "-l", "en", "-t", "4"}));
  EXPECT_TRUE(c.env.empty());
  t.write("libggml-metal.so", "");
  // The same object now reports the library, so the tool's folder is looked at when the command is
  // built, not when the Whisper is constructed.
  EXPECT_EQ(w.command("/tmp/x.wav").env_value("GGML_BACKEND_PATH"),
            (t.path() / "libggml-metal.so").string());
  EXPECT_EQ(Whisper("t", "m", "").command("w").args[7], "auto");
}

// ---- runs of the fake tool ------------------------------------------------------------------

class SttWhisperRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::is_regular_file(BC_FAKE_WHISPER_CLI));
    fs::create_directories(tmp_.path() / "tmp");
  }
  // Gives each script a fresh name, model-1.bin, model-2.bin and so on, so that scripts of one
  // test do not overwrite each other. They go to dir_, outside the TMPDIR folder, and so do not
  // count as leftovers.
  fs::path script(const std::string& text) {
    return dir_.write("model-" + std::to_string(++n_) + ".bin", text);
  }
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp_.path() / "tmp")) out.push_back(e.path());
    return out;
  }
  std::string log_path() const { return (dir_.path() / "runs.log").string(); }

  // Must stay above tmpdir_, whose initialiser reads the path of tmp_.
  TempDir dir_, tmp_;
  EnvVar tmpdir_{"TMPDIR", (tmp_.path() / "tmp").string()};
  EnvVar override_{"RURU_WHISPER_CLI", std::string(BC_FAKE_WHISPER_CLI)};
  int n_ = 0;
};

TEST_F(SttWhisperRun, TranscribesThroughTheToolFoundByItsOverride) {
  auto tool = proc::find_tool("whisper-cli");
  ASSERT_TRUE(tool);
  EXPECT_EQ(*tool, fs::path(BC_FAKE_WHISPER_CLI));
  // Of the two spaces after "text" the first separates and the second belongs to the transcript,
  // which must reach the caller untrimmed.
  const fs::path model =
      script("lang de\ntext  heard {ms} ms peak {peak}\nlog " + log_path() + "\n");
  Whisper w(*tool, model, "de-DE");
  auto r = w.run(std::vector<float>(24000, 0.5f));
  ASSERT_TRUE(r) << r.error();
  // 24000 samples at 16000 per second are 1500 ms, and 0.5 is stored as 16383.
  EXPECT_EQ(*r, " heard 1500 ms peak 16383");
  const std::string log = read_bytes(log_path());
  EXPECT_NE(log.find("-m " + model.string() + " -f " + (tmp_.path() / "tmp").string() +
                     "/ruru-stt-" + std::to_string(::getpid()) + "-"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(".wav -nt -np -l de -t 4 | samples=24000"), std::string::npos) << log;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SttWhisperRun, ErrorsOfTheRun) {
  // Words printed before a non-zero exit are given up for the error. The fake exits with 65 when
  // the language it is passed differs from its "lang" line, and the last case sleeps 5000 ms
  // against a limit of 300.
  struct Case {
    const char* name;
    std::string script;
    std::string language;
    std::chrono::milliseconds limit;
    std::string error;
  } cases[] = {
      {"exit_code", "text partial words\nexit 3\n", "", 30000ms, "exited with 3"},
      {"wrong_language", "lang en\n", "fr-FR", 30000ms, "exited with 65"},
      {"time_limit", "sleep_ms 5000\n", "", 300ms, "timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    Whisper w(BC_FAKE_WHISPER_CLI, script(c.script), c.language, c.limit);
    auto r = w.run(std::vector<float>(1600, 0.1f));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  auto missing =
      Whisper(dir_.path() / "not-there", script("text x\n"), "").run(std::vector<float>(10));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "spawn: No such file or directory");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SttWhisperRun, StoppingASessionKillsTheRunningRecogniser) {
  // The warm-up run would sleep for 20 s; stopping must not wait for it, nor report it as a
  // recognition failure.
  const std::string started = (dir_.path() / "started").string();
  const fs::path model = script("started " + started + "\nsleep_ms 20000\ntext late\n");
  auto whisper = std::make_shared<Whisper>(BC_FAKE_WHISPER_CLI, model, "");
  EventLog events;
  auto session = Stt::start(whisper, events.sink());
  ASSERT_TRUE(session) << session.error();
  // Waits up to 1000 * 10 ms = 10 s for the file that shows the fake is running; otherwise the
  // stop could come before there is a child to kill.
  for (int i = 0; i < 1000 && !fs::exists(started); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fs::exists(started)) << "the recogniser never ran";
  const auto stop_start = std::chrono::steady_clock::now();
  session->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, 10s) << "stop waited for the whole run";
  for (const auto& e : events.events()) EXPECT_NE(e.kind, SttEvent::Kind::Error) << e.text;
  EXPECT_TRUE(leftovers().empty());
  // The shared pointer keeps the recogniser alive past its session. Cancellation is lasting: a
  // later run is refused too.
  auto after = whisper->run(std::vector<float>(10));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "cancelled");
}

TEST_F(SttWhisperRun, UnwritableTemporaryFolder) {
  // /proc takes no new files, whoever runs the test (a missing TMPDIR folder would mean /tmp).
  EnvVar gone("TMPDIR", std::string("/proc"));
  auto r = Whisper(BC_FAKE_WHISPER_CLI, script("text x\n"), "").run(std::vector<float>(10));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "wav: No such file or directory");
}

TEST_F(SttWhisperRun, OverlappingRunsKeepTheirFilesApart) {
  const fs::path model = script("sleep_ms 300\ntext {samples}\nlog " + log_path() + "\n");
  Whisper a(BC_FAKE_WHISPER_CLI, model, ""), b(BC_FAKE_WHISPER_CLI, model, "");
  Result<std::string> ra = std::string(), rb = std::string();
  // Both runs share one process id, and the 300 ms sleep makes them overlap, so a file name built
  // from the id alone would show up here as a wrong sample count.
  std::thread ta([&] { ra = a.run(std::vector<float>(1111, 0.2f)); });
  std::thread tb([&] { rb = b.run(std::vector<float>(2222, 0.2f)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(*ra, "1111");
  EXPECT_EQ(*rb, "2222");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SttWhisperRun, MetalLibraryBesideTheToolReachesItsEnvironment) {
  // The fake is copied so that the library can be placed in the tool's own folder, where it is
  // looked for.
  const fs::path tool = dir_.path() / "whisper-cli";
  fs::copy_file(BC_FAKE_WHISPER_CLI, tool);
  dir_.write("libggml-metal.so", "");
  auto r = Whisper(tool, script("text [{GGML_BACKEND_PATH}]\n"), "").run(std::vector<float>(10));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "[" + (dir_.path() / "libggml-metal.so").string() + "]");
}

}  // namespace
}  // namespace brindlecast_core::stt
