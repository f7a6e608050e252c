#pragma once
// The in-process host: keeps the object model (devices, streams, sink queues, started clients)
// for one provider and serves clients in the same process. The socket service runs one of these
// in the provider's process and attaches every connection to it as a session.

#include <memory>
#include <string>
#include <vector>

#include "dispatch/queue.h"
#include "mediaio/host.h"
#include "mediaio/provider.h"

namespace brindlecast_platform::mediaio {

namespace detail {
struct HostCore;
struct StreamRec;
struct DeviceRec;
}  // namespace detail

// The provider's handle of one published stream.
class ProviderStream {
 public:
  ObjectId id() const;  // the stream's current object id (0 once it has gone)
  // Sends a sample to every client that has the stream started, stamped with `host_time_ns`.
  // ok, bad_object (the stream has gone) or bad_value (not a source stream).
  MediaStatus send(const SampleBuffer& sample, std::uint64_t host_time_ns) const;
  // Takes the next buffer `client` enqueued into this sink stream, waiting until there is one.
  // The handler runs on the client queue.
  void consume(ClientId client, ConsumeHandler handler) const;

  std::weak_ptr<detail::HostCore> core;
  std::shared_ptr<detail::StreamRec> rec;
};

// The provider's handle of one published device; streams in the order of the DeviceSpec.
struct ProviderDevice {
  ObjectId id() const;  // the device's current object id (0 once it has gone)
  std::string uid;
  std::vector<ProviderStream> streams;
  std::weak_ptr<detail::HostCore> core;
  std::shared_ptr<detail::DeviceRec> rec;
};

// How a host reaches one client session. Calls come from any thread, never under a host lock.
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  virtual void frame(ObjectId stream, const SampleBuffer& sample) = 0;
  virtual void consumed(ObjectId stream) = 0;
  virtual void devices_changed() = 0;
};

class LocalHost {
 public:
  // Delegate calls run on `client_queue`; without one the host makes its own serial queue.
  explicit LocalHost(ProviderInfo provider,
                     std::shared_ptr<dispatch::Queue> client_queue = nullptr);
  ~LocalHost();
  LocalHost(const LocalHost&) = delete;
  LocalHost& operator=(const LocalHost&) = delete;

  const std::shared_ptr<dispatch::Queue>& client_queue() const;
  const ProviderInfo& provider() const;

  // Provider side. A device's object ids are new and never used again in this host.
  MediaResult<std::shared_ptr<ProviderDevice>> add_device(DeviceSpec spec);
  MediaStatus remove_device(const ProviderDevice& device);

  // An in-process client.
  std::shared_ptr<Host> connect();

  // Sessions for other transports (the socket service). The sink is held weakly.
  ClientId open_session(pid_t pid, uid_t uid, std::weak_ptr<SessionSink> sink);
  void close_session(ClientId client);
  std::vector<DeviceInfo> devices() const;  // what clients can see now
  MediaResult<PropertyValue> get_property(ClientId client, ObjectId object,
                                          const PropertyAddress& address);
  MediaStatus set_property(ClientId client, ObjectId object, const PropertyAddress& address,
                           const PropertyValue& value);
  MediaStatus start_stream(ClientId client, ObjectId device, ObjectId stream);
  MediaStatus stop_stream(ClientId client, ObjectId device, ObjectId stream);
  // A sample goes only into a sink stream that `client` has started: bad_object, bad_value (not a
  // sink), client_gone or refused (not started) otherwise. may_enqueue answers the same checks
  // without a sample, so that a transport can refuse before it maps the sample's memory.
  MediaStatus enqueue(ClientId client, ObjectId stream, SampleBuffer sample);
  MediaStatus may_enqueue(ClientId client, ObjectId stream);

  // The shared core the handles refer to (its layout: local_host_internal.h).
  const std::shared_ptr<detail::HostCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::HostCore> core_;
};

}  // namespace brindlecast_platform::mediaio
