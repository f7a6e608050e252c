/*
 * Runs the media-device service inside one process: providers add devices through LocalHost, and
 * clients reach them through the ops functions, as a LocalClient or by a session id. Shared state
 * sits in HostCore behind its mutex. Operations decide under that lock, gather the calls to make,
 * and make them after releasing it. A sink buffer either sits in pending until consume() takes it
 * or goes straight to a handler in waiting, while a source frame is passed to the sink of each
 * client that has the stream started.
 */
#include "mediaio/local_host.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "mediaio/local_host_internal.h"

namespace brindlecast_platform::mediaio {

using detail::Deferred;
using detail::DeviceRec;
using detail::HostCore;
using detail::StreamRec;

// ---- provider handles ----

ObjectId ProviderStream::id() const {
  // The handle refers to the core weakly, so one that outlives its host answers kNoObject.
  auto c = core.lock();
  if (!c || !rec) return kNoObject;
  std::lock_guard lk(c->m);
  return rec->removed ? kNoObject : rec->info.id;
}

MediaStatus ProviderStream::send(const SampleBuffer& sample, std::uint64_t host_time_ns) const {
  auto c = core.lock();
  if (!c || !rec) return MediaError::bad_object;
  // Sinks are collected under the lock and called after it, so that client code, such as a source
  // queue's altered handler, does not run with the core locked.
  std::vector<std::weak_ptr<SessionSink>> sinks;
  ObjectId id;
  {
    std::lock_guard lk(c->m);
    if (rec->removed) return MediaError::bad_object;
    if (rec->info.direction != Direction::source) return MediaError::bad_value;
    id = rec->info.id;
    for (ClientId client : rec->started) {
      auto it = c->sessions.find(client);
      if (it != c->sessions.end()) sinks.push_back(it->second.sink);
    }
  }
  SampleBuffer out = sample;
  out.host_time_ns = host_time_ns;
  for (auto& w : sinks) {
    if (auto s = w.lock()) s->frame(id, out);
  }
  return {};
}

// Answers with a buffer already pending, or parks the handler until enqueue() brings one. A
// missing stream or session is answered with an error. Answers are posted to the client queue
// rather than made from inside this call.
void ProviderStream::consume(ClientId client, ConsumeHandler handler) const {
  auto c = core.lock();
  if (!c) return;  // the host has gone: nothing is left to answer on
  std::optional<SampleBuffer> sample;
  MediaError error{};
  std::weak_ptr<SessionSink> sink;
  ObjectId id = kNoObject;
  {
    std::lock_guard lk(c->m);
    auto sess = c->sessions.find(client);
    if (!rec || rec->removed) {
      error = MediaError::bad_object;
    } else if (auto& q = rec->pending[client]; !q.empty()) {
      sample = std::move(q.front());
      q.pop_front();
      id = rec->info.id;
      if (sess != c->sessions.end()) sink = sess->second.sink;
    } else if (sess == c->sessions.end()) {
      error = MediaError::client_gone;
    } else {
      // No answer yet: enqueue() takes handlers from the front, so requests are served in the
      // order they came, and stop_stream() or close_session() collects those left over.
      rec->waiting[client].push_back(std::move(handler));
      return;
    }
  }
  // Gives the client its place in the sink queue back; on the error paths sink is empty and
  // nothing happens.
  if (auto s = sink.lock()) s->consumed(id);
  c->queue->async([h = std::move(handler), error, sample = std::move(sample)]() mutable {
    if (sample) {
      h(std::move(*sample));
    } else {
      h(error);
    }
  });
}

ObjectId ProviderDevice::id() const {
  auto c = core.lock();
  if (!c || !rec) return kNoObject;
  std::lock_guard lk(c->m);
  return rec->removed ? kNoObject : rec->info.id;
}

namespace ops {

ClientId open_session(const std::shared_ptr<HostCore>& core_, pid_t pid, uid_t uid,
                      std::weak_ptr<SessionSink> sink) {
  std::lock_guard lk(core_->m);
  // Ids come from a running counter, so a late call with a closed session's id does not reach a
  // newer client.
  const ClientId id = core_->next_client++;
  core_->sessions[id] = detail::Session{ClientInfo{id, pid, uid}, std::move(sink)};
  return id;
}

std::vector<DeviceInfo> devices(const std::shared_ptr<HostCore>& core_) {
  std::lock_guard lk(core_->m);
  return core_->visible_locked();
}

MediaResult<PropertyValue> get_property(const std::shared_ptr<HostCore>& core_, ObjectId object,
                                        const PropertyAddress& address) {
  // These copies keep the delegate alive through the call below, even if the device is removed
  // once the lock is released.
  std::shared_ptr<DeviceDelegate> dd;
  std::shared_ptr<StreamDelegate> sd;
  {
    std::lock_guard lk(core_->m);
    const auto visible = core_->visible_locked();
    // An answer here, value or error, ends the read; the delegate is asked only when
    // builtin_property has none.
    if (auto r = builtin_property(visible, object, address)) return std::move(*r);
    for (auto& d : core_->devices) {
      if (d->info.id == object) dd = d->delegate;
    }
    if (auto s = core_->stream_locked(object)) sd = s->delegate;
  }
  if (dd) return core_->on_queue([&] { return dd->get_property(address); });
  if (sd) return core_->on_queue([&] { return sd->get_property(address); });
  return MediaError::bad_object;
}

MediaStatus set_property(const std::shared_ptr<HostCore>& core_, ObjectId object,
                         const PropertyAddress& address, const PropertyValue& value) {
  std::shared_ptr<DeviceDelegate> dd;
  std::shared_ptr<StreamDelegate> sd;
  {
    std::lock_guard lk(core_->m);
    const auto visible = core_->visible_locked();
    const CustomProperty* custom = find_custom(visible, object, address);
    // Without a custom entry nothing is written. The built-in lookup just picks the error: its own
    // if it has one, otherwise not_settable.
    if (custom == nullptr) {
      auto r = builtin_property(visible, object, address);
      if (r && !r->ok()) return r->error();
      return MediaError::not_settable;
    }
    if (!custom->settable) return MediaError::not_settable;
    for (auto& d : core_->devices) {
      if (d->info.id == object) dd = d->delegate;
    }
    if (auto s = core_->stream_locked(object)) sd = s->delegate;
  }
  if (dd) return core_->on_queue([&] { return dd->set_property(address, value); });
  if (sd) return core_->on_queue([&] { return sd->set_property(address, value); });
  return MediaError::bad_object;
}

// Works in steps because the delegate is asked without the lock held: check, authorize, then check
// again and register. The provider's start() is called for the client that finds the started set
// empty; when clients 1 and 2 start in turn, 1 triggers start() and 2 just joins the set.
MediaStatus start_stream(const std::shared_ptr<HostCore>& core_, ClientId client, ObjectId device,
                         ObjectId stream) {
  std::shared_ptr<StreamRec> s;
  ClientInfo info;
  {
    std::lock_guard lk(core_->m);
    s = core_->stream_locked(stream);
    if (!s || s->device != device) return MediaError::bad_object;
    auto sess = core_->sessions.find(client);
    if (sess == core_->sessions.end()) return MediaError::client_gone;
    // Starting again is ok and does not ask for authorization a second time.
    if (s->started.count(client) > 0) return {};
    info = sess->second.info;
  }
  if (!core_->on_queue([&] { return s->delegate->authorize(info); }))
    return MediaError::not_authorized;
  bool first = false;
  {
    std::lock_guard lk(core_->m);
    // The stream or the session may have gone while the provider was authorizing.
    if (s->removed || core_->sessions.count(client) == 0) return MediaError::bad_object;
    first = s->started.empty();
    if (!s->started.insert(client).second) return {};
  }
  if (!first) return {};
  const MediaStatus st = core_->on_queue([&] { return s->delegate->start(); });
  if (!st) {
    std::lock_guard lk(core_->m);
    // Undoes the registration, since membership in this set is what lets a client receive frames
    // and enqueue buffers.
    s->started.erase(client);
  }
  return st;
}

MediaStatus stop_stream(const std::shared_ptr<HostCore>& core_, ClientId client, ObjectId device,
                        ObjectId stream) {
  // Collects what has to happen outside the lock; finish() gets it once the lock is released.
  Deferred d;
  {
    std::lock_guard lk(core_->m);
    auto s = core_->stream_locked(stream);
    if (!s || s->device != device) return MediaError::bad_object;
    // Stopping a stream this client has not started is ok and changes nothing.
    if (s->started.erase(client) == 0) return {};
    // The provider stops when the last client leaves: with clients 1 and 2 started, stopping 1
    // adds nothing here and stopping 2 adds the delegate.
    if (s->started.empty()) d.stops.push_back(s->delegate);
    auto sess = core_->sessions.find(client);
    if (auto it = s->pending.find(client); it != s->pending.end()) {
      for (auto& b : it->second) {
        // An unconsumed buffer still counts against the client's sink queue, so each gets its own
        // consumed entry: 3 pending buffers make 3 entries.
        if (sess != core_->sessions.end()) d.consumed.emplace_back(sess->second.sink, s->info.id);
        d.dropped.push_back(std::move(b));
      }
      s->pending.erase(it);
    }
    if (auto it = s->waiting.find(client); it != s->waiting.end()) {
      // Handlers still waiting for a buffer are owed an answer, which here is stream_stopped.
      for (auto& h : it->second) d.answers.emplace_back(std::move(h), MediaError::stream_stopped);
      s->waiting.erase(it);
    }
  }
  core_->finish(d);
  return {};
}

// Whether `client` may enqueue into `stream` now: a sink stream it has started. Core lock held.
MediaStatus enqueue_allowed_locked(HostCore& core, ClientId client, ObjectId stream,
                                   std::shared_ptr<StreamRec>* found) {
  // The checks run from the stream to the session to the started set, and *found is written only
  // when they pass.
  auto s = core.stream_locked(stream);
  if (!s) return MediaError::bad_object;
  if (s->info.direction != Direction::sink) return MediaError::bad_value;
  if (core.sessions.find(client) == core.sessions.end()) return MediaError::client_gone;
  // A sink takes frames only from a client that started it, as the provider was told.
  if (s->started.count(client) == 0) return MediaError::refused;
  *found = std::move(s);
  return {};
}

// Makes the same checks without a buffer. The answer holds for this moment only, as the lock is
// then released, so enqueue() checks again.
MediaStatus may_enqueue(const std::shared_ptr<HostCore>& core_, ClientId client, ObjectId stream) {
  std::lock_guard lk(core_->m);
  std::shared_ptr<StreamRec> s;
  return enqueue_allowed_locked(*core_, client, stream, &s);
}

MediaStatus enqueue(const std::shared_ptr<HostCore>& core_, ClientId client, ObjectId stream,
                    SampleBuffer sample) {
  // A waiting handler gets the buffer directly; otherwise it goes to pending. As consume() parks a
  // handler only when pending is empty, one client never has both filled, and its buffers stay in
  // order.
  ConsumeHandler handler;
  std::weak_ptr<SessionSink> sink;
  {
    std::lock_guard lk(core_->m);
    std::shared_ptr<StreamRec> s;
    if (auto allowed = enqueue_allowed_locked(*core_, client, stream, &s); !allowed) return allowed;
    if (!sample.image) return MediaError::bad_value;
    auto sess = core_->sessions.find(client);
    auto w = s->waiting.find(client);
    if (w != s->waiting.end() && !w->second.empty()) {
      handler = std::move(w->second.front());
      w->second.pop_front();
      // sess is valid here, because enqueue_allowed_locked() found the session under this same
      // lock.
      sink = sess->second.sink;
    } else {
      auto& q = s->pending[client];
      // With a capacity of 2, a third buffer that no consume() has asked for gets queue_full, and
      // the two pending ones stay.
      if (q.size() >= s->info.queue_capacity) return MediaError::queue_full;
      q.push_back(std::move(sample));
      return {};
    }
  }
  // The buffer counts as consumed when it is handed over, not when the handler has finished with
  // it.
  if (auto sk = sink.lock()) sk->consumed(stream);
  core_->queue->async(
      [h = std::move(handler), sample = std::move(sample)]() mutable { h(std::move(sample)); });
  return {};
}

void close_session(const std::shared_ptr<HostCore>& core, ClientId client) {
  Deferred d;
  {
    std::lock_guard lk(core->m);
    // A second close finds no session and returns, so the cleanup below runs once per client.
    if (core->sessions.erase(client) == 0) return;
    // The whole stream map is walked, since a client may have started several streams on different
    // devices.
    for (auto& [id, s] : core->streams) {
      if (s->started.erase(client) > 0 && s->started.empty() && s->delegate)
        d.stops.push_back(s->delegate);
      if (auto it = s->pending.find(client); it != s->pending.end()) {
        // Unlike stop_stream(), this records no consumed entries: the session that would receive
        // them has just been erased.
        for (auto& b : it->second) d.dropped.push_back(std::move(b));
        s->pending.erase(it);
      }
      if (auto it = s->waiting.find(client); it != s->waiting.end()) {
        for (auto& h : it->second) d.answers.emplace_back(std::move(h), MediaError::client_gone);
        s->waiting.erase(it);
      }
    }
  }
  core->finish(d);
}

}  // namespace ops

// ---- the in-process client ----

namespace {

// Both ends of an in-process connection: as Host it forwards calls to ops with its own client id,
// and as SessionSink it passes frames and consumed notices to the queues it handed out. It shares
// ownership of the core while the session refers back to it weakly, so the two do not keep each
// other alive. Destroying it closes the session.
class LocalClient final : public Host,
                          public SessionSink,
                          public std::enable_shared_from_this<LocalClient> {
 public:
  explicit LocalClient(std::shared_ptr<HostCore> core) : core_(std::move(core)) {}
  ~LocalClient() override { ops::close_session(core_, id_); }
  // Called after construction, because open_session() needs a weak_ptr to the client, which exists
  // only once make_shared has returned.
  void attach(ClientId id) { id_ = id; }

  MediaResult<PropertyValue> get_property(ObjectId object, const PropertyAddress& address) override;
  MediaStatus set_property(ObjectId object, const PropertyAddress& address,
                           const PropertyValue& value) override;
  MediaStatus start_stream(ObjectId device, ObjectId stream) override;
  MediaStatus stop_stream(ObjectId device, ObjectId stream) override;
  MediaResult<std::shared_ptr<SinkQueue>> sink_queue(ObjectId stream) override;
  MediaResult<std::shared_ptr<SourceQueue>> source_queue(ObjectId stream,
                                                         std::uint32_t capacity) override;

  // The queue is looked up under m_ and filled after it, so an altered handler may ask this client
  // for another queue without deadlocking.
  void frame(ObjectId stream, const SampleBuffer& sample) override {
    std::shared_ptr<SourceQueue> q;
    {
      std::lock_guard lk(m_);
      auto it = sources_.find(stream);
      if (it != sources_.end()) q = it->second.lock();
    }
    if (q) q->deliver(sample);
  }
  void consumed(ObjectId stream) override {
    std::shared_ptr<CountedSinkQueue> q;
    {
      std::lock_guard lk(m_);
      auto it = sinks_.find(stream);
      if (it != sinks_.end()) q = it->second.lock();
    }
    if (q) q->consumed();
  }
  void devices_changed() override {}

 private:
  std::shared_ptr<HostCore> core_;
  ClientId id_ = 0;
  std::mutex m_;
  std::map<ObjectId, std::weak_ptr<CountedSinkQueue>> sinks_;
  std::map<ObjectId, std::weak_ptr<SourceQueue>> sources_;  // weak: a dropped queue keeps no frame
};

MediaResult<PropertyValue> LocalClient::get_property(ObjectId object,
                                                     const PropertyAddress& address) {
  return ops::get_property(core_, object, address);
}
MediaStatus LocalClient::set_property(ObjectId object, const PropertyAddress& address,
                                      const PropertyValue& value) {
  return ops::set_property(core_, object, address, value);
}
MediaStatus LocalClient::start_stream(ObjectId device, ObjectId stream) {
  return ops::start_stream(core_, id_, device, stream);
}
MediaStatus LocalClient::stop_stream(ObjectId device, ObjectId stream) {
  return ops::stop_stream(core_, id_, device, stream);
}

MediaResult<std::shared_ptr<SinkQueue>> LocalClient::sink_queue(ObjectId stream) {
  auto dir = get_u32(stream, selector::kDirection);
  if (!dir.ok()) return dir.error();
  if (dir.value() != static_cast<std::uint32_t>(Direction::sink)) return MediaError::bad_value;
  auto cap = get_u32(stream, selector::kQueueCapacity);
  if (!cap.ok()) return cap.error();
  // The lambda holds the core weakly, so a sink queue kept by the caller does not keep the core
  // alive; once the core has gone, sending answers disconnected.
  std::weak_ptr<HostCore> weak = core_;
  const ClientId id = id_;
  auto q = std::make_shared<CountedSinkQueue>(cap.value(), [weak, id, stream](SampleBuffer&& s) {
    auto c = weak.lock();
    return c ? ops::enqueue(c, id, stream, std::move(s)) : MediaError::disconnected;
  });
  std::lock_guard lk(m_);
  // A later call for the same stream replaces this entry, so consumed notices go to the newest
  // queue.
  sinks_[stream] = q;
  return std::shared_ptr<SinkQueue>(std::move(q));
}

MediaResult<std::shared_ptr<SourceQueue>> LocalClient::source_queue(ObjectId stream,
                                                                    std::uint32_t capacity) {
  auto dir = get_u32(stream, selector::kDirection);
  if (!dir.ok()) return dir.error();
  if (dir.value() != static_cast<std::uint32_t>(Direction::source)) return MediaError::bad_value;
  auto q = std::make_shared<SourceQueue>(capacity);
  std::lock_guard lk(m_);
  // The newest queue takes over the stream's frames; one handed out earlier gets no more.
  sources_[stream] = q;
  return q;
}

}  // namespace

// ---- LocalHost ----

LocalHost::LocalHost(ProviderInfo provider, std::shared_ptr<dispatch::Queue> client_queue)
    : core_(std::make_shared<HostCore>()) {
  core_->provider = std::move(provider);
  // Without a queue from the caller the host makes a serial one, on which handlers run one at a
  // time.
  core_->queue = client_queue ? std::move(client_queue) : dispatch::Queue::serial("mediaio.client");
}

// Connected clients share the core and may outlive the host, so the devices are removed here
// instead of waiting for the core to be destroyed.
LocalHost::~LocalHost() {
  Deferred d;
  {
    std::lock_guard lk(core_->m);
    // Walks a copy, so the loop does not depend on what remove_locked() does to the core's list.
    auto devs = core_->devices;
    for (auto& dev : devs) core_->remove_locked(dev, d);
  }
  core_->finish(d);
}

const std::shared_ptr<dispatch::Queue>& LocalHost::client_queue() const { return core_->queue; }
const ProviderInfo& LocalHost::provider() const { return core_->provider; }

MediaResult<std::shared_ptr<ProviderDevice>> LocalHost::add_device(DeviceSpec spec) {
  // The spec is checked before any id is handed out, so a refused one leaves the core unchanged.
  if (spec.uid.empty() || !spec.delegate) return MediaError::bad_value;
  for (const auto& s : spec.streams) {
    if (!s.delegate) return MediaError::bad_value;
  }
  auto dev = std::make_shared<DeviceRec>();
  auto handle = std::make_shared<ProviderDevice>();
  {
    std::lock_guard lk(core_->m);
    // Devices and streams draw from one counter, the device first: with next_id at 10, a device
    // with two streams gets 10, then 11 and 12.
    dev->info.id = core_->next_id++;
    dev->info.uid = spec.uid;
    dev->info.name = spec.name;
    dev->info.manufacturer = core_->provider.manufacturer;
    dev->info.model = spec.model;
    dev->info.transport = spec.transport;
    dev->info.properties = spec.properties;
    dev->delegate = spec.delegate;
    for (auto& ss : spec.streams) {
      auto s = std::make_shared<StreamRec>();
      s->info.id = core_->next_id++;
      s->info.name = ss.name;
      s->info.direction = ss.direction;
      s->info.format = ss.format;
      // A sink must hold at least one buffer, so 0 becomes 1. A source gets 0 here, as each client
      // picks its own capacity in source_queue().
      s->info.queue_capacity =
          ss.direction == Direction::sink ? (ss.queue_capacity == 0 ? 1 : ss.queue_capacity) : 0;
      s->info.properties = ss.properties;
      s->device = dev->info.id;
      s->delegate = ss.delegate;
      // info.streams takes a copy of the info, while the record itself is shared by the device,
      // the core's stream map and the provider's handle.
      dev->info.streams.push_back(s->info);
      dev->streams.push_back(s);
      core_->streams[s->info.id] = s;
      handle->streams.push_back(ProviderStream{core_, s});
    }
    // Listed once its streams are complete and under the same lock, so no client sees the device
    // half built.
    core_->devices.push_back(dev);
  }
  handle->uid = spec.uid;
  handle->core = core_;
  handle->rec = dev;
  core_->notify_devices_changed();
  return handle;
}

MediaStatus LocalHost::remove_device(const ProviderDevice& device) {
  if (!device.rec) return MediaError::bad_object;
  Deferred d;
  {
    std::lock_guard lk(core_->m);
    // A handle to a device already removed gets bad_object, and the removal work is not repeated.
    if (device.rec->removed) return MediaError::bad_object;
    core_->remove_locked(device.rec, d);
  }
  core_->finish(d);
  return {};
}

std::shared_ptr<Host> LocalHost::connect() {
  auto client = std::make_shared<LocalClient>(core_);
  // The client is its own session's sink, under this process's pid and uid. The session keeps a
  // weak reference, so the connection lasts as long as the caller holds the returned pointer.
  client->attach(ops::open_session(core_, getpid(), getuid(), client));
  return client;
}

ClientId LocalHost::open_session(pid_t pid, uid_t uid, std::weak_ptr<SessionSink> sink) {
  return ops::open_session(core_, pid, uid, std::move(sink));
}
void LocalHost::close_session(ClientId client) { ops::close_session(core_, client); }
std::vector<DeviceInfo> LocalHost::devices() const { return ops::devices(core_); }
// The client id is left unused: property reads and writes are not tied to a session, unlike the
// stream calls below.
MediaResult<PropertyValue> LocalHost::get_property(ClientId, ObjectId object,
                                                   const PropertyAddress& address) {
  return ops::get_property(core_, object, address);
}
MediaStatus LocalHost::set_property(ClientId, ObjectId object, const PropertyAddress& address,
                                    const PropertyValue& value) {
  return ops::set_property(core_, object, address, value);
}
MediaStatus LocalHost::start_stream(ClientId client, ObjectId device, ObjectId stream) {
  return ops::start_stream(core_, client, device, stream);
}
MediaStatus LocalHost::stop_stream(ClientId client, ObjectId device, ObjectId stream) {
  return ops::stop_stream(core_, client, device, stream);
}
MediaStatus LocalHost::may_enqueue(ClientId client, ObjectId stream) {
  return ops::may_enqueue(core_, client, stream);
}

MediaStatus LocalHost::enqueue(ClientId client, ObjectId stream, SampleBuffer sample) {
  return ops::enqueue(core_, client, stream, std::move(sample));
}

}  // namespace brindlecast_platform::mediaio
