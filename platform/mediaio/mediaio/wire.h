#pragma once
// The socket protocol between a ServiceClient and a ServiceProvider: one SOCK_SEQPACKET packet
// per message, little-endian fields, at most one descriptor (a pool's memfd) per packet.
// A Channel is one end of a connection; it also keeps the books of pixel buffers lent to the
// peer, so a peer that goes away gives every buffer back.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/fd.h"
#include "mediaio/pixel_buffer.h"
#include "mediaio/provider.h"

namespace brindlecast_platform::mediaio::wire {

enum class Type : std::uint16_t {
  table = 1,      // provider → client: the visible devices (first one also means "welcome")
  get = 2,        // client → provider: request id, object, address
  set = 3,        // client → provider: request id, object, address, value
  start = 4,      // client → provider: request id, device, stream
  stop = 5,       // client → provider: request id, device, stream
  reply = 6,      // provider → client: request id, status, optional value
  enqueue = 7,    // client → provider: sink stream, sample
  frame = 8,      // provider → client: source stream, sample
  consumed = 9,   // provider → client: one buffer of a sink stream left its queue
  release = 10,   // either way: one lent buffer is given back (pool id, index)
  forget = 11,    // either way: a pool's block is no longer needed by the sender
  unmapped = 12,  // either way: the receiver did not map the pool it was sent; send it again
};

constexpr std::size_t kMaxMessage = 64 * 1024;

// Writes the fields of one message (its type first) through the base's ByteWriter.
class Writer {
 public:
  explicit Writer(Type t) { u16(static_cast<std::uint16_t>(t)); }
  void u8(std::uint8_t v) { out().u8(v); }
  void u16(std::uint16_t v) { out().u16(v); }
  void u32(std::uint32_t v) { out().u32(v); }
  void u64(std::uint64_t v) { out().u64(v); }
  void i32(std::int32_t v) { out().i32(v); }
  void i64(std::int64_t v) { out().i64(v); }
  void str(const std::string& s);
  void address(const PropertyAddress& a);
  void format(const StreamFormat& f);
  void value(const PropertyValue& v);
  void devices(const std::vector<DeviceInfo>& devices);
  const std::vector<std::uint8_t>& bytes() const { return buf_; }

 private:
  // An appending writer is only a view of buf_, so one per field costs nothing.
  brindlecast_base::ByteWriter out() { return brindlecast_base::ByteWriter(buf_); }
  std::vector<std::uint8_t> buf_;
};

// Reads fields through the base's ByteReader; any short or malformed read sets ok() to false and
// answers zeros from then on.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : in_(p, n) {}
  bool ok() const { return in_.ok(); }
  bool at_end() const { return in_.at_end(); }
  std::uint8_t u8() { return in_.u8(); }
  std::uint16_t u16() { return in_.u16(); }
  std::uint32_t u32() { return in_.u32(); }
  std::uint64_t u64() { return in_.u64(); }
  std::int32_t i32() { return in_.i32(); }
  std::int64_t i64() { return in_.i64(); }
  std::string str();
  PropertyAddress address();
  StreamFormat format();
  std::optional<PropertyValue> value();
  std::vector<DeviceInfo> devices();

 private:
  brindlecast_base::ByteReader in_;
};

struct Message {
  std::vector<std::uint8_t> bytes;
  brindlecast_base::UniqueFd fd;  // the descriptor that came with the message, if any
  Type type() const;
  Reader body() const { return Reader(bytes.data() + 2, bytes.size() - 2); }
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  explicit Channel(int fd);  // takes the socket
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // What a channel with an outbox keeps waiting for a peer that reads slowly.
  struct OutboxLimits {
    std::size_t frames = 4;  // frames waiting; a newer frame pushes out the oldest
    // Buffers the peer holds or has waiting: beyond this the oldest waiting frame goes, and when
    // none waits the new frame is not lent, so one peer that keeps every frame cannot take the
    // sender's whole pool.
    std::size_t lent = 3;
    std::size_t messages = 4096;  // other messages waiting; one more disconnects the peer
  };
  // From now on every message is queued and sent by a writer thread of the channel's own, so a
  // peer that stops reading delays no thread but that writer. Called once, before the channel
  // is used from other threads.
  void start_outbox(OutboxLimits limits);
  // Ends the writer and waits for it (after shut_down, or when the peer has gone); what still
  // waits is dropped. Never called from the writer itself.
  void stop_outbox();

  // Sends one message (MSG_NOSIGNAL always), or queues it when the channel has an outbox.
  // `dont_wait`: give up at once on a full socket.
  MediaStatus send(const Writer& w, int fd = -1, bool dont_wait = false);
  // Blocks for the next message; false when the peer has gone or sent something unreadable.
  bool receive(Message& out);
  // Ends the connection: a blocked receive() returns false.
  void shut_down();

  // Lends `sample.image` to the peer in a message of `type` for `object`. Frames use dont_wait
  // (a slow reader loses frames, never stalls the sender).
  MediaStatus send_sample(Type type, ObjectId object, const SampleBuffer& sample, bool dont_wait);
  // Reads a sample sent by send_sample (after the object id). A buffer that cannot be mapped,
  // whose format does not describe it, or of a new pool beyond limit_imported_pools, is given
  // back at once and nullopt answered; so is every buffer when `take` is false (the sample is
  // refused before its memory is mapped).
  std::optional<SampleBuffer> read_sample(Reader& r, Message& m, bool take = true);
  // The most pools of the peer mapped at once (unlimited unless set).
  void limit_imported_pools(std::size_t most);
  // The peer gave back one buffer / no longer needs a pool's block.
  void released(Reader& r);
  void forgot(Reader& r);
  // The peer did not map a pool it was sent: the next buffer of that pool carries it again.
  void unmapped(Reader& r);
  // Drops every buffer lent to the peer and every block it sent (the peer has gone).
  void drop_all();

  int fd() const { return fd_.get(); }

 private:
  struct Outbox;
  MediaStatus send_bytes(const std::vector<std::uint8_t>& b, int fd, bool dont_wait);
  MediaStatus send_sample_now(Type type, ObjectId object, const SampleBuffer& sample,
                              bool dont_wait);
  MediaStatus queue_frame(Type type, ObjectId object, const SampleBuffer& sample);
  void write_loop();

  using Key = std::pair<std::uint64_t, std::uint32_t>;
  brindlecast_base::UniqueFd fd_;
  std::mutex send_m_;
  std::mutex m_;
  std::set<std::uint64_t> sent_pools_;
  std::map<Key, std::vector<std::shared_ptr<PixelBuffer>>> lent_;
  std::map<std::uint64_t, std::shared_ptr<Surface>> imported_;
  std::size_t max_imported_ = static_cast<std::size_t>(-1);
  std::unique_ptr<Outbox> outbox_;  // set once by start_outbox
};

// SO_PEERCRED of a connected Unix socket.
bool peer_credentials(int fd, pid_t* pid, uid_t* uid);

}  // namespace brindlecast_platform::mediaio::wire
