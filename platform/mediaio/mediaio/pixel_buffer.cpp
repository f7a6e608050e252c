/*
 * Surface makes or imports one sealed memory block and maps it, PixelBuffer lends out one slot of
 * it, and PixelBufferPool recycles slots across its blocks. Data flows from a block's busy flags
 * to a PixelBuffer in take(), and the slot's flag is cleared again by the release hook that lend()
 * put into the buffer. Buffers own their Surface but refer only weakly to the pool's state, so
 * they may outlive the pool. The mutex in State guards the blocks and counters; memory is mapped
 * and unmapped outside it.
 */
#include "mediaio/pixel_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace brindlecast_platform::mediaio {

namespace {

// Never answers 0. If getrandom fails or yields 0, the process id in the upper half and a running
// counter in the lower keep the ids of one process distinct.
std::uint64_t random_id() {
  std::uint64_t id = 0;
  if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id) || id == 0) {
    static std::atomic<std::uint64_t> counter{1};
    id =
        (static_cast<std::uint64_t>(getpid()) << 32) ^ counter.fetch_add(1) ^ 0x9E3779B97F4A7C15ull;
  }
  return id;
}

constexpr std::uint64_t kPage = 4096;

}  // namespace

// The width must already be in range, because a negative one would turn into a huge unsigned
// value. Width 100 gives 400 tight bytes; 400 + 63 = 463, and clearing the low six bits leaves
// 448, which is 7 x 64.
std::uint32_t aligned_bytes_per_row(std::int32_t width) {
  const std::uint32_t tight = static_cast<std::uint32_t>(width) * 4u;
  return (tight + 63u) & ~63u;
}

// Writes total_size only when it answers true. Rows may carry up to 4096 bytes of padding and
// buffers up to one page, so a geometry laid out differently from create() still passes within
// those limits.
bool Surface::valid_geometry(const SurfaceGeometry& g, std::uint64_t* total_size) {
  if (g.width < 1 || g.width > kMaxDimension || g.height < 1 || g.height > kMaxDimension)
    return false;
  if (g.count < 1 || g.count > kMaxPoolCount || g.pixel_format != kPixelFormatBGRA) return false;
  const std::uint64_t tight = static_cast<std::uint64_t>(g.width) * 4;
  if (g.bytes_per_row < tight || g.bytes_per_row > tight + 4096) return false;
  const std::uint64_t image =
      static_cast<std::uint64_t>(g.bytes_per_row) * static_cast<std::uint64_t>(g.height);
  if (g.stride < image || g.stride > image + kPage) return false;
  // Dimensions are bounded above, so these products stay far below 2^64.
  *total_size = g.stride * g.count;
  return true;
}

std::shared_ptr<Surface> Surface::create(std::int32_t width, std::int32_t height,
                                         std::uint32_t count) {
  SurfaceGeometry g;
  g.pool_id = random_id();
  g.count = count;
  g.width = width;
  g.height = height;
  // Tested before the row size is worked out, since that conversion relies on a positive, bounded
  // width. The count is left to valid_geometry below.
  if (width < 1 || width > kMaxDimension || height < 1 || height > kMaxDimension) return nullptr;
  g.bytes_per_row = aligned_bytes_per_row(width);
  const std::uint64_t image =
      static_cast<std::uint64_t>(g.bytes_per_row) * static_cast<std::uint64_t>(height);
  // Rounds up so that each buffer starts on a page boundary. A 100 x 50 image takes 448 x 50 =
  // 22400 bytes, which becomes 6 pages or 24576 bytes.
  g.stride = (image + kPage - 1) / kPage * kPage;
  std::uint64_t total = 0;
  if (!valid_geometry(g, &total)) return nullptr;

  // This writable descriptor closes when the function returns; the mapping and the read-only
  // descriptor keep the memory alive after that.
  const brindlecast_base::UniqueFd fd(
      memfd_create("brindlecast-pixels", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return nullptr;
  if (ftruncate(fd.get(), static_cast<off_t>(total)) != 0) return nullptr;
  // The size can never change again, so a peer's mapping can never fault on a shrunk block.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return nullptr;
  // Peers get a read-only descriptor: they can map the pixels but never write into them.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd.get());
  // Opening through /proc creates a new open file description with its own access mode. A dup
  // would share the read-write mode of the original.
  brindlecast_base::UniqueFd ro(open(path, O_RDONLY | O_CLOEXEC));
  if (!ro) return nullptr;
  // Mapped from the original descriptor, because a shared writable mapping needs one that was
  // opened for writing.
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return nullptr;

  std::shared_ptr<Surface> s(new Surface());
  s->geometry_ = g;
  s->base_ = static_cast<std::uint8_t*>(base);
  s->map_size_ = total;
  s->share_fd_ = std::move(ro);
  s->writable_ = true;
  return s;
}

std::shared_ptr<Surface> Surface::import(int raw_fd, const SurfaceGeometry& g) {
  // Wrapped first, so that each early return below closes the descriptor.
  brindlecast_base::UniqueFd fd(raw_fd);
  std::uint64_t total = 0;
  struct stat st {};
  // Answers -1 for a bad descriptor or a file that has no seals, hence the test for a negative
  // value before the shrink bit is looked at.
  const int seals = fcntl(fd.get(), F_GET_SEALS);
  // A file larger than the geometry needs is accepted, as only the first `total` bytes get mapped.
  // Without the shrink seal the sender could truncate the file later, and reading the lost pages
  // would raise SIGBUS.
  if (!valid_geometry(g, &total) || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < total || seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    return nullptr;
  }
  void* base = mmap(nullptr, total, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return nullptr;
  std::shared_ptr<Surface> s(new Surface());
  s->geometry_ = g;
  s->base_ = static_cast<std::uint8_t*>(base);
  s->map_size_ = total;
  s->share_fd_ = std::move(fd);
  s->writable_ = false;
  return s;
}

Surface::~Surface() {
  std::vector<std::function<void()>> hooks;
  {
    // The hooks are moved out so that they run without the lock, in the order they were added and
    // while the pixels are still mapped.
    std::lock_guard lk(m_);
    hooks.swap(hooks_);
  }
  for (auto& h : hooks) h();
  if (base_ != nullptr) munmap(base_, map_size_);
}

void Surface::on_destroy(std::function<void()> hook) {
  std::lock_guard lk(m_);
  hooks_.push_back(std::move(hook));
}

PixelBuffer::PixelBuffer(std::shared_ptr<Surface> surface, std::uint32_t index,
                         std::function<void()> on_release)
    : surface_(std::move(surface)), index_(index), on_release_(std::move(on_release)) {}

// The hook runs before the members are destroyed, so the surface is still mapped while the slot is
// marked free.
PixelBuffer::~PixelBuffer() {
  if (on_release_) on_release_();
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(std::int32_t width, std::int32_t height) {
  auto surface = Surface::create(width, height, 1);
  if (!surface) return nullptr;
  return std::make_shared<PixelBuffer>(std::move(surface), 0, nullptr);
}

namespace {

// One shared block of a pool and which of its buffers are out.
struct Block {
  std::shared_ptr<Surface> surface;
  std::vector<bool> busy;
  // Equals the number of true entries in `busy`; lend() and the release hook change both together
  // under the state's lock.
  std::uint32_t used = 0;
};

}  // namespace

struct PixelBufferPool::State {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t max_count = 0;
  PoolGrowth growth;
  mutable std::mutex m;
  std::vector<std::shared_ptr<Block>> blocks;  // the first is kept; grown ones are added behind it
  std::uint32_t count = 0;                     // buffers in every block
  std::uint32_t idle_takes = 0;                // takes in a row that left the newest block unused
};

namespace {

std::shared_ptr<Block> make_block(std::int32_t width, std::int32_t height, std::uint32_t count) {
  auto surface = Surface::create(width, height, count);
  if (!surface) return nullptr;
  auto b = std::make_shared<Block>();
  b->surface = std::move(surface);
  b->busy.assign(count, false);
  return b;
}

// Hands out buffer `i` of `b`; the caller holds the state's lock.
std::shared_ptr<PixelBuffer> lend(const std::shared_ptr<PixelBufferPool::State>& st,
                                  const std::shared_ptr<Block>& b, std::uint32_t i) {
  // The release hook locks the same mutex, so the last reference to a pool buffer must not be
  // dropped while that lock is held.
  b->busy[i] = true;
  ++b->used;
  std::weak_ptr<PixelBufferPool::State> weak_state = st;
  std::weak_ptr<Block> weak_block = b;
  return std::make_shared<PixelBuffer>(b->surface, i, [weak_state, weak_block, i] {
    auto s = weak_state.lock();
    if (!s) return;
    std::lock_guard lk(s->m);
    // A block is given back only when none of its buffers is out, so this one is still there.
    if (auto blk = weak_block.lock()) {
      blk->busy[i] = false;
      --blk->used;
    }
  });
}

}  // namespace

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(std::int32_t width, std::int32_t height,
                                                         std::uint32_t min_count,
                                                         PoolGrowth growth) {
  const std::uint32_t count = min_count < kMinimumCount ? kMinimumCount : min_count;
  if (count > kMaxPoolCount || growth.max_count > kMaxPoolCount) return nullptr;
  auto first = make_block(width, height, count);
  if (!first) return nullptr;
  auto st = std::make_shared<State>();
  st->width = width;
  st->height = height;
  // With the default max_count of 0 this equals the first block's size, and take() then never
  // grows the pool.
  st->max_count = std::max(count, growth.max_count);
  st->growth = growth;
  // A step of 0 would ask for a block without buffers, which valid_geometry refuses.
  st->growth.step = std::max<std::uint32_t>(growth.step, 1);
  st->blocks.push_back(std::move(first));
  st->count = count;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(st));
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
  State& st = *state_;
  std::shared_ptr<Block> unused;  // a grown block given back; unmapped after the lock
  std::unique_lock lk(st.m);
  for (const auto& b : st.blocks) {
    if (b->used == b->busy.size()) continue;
    const auto i = static_cast<std::uint32_t>(std::find(b->busy.begin(), b->busy.end(), false) -
                                              b->busy.begin());
    // Lending comes before the idle check, so a buffer just taken from the newest block counts as
    // use and that block cannot be given back here.
    auto out = lend(state_, b, i);
    // The newest grown block goes once the demand has stayed below it for a while.
    const auto& newest = st.blocks.back();
    if (st.blocks.size() > 1 && newest->used == 0) {
      // Any take that finds the newest block in use restarts the count, and so does giving a block
      // back, so the next grown block needs a full run of its own. Only the last block can go; an
      // empty one in the middle waits its turn.
      if (++st.idle_takes >= st.growth.release_after) {
        st.count -= static_cast<std::uint32_t>(newest->busy.size());
        unused = std::move(st.blocks.back());
        st.blocks.pop_back();
        st.idle_takes = 0;
      }
    } else {
      st.idle_takes = 0;
    }
    // `unused` is destroyed on return, after this unlock, so the surface's destroy hooks and the
    // unmapping do not run under the pool's lock.
    lk.unlock();
    return out;
  }
  if (st.count >= st.max_count) return nullptr;
  // The last step may be smaller: with 8 buffers, a maximum of 10 and a step of 4, only 2 are
  // added.
  const std::uint32_t more = std::min(st.growth.step, st.max_count - st.count);
  // The memory is had without the lock, so buffers coming back are not held up by it.
  lk.unlock();
  auto b = make_block(st.width, st.height, more);
  if (!b) return nullptr;
  lk.lock();
  // With a maximum of 8, two takes may both see 4 buffers and each make 4 more. The first brings
  // the count to 8; the second finds 12 > 8 and discards its block.
  if (st.count + more > st.max_count) {
    // Another take grew the pool meanwhile: look again among what is there now.
    lk.unlock();
    // The surplus memory goes before the retry, and the lock is already released because take()
    // locks the mutex again.
    b.reset();
    return take();
  }
  st.blocks.push_back(b);
  st.count += more;
  st.idle_takes = 0;
  return lend(state_, b, 0);
}

std::uint32_t PixelBufferPool::capacity() const {
  std::lock_guard lk(state_->m);
  return state_->count;
}

// Read without the lock, as are the width and height, because these values do not change after
// create().
std::uint32_t PixelBufferPool::max_capacity() const { return state_->max_count; }

std::uint32_t PixelBufferPool::in_use() const {
  std::lock_guard lk(state_->m);
  std::uint32_t n = 0;
  for (const auto& b : state_->blocks) n += b->used;
  return n;
}

std::int32_t PixelBufferPool::width() const { return state_->width; }
std::int32_t PixelBufferPool::height() const { return state_->height; }
VideoFormat format_of(const PixelBuffer& buffer) {
  return VideoFormat{buffer.pixel_format(), buffer.width(), buffer.height()};
}

MediaResult<SampleBuffer> make_sample(std::shared_ptr<PixelBuffer> image, Duration duration,
                                      std::uint64_t pts_ns) {
  if (!image) return MediaError::bad_value;
  SampleBuffer s;
  // Must be read before `image` is moved away on the next line.
  s.format = format_of(*image);
  s.image = std::move(image);
  s.timing = SampleTiming{duration, pts_ns};
  return MediaResult<SampleBuffer>(std::move(s));
}

}  // namespace brindlecast_platform::mediaio
