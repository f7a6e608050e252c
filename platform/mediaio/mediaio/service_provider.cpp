#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/thread.h"
#include "dispatch/queue.h"
#include "mediaio/service.h"
#include "mediaio/wire.h"

namespace brindlecast_platform::mediaio {

std::string default_service_dir() {
  if (const char* d = std::getenv(kServiceDirVariable); d != nullptr && *d != '\0') return d;
  if (const char* d = std::getenv("XDG_RUNTIME_DIR"); d != nullptr && *d != '\0') return d;
  // No runtime folder (a session without a login manager): a private folder of this user in the
  // temporary folder, mode 0700. One that is not a real folder of ours with that mode is refused.
  const std::string dir = "/tmp/brindlecast-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid() ||
      (st.st_mode & 0777) != 0700) {
    return {};
  }
  return dir;
}

namespace {

using wire::Channel;
using wire::Message;
using wire::Reader;
using wire::Type;
using wire::Writer;

void set_send_timeout(int fd) {
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool make_address(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// One client connection: a session of the host plus the socket's reader thread.
struct Conn final : SessionSink, std::enable_shared_from_this<Conn> {
  LocalHost* host = nullptr;
  std::shared_ptr<Channel> ch;
  ClientId client = 0;
  std::thread reader;
  std::atomic<bool> finished{false};
  std::function<void()> on_finished;  // set before the reader starts

  void frame(ObjectId stream, const SampleBuffer& sample) override {
    (void)ch->send_sample(Type::frame, stream, sample, true);  // a full socket drops this frame
  }
  void consumed(ObjectId stream) override {
    Writer w(Type::consumed);
    w.u32(stream);
    (void)ch->send(w);
  }
  void devices_changed() override { send_table(); }

  void send_table() {
    Writer w(Type::table);
    w.devices(host->devices());
    (void)ch->send(w);
  }

  void reply(std::uint32_t req, MediaStatus st, const PropertyValue* value = nullptr) {
    Writer w(Type::reply);
    w.u32(req);
    w.i32(status_code(st));
    w.u8(value != nullptr ? 1 : 0);
    if (value != nullptr) w.value(*value);
    if (w.bytes().size() > wire::kMaxMessage) {
      Writer small(Type::reply);
      small.u32(req);
      small.i32(static_cast<std::int32_t>(MediaError::bad_value));
      small.u8(0);
      (void)ch->send(small);
      return;
    }
    (void)ch->send(w);
  }

  // Handles one message; false ends the connection (the peer broke the protocol).
  bool handle(Message& m) {
    Reader r = m.body();
    switch (m.type()) {
      case Type::get: {
        const std::uint32_t req = r.u32();
        const ObjectId obj = r.u32();
        const PropertyAddress a = r.address();
        if (!r.ok()) return false;
        auto res = host->get_property(client, obj, a);
        reply(req, status_of(res), res.ok() ? &res.value() : nullptr);
        return true;
      }
      case Type::set: {
        const std::uint32_t req = r.u32();
        const ObjectId obj = r.u32();
        const PropertyAddress a = r.address();
        auto v = r.value();
        if (!r.ok() || !v) return false;
        reply(req, host->set_property(client, obj, a, *v));
        return true;
      }
      case Type::start:
      case Type::stop: {
        const std::uint32_t req = r.u32();
        const ObjectId dev = r.u32();
        const ObjectId stream = r.u32();
        if (!r.ok()) return false;
        reply(req, m.type() == Type::start ? host->start_stream(client, dev, stream)
                                           : host->stop_stream(client, dev, stream));
        return true;
      }
      case Type::enqueue: {
        const ObjectId stream = r.u32();
        // The stream is checked first: a sample for a stream the client may not feed is given
        // back without mapping its memory.
        const bool allowed = r.ok() && host->may_enqueue(client, stream).ok();
        auto sample = ch->read_sample(r, m, allowed);
        if (!r.ok()) return false;
        // The client counts the buffer as queued until it hears it left the queue.
        if (!sample || !host->enqueue(client, stream, std::move(*sample))) consumed(stream);
        return true;
      }
      case Type::release:
        ch->released(r);
        return r.ok();
      case Type::forget:
        ch->forgot(r);
        return r.ok();
      case Type::unmapped:
        ch->unmapped(r);
        return r.ok();
      default:
        return false;
    }
  }

  static void run(std::shared_ptr<Conn> self) {
    Message m;
    while (self->ch->receive(m)) {
      if (!self->handle(m)) break;
    }
    self->ch->shut_down();
    // The client has gone: its streams stop, its queued buffers and waiting consumes end, its
    // writer ends, and every buffer lent to it comes back.
    self->host->close_session(self->client);
    self->ch->stop_outbox();
    self->ch->drop_all();
    self->finished = true;
    if (self->on_finished) self->on_finished();
  }
};

}  // namespace

struct ServiceProvider::Impl {
  std::weak_ptr<Impl> self;
  LocalHost* host = nullptr;
  std::string path;
  brindlecast_base::UniqueFd listen_fd;
  std::thread acceptor;
  mutable std::mutex m;
  std::vector<std::shared_ptr<Conn>> conns;
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> turned_away{0};
  std::atomic<bool> stopping{false};
  ServiceSettings settings;
  // Held for the moment the process runs out of descriptors: closed, it makes room to accept the
  // waiting connection and close it, so the acceptor does not spin on a connection it cannot take.
  brindlecast_base::UniqueFd spare;
  std::mutex stop_m;
  std::condition_variable stop_cv;

  std::size_t live_locked() const {
    std::size_t n = 0;
    for (auto& c : conns) n += c->finished ? 0 : 1;
    return n;
  }

  // Accepts and closes a connection that waits, with the spare descriptor's room, then pauses.
  // Only a waiting one: a blocking accept would keep the room and turn away the next client
  // even once descriptors are free again.
  void out_of_descriptors() {
    spare.reset();
    pollfd p{listen_fd.get(), POLLIN, 0};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
      if (brindlecast_base::UniqueFd waiting(
              accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
          waiting) {
        ++turned_away;
      }
    }
    spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::unique_lock lk(stop_m);
    stop_cv.wait_for(lk, settings.accept_backoff, [&] { return stopping.load(); });
  }

  void reap_locked() {
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->finished) {
        if ((*it)->reader.joinable()) (*it)->reader.join();
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }

  void accept_loop() {
    for (;;) {
      brindlecast_base::UniqueFd fd(accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (stopping) return;
      if (!fd) {
        if (errno == EMFILE || errno == ENFILE) {
          out_of_descriptors();
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      pid_t pid = 0;
      uid_t uid = 0;
      if (!wire::peer_credentials(fd.get(), &pid, &uid) || uid != geteuid()) {
        ++refused;  // only processes of the same user may use the devices
        continue;
      }
      {
        std::lock_guard lk(m);
        reap_locked();
        if (live_locked() >= settings.max_connections) {
          ++turned_away;  // closed at once: each connection costs a thread and buffers
          continue;
        }
      }
      set_send_timeout(fd.get());
      auto c = std::make_shared<Conn>();
      c->host = host;
      c->ch = std::make_shared<Channel>(fd.release());
      c->ch->limit_imported_pools(settings.max_pools_per_connection);
      c->ch->start_outbox(settings.outbox);
      c->client = host->open_session(pid, uid, c);
      // A connection that ends is cleaned up at once, so its socket closes without waiting for
      // the next client to arrive.
      c->on_finished = [weak = self] {
        dispatch::global_queue()->async([weak] {
          if (auto impl = weak.lock()) {
            std::lock_guard lk(impl->m);
            impl->reap_locked();
          }
        });
      };
      // Counted before the peer hears the device table: a peer that has the table is a served
      // connection. Its reader starts after the table, which is the first message it gets.
      {
        std::lock_guard lk(m);
        reap_locked();
        conns.push_back(c);
      }
      c->send_table();
      std::lock_guard lk(m);
      c->reader = std::thread(&Conn::run, c);
    }
  }
};

MediaResult<std::unique_ptr<ServiceProvider>> ServiceProvider::start(LocalHost& host,
                                                                     ServiceSettings settings) {
  std::string dir = settings.dir.empty() ? default_service_dir() : settings.dir;
  if (dir.empty()) return MediaError::bad_value;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return MediaError::refused;
  struct stat st {};
  // The folder must be the user's own and not writable by others, or someone could replace the
  // socket under us.
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 022) != 0) {
    return MediaError::refused;
  }
  auto impl = std::make_shared<Impl>();
  impl->self = impl;
  impl->settings = settings;
  impl->spare.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  impl->host = &host;
  impl->path = dir + "/" + kSocketName;
  sockaddr_un addr{};
  if (!make_address(impl->path, &addr)) return MediaError::bad_value;

  if (lstat(impl->path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) return MediaError::refused;
    const brindlecast_base::UniqueFd probe(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    const bool answered =
        probe && ::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (answered) return MediaError::refused;  // another provider is serving
    unlink(impl->path.c_str());                // left behind by a provider that died
  }
  impl->listen_fd.reset(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!impl->listen_fd) return MediaError::no_memory;
  if (bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      chmod(impl->path.c_str(), 0600) != 0 || listen(impl->listen_fd.get(), 16) != 0) {
    return MediaError::refused;
  }
  impl->acceptor = std::thread([raw = impl.get()] {
    brindlecast_base::name_current_thread("mediaio-accept");
    raw->accept_loop();
  });
  return std::unique_ptr<ServiceProvider>(new ServiceProvider(impl));
}

ServiceProvider::~ServiceProvider() {
  {
    std::lock_guard lk(impl_->stop_m);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  shutdown(impl_->listen_fd.get(), SHUT_RDWR);  // wakes the blocked accept
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  impl_->listen_fd.reset();
  unlink(impl_->path.c_str());
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(impl_->m);
    conns.swap(impl_->conns);
  }
  for (auto& c : conns) c->ch->shut_down();
  for (auto& c : conns) {
    if (c->reader.joinable()) c->reader.join();
  }
}

const std::string& ServiceProvider::socket_path() const { return impl_->path; }

std::size_t ServiceProvider::connection_count() const {
  std::lock_guard lk(impl_->m);
  return impl_->live_locked();
}

std::uint64_t ServiceProvider::refused_connections() const { return impl_->refused.load(); }

std::uint64_t ServiceProvider::turned_away_connections() const { return impl_->turned_away.load(); }

}  // namespace brindlecast_platform::mediaio
