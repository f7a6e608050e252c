// Microphone and on-device speech: latency from the microphone (a private PulseAudio daemon's
// pipe source) to the 16 kHz ring through the kit's meter and the bridge's sample sink, the CPU
// the microphone path takes at the pace of sound, and PocketSphinx's real-time factor on 30 s of
// spoken sentences.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "audio/ring.h"
#include "base/testing/temp_dir.h"
#include "mac/capture.h"
#include "mic.h"
#include "private_pulse.h"
#include "speech/port.h"
#include "speech/session.h"

namespace {

using namespace std::chrono_literals;
namespace pt = brindlecast_platform::capture::pulse::testing;
namespace pulse = brindlecast_platform::capture::pulse;
namespace speech = brindlecast_platform::speech;

// Sums the CPU time of every thread in the process, so work on background audio threads is counted
// too.
double process_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Counts the calling thread alone; work done on any other thread does not enter the figure.
double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sets up the whole microphone path for one benchmark. `ok` turns true only when the daemon runs,
// the meter has started and the pipe is open; callers check it before using `writer`, which is
// null after an early return.
struct MicRig {
  // Declared first, so it is ready when the constructor needs its server and fifo, and is
  // destroyed last, after the writer and the meter.
  pt::PrivatePulse daemon{pt::PipeFormat{"float32le", 16000, 1}};
  std::unique_ptr<brindlecast_kit::MicMeter> meter;
  std::unique_ptr<pt::PipeWriter> writer;
  bool ok = false;
  MicRig() {
    if (!daemon.running()) return;
    meter = std::make_unique<brindlecast_kit::MicMeter>(brindlecast_kit::MicBackends{
        std::make_shared<pulse::PulseLister>(daemon.server),
        std::make_shared<pulse::PulseRecorder>(daemon.server),
        brindlecast_platform::capture::permission::system_permissions()});
    // The sink and the collect flag are set before the meter starts, so they are in place for the
    // first samples.
    brindlecast_kit::set_mic_sink(&brindlecast_lib::mac::mic_samples);
    brindlecast_core::audio::COLLECT.store(true);
    // A true answer from start counts as failure here: no writer is made and `ok` stays false.
    if (meter->start("pipe_mic")) return;
    writer = std::make_unique<pt::PipeWriter>(daemon.fifo);
    ok = writer->valid();
  }
  ~MicRig() {
    // Also runs after a failed set-up, when there may be no meter. The meter is stopped before its
    // sink is taken away.
    if (meter) meter->stop();
    brindlecast_core::audio::COLLECT.store(false);
    brindlecast_kit::set_mic_sink(nullptr);
  }
};

// One 20 ms chunk written into the pipe until its samples are in the ring.
void BM_MicToRingLatency(benchmark::State& state) {
  MicRig rig;
  if (!rig.ok) {
    state.SkipWithError("pulseaudio cannot be started here");
    return;
  }
  // 320 mono samples at 16000 per second are 20 ms of sound.
  const std::vector<float> chunk(320, 0.25f);
  auto& ring = brindlecast_core::audio::MIC();
  for (auto _ : state) {
    const std::uint64_t before = ring.total();
    const auto t0 = std::chrono::steady_clock::now();
    if (!rig.writer->write(chunk)) {
      state.SkipWithError("pipe write failed");
      return;
    }
    // A chunk that never arrives ends the wait after two seconds and is recorded as that long,
    // instead of hanging the run.
    const auto deadline = t0 + 2s;
    while (ring.total() < before + chunk.size() && std::chrono::steady_clock::now() < deadline) {
      // The ring is polled, so the latency is measured no finer than this sleep.
      std::this_thread::sleep_for(50us);
    }
    // Taken before the pacing sleep below, which therefore stays out of the manual time.
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    std::this_thread::sleep_for(20ms);  // the pace of sound
  }
}
BENCHMARK(BM_MicToRingLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// Five seconds of microphone at the pace of sound: this process's CPU (client loop, queue,
// meter, sink and ring; the writer's share is a write every 20 ms).
void BM_MicPathCpu(benchmark::State& state) {
  MicRig rig;
  if (!rig.ok) {
    state.SkipWithError("pulseaudio cannot be started here");
    return;
  }
  const std::vector<float> chunk(320, 0.25f);
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_s();
    const auto t0 = std::chrono::steady_clock::now();
    auto due = t0;
    // 250 chunks of 20 ms make the five seconds.
    for (int i = 0; i < 250; ++i) {
      (void)rig.writer->write(chunk);
      // Moves on from the previous due time, not from now, so one late wake-up does not slow the
      // overall pace.
      due += 20ms;
      std::this_thread::sleep_until(due);
    }
    cpu += process_cpu_s() - c0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  // A share of one core: 0.1 s of CPU over 5 s gives 2. Several busy threads could take it above
  // 100.
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_MicPathCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

// 30 s of espeak-ng sentences at 16 kHz.
std::vector<float> recording() {
  // Holds the WAV file that each sentence overwrites. The function answers an empty vector when a
  // sentence cannot be spoken.
  brindlecast_base::testing::TempDir dir;
  const char* sentences[] = {
      "good morning and welcome to the show",       "today we look at the new studio cameras",
      "let us switch to the wide shot of the room", "now the close camera shows the presenter",
      "the screen on the left has our slides",      "thank you for watching and see you next time",
  };
  std::vector<float> out;
  // The WAV header is not read: the samples are taken to be 16-bit mono at 22050 Hz.
  speech::RateConverter convert(22050, 16000);
  // Repeats the six sentences until 480000 samples are there. The length is tested only after a
  // full pass, so the surplus is cut off at the end.
  while (out.size() < 30u * 16000) {
    for (const char* s : sentences) {
      const std::string wav = (dir.path() / "s.wav").string();
      const std::string cmd = "espeak-ng -s 150 -w '" + wav + "' '" + s + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return {};
      std::ifstream in(wav, std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
      // The first 44 bytes are skipped as the header; a file with nothing after them has no sound.
      if (bytes.size() <= 44) return {};
      std::vector<float> f((bytes.size() - 44) / 2);
      for (std::size_t i = 0; i < f.size(); ++i) {
        std::int16_t v;
        // Copies the two bytes instead of casting the pointer, which keeps clear of alignment and
        // aliasing rules.
        std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
        // Maps the 16-bit range to -1 up to just below 1; 16384 becomes 0.5.
        f[i] = static_cast<float>(v) / 32768.0f;
      }
      f.resize(f.size() + 11025, 0.0f);  // half a second of pause between sentences
      convert.convert(f.data(), f.size(), out);
    }
  }
  out.resize(30u * 16000);
  return out;
}

void BM_PocketSphinxRealTimeFactor(benchmark::State& state) {
  auto recognizer = speech::pocketsphinx_recognizer();
  if (!recognizer->available()) {
    state.SkipWithError("no PocketSphinx model installed");
    return;
  }
  const auto audio = recording();
  if (audio.empty()) {
    state.SkipWithError("espeak-ng cannot speak here");
    return;
  }
  double cpu = 0;
  int results = 0;
  for (auto _ : state) {
    // A new analyzer for each iteration, since its input is closed at the end. It is made before
    // the CPU clock is read, so its set-up is not counted.
    auto analyzer = recognizer->make_analyzer("en-US");
    if (!analyzer) {
      state.SkipWithError(analyzer.error().c_str());
      return;
    }
    const double c0 = thread_cpu_s();
    // Feeds 1600 samples, 100 ms, at a time: 300 chunks for the 30 s. The min keeps a shorter last
    // chunk inside the vector.
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
      (*analyzer)->yield(std::vector<float>(
          audio.begin() + static_cast<std::ptrdiff_t>(at),
          audio.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1600, audio.size()))));
    }
    (*analyzer)->finish_input();
    // Collects the results once the input is closed; a failed call and an empty result both end
    // the loop.
    for (;;) {
      auto r = (*analyzer)->next_result();
      if (!r || !*r) break;
      ++results;
    }
    cpu += thread_cpu_s() - c0;
  }
  // CPU seconds per second of speech: 6 s over two iterations gives 6 / 2 / 30 = 0.1, and below 1
  // is faster than real time.
  state.counters["rtf"] = cpu / static_cast<double>(state.iterations()) / 30.0;
  state.counters["results"] =
      static_cast<double>(results) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PocketSphinxRealTimeFactor)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
