/*
 * Drives one run of the real application from a temporary folder and turns what it does into
 * figures. start() has to come first: it writes the seeded state and sets the environment before
 * the launches, then starts the optional viewer thread. That thread adds to the shared counts
 * under a mutex, while sample() joins a copy of them with process figures and the renderer's
 * newest statistics line. wait_live() polls sample() until frames or statistics appear. The
 * destructor takes things down in a fixed order: viewer, application, extension, then the process
 * object.
 */
#include "live_run.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/testing/processes.h"
#include "json/json.h"

namespace brindlecast_e2e {

namespace json = brindlecast_core::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kLive =
    R"({"visible":false,"placement":"offscreen","no_nap":true,"loop_mode":"timer","probe":true})";

// The state of a user who has set up: the test pattern as presenter when the preview is wanted
// (the control UI then shows its main screen), the director's saved switch, the camera size.
std::string seed_state(const LiveOptions& o) {
  // The quotes belong to the value because it is spliced into the JSON as it stands; null must
  // stay unquoted. options.perf is spliced the same way, so it has to be valid JSON itself.
  const std::string presenter = o.preview ? "\"test-pattern\"" : "null";
  return std::string(R"({"schema_version": 4,
  "sources": [{"id": "test-pattern", "name": "Test pattern", "kind": {"type": "test_pattern"}}],
  "cameras": [{"id": "default", "name": "BrindleCast Camera", "width": )") +
         std::to_string(o.width) + ", \"height\": " + std::to_string(o.height) +
         R"(, "fps": 30,
    "composition": {"background": [0, 0, 0], "layers": []}, "running": false}],
  "roles": {"presenter": )" +
         presenter + R"(, "display": "test-pattern"},
  "director": {"enabled": )" +
         (o.director ? "true" : "false") +
         R"(, "profile": null, "transitions": {"style": "auto", "dissolve_ms": null, "track_ms": null}},
  "perf": )" +
         o.perf + "}";
}

// A missing file, or one with only empty lines, gives an empty string, which sample() takes as no
// statistics yet.
std::string read_last_line(const std::string& path) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// Null means either that `v` is no object or that the key is absent. The result points into `v`,
// so `v` must outlive it.
const json::Value* member(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  for (const auto& m : v.as_object().members)
    if (m.key == key) return &m.value;
  return nullptr;
}

}  // namespace

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // Rounds to the nearest rank on 0..n-1: five values at p = 0.5 give 0.5 * 4 + 0.5 = 2.5, so
  // index 2, the middle one; four values give index 2, the upper of the middle two.
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

LiveRun::LiveRun(LiveOptions options) : options_(options) {
  run_dir_ = (root_.path() / "run").string();
  data_home_ = (root_.path() / "xdg").string();
  records_ = data_home_ + "/marrowfieldsoft.brindlecast";
}

LiveRun::~LiveRun() {
  // The viewer goes first: it uses m_ and counts_, and destroying a std::thread that is still
  // joinable would end the process.
  stop_ = true;
  if (viewer_.joinable()) viewer_.join();
  if (app_) {
    app_->signal(SIGTERM);
    // A negative result counts as not having ended within ten seconds; only then is the process
    // killed and waited for without a limit.
    if (app_->wait(10s) < 0) {
      app_->signal(SIGKILL);
      app_->wait();
    }
  }
  // The extension the program may have started holds its output pipe: it goes before the reader.
  deactivate_extension(BC_BUILD_ROOT, records_);
  app_.reset();
}

std::string LiveRun::start() {
  std::filesystem::create_directories(run_dir_);
  chmod(run_dir_.c_str(), 0700);
  std::filesystem::create_directories(records_);
  // The temporary stream closes at the end of this statement, so the state is on disk before
  // anything that reads it starts.
  std::ofstream(records_ + "/state.json") << seed_state(options_);
  // These settings change this process's own environment for the children to inherit, and they
  // stay set after the run. They come before the viewer thread starts, since setenv is not safe
  // beside threads reading the environment.
  setenv(mediaio::kServiceDirVariable, run_dir_.c_str(), 1);
  setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
  setenv("VC_RENDERER", kLive, 1);
  setenv("RURU_WHISPER_CLI", BC_FAKE_WHISPER_CLI, 1);
  setenv("RURU_LLAMA_SERVER", BC_FAKE_LLAMA_SERVER, 1);
  if (!activate_extension(BC_BUILD_ROOT, records_)) return "the camera extension did not start";
  app_ = std::make_unique<brindlecast_extension::testing::Process>(
      std::vector<std::string>{BC_APP_BINARY}, run_dir_);
  if (!app_->started()) return "brindlecast did not start";
  if (options_.viewer) viewer_ = std::thread([this] { watch(); });
  return {};
}

void LiveRun::watch() {
  Viewer viewer(kDefaultCameraUid);
  std::optional<std::uint32_t> last;
  while (!stop_) {
    // The short wait bounds how long the destructor's join can take, as stop_ is looked at between
    // waits.
    auto f = viewer.next(200ms);
    if (!f || !f->image) continue;
    // The clock is read before the probe is decoded, so the decoding time does not count as
    // latency.
    const std::uint32_t now = wall_ms32();
    const auto probe = read_probe(*f->image);
    std::lock_guard lk(m_);
    ++counts_.frames;
    if (is_placeholder(*f->image)) ++counts_.placeholders;
    if (from_program(*f->image)) ++counts_.program_frames;
    // `last` starts empty and so differs from any number: the first probe counts. Later ones count
    // when they differ from the one just before.
    if (probe && probe->frame != last) {
      last = probe->frame;
      ++counts_.renderer_frames;
      // Unsigned subtraction survives the wrap of the 32-bit clock: now = 5 and clock_ms =
      // 4294967291 give 10. The signed cast turns a draw time slightly ahead of `now` into a small
      // negative number.
      counts_.latency_ms.push_back(
          static_cast<double>(static_cast<std::int32_t>(now - probe->clock_ms)));
    }
  }
}

bool LiveRun::wait_live(std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const LiveSample s = sample();
    if (viewer_.joinable() ? s.viewer.program_frames >= 30 : s.has_stats) return true;
    std::this_thread::sleep_for(250ms);  // polling the counts of other threads and processes
  }
  return false;
}

LiveSample LiveRun::sample() {
  LiveSample s;
  s.at = std::chrono::steady_clock::now();
  if (app_) {
    s.app = proc_figures(app_->pid());
    for (pid_t web : brindlecast_base::testing::children_named(app_->pid(), "WebKitWebProcess")) {
      if (auto f = proc_figures(web)) s.web.push_back(*f);
    }
  }
  if (auto pid = extension_pid(BC_BUILD_ROOT, records_)) s.extension = proc_figures(*pid);
  const std::string line = read_last_line(records_ + "/renderer-stats.log");
  if (!line.empty()) {
    // Set before parsing, so a half-written line still shows that statistics exist; figures not
    // reached stay 0.
    s.has_stats = true;
    try {
      const json::Value v = json::parse(line);
      if (const json::Value* stats = member(v, "stats")) {
        if (const auto* a = member(*stats, "accepted"))
          s.ingest_accepted = a->as_integer().as_unsigned();
        if (const auto* e = member(*stats, "stall_events"))
          s.stall_events = e->as_integer().as_unsigned();
        if (const auto* f = member(*stats, "fps")) s.ingest_fps = f->number();
      }
    } catch (...) {
      // a line being written: the next sample reads it
    }
  }
  // Locked only for the copy, so the file and process reads above do not hold up watch().
  std::lock_guard lk(m_);
  s.viewer = counts_;
  return s;
}

std::string LiveRun::output_tail(std::size_t n) {
  if (!app_) return {};
  const auto lines = app_->lines();
  std::string out;
  // The test keeps the unsigned subtraction from wrapping: 50 lines with n = 30 start at 20, 10
  // lines start at 0.
  for (std::size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

}  // namespace brindlecast_e2e
