/*
 * Lets a test run the camera extension and judge the pictures a video application gets from it.
 * Activation and deactivation each hand one request to a short-lived manager and block for its
 * answer; the viewer then pulls frames and opens its stream again when it goes quiet. A picture is
 * classed by the number of buffers in its surface's block and by sampled pixels, or has its probe
 * decoded, whose clock can be set against the wall clock read here.
 */
#include "support/e2e_live.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "dispatch/clock.h"
#include "dispatch/queue.h"
#include "mediaio/system_extension.h"

namespace brindlecast_e2e {

namespace dispatch = brindlecast_platform::dispatch;
using namespace std::chrono_literals;

namespace {

// One bit of a probe band: the block's centre pixel, white or black.
std::optional<bool> probe_bit(const mediaio::PixelBuffer& image, int row, int k) {
  // Centre of block k of 32, scaled to the width: at 1280 pixels, block 0 is read at x = 20 and
  // block 31 at x = 1260.
  const std::size_t x = static_cast<std::size_t>((2 * k + 1) * image.width() / 64);
  const std::uint8_t* p =
      image.data() + static_cast<std::size_t>(row) * image.bytes_per_row() + x * 4;
  // The fourth byte is ignored. Past the colour check, a brightest value from 56 to 200 is neither
  // black nor white and gives no bit.
  const int lo = std::min({p[0], p[1], p[2]}), hi = std::max({p[0], p[1], p[2]});
  if (hi - lo > 48) return std::nullopt;  // coloured: not the probe
  if (hi > 200) return true;
  if (hi < 56) return false;
  return std::nullopt;
}

std::optional<std::uint32_t> probe_band(const mediaio::PixelBuffer& image, int row) {
  std::uint32_t v = 0;
  for (int k = 0; k < 32; ++k) {
    auto bit = probe_bit(image, row, k);
    if (!bit) return std::nullopt;
    // The first block is the highest bit: k = 0 sets bit 31, k = 31 sets bit 0.
    if (*bit) v |= std::uint32_t{1} << (31 - k);
  }
  return v;
}

// Waits for one answer of a request on its own queue.
struct Answer final : mediaio::ExtensionRequestDelegate {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> ok;

  void set(bool v) {
    std::lock_guard lk(m);
    ok = v;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lk(m);
    // The predicate also catches an answer set before the wait began; 30 s without one counts as
    // false.
    cv.wait_for(lk, 30s, [&] { return ok.has_value(); });
    return ok.value_or(false);
  }
  mediaio::ReplacementAction replacing(const std::shared_ptr<mediaio::ExtensionRequest>&,
                                       const mediaio::ExtensionProperties&,
                                       const mediaio::ExtensionProperties&) override {
    return mediaio::ReplacementAction::replace;
  }
  void needs_user_approval(const std::shared_ptr<mediaio::ExtensionRequest>&) override {
    set(false);
  }
  void finished(const std::shared_ptr<mediaio::ExtensionRequest>&,
                mediaio::RequestResult r) override {
    set(r == mediaio::RequestResult::completed);
  }
  void failed(const std::shared_ptr<mediaio::ExtensionRequest>&,
              const mediaio::ExtensionError&) override {
    set(false);
  }
  void found_properties(const std::shared_ptr<mediaio::ExtensionRequest>&,
                        const std::vector<mediaio::ExtensionProperties>&) override {
    set(true);
  }
};

bool request(const std::string& app_root, const std::string& records_dir, bool activate) {
  mediaio::ManagerSettings settings;
  settings.app_root = app_root;
  settings.state_dir = records_dir;
  settings.keep_alive = 0ms;  // the application's manager keeps it running, not this one
  mediaio::ExtensionManager manager(settings);
  auto queue = dispatch::Queue::serial("e2e.sysext");
  auto r = activate ? mediaio::ExtensionRequest::activation(kExtensionId, queue)
                    : mediaio::ExtensionRequest::deactivation(kExtensionId, queue);
  auto answer = std::make_shared<Answer>();
  r->delegate = answer;
  manager.submit(r);
  return answer->wait();
}

}  // namespace

std::optional<Probe> read_probe(const mediaio::PixelBuffer& image) {
  // Keeps rows 20 and 60 inside the picture and each of the 32 blocks at least two pixels wide.
  if (image.width() < 64 || image.height() < 80) return std::nullopt;
  auto frame = probe_band(image, 20);
  auto clock = probe_band(image, 60);
  if (!frame || !clock) return std::nullopt;
  // Both bands black: a black picture (the stall fallback, or black before the first frame),
  // not a probe; a drawn probe's clock is never 0.
  if (*frame == 0 && *clock == 0) return std::nullopt;
  return Probe{*frame, *clock};
}

bool from_program(const mediaio::PixelBuffer& image) {
  return image.surface()->geometry().count >= mediaio::PixelBufferPool::kMinimumCount;
}

bool is_placeholder(const mediaio::PixelBuffer& image) {
  if (image.surface()->geometry().count != 1) return false;
  // Judges a grid only: at 1280x720, 103 rows of 256 pixels.
  for (int y = 0; y < image.height(); y += 7) {
    const std::uint8_t* row = image.data() + static_cast<std::size_t>(y) * image.bytes_per_row();
    for (int x = 0; x < image.width(); x += 5) {
      const std::uint8_t* p = row + static_cast<std::size_t>(x) * 4;
      if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 255) return false;
    }
  }
  return true;
}

std::uint32_t wall_ms32() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Wraps about every 49.7 days; unsigned subtraction still gives the right age across a wrap, as
  // 5 - 4294967290 = 11.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

bool activate_extension(const std::string& app_root, const std::string& records_dir) {
  if (!request(app_root, records_dir, true)) return false;
  mediaio::ServiceClient client;
  const std::uint64_t deadline = dispatch::deadline_after(20s);
  // A completed request does not yet mean the device can be found, so the lookup repeats until the
  // deadline.
  while (!mediaio::find_device(client, kDefaultCameraUid).ok()) {
    if (dispatch::now_ns() > deadline) return false;
    std::this_thread::sleep_for(10ms);  // the extension is starting
  }
  return true;
}

void deactivate_extension(const std::string& app_root, const std::string& records_dir) {
  (void)request(app_root, records_dir, false);
}

std::optional<pid_t> extension_pid(const std::string& app_root, const std::string& records_dir) {
  mediaio::ManagerSettings settings;
  settings.app_root = app_root;
  settings.state_dir = records_dir;
  settings.keep_alive = 0ms;
  return mediaio::ExtensionManager(settings).running_pid(kExtensionId);
}

Viewer::Viewer(std::string uid, std::chrono::milliseconds stale)
    : uid_(std::move(uid)), stale_(stale) {}

Viewer::~Viewer() = default;

bool Viewer::open() {
  // Each attempt starts with a new client. If opening fails, consumer_ stays empty, which is what
  // makes next() try again.
  consumer_.reset();
  host_ = std::make_shared<mediaio::ServiceClient>();
  auto c = mediaio::Consumer::open(host_, uid_);
  if (!c.ok()) return false;
  consumer_ = std::move(c).value();
  last_frame_ = std::chrono::steady_clock::now();
  ++opens_;
  return true;
}

std::optional<mediaio::SampleBuffer> Viewer::next(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!consumer_ && !open()) {
      std::this_thread::sleep_for(50ms);  // no service yet: a video application tries again
      continue;
    }
    // Waits in slices of at most 200 ms, so a lost connection or a stale stream is noticed even
    // when `limit` is long.
    const auto slice = std::min(end, std::chrono::steady_clock::now() + 200ms);
    // The consumer's deadline is on the dispatch clock, so the time left is carried over as a
    // duration, not as a steady_clock time point.
    const std::uint64_t deadline =
        dispatch::now_ns() +
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       slice - std::chrono::steady_clock::now())
                                       .count());
    if (auto f = consumer_->next(deadline)) {
      last_frame_ = std::chrono::steady_clock::now();
      return f;
    }
    // last_frame_ is also set on opening, so a new stream gets the full stale_ time to deliver its
    // first frame.
    if (!host_->connected() || std::chrono::steady_clock::now() - last_frame_ > stale_)
      consumer_.reset();
  }
  return std::nullopt;
}

std::optional<ProcFigures> proc_figures(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  std::ifstream in(base + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  // The program name stands in parentheses and may itself hold spaces or ')', so fields are
  // counted from the last one.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 2));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  std::string field;
  while (rest >> field) f.push_back(field);
  // f[i] is stat field i + 3: f[11] and f[12] are user and system ticks, f[17] the threads, f[21]
  // the resident pages, hence at least 22 entries.
  if (f.size() < 22) return std::nullopt;
  ProcFigures out;
  out.pid = pid;
  const auto tick = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  out.cpu_ns = (std::stoull(f[11]) + std::stoull(f[12])) * 1'000'000'000ull / tick;
  out.threads = std::stoi(f[17]);
  out.rss_bytes = std::stoull(f[21]) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  if (DIR* d = opendir((base + "/fd").c_str())) {
    // Counting starts at 0 only once the folder is open, which keeps -1 for unreadable.
    out.descriptors = 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++out.descriptors;
    }
    closedir(d);
  }
  return out;
}

}  // namespace brindlecast_e2e
