/*
 * Encodes and decodes the messages of the media service and carries them, with file descriptors
 * and video buffers, over a socket. Samples travel as a pool id and buffer index; the pool's
 * shared memory goes along as a descriptor only with the first sample sent from it. The sender
 * keeps a lent buffer booked until the peer answers with a release, while the receiver keeps the
 * mapped pools by id. With an outbox started, a writer thread sends what callers queue; otherwise
 * they send directly. Booking state is under m_, the queues under the outbox's own lock.
 */
#include "mediaio/wire.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "base/thread.h"
#include "dispatch/clock.h"

namespace brindlecast_platform::mediaio::wire {

namespace {
// Counts are compared with this before memory is set aside or a loop starts, so a bad 32-bit count
// cannot ask for billions of entries.
constexpr std::uint32_t kMaxList = 4096;  // devices, streams, properties or ids in one message
}

// The byte length goes first and no terminator follows, so text may contain zero bytes.
void Writer::str(const std::string& s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out().bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

void Writer::address(const PropertyAddress& a) {
  u32(a.selector);
  u32(a.scope);
  u32(a.element);
}

void Writer::format(const StreamFormat& f) {
  u32(f.video.pixel_format);
  i32(f.video.width);
  i32(f.video.height);
  i64(f.frame_duration.value);
  i32(f.frame_duration.timescale);
}

// The tag is the alternative's position in the variant: 0 text, 1 ids, 2 number, 3 format.
// Reader::value() switches on the same numbers, so reordering the variant changes the protocol.
void Writer::value(const PropertyValue& v) {
  u8(static_cast<std::uint8_t>(v.index()));
  if (auto* s = std::get_if<std::string>(&v)) {
    str(*s);
  } else if (auto* ids = std::get_if<std::vector<ObjectId>>(&v)) {
    u32(static_cast<std::uint32_t>(ids->size()));
    for (ObjectId id : *ids) u32(id);
  } else if (auto* n = std::get_if<std::uint32_t>(&v)) {
    u32(*n);
  } else {
    format(std::get<StreamFormat>(v));
  }
}

// Fields carry no names or tags, so the order here must stay the same as in Reader::devices().
// Lists longer than kMaxList are written, but the reader turns them down.
void Writer::devices(const std::vector<DeviceInfo>& devices) {
  auto props = [&](const std::vector<CustomProperty>& ps) {
    u32(static_cast<std::uint32_t>(ps.size()));
    for (const auto& p : ps) {
      address(p.address);
      u8(p.settable ? 1 : 0);
    }
  };
  u32(static_cast<std::uint32_t>(devices.size()));
  for (const auto& d : devices) {
    u32(d.id);
    str(d.uid);
    str(d.name);
    str(d.manufacturer);
    str(d.model);
    u32(d.transport);
    props(d.properties);
    u32(static_cast<std::uint32_t>(d.streams.size()));
    for (const auto& s : d.streams) {
      u32(s.id);
      str(s.name);
      u32(static_cast<std::uint32_t>(s.direction));
      format(s.format);
      u32(s.queue_capacity);
      props(s.properties);
    }
  }
}

// Gives empty text when the read fails, so only ok() tells a failure from text that is really
// empty.
std::string Reader::str() {
  const std::uint32_t len = u32();
  const auto b = in_.bytes(len);
  if (!in_.ok()) return {};
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

PropertyAddress Reader::address() {
  PropertyAddress a;
  a.selector = u32();
  a.scope = u32();
  a.element = u32();
  return a;
}

StreamFormat Reader::format() {
  StreamFormat f;
  f.video.pixel_format = u32();
  f.video.width = i32();
  f.video.height = i32();
  f.frame_duration.value = i64();
  f.frame_duration.timescale = i32();
  return f;
}

// Gives nothing for an unknown tag, an oversized list or a message that ends too early.
std::optional<PropertyValue> Reader::value() {
  std::optional<PropertyValue> out;
  switch (u8()) {
    case 0:
      out.emplace(std::in_place_type<std::string>, str());
      break;
    case 1: {
      const std::uint32_t n = u32();
      if (n > kMaxList) {
        in_.fail();
        break;
      }
      out.emplace(std::in_place_type<std::vector<ObjectId>>, n);
      for (auto& id : std::get<std::vector<ObjectId>>(*out)) id = u32();
      break;
    }
    case 2:
      out.emplace(std::in_place_type<std::uint32_t>, u32());
      break;
    case 3:
      out.emplace(std::in_place_type<StreamFormat>, format());
      break;
    default:
      in_.fail();
      break;
  }
  // The value may have been built from failed reads by now, so it is thrown away.
  if (!in_.ok()) out.reset();
  return out;
}

// All or nothing: a failure in any device or stream empties the whole list. The loops test ok() on
// each pass, so a large count in a short message ends at the first failed read.
std::vector<DeviceInfo> Reader::devices() {
  auto props = [&](std::vector<CustomProperty>& ps) {
    const std::uint32_t n = u32();
    if (n > kMaxList) {
      in_.fail();
      return;
    }
    for (std::uint32_t i = 0; i < n && in_.ok(); ++i) {
      CustomProperty p;
      p.address = address();
      p.settable = u8() != 0;
      ps.push_back(p);
    }
  };
  std::vector<DeviceInfo> out;
  const std::uint32_t n = u32();
  if (n > kMaxList) in_.fail();
  for (std::uint32_t i = 0; i < n && in_.ok(); ++i) {
    DeviceInfo d;
    d.id = u32();
    d.uid = str();
    d.name = str();
    d.manufacturer = str();
    d.model = str();
    d.transport = u32();
    props(d.properties);
    const std::uint32_t ns = u32();
    if (ns > kMaxList) in_.fail();
    for (std::uint32_t j = 0; j < ns && in_.ok(); ++j) {
      StreamInfo s;
      s.id = u32();
      s.name = str();
      // Numbers other than 1 are read as a source.
      s.direction = u32() == 1 ? Direction::sink : Direction::source;
      s.format = format();
      s.queue_capacity = u32();
      props(s.properties);
      d.streams.push_back(std::move(s));
    }
    out.push_back(std::move(d));
  }
  if (!in_.ok()) out.clear();
  return out;
}

// The type is in the first two bytes, low byte first: 0x05, 0x01 gives 0x0105. A shorter message
// gives type 0.
Type Message::type() const {
  if (bytes.size() < 2) return Type{0};
  return static_cast<Type>(bytes[0] | (bytes[1] << 8));
}

Channel::Channel(int fd) : fd_(fd) {}

// What waits for the writer thread. Messages and frames have separate queues because old frames
// may be dropped to make room, while messages may not. Once closed is set, nothing more is
// accepted.
struct Channel::Outbox {
  struct Frame {
    Type type;
    ObjectId object;
    SampleBuffer sample;
  };
  OutboxLimits limits;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> messages;
  std::deque<Frame> frames;
  bool closed = false;
  std::thread writer;
};

// The writer thread uses the channel's members, so it is stopped before the bookings and mappings
// are let go.
Channel::~Channel() {
  stop_outbox();
  drop_all();
}

// outbox_ is read elsewhere without a lock, so call this before other threads use the channel, and
// not again while a writer is running.
void Channel::start_outbox(OutboxLimits limits) {
  outbox_ = std::make_unique<Outbox>();
  outbox_->limits = limits;
  outbox_->writer = std::thread([this] {
    brindlecast_base::name_current_thread("mediaio-send");
    write_loop();
  });
}

// What is still queued is discarded, not sent. The join waits for a send in progress, which can
// last up to the socket's send timeout. Does nothing without an outbox.
void Channel::stop_outbox() {
  if (!outbox_) return;
  std::deque<Outbox::Frame> frames;  // their buffers go back outside the lock
  {
    std::lock_guard lk(outbox_->m);
    outbox_->closed = true;
    frames.swap(outbox_->frames);
    outbox_->messages.clear();
  }
  outbox_->cv.notify_all();
  if (outbox_->writer.joinable()) {
    // A thread cannot join itself, and this may run on the writer when it drops the last reference
    // to the channel.
    if (outbox_->writer.get_id() == std::this_thread::get_id()) {
      outbox_->writer.detach();
    } else {
      outbox_->writer.join();
    }
  }
}

// Sends one item per pass, messages before frames, so a message queued during a frame goes out
// next. The lock is released while sending, so callers can go on queueing behind a slow peer.
void Channel::write_loop() {
  Outbox& o = *outbox_;
  for (;;) {
    std::unique_lock lk(o.m);
    o.cv.wait(lk, [&] { return o.closed || !o.messages.empty() || !o.frames.empty(); });
    if (o.closed) return;
    MediaStatus st;
    if (!o.messages.empty()) {
      std::vector<std::uint8_t> bytes = std::move(o.messages.front());
      o.messages.pop_front();
      lk.unlock();
      // A message other than a frame is not lost to a slow reader: sent again after a timeout.
      do {
        st = send_bytes(bytes, -1, false);
      } while (!st && st.error() == MediaError::timed_out && !o.closed);
    } else {
      Outbox::Frame f = std::move(o.frames.front());
      o.frames.pop_front();
      lk.unlock();
      st = send_sample_now(f.type, f.object, f.sample, false);  // a frame that times out is dropped
    }
    // Only a lost connection ends the loop; after other errors just the one item is gone. Marking
    // the outbox closed makes later callers get disconnected instead of filling a queue that
    // nobody empties.
    if (!st && st.error() == MediaError::disconnected) {
      std::lock_guard lk2(o.m);
      o.closed = true;
      return;
    }
  }
}

// Makes room by dropping the oldest queued frames. With limits of 3 frames and 4 lent, 2 buffers
// held and 2 frames queued, 2 + 2 reaches 4, so one frame is dropped and the new one fits. With 4
// held, both are dropped and the answer is still queue_full.
MediaStatus Channel::queue_frame(Type type, ObjectId object, const SampleBuffer& sample) {
  Outbox& o = *outbox_;
  std::size_t held = 0;
  {
    std::lock_guard lk(m_);
    // Counts distinct buffers the peer has not returned. It is read before o.m is taken, so the
    // two locks are not nested, and it may be slightly out of date below.
    held = lent_.size();
  }
  std::vector<Outbox::Frame> dropped;  // their buffers go back outside the lock
  {
    std::lock_guard lk(o.m);
    if (o.closed) return MediaError::disconnected;
    while (!o.frames.empty() &&
           (o.frames.size() >= o.limits.frames || held + o.frames.size() >= o.limits.lent)) {
      dropped.push_back(std::move(o.frames.front()));
      o.frames.pop_front();
    }
    if (o.frames.size() >= o.limits.frames || held + o.frames.size() >= o.limits.lent)
      return MediaError::queue_full;
    o.frames.push_back(Outbox::Frame{type, object, sample});
  }
  o.cv.notify_one();
  return {};
}

// With an outbox, success means queued, not sent, and dont_wait has no effect. A message with a
// descriptor is sent directly, so it can overtake messages still in the queue.
MediaStatus Channel::send(const Writer& w, int fd, bool dont_wait) {
  if (!outbox_ || fd >= 0) return send_bytes(w.bytes(), fd, dont_wait);
  // Checked here because the writer thread has no way to report it to the caller.
  if (w.bytes().size() > kMaxMessage) return MediaError::bad_value;
  Outbox& o = *outbox_;
  {
    std::lock_guard lk(o.m);
    if (o.closed) return MediaError::disconnected;
    if (o.messages.size() >= o.limits.messages) {
      // A peer that has not read thousands of messages is not coming back: let it go.
      o.closed = true;
      ::shutdown(fd_.get(), SHUT_RDWR);
      // Wakes the writer so that it sees closed and ends. The shutdown also ends a receive() that
      // is waiting on this socket.
      o.cv.notify_all();
      return MediaError::disconnected;
    }
    o.messages.push_back(w.bytes());
  }
  o.cv.notify_one();
  return {};
}

// Sends one message with a single sendmsg(), since receive() takes one message per recvmsg(). The
// caller keeps fd: the kernel gives the peer a duplicate.
MediaStatus Channel::send_bytes(const std::vector<std::uint8_t>& b, int fd, bool dont_wait) {
  if (b.size() > kMaxMessage) return MediaError::bad_value;
  iovec iov{const_cast<std::uint8_t*>(b.data()), b.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    // The descriptor travels as SCM_RIGHTS control data beside the bytes. Without one, msg_control
    // stays null and no control data is sent.
    std::memset(control, 0, sizeof control);
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that could end
  // the process.
  const int flags = MSG_NOSIGNAL | (dont_wait ? MSG_DONTWAIT : 0);
  // Other messages hold the lock for microseconds; one blocked on a reader that stopped reading
  // holds it up to the send timeout, and a frame does not wait that long: it is dropped.
  std::unique_lock lk(send_m_, std::defer_lock);
  if (dont_wait) {
    const std::uint64_t give_up = dispatch::deadline_after(std::chrono::milliseconds(100));
    while (!lk.try_lock()) {
      if (dispatch::now_ns() > give_up) return MediaError::queue_full;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  } else {
    lk.lock();
  }
  for (;;) {
    const ssize_t n = sendmsg(fd_.get(), &msg, flags);
    if (n == static_cast<ssize_t>(b.size())) return {};
    if (n < 0 && errno == EINTR) continue;
    // With dont_wait this means the socket has no room now; without it, that the socket's send
    // timeout has run out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return dont_wait ? MediaError::queue_full : MediaError::timed_out;
    // A partly sent message ends up here too, as the rest could not be sent as a message of its
    // own.
    return MediaError::disconnected;
  }
}

// Blocks for one message. False means the connection ended or failed, or the message was cut off
// or too short to hold a type.
bool Channel::receive(Message& out) {
  out = Message();
  out.bytes.resize(kMaxMessage);
  iovec iov{out.bytes.data(), out.bytes.size()};
  // Room for four descriptors although one is kept, so that a few extra ones arrive and can be
  // closed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd_.get(), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  // Take every descriptor that came, so none leaks, and keep at most one.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The length includes the control header. On 64-bit Linux two descriptors give 24 - 16 = 8
    // bytes, and 8 / 4 = 2.
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      brindlecast_base::UniqueFd taken(fd);
      if (!out.fd) out.fd = std::move(taken);
    }
  }
  // Tested only after the descriptors have been taken, so those of a rejected message are closed
  // as well.
  if (n <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || n < 2) return false;
  out.bytes.resize(static_cast<std::size_t>(n));
  return true;
}

// Ends a blocked receive() but leaves the descriptor open, so its number cannot be reused while
// another thread is still using it.
void Channel::shut_down() { shutdown(fd_.get(), SHUT_RDWR); }

// With an outbox the result only tells whether the frame was queued, and dont_wait is not used.
MediaStatus Channel::send_sample(Type type, ObjectId object, const SampleBuffer& sample,
                                 bool dont_wait) {
  if (!sample.image) return MediaError::bad_value;
  if (outbox_) return queue_frame(type, object, sample);
  return send_sample_now(type, object, sample, dont_wait);
}

// Books the buffer as lent, sends its description, and undoes the booking if sending fails. On
// success the booking keeps the image until released() or drop_all() removes it.
MediaStatus Channel::send_sample_now(Type type, ObjectId object, const SampleBuffer& sample,
                                     bool dont_wait) {
  const auto& surface = sample.image->surface();
  const SurfaceGeometry& g = surface->geometry();
  const Key key{g.pool_id, sample.image->index()};
  bool attach_fd;
  {
    std::lock_guard lk(m_);
    // Booked before sending, because the answer may come at once: the release of the buffer, or
    // word that the pool was not mapped (which must find the pool marked sent, or the mark set
    // afterwards would stop the pool from ever being sent again).
    attach_fd = sent_pools_.insert(g.pool_id).second;
    // One entry per send: a buffer sent twice before it comes back needs two releases.
    lent_[key].push_back(sample.image);
  }
  // read_sample() reads these fields in the same order, so change both together.
  Writer w(type);
  w.u32(object);
  w.u64(g.pool_id);
  w.u32(g.count);
  w.i32(g.width);
  w.i32(g.height);
  w.u32(g.bytes_per_row);
  w.u64(g.stride);
  w.u32(g.pixel_format);
  w.u32(sample.image->index());
  w.u8(attach_fd ? 1 : 0);
  w.u32(sample.format.pixel_format);
  w.i32(sample.format.width);
  w.i32(sample.format.height);
  w.i64(sample.timing.duration.value);
  w.i32(sample.timing.duration.timescale);
  w.u64(sample.timing.pts_ns);
  w.u64(sample.host_time_ns);
  const MediaStatus st = send_bytes(w.bytes(), attach_fd ? surface->share_fd() : -1, dont_wait);
  std::shared_ptr<PixelBuffer> unbooked;
  {
    std::lock_guard lk(m_);
    if (!st) {
      // Only the send that set the mark clears it, so that the next sample from this pool carries
      // the descriptor again.
      if (attach_fd) sent_pools_.erase(g.pool_id);
      auto it = lent_.find(key);
      if (it != lent_.end() && !it->second.empty()) {
        unbooked = std::move(it->second.back());
        it->second.pop_back();
        if (it->second.empty()) lent_.erase(it);
      }
    } else if (attach_fd) {
      // The callback holds the channel weakly, so a long-lived surface does not keep a closed
      // connection alive.
      std::weak_ptr<Channel> weak = weak_from_this();
      const std::uint64_t pool = g.pool_id;
      // Registered once the peer has the pool, so that it is told to drop its mapping when the
      // surface goes. The callback takes m_, so the last reference to a surface must not be
      // dropped while m_ is held.
      surface->on_destroy([weak, pool] {
        if (auto ch = weak.lock()) {
          {
            std::lock_guard lk2(ch->m_);
            ch->sent_pools_.erase(pool);
          }
          Writer f(Type::forget);
          f.u64(pool);
          (void)ch->send(f);
        }
      });
    }
  }
  return st;  // `unbooked` is released here, outside the lock
}

// Applies to pools that arrive from now on; those already mapped stay, even above the new limit.
void Channel::limit_imported_pools(std::size_t most) {
  std::lock_guard lk(m_);
  max_imported_ = most;
}

// Turns a received description into a sample backed by the mapped pool. When the sample is
// refused, or take is false, the buffer is given back at once, or the sender would keep it booked.
// Only a message that cannot be read gets no answer, as its pool and index are unknown.
std::optional<SampleBuffer> Channel::read_sample(Reader& r, Message& m, bool take) {
  SurfaceGeometry g;
  g.pool_id = r.u64();
  g.count = r.u32();
  g.width = r.i32();
  g.height = r.i32();
  g.bytes_per_row = r.u32();
  g.stride = r.u64();
  g.pixel_format = r.u32();
  const std::uint32_t index = r.u32();
  const bool has_fd = r.u8() != 0;
  SampleBuffer s;
  s.format.pixel_format = r.u32();
  s.format.width = r.i32();
  s.format.height = r.i32();
  s.timing.duration.value = r.i64();
  s.timing.duration.timescale = r.i32();
  s.timing.pts_ns = r.u64();
  s.host_time_ns = r.u64();
  if (!r.ok()) return std::nullopt;

  auto give_back = [&]() -> std::optional<SampleBuffer> {
    Writer w(Type::release);
    w.u64(g.pool_id);
    w.u32(index);
    (void)send(w);
    return std::nullopt;
  };
  // A pool sent with this sample but not mapped here: the sender must send it again.
  auto unmapped_back = [&]() -> std::optional<SampleBuffer> {
    if (has_fd) {
      Writer w(Type::unmapped);
      w.u64(g.pool_id);
      (void)send(w);
    }
    return give_back();
  };
  if (!take) return unmapped_back();
  std::shared_ptr<Surface> surface;
  std::shared_ptr<Surface> replaced;  // released outside the lock
  bool room = true;
  {
    std::lock_guard lk(m_);
    auto it = imported_.find(g.pool_id);
    if (it != imported_.end()) surface = it->second;
    // A pool that is already mapped may be sent again at the limit: with 4 allowed and 4 held, a
    // fifth is refused, but a new copy of one of the four is taken.
    room = it != imported_.end() || imported_.size() < max_imported_;
  }
  if (has_fd) {
    // A peer that keeps sending new pools is not given more than its share of descriptors and
    // mappings: the block is closed unmapped.
    if (!m.fd || !room) return unmapped_back();
    // release() hands the descriptor over to import(), so the message no longer closes it.
    surface = Surface::import(m.fd.release(), g);
    if (!surface) return unmapped_back();
    std::lock_guard lk(m_);
    replaced = std::move(imported_[g.pool_id]);
    imported_[g.pool_id] = surface;
  }
  // Without a descriptor the pool must have been mapped earlier. The index is checked against the
  // mapped surface, not the count in this message: with 3 buffers, 0 to 2 are valid.
  if (!surface || index >= surface->geometry().count || surface->geometry().width != g.width ||
      surface->geometry().height != g.height || surface->geometry().stride != g.stride ||
      surface->geometry().bytes_per_row != g.bytes_per_row ||
      surface->geometry().pixel_format != g.pixel_format) {
    return give_back();
  }
  // The format must describe the buffer it comes with, or a reader would go past the buffer.
  if (s.format != VideoFormat{g.pixel_format, g.width, g.height}) return give_back();
  std::weak_ptr<Channel> weak = weak_from_this();
  const std::uint64_t pool = g.pool_id;
  // The image holds the surface, so its memory stays mapped even if the pool is forgotten or
  // replaced meanwhile. If the channel has gone by the time the buffer is let go, no release is
  // sent.
  s.image = std::make_shared<PixelBuffer>(surface, index, [weak, pool, index] {
    if (auto ch = weak.lock()) {
      Writer w(Type::release);
      w.u64(pool);
      w.u32(index);
      (void)ch->send(w);
    }
  });
  return s;
}

// Ends one booking of the buffer named by the peer. A release for a buffer that is not booked is
// ignored.
void Channel::released(Reader& r) {
  // Braces fix the order of evaluation, so the pool id is read before the index; parentheses would
  // not guarantee that.
  const Key key{r.u64(), r.u32()};
  if (!r.ok()) return;
  std::shared_ptr<PixelBuffer> back;
  {
    std::lock_guard lk(m_);
    auto it = lent_.find(key);
    if (it == lent_.end()) return;
    // The list has at least one entry here, because a list that becomes empty is erased together
    // with its key.
    back = std::move(it->second.back());
    it->second.pop_back();
    if (it->second.empty()) lent_.erase(it);
  }
}

// The peer did not map the pool, so the next sample from it carries the descriptor again.
void Channel::unmapped(Reader& r) {
  const std::uint64_t pool = r.u64();
  if (!r.ok()) return;
  std::lock_guard lk(m_);
  sent_pools_.erase(pool);
}

// Handles the peer's word that a pool is gone. Samples still in use hold the surface themselves,
// so it is unmapped only after the last of them.
void Channel::forgot(Reader& r) {
  const std::uint64_t pool = r.u64();
  if (!r.ok()) return;
  std::shared_ptr<Surface> gone;
  std::lock_guard lk(m_);
  auto it = imported_.find(pool);
  if (it == imported_.end()) return;
  gone = std::move(it->second);
  imported_.erase(it);
  // `gone` is declared before the lock, so it is destroyed after the lock is released.
}

// Lets go of lent buffers without waiting for releases that may never come. The maps are swapped
// into locals declared outside the locked block, so their contents are destroyed without m_ held.
void Channel::drop_all() {
  std::map<Key, std::vector<std::shared_ptr<PixelBuffer>>> lent;
  std::map<std::uint64_t, std::shared_ptr<Surface>> imported;
  {
    std::lock_guard lk(m_);
    lent.swap(lent_);
    imported.swap(imported_);
    sent_pools_.clear();
  }
}

// Asks the kernel who is at the other end, so the answer does not depend on what the peer sends.
// On failure pid and uid are left untouched.
bool peer_credentials(int fd, pid_t* pid, uid_t* uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  *pid = cred.pid;
  *uid = cred.uid;
  return true;
}

}  // namespace brindlecast_platform::mediaio::wire
