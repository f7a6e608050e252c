/*
 * Gives a process access to media devices that another process serves over a Unix-domain socket.
 * Calls go through ensure(), which reuses the live connection or opens one and waits for the first
 * device table. A reader thread per connection takes in what the provider sends: it replaces the
 * table, completes waiting requests, and passes frames and consumed counts to the queues handed
 * out earlier. Callers and readers share the state in Impl under one mutex, and requests meet
 * their replies by number. Ids are translated both ways, so the provider's own ids stay hidden
 * from callers.
 */
#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "dispatch/clock.h"
#include "mediaio/service.h"
#include "mediaio/wire.h"

namespace brindlecast_platform::mediaio {

namespace {

using wire::Channel;
using wire::Message;
using wire::Reader;
using wire::Type;
using wire::Writer;

// One connection and its reader thread. Apart from the channel and the thread, the fields are
// shared with callers and guarded by Impl's m.
struct ClientConn {
  std::shared_ptr<Channel> ch;
  std::thread reader;
  // Set by the first table and not cleared when the connection dies, so ensure() can tell a
  // provider that hung up early from one that served a table first.
  bool have_table = false;
  bool dead = false;
  std::vector<DeviceInfo> table;  // with this client's object ids
  // Inverse maps, filled together by local_for(). Entries stay when a device leaves the table, so
  // a device that returns under the same remote id on this connection keeps its local id.
  std::map<ObjectId, ObjectId> to_local, to_remote;
};

// The slot of one request, from just before it is sent until its caller picks up the result. The
// caller waits for done; status and value mean nothing before that.
struct Pending {
  bool done = false;
  MediaStatus status = MediaError::disconnected;
  std::optional<PropertyValue> value;
};

}  // namespace

struct ServiceClient::Impl : std::enable_shared_from_this<ServiceClient::Impl> {
  ServiceSettings settings;
  std::string path;
  // Guards the connection pointer, the id and request counters, the maps below, and the table, id
  // maps and flags of each ClientConn. It is not held while joining a reader, because a reader
  // needs it to finish.
  mutable std::mutex m;
  // Shared by callers waiting for a table and callers waiting for a reply, hence notify_all:
  // waking a single waiter could pick one whose condition has not changed.
  std::condition_variable cv;
  std::shared_ptr<ClientConn> conn;
  ObjectId next_local = kSystemObject + 1;  // never reset: ids are never used twice
  std::uint32_t next_req = 1;
  std::map<std::uint32_t, Pending> pending;
  std::map<ObjectId, std::weak_ptr<CountedSinkQueue>> sinks;  // by local stream id
  // By local stream id. Held weakly: a queue its reader let go of keeps no frame (and so no
  // provider buffer) alive.
  std::map<ObjectId, std::weak_ptr<SourceQueue>> sources;
  // Lets one thread at a time connect. It is taken before m, here and in the destructor; the
  // opposite order could deadlock.
  std::mutex connect_m;
  std::vector<std::shared_ptr<ClientConn>> old;  // dead connections whose reader is to be joined

  // Finds or creates the local id of a provider object; the caller holds m. If one connection used
  // up local ids 2 to 4, the next connection's first object gets 5, even when its remote id is the
  // same as before.
  ObjectId local_for(ClientConn& c, ObjectId remote) {
    auto it = c.to_local.find(remote);
    if (it != c.to_local.end()) return it->second;
    const ObjectId id = next_local++;
    c.to_local[remote] = id;
    c.to_remote[id] = remote;
    return id;
  }

  // Answers kNoObject for an id this connection never gave out, which includes ids from an earlier
  // connection.
  ObjectId remote_of(const ClientConn& c, ObjectId local) const {
    auto it = c.to_remote.find(local);
    return it == c.to_remote.end() ? kNoObject : it->second;
  }

  // Rewrites the ids before the table is published, so readers of c.table see local ids only. The
  // new table replaces the old one whole.
  void take_table(ClientConn& c, std::vector<DeviceInfo> devices) {
    std::lock_guard lk(m);
    for (auto& d : devices) {
      d.id = local_for(c, d.id);
      for (auto& s : d.streams) s.id = local_for(c, s.id);
    }
    c.table = std::move(devices);
    c.have_table = true;
    cv.notify_all();
  }

  // Runs until receive() fails, then takes the connection apart. Holding the shared pointer keeps
  // the ClientConn alive for as long as the thread uses it.
  void reader_loop(std::shared_ptr<ClientConn> c) {
    Message msg;
    while (c->ch->receive(msg)) {
      Reader r = msg.body();
      switch (msg.type()) {
        case Type::table: {
          auto devices = r.devices();
          if (r.ok()) take_table(*c, std::move(devices));
          break;
        }
        case Type::reply: {
          const std::uint32_t req = r.u32();
          const MediaStatus st = status_from_code(r.i32());
          std::optional<PropertyValue> v;
          if (r.u8() != 0) v = r.value();
          if (!r.ok()) break;
          std::lock_guard lk(m);
          // A reply that comes after its request timed out finds no entry here and is dropped.
          auto it = pending.find(req);
          if (it != pending.end()) {
            it->second = Pending{true, st, std::move(v)};
            cv.notify_all();
          }
          break;
        }
        case Type::frame: {
          const ObjectId remote = r.u32();
          auto sample = c->ch->read_sample(r, msg);
          if (!sample) break;
          // The queue is looked up under the lock but fed after it is released, so deliver() runs
          // without m. If the reader of the queue has let go of it, the frame is dropped.
          std::shared_ptr<SourceQueue> q;
          {
            std::lock_guard lk(m);
            auto it = sources.find(local_for_existing(*c, remote));
            if (it != sources.end()) q = it->second.lock();
          }
          if (q) q->deliver(std::move(*sample));
          break;
        }
        case Type::consumed: {
          const ObjectId remote = r.u32();
          std::shared_ptr<CountedSinkQueue> q;
          {
            std::lock_guard lk(m);
            auto it = sinks.find(local_for_existing(*c, remote));
            if (it != sinks.end()) q = it->second.lock();
          }
          if (q) q->consumed();
          break;
        }
        case Type::release:
          c->ch->released(r);
          break;
        case Type::forget:
          c->ch->forgot(r);
          break;
        case Type::unmapped:
          c->ch->unmapped(r);
          break;
        default:
          break;
      }
    }
    // The provider has gone: its devices vanish for this client.
    c->ch->shut_down();
    {
      std::lock_guard lk(m);
      c->dead = true;
      c->table.clear();
      // conn may not be this connection: one that ended before ensure() published it was never
      // stored there.
      if (conn == c) conn.reset();
      // Without this, callers would sit out their whole request timeout for replies that can no
      // longer come.
      for (auto& [id, p] : pending) {
        if (!p.done) p = Pending{true, MediaError::disconnected, std::nullopt};
      }
      // to_remote holds every local id this connection gave out, so this also reaches queues of
      // streams that have since left the table.
      for (auto& [local, remote] : c->to_remote) {
        if (auto it = sinks.find(local); it != sinks.end()) {
          if (auto q = it->second.lock()) q->provider_gone();
          sinks.erase(it);
        }
        sources.erase(local);
      }
      cv.notify_all();
    }
    c->ch->drop_all();
  }

  // Unlike local_for(), this creates no id: a message about a stream that no table has announced
  // must not add a mapping.
  ObjectId local_for_existing(const ClientConn& c, ObjectId remote) const {
    auto it = c.to_local.find(remote);
    return it == c.to_local.end() ? kNoObject : it->second;
  }

  // The live connection, connecting first when there is none.
  MediaResult<std::shared_ptr<ClientConn>> ensure() {
    {
      std::lock_guard lk(m);
      if (conn) return conn;
    }
    std::lock_guard ck(connect_m);
    std::vector<std::shared_ptr<ClientConn>> joinable;
    {
      // Checked again, because another thread may have connected while this one waited for
      // connect_m.
      std::lock_guard lk(m);
      if (conn) return conn;
      joinable.swap(old);
    }
    // With no live connection, the readers listed here have already marked themselves dead and are
    // about to end, so the joins are short. They happen outside m.
    for (auto& o : joinable) {
      if (o->reader.joinable()) o->reader.join();
    }
    sockaddr_un addr{};
    // The terminating zero must fit too. With the 108 bytes Linux gives sun_path, a path of 107
    // characters passes and one of 108 is refused.
    if (path.size() >= sizeof addr.sun_path) return MediaError::bad_value;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    brindlecast_base::UniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd) return MediaError::no_memory;
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return MediaError::disconnected;
    }
    pid_t pid = 0;
    uid_t uid = 0;
    if (!wire::peer_credentials(fd.get(), &pid, &uid) || uid != geteuid()) {
      return MediaError::refused;  // a service run by another user is not ours to talk to
    }
    // Bounds a blocking send to two seconds when the provider does not drain its socket.
    timeval tv{2, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    auto c = std::make_shared<ClientConn>();
    c->ch = std::make_shared<Channel>(fd.release());
    // The thread owns a reference to Impl as well, so Impl cannot be destroyed before the reader
    // has ended.
    c->reader = std::thread([self = shared_from_this(), c] { self->reader_loop(c); });
    std::unique_lock lk(m);
    // The connection counts only once its table is here, since property and stream lookups depend
    // on it. A death wakes the wait early.
    const bool ready = cv.wait_until(
        lk, dispatch::to_time_point(dispatch::deadline_after(settings.connect_timeout)),
        [&] { return c->have_table || c->dead; });
    if (!ready || !c->have_table) {
      // The provider turned us away (or never answered).
      lk.unlock();
      // Shutting the channel down makes receive() return. The lock had to be released first, or
      // the join would wait for a reader that is itself waiting for m.
      c->ch->shut_down();
      if (c->reader.joinable()) c->reader.join();
      // Ready without a table means the provider closed the connection; not ready means
      // connect_timeout ran out, 2000 ms by default.
      return ready ? MediaError::refused : MediaError::timed_out;
    }
    if (!c->dead) conn = c;
    old.push_back(c);  // joined once it has died
    if (c->dead) return MediaError::disconnected;
    return c;
  }

  // Sends one request and blocks for its reply. An empty optional inside a successful result means
  // the reply carried no value, which is normal for set, start and stop.
  MediaResult<std::optional<PropertyValue>> request(const std::shared_ptr<ClientConn>& c, Writer& w,
                                                    std::uint32_t req) {
    {
      std::lock_guard lk(m);
      // Registered before sending, because the reader may handle the reply before send() has even
      // returned here.
      pending[req] = Pending{};
    }
    const MediaStatus sent = c->ch->send(w);
    std::unique_lock lk(m);
    if (!sent) {
      pending.erase(req);
      return MediaError::disconnected;
    }
    const bool done = cv.wait_until(
        lk, dispatch::to_time_point(dispatch::deadline_after(settings.request_timeout)),
        [&] { return pending[req].done; });
    Pending p = std::move(pending[req]);
    // Erased on timeout as well, so that entries do not pile up and a late reply has nothing to
    // complete.
    pending.erase(req);
    if (!done) return MediaError::timed_out;
    if (!p.status) return p.status.error();
    return std::move(p.value);
  }

  std::uint32_t new_request() {
    std::lock_guard lk(m);
    return next_req++;
  }
};

// Opens no connection. An empty path records that no usable folder was found.
ServiceClient::ServiceClient(ServiceSettings settings) : impl_(std::make_shared<Impl>()) {
  impl_->settings = settings;
  const std::string dir = settings.dir.empty() ? default_service_dir() : settings.dir;
  impl_->path = dir.empty() ? std::string() : dir + "/" + kSocketName;
}

ServiceClient::~ServiceClient() {
  std::vector<std::shared_ptr<ClientConn>> all;
  {
    std::lock_guard ck(impl_->connect_m);
    std::lock_guard lk(impl_->m);
    // A live connection is in old as well as in conn, so it can appear twice in this list; the
    // joinable() check below makes the second pass do nothing.
    all.swap(impl_->old);
    if (impl_->conn) all.push_back(impl_->conn);
    impl_->conn.reset();
  }
  for (auto& c : all) c->ch->shut_down();
  for (auto& c : all) {
    if (c->reader.joinable()) c->reader.join();
  }
}

MediaStatus ServiceClient::connect() {
  if (impl_->path.empty()) return MediaError::bad_value;
  return status_of(impl_->ensure());
}

bool ServiceClient::connected() const {
  std::lock_guard lk(impl_->m);
  return impl_->conn != nullptr;
}

// Answers what it can from the local table and asks the provider only for the rest.
MediaResult<PropertyValue> ServiceClient::get_property(ObjectId object,
                                                       const PropertyAddress& address) {
  auto c = impl_->path.empty() ? MediaError::bad_value : impl_->ensure();
  if (!c.ok()) {
    // Without a provider there are no devices; every other object is gone.
    if (object == kSystemObject && address.selector == selector::kDevices) {
      return PropertyValue(std::vector<ObjectId>{});
    }
    return (object == kSystemObject ? MediaError::unknown_property : MediaError::bad_object);
  }
  ObjectId remote;
  {
    std::lock_guard lk(impl_->m);
    // An engaged result is final, errors included, and saves the round trip.
    if (auto r = builtin_property(c.value()->table, object, address)) return std::move(*r);
    remote = impl_->remote_of(*c.value(), object);
  }
  const std::uint32_t req = impl_->new_request();
  Writer w(Type::get);
  w.u32(req);
  w.u32(remote);
  w.address(address);
  auto r = impl_->request(c.value(), w, req);
  if (!r.ok()) return r.error();
  // The provider reported success but sent no value.
  if (!r.value()) return MediaError::bad_value;
  return std::move(*r.value());
}

// Only custom properties marked settable are sent on. The others fail here, with the built-in
// lookup's own error if it has one and not_settable otherwise.
MediaStatus ServiceClient::set_property(ObjectId object, const PropertyAddress& address,
                                        const PropertyValue& value) {
  auto c = impl_->ensure();
  if (!c.ok()) return MediaError::bad_object;
  ObjectId remote;
  {
    std::lock_guard lk(impl_->m);
    // Points into the table, which the reader may replace at any time, so it is used only while
    // the lock is held.
    const CustomProperty* custom = find_custom(c.value()->table, object, address);
    if (custom == nullptr) {
      auto r = builtin_property(c.value()->table, object, address);
      if (r && !r->ok()) return r->error();
      return MediaError::not_settable;
    }
    if (!custom->settable) return MediaError::not_settable;
    remote = impl_->remote_of(*c.value(), object);
  }
  const std::uint32_t req = impl_->new_request();
  Writer w(Type::set);
  w.u32(req);
  w.u32(remote);
  w.address(address);
  w.value(value);
  return status_of(impl_->request(c.value(), w, req));
}

namespace {
// Shared by start and stop, which differ only in message type. An id unknown to this connection
// fails here without a message to the provider.
MediaStatus stream_request(ServiceClient::Impl& impl, Type type, ObjectId device, ObjectId stream) {
  auto c = impl.ensure();
  if (!c.ok()) return MediaError::bad_object;
  ObjectId rd, rs;
  {
    std::lock_guard lk(impl.m);
    rd = impl.remote_of(*c.value(), device);
    rs = impl.remote_of(*c.value(), stream);
  }
  if (rd == kNoObject || rs == kNoObject) return MediaError::bad_object;
  const std::uint32_t req = impl.new_request();
  Writer w(type);
  w.u32(req);
  w.u32(rd);
  w.u32(rs);
  return status_of(impl.request(c.value(), w, req));
}

// The result points into the table: hold m for as long as it is used.
const StreamInfo* find_stream(const std::vector<DeviceInfo>& table, ObjectId id) {
  for (const auto& d : table) {
    for (const auto& s : d.streams) {
      if (s.id == id) return &s;
    }
  }
  return nullptr;
}
}  // namespace

MediaStatus ServiceClient::start_stream(ObjectId device, ObjectId stream) {
  return stream_request(*impl_, Type::start, device, stream);
}

MediaStatus ServiceClient::stop_stream(ObjectId device, ObjectId stream) {
  return stream_request(*impl_, Type::stop, device, stream);
}

MediaResult<std::shared_ptr<SinkQueue>> ServiceClient::sink_queue(ObjectId stream) {
  auto c = impl_->ensure();
  if (!c.ok()) return MediaError::bad_object;
  std::lock_guard lk(impl_->m);
  const StreamInfo* s = find_stream(c.value()->table, stream);
  if (s == nullptr) return MediaError::bad_object;
  if (s->direction != Direction::sink) return MediaError::bad_value;
  const ObjectId remote = impl_->remote_of(*c.value(), stream);
  // Held weakly, so a sink queue the caller keeps does not keep a finished connection alive;
  // enqueuing then reports disconnected.
  std::weak_ptr<ClientConn> weak = c.value();
  auto q = std::make_shared<CountedSinkQueue>(
      s->queue_capacity, [weak, remote](SampleBuffer&& sample) -> MediaStatus {
        auto conn = weak.lock();
        if (!conn || conn->dead) return MediaError::disconnected;
        return conn->ch->send_sample(Type::enqueue, remote, sample, false);
      });
  // Replaces an earlier queue for the same stream: consumed messages go to the newest one only.
  impl_->sinks[stream] = q;
  return std::shared_ptr<SinkQueue>(std::move(q));
}

MediaResult<std::shared_ptr<SourceQueue>> ServiceClient::source_queue(ObjectId stream,
                                                                      std::uint32_t capacity) {
  auto c = impl_->ensure();
  if (!c.ok()) return MediaError::bad_object;
  std::lock_guard lk(impl_->m);
  const StreamInfo* s = find_stream(c.value()->table, stream);
  if (s == nullptr) return MediaError::bad_object;
  if (s->direction != Direction::source) return MediaError::bad_value;
  auto q = std::make_shared<SourceQueue>(capacity);
  // Frames go to the newest queue of the stream. The map does not own it, so it lives only as long
  // as the caller keeps it.
  impl_->sources[stream] = q;
  return q;
}

}  // namespace brindlecast_platform::mediaio
