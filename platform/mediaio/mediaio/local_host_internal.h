#pragma once
// Internals of LocalHost: the object model every handle, session and client of one host shares.
// Only local_host.cpp and test helpers that act on a host from inside (a provider restart)
// include this header; nothing else depends on its layout.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "dispatch/queue.h"
#include "mediaio/local_host.h"

namespace brindlecast_platform::mediaio {

namespace detail {

struct StreamRec {
  StreamInfo info;  // info.id is the current object id
  ObjectId device = kNoObject;
  std::shared_ptr<StreamDelegate> delegate;
  bool removed = false;
  std::set<ClientId> started;
  std::map<ClientId, std::deque<SampleBuffer>> pending;    // enqueued, not yet consumed
  std::map<ClientId, std::deque<ConsumeHandler>> waiting;  // consumes waiting for a buffer
};

struct DeviceRec {
  DeviceInfo info;  // info.streams are kept in step with `streams`
  std::shared_ptr<DeviceDelegate> delegate;
  std::vector<std::shared_ptr<StreamRec>> streams;
  bool removed = false;
};

struct Session {
  ClientInfo info;
  std::weak_ptr<SessionSink> sink;
};

// Work collected under the lock and done after it is released.
struct Deferred {
  std::vector<std::pair<std::weak_ptr<SessionSink>, ObjectId>> consumed;
  std::vector<std::pair<ConsumeHandler, MediaError>> answers;
  std::vector<std::shared_ptr<StreamDelegate>> stops;
  std::vector<SampleBuffer> dropped;
  bool devices_changed = false;
};

struct HostCore : std::enable_shared_from_this<HostCore> {
  ProviderInfo provider;
  std::shared_ptr<dispatch::Queue> queue;
  mutable std::mutex m;
  ObjectId next_id = kSystemObject + 1;
  ClientId next_client = 1;
  std::vector<std::shared_ptr<DeviceRec>> devices;  // in order of addition
  std::map<ObjectId, std::shared_ptr<StreamRec>> streams;
  std::map<ClientId, Session> sessions;

  // Runs a delegate call on the client queue and waits for it (inline when already there).
  template <class F>
  auto on_queue(F&& f) -> decltype(f()) {
    if (queue->is_current()) return f();
    std::optional<decltype(f())> out;
    queue->sync([&] { out.emplace(f()); });
    return std::move(*out);
  }

  std::shared_ptr<StreamRec> stream_locked(ObjectId id) const {
    auto it = streams.find(id);
    if (it == streams.end() || it->second->removed) return nullptr;
    return it->second;
  }

  std::vector<DeviceInfo> visible_locked() const {
    std::vector<DeviceInfo> out;
    out.reserve(devices.size());
    for (const auto& d : devices) out.push_back(d->info);
    return out;
  }

  void finish(Deferred& d) {
    for (auto& [sink, stream] : d.consumed) {
      if (auto s = sink.lock()) s->consumed(stream);
    }
    for (auto& del : d.stops) (void)on_queue([&] { return del->stop(); });
    for (auto& [handler, error] : d.answers) {
      queue->async([h = std::move(handler), error] { h(error); });
    }
    d.dropped.clear();
    if (d.devices_changed) notify_devices_changed();
  }

  void notify_devices_changed() {
    std::vector<std::weak_ptr<SessionSink>> sinks;
    {
      std::lock_guard lk(m);
      for (auto& [id, s] : sessions) sinks.push_back(s.sink);
    }
    for (auto& w : sinks) {
      if (auto s = w.lock()) s->devices_changed();
    }
  }

  // Drops a stream's clients, buffers and waiters (caller holds m). `stop_delegate`: call stop()
  // when clients had it started.
  void clear_stream_locked(StreamRec& s, MediaError answer, bool stop_delegate, Deferred& d) {
    if (stop_delegate && !s.started.empty() && s.delegate) d.stops.push_back(s.delegate);
    s.started.clear();
    for (auto& [client, bufs] : s.pending) {
      auto it = sessions.find(client);
      for (auto& b : bufs) {
        if (it != sessions.end()) d.consumed.emplace_back(it->second.sink, s.info.id);
        d.dropped.push_back(std::move(b));
      }
    }
    s.pending.clear();
    for (auto& [client, hs] : s.waiting) {
      for (auto& h : hs) d.answers.emplace_back(std::move(h), answer);
    }
    s.waiting.clear();
  }

  void remove_locked(const std::shared_ptr<DeviceRec>& dev, Deferred& d) {
    if (dev->removed) return;
    dev->removed = true;
    for (auto& s : dev->streams) {
      clear_stream_locked(*s, MediaError::bad_object, false, d);
      s->removed = true;
      streams.erase(s->info.id);
    }
    std::erase(devices, dev);
    d.devices_changed = true;
  }
};

}  // namespace detail

}  // namespace brindlecast_platform::mediaio
