// The studio renderer in the whole application under X: the real window shell with the embedded
// pages, the real setup, engine, ingest and virtual-camera bridge, the real camera extension
// executable, and a video client reading the default camera through the media service.
//
// The renderer page (window 640 x 360, output 1280 x 720) draws the greybox room: the built-in
// studio's scene module is left out of the served pages, so its import fails and the page falls
// back to the greybox, as it does whenever a scene module cannot be loaded. The page runs on the
// watchdog's ticks, as when live, with the probe strip on, so the frame number of every frame can
// be read from the camera's output.
//
// Artefacts: the consumer frames before and after a shot, as PNG files under
// <build>/test-artifacts/e2e_renderer/.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "app/shell/shell_context.h"
#include "base/testing/temp_dir.h"
#include "dispatch/clock.h"
#include "extension_process.h"
#include "lib/app_state.h"
#include "lib/entry.h"
#include "lib/logs.h"
#include "lib/native_parts.h"
#include "lib/renderer.h"
#include "lib/sinks.h"
#include "log/log.h"
#include "mac/backend.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"

namespace {

namespace sh = brindlecast_platform::shell;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
namespace core = brindlecast_core;
using namespace std::chrono_literals;

// The renderer window is 640 x 360; the page draws at the default camera's size, which is
// 1280 x 720 or 1920 x 1080.
constexpr int kW = 1280, kH = 720;
// The probe strip covers the top 80 rows; the studio is below it.
constexpr int kStudioTop = 80;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One consumer frame copied out of the shared buffer: BGRA rows, top first.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> bgra;
  const std::uint8_t* at(int x, int y) const {
    return &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
  }
};

Picture copy_of(const mediaio::PixelBuffer& b) {
  Picture p{b.width(), b.height(), {}};
  p.bgra.resize(static_cast<std::size_t>(p.width) * p.height * 4);
  for (int y = 0; y < p.height; ++y) {
    std::memcpy(&p.bgra[static_cast<std::size_t>(y) * p.width * 4],
                b.data() + y * b.bytes_per_row(), static_cast<std::size_t>(p.width) * 4);
  }
  return p;
}

// The frame number in the probe strip: 32 columns across the top 40 rows, the leftmost holding
// bit 31, white for a set bit. Empty when a column is neither black nor white.
std::optional<std::uint32_t> probe_number(const Picture& p) {
  std::uint32_t n = 0;
  for (int k = 0; k < 32; ++k) {
    const std::uint8_t* px = p.at((2 * k + 1) * p.width / 64, 20);
    const int v = (px[0] + px[1] + px[2]) / 3;
    if (v > 200)
      n |= 1u << (31 - k);
    else if (v > 50)
      return std::nullopt;
  }
  return n;
}

// Mean of each channel (B, G, R) over a rectangle.
std::array<double, 3> mean(const Picture& p, int x0, int y0, int x1, int y1) {
  std::array<double, 3> sum{};
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) sum[c] += p.at(x, y)[c];
  const double n = static_cast<double>(x1 - x0) * (y1 - y0);
  return {sum[0] / n, sum[1] / n, sum[2] / n};
}

// Mean absolute difference of two pictures over a rectangle, all channels.
double difference(const Picture& a, const Picture& b, int x0, int y0, int x1, int y1) {
  double sum = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x)
      for (int c = 0; c < 3; ++c) sum += std::abs(a.at(x, y)[c] - b.at(x, y)[c]);
  return sum / (static_cast<double>(x1 - x0) * (y1 - y0) * 3);
}

// ---- a small PNG writer: stored (uncompressed) deflate blocks, RGB, 8 bits.
std::uint32_t crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

void chunk(std::vector<std::uint8_t>& out, const char* type,
           const std::vector<std::uint8_t>& body) {
  put32(out, static_cast<std::uint32_t>(body.size()));
  std::vector<std::uint8_t> typed(type, type + 4);
  typed.insert(typed.end(), body.begin(), body.end());
  out.insert(out.end(), typed.begin(), typed.end());
  put32(out, crc32(typed.data(), typed.size()));
}

bool write_png(const std::filesystem::path& file, const Picture& p) {
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < p.height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < p.width; ++x) {
      const std::uint8_t* px = p.at(x, y);
      raw.insert(raw.end(), {px[2], px[1], px[0]});
    }
  }
  std::vector<std::uint8_t> z{0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (std::uint8_t v : raw) {
    a = (a + v) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.insert(z.end(), {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(~n), static_cast<std::uint8_t>(~n >> 8)});
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at),
             raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
    if (last) break;
  }
  put32(z, (b << 16) | a);
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> ihdr;
  put32(ihdr, static_cast<std::uint32_t>(p.width));
  put32(ihdr, static_cast<std::uint32_t>(p.height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", {});
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  return static_cast<bool>(out);
}

std::filesystem::path artefact_dir() {
  const char* bin = std::getenv("BC_BINARY_DIR");
  return std::filesystem::path(bin && *bin ? bin : ".") / "test-artifacts" / "e2e_renderer";
}

// Takes consumer frames of the output size whose probe strip reads, until `pred` holds for one
// (bounded). The frame number goes into `number`.
bool next_frame(mediaio::Consumer& c, Picture& out, std::uint32_t& number,
                const std::function<bool(const Picture&, std::uint32_t)>& pred,
                std::chrono::milliseconds limit = 10s) {
  const std::uint64_t deadline = dispatch::deadline_after(limit);
  while (dispatch::now_ns() < deadline) {
    auto f = c.next(deadline);
    if (!f || !f->image || f->image->width() != kW || f->image->height() != kH) continue;
    Picture p = copy_of(*f->image);
    auto n = probe_number(p);
    if (!n || *n == 0 || !pred(p, *n)) continue;
    out = std::move(p);
    number = *n;
    return true;
  }
  return false;
}

}  // namespace

TEST(E2eRenderer, GreyboxStudioReachesTheDefaultCameraAndAShotMovesIt) {
  if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY"))
    GTEST_SKIP() << "no X display: DISPLAY is not set (scripts/test starts Xvfb)";

  // The camera extension with its media service in a private folder; the kit's client in this
  // process reads the folder from the environment when it first connects.
  brindlecast_base::testing::TempDir service;
  ::chmod(service.path().c_str(), 0700);
  setenv(mediaio::kServiceDirVariable, service.path().c_str(), 1);
  brindlecast_extension::testing::Process extension({BC_EXTENSION_EXE}, service.path().string());
  ASSERT_TRUE(extension.started());
  auto host =
      std::make_shared<mediaio::ServiceClient>(mediaio::ServiceSettings{service.path().string()});
  const std::string uid = brindlecast_lib::mac::device_uid("default");
  ASSERT_TRUE(wait_for([&] { return mediaio::find_device(*host, uid).ok(); }, 20s));

  brindlecast_base::testing::TempDir xdg;
  setenv("XDG_DATA_HOME", xdg.path().c_str(), 1);
  unsetenv("VC_RENDERER");
  brindlecast_lib::logs::LogBuffer ring;
  brindlecast_core::log::ScopedSink sink(std::make_shared<brindlecast_lib::logs::RingSink>(ring));

  sh::AppConfig config = brindlecast_lib::shell_context::make_config();
  ASSERT_EQ(brindlecast_lib::shell_context::leave_out_scene_module(config), 1u)
      << "the built-in studio's scene module is one chunk";
  // The main window shows the small overlay page instead of the control UI: the control UI opens
  // a renderer of its own for missing studio thumbnails, and one opened while this test opens its
  // renderer would replace the test's (which draws the probe strip) for good.
  for (auto& w : config.windows)
    if (w.label == "main") w.page = "overlay.html";
  auto built =
      brindlecast_lib::Application::build(std::move(config), ring, brindlecast_lib::native_parts());
  ASSERT_TRUE(built) << built.error();
  auto& application = built.value();
  const sh::App shell = application.shell();

  std::atomic<bool> stop{false};
  std::string failure;
  std::vector<std::uint64_t> accepted;
  core::ingest::IngestStats stats;
  std::vector<std::uint32_t> numbers;
  Picture first, still, moved;
  double still_diff = -1, moved_diff = -1;

  std::thread driver([&] {
    auto fail = [&](std::string text) {
      // The application's renderer and camera lines say what the camera showed meanwhile.
      for (const auto& line : ring.lines())
        if (line.message.find("renderer") != std::string::npos ||
            line.message.find("camera") != std::string::npos)
          text += "\n  " + std::string(line.level) + " " + line.message;
      failure = std::move(text);
      shell.quit(1);
    };
    std::shared_ptr<brindlecast_lib::App> app;
    // The start-up thread's first run makes the camera "default".
    if (!wait_for(
            [&] {
              app = shell.state<brindlecast_lib::App>();
              return stop || (app && app->engine->camera_state("default").has_value());
            },
            60s) ||
        stop) {
      return fail("no camera \"default\"");
    }
    // Live first, as the control UI does before it opens the renderer.
    if (auto r = app->engine->start_camera("default"); !r)
      return fail("start_camera: " + r.error().message());
    brindlecast_lib::RendererOpts opts = brindlecast_lib::renderer::reopen_options();
    opts.probe = true;
    if (auto r = brindlecast_lib::renderer::open(*app, shell, opts); !r)
      return fail("open: " + r.error());

    std::shared_ptr<core::ingest::Ingest> ingest = brindlecast_lib::renderer::ingest_of(*app);
    if (!ingest) return fail("no ingest");
    if (!wait_for([&] { return stop || ingest->stats().accepted > 0; }, 60s) || stop)
      return fail("no frame reached the ingest");
    // Five seconds of running.
    accepted.push_back(ingest->stats().accepted);
    std::this_thread::sleep_for(5s);
    stats = ingest->stats();
    accepted.push_back(stats.accepted);

    auto consumer = mediaio::Consumer::open(host, uid);
    if (!consumer.ok()) return fail("no consumer");
    auto& c = *consumer.value();
    // Frame numbers rise from frame to frame; the studio region stays as it was (a still camera).
    std::uint32_t n = 0, last = 0;
    // Generous bounds: under sanitizers on a loaded machine the software-GL page can fall behind
    // for seconds, and the camera shows the stall fallback (no probe strip) meanwhile.
    if (!next_frame(
            c, first, n, [](const Picture&, std::uint32_t) { return true; }, 60s))
      return fail("no probe frame");
    numbers.push_back(n);
    last = n;
    for (int i = 0; i < 5; ++i) {
      if (!next_frame(
              c, still, n, [&](const Picture&, std::uint32_t k) { return k != last; }, 30s))
        return fail("no next frame");
      numbers.push_back(n);
      last = n;
    }
    still_diff = difference(first, still, 0, kStudioTop, kW, kH);
    // A shot the page's director takes: the camera cuts to the close-up.
    brindlecast_lib::EmitSink(shell).emit(core::director::Shot::cut("closeup"));
    if (!next_frame(
            c, moved, n,
            [&](const Picture& p, std::uint32_t) {
              return difference(first, p, 0, kStudioTop, kW, kH) > 8;
            },
            30s))
      return fail("the picture did not move after the shot");
    moved_diff = difference(first, moved, 0, kStudioTop, kW, kH);
    shell.quit(0);
  });
  std::thread guard([&] {
    if (!wait_for([&] { return stop.load(); }, 400s)) shell.quit(2);
  });
  const int code = application.run();
  stop = true;
  driver.join();
  guard.join();
  ASSERT_EQ(code, 0) << failure;

  // The ingest kept taking the page's frames and rejected none; the numbers the page stamped on
  // them are read back from the camera's output below. The rate is the benchmark's business
  // (bench/renderer).
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_GT(accepted[1], accepted[0]);
  EXPECT_EQ(stats.rejected, 0u);
  EXPECT_FALSE(stats.last_error.has_value()) << *stats.last_error;
  std::printf(
      "ingest: %llu accepted, %llu dropped, %llu stalls, %.1f frames/s, render %.2f ms, read-back "
      "%.2f ms, "
      "ipc %.2f ms\n",
      static_cast<unsigned long long>(stats.accepted),
      static_cast<unsigned long long>(stats.dropped),
      static_cast<unsigned long long>(stats.stall_events), stats.fps, stats.render_ms,
      stats.readback_ms, stats.ipc_ms);

  // The page's frame numbers, read from the camera's output, increase.
  ASSERT_EQ(numbers.size(), 6u);
  for (std::size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]);

  ASSERT_TRUE(write_png(artefact_dir() / "balanced.png", first));
  ASSERT_TRUE(write_png(artefact_dir() / "closeup.png", moved));
  std::printf("frames saved in %s; studio region difference: still %.2f, after the shot %.2f\n",
              artefact_dir().c_str(), still_diff, moved_diff);
  EXPECT_LT(still_diff, 1.0);
  EXPECT_GT(moved_diff, 8.0);

  // What the two cameras of the built-in studio's definition see of the greybox room (B, G, R
  // means over rectangles of the 1280 x 720 frame): the balanced view has the light back wall at
  // the left, the dark display surface right of centre, the floor along the bottom and the green
  // stripe left of the display; the close-up has moved in on the wall, so the floor has left the
  // bottom and the display has moved right, and the stripe stands higher.
  struct Region {
    const char* what;
    const Picture* picture;
    std::array<int, 4> rect;
    std::function<bool(const std::array<double, 3>&)> holds;
  };
  const auto wall = [](const auto& m) {
    return std::ranges::all_of(m, [](double v) { return v > 140 && v < 220; }) &&
           std::ranges::max(m) - std::ranges::min(m) < 20;
  };
  const auto dark = [](const auto& m) {
    return std::ranges::all_of(m, [](double v) { return v < 60; });
  };
  const auto floor = [](const auto& m) {
    return std::ranges::all_of(m, [](double v) { return v > 90 && v < 150; });
  };
  // #2d6a5f: more green and blue than red.
  const auto green = [](const auto& m) { return m[1] - m[2] > 25 && m[0] - m[2] > 20; };
  const Region regions[] = {
      {"balanced: back wall", &first, {20, 120, 100, 260}, wall},
      {"balanced: display surface", &first, {600, 150, 1000, 230}, dark},
      {"balanced: floor", &first, {600, 620, 1200, 710}, floor},
      {"balanced: stripe", &first, {150, 289, 450, 297}, green},
      {"balanced: left of the display", &first, {480, 150, 700, 430}, dark},
      {"close-up: back wall", &moved, {20, 120, 100, 260}, wall},
      {"close-up: where the floor was", &moved, {600, 620, 1200, 710}, wall},
      {"close-up: left of the display", &moved, {480, 150, 700, 430}, wall},
      {"close-up: stripe", &moved, {300, 208, 600, 218}, green},
  };
  for (const auto& r : regions) {
    const auto m = mean(*r.picture, r.rect[0], r.rect[1], r.rect[2], r.rect[3]);
    EXPECT_TRUE(r.holds(m)) << r.what << ": " << m[0] << ", " << m[1] << ", " << m[2];
  }
}
