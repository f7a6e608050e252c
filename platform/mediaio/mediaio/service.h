#pragma once
// The media-device service over a Unix-domain socket. The provider's process runs a LocalHost
// and a ServiceProvider that serves it on "<folder>/brindlecast-mediaio.sock"; clients in other
// processes use a ServiceClient, which implements Host. Both ends accept only a peer of their
// own user (SO_PEERCRED).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "mediaio/host.h"
#include "mediaio/local_host.h"
#include "mediaio/wire.h"

namespace brindlecast_platform::mediaio {

constexpr const char* kSocketName = "brindlecast-mediaio.sock";
// Overrides the folder of the service socket (tests); otherwise $XDG_RUNTIME_DIR is used.
constexpr const char* kServiceDirVariable = "BRINDLECAST_MEDIAIO_DIR";

// The folder named by BRINDLECAST_MEDIAIO_DIR, else $XDG_RUNTIME_DIR, else the private folder
// "/tmp/brindlecast-<uid>" (mode 0700, made when missing); empty when that one is not safe to use.
std::string default_service_dir();

struct ServiceSettings {
  std::string dir;                                  // empty: default_service_dir()
  std::chrono::milliseconds request_timeout{5000};  // client: longest wait for a reply
  std::chrono::milliseconds connect_timeout{2000};  // client: wait for the device table
  // Provider: connections served at once; one more is closed as soon as it is accepted.
  std::size_t max_connections = 64;
  // Provider: pools of one client mapped at once (each holds a descriptor and a mapping).
  std::size_t max_pools_per_connection = 16;
  // Provider: the pause of the acceptor after the process ran out of descriptors.
  std::chrono::milliseconds accept_backoff{100};
  // Provider: what waits to be sent to one client that reads slowly (frames, lent buffers,
  // other messages); each client has a writer of its own.
  wire::Channel::OutboxLimits outbox{};
};

class ServiceProvider {
 public:
  // Serves `host` (which must outlive the provider). Fails with `refused` when another provider
  // answers on the socket or the folder is not the user's own, `bad_value` without a folder.
  static MediaResult<std::unique_ptr<ServiceProvider>> start(LocalHost& host,
                                                             ServiceSettings settings = {});
  ~ServiceProvider();  // stops accepting, ends every connection, removes the socket file

  const std::string& socket_path() const;
  std::size_t connection_count() const;
  std::uint64_t refused_connections() const;  // peers of another user turned away
  // Connections closed at once because the provider served its most already or had no
  // descriptor left.
  std::uint64_t turned_away_connections() const;

  struct Impl;

 private:
  explicit ServiceProvider(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class ServiceClient final : public Host {
 public:
  // Connects on first use and again after the provider went away. Object ids are this client's
  // own: a device seen on a new connection gets new ids, so a provider restart is visible.
  explicit ServiceClient(ServiceSettings settings = {});
  ~ServiceClient() override;

  MediaResult<PropertyValue> get_property(ObjectId object, const PropertyAddress& address) override;
  MediaStatus set_property(ObjectId object, const PropertyAddress& address,
                           const PropertyValue& value) override;
  MediaStatus start_stream(ObjectId device, ObjectId stream) override;
  MediaStatus stop_stream(ObjectId device, ObjectId stream) override;
  MediaResult<std::shared_ptr<SinkQueue>> sink_queue(ObjectId stream) override;
  MediaResult<std::shared_ptr<SourceQueue>> source_queue(ObjectId stream,
                                                         std::uint32_t capacity) override;

  // Connects now if not connected: ok, disconnected (no provider), refused (peer of another user).
  MediaStatus connect();
  bool connected() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindlecast_platform::mediaio
