#include "extension/provider.h"

#include "extension/log.h"

namespace brindlecast_extension {

namespace {

constexpr const char* kDefaultId = "default";

bool acceptable(const CameraConfig& config) {
  return parse_uuid(config.uuid).has_value() && within_device_bounds(config);
}

// Runs `work` on `queue`, inline when already there, and waits for it.
template <class F>
void on_queue(dispatch::Queue& queue, F&& work) {
  if (queue.is_current()) {
    work();
  } else {
    queue.sync(std::forward<F>(work));
  }
}

}  // namespace

std::shared_ptr<StudioProvider> StudioProvider::create(
    std::shared_ptr<dispatch::Queue> client_queue, std::shared_ptr<dispatch::Queue> main_queue) {
  std::shared_ptr<StudioProvider> p(
      new StudioProvider(std::move(client_queue), std::move(main_queue)));
  p->addDevice(baseConfig(), p);
  return p;
}

StudioProvider::StudioProvider(std::shared_ptr<dispatch::Queue> client_queue,
                               std::shared_ptr<dispatch::Queue> main_queue)
    : provider_(std::make_unique<mediaio::LocalHost>(
          mediaio::ProviderInfo{kManufacturer, kManufacturer}, std::move(client_queue))),
      main_queue_(std::move(main_queue)) {}

StudioProvider::~StudioProvider() { shutdown(); }

std::shared_ptr<DeviceSource> StudioProvider::prepare(
    const CameraConfig& config, const std::shared_ptr<StudioProvider>& control) {
  std::shared_ptr<DeviceSource> device;
  if (acceptable(config)) device = DeviceSource::make(config, *parse_uuid(config.uuid), control);
  if (!device) extension_log::error("rejecting camera config " + config.id);
  return device;
}

bool StudioProvider::addDevice(const CameraConfig& config,
                               const std::shared_ptr<StudioProvider>& control) {
  auto device = prepare(config, control);
  if (!device) return false;
  // Published and attached on the client queue, so no client call reaches the device's
  // streams before they know their platform handles.
  mediaio::MediaStatus status;
  on_queue(*provider_->client_queue(), [&] {
    auto added = provider_->add_device(device->spec());
    status = mediaio::status_of(added);
    if (added.ok()) device->attach(added.value());
  });
  if (!status) {
    extension_log::error(std::string("addDevice failed: ") + mediaio::status_text(status));
    return false;
  }
  std::lock_guard lk(lock_);
  devices_[config.id] = device;
  return true;
}

void StudioProvider::apply(const std::vector<CameraConfig>& list) {
  std::lock_guard lk(lock_);

  // 1. The default device is only ever replaced later, on the main queue.
  const CameraConfig* wanted_default = nullptr;
  for (const auto& e : list) {
    if (e.id == kDefaultId) {
      wanted_default = &e;
      break;
    }
  }
  auto current_default = devices_.find(kDefaultId);
  if (wanted_default != nullptr && current_default != devices_.end()) {
    // The default device always carries the base UID; an entry that names it in another case
    // (or names another UUID) asks for no other device.
    CameraConfig effective = *wanted_default;
    if (parse_uuid(effective.uuid)) effective.uuid = baseDeviceUUID().text();
    if (effective == current_default->second->config) {
      pending_default_.reset();  // the newest list asks for what exists
    } else if (within_device_bounds(*wanted_default)) {
      pending_default_ = *wanted_default;
      if (!replacement_queued_) {
        replacement_queued_ = true;
        std::weak_ptr<StudioProvider> weak = weak_from_this();
        main_queue_->async([weak] {
          if (auto self = weak.lock()) self->replaceDefault();
        });
      }
    }
  }

  // 2. The first entry of every wanted id.
  std::map<std::string, const CameraConfig*> first;
  for (const auto& e : list) first.emplace(e.id, &e);

  // 3. Devices no longer wanted as they are.
  const auto snapshot = devices_;
  for (const auto& [id, device] : snapshot) {
    if (id == kDefaultId) continue;
    auto f = first.find(id);
    if (f != first.end() && *f->second == device->config) continue;
    if (device->device)
      (void)provider_->remove_device(*device->device);  // a failure changes nothing here
    devices_.erase(id);
    device->shutdown();
  }

  // 4. New devices, in list order; a kept device or an earlier entry of the same id wins.
  for (const auto& e : list) {
    if (e.id == kDefaultId || devices_.count(e.id) > 0 || !acceptable(e)) continue;
    auto device = DeviceSource::make(e, *parse_uuid(e.uuid), nullptr);
    if (!device) {
      extension_log::error("addDevice(" + e.id + ") failed: " +
                           mediaio::media_error_text(mediaio::MediaError::no_memory));
      continue;
    }
    auto added = provider_->add_device(device->spec());
    if (!added.ok()) {
      extension_log::error("addDevice(" + e.id +
                           ") failed: " + mediaio::media_error_text(added.error()));
      continue;
    }
    device->attach(added.value());
    devices_[e.id] = device;
  }
}

void StudioProvider::replaceDefault() {
  std::optional<CameraConfig> wanted;
  std::shared_ptr<DeviceSource> old;
  {
    std::lock_guard lk(lock_);
    wanted = std::move(pending_default_);
    pending_default_.reset();
    replacement_queued_ = false;
    auto it = devices_.find(kDefaultId);
    if (it != devices_.end()) old = it->second;
  }
  if (!wanted || !old) return;
  // Every check runs before the old device goes: a refused entry keeps it.
  if (!acceptable(*wanted)) {
    extension_log::error("rejecting camera config " + wanted->id);
    return;
  }
  CameraConfig next = *wanted;
  next.uuid = baseDeviceUUID().text();
  if (next == old->config) return;
  auto fresh = prepare(next, shared_from_this());
  if (!fresh) return;

  if (old->device) (void)provider_->remove_device(*old->device);
  old->shutdown();
  // The new device answers with the last list from its first moment on: a client that finds
  // it must never read an empty list in between.
  {
    std::lock_guard lk(lock_);
    fresh->lastControlJSON = old->lastControlJSON;
  }
  mediaio::MediaStatus status;
  on_queue(*provider_->client_queue(), [&] {
    auto added = provider_->add_device(fresh->spec());
    status = mediaio::status_of(added);
    if (added.ok()) fresh->attach(added.value());
  });
  if (!status) {
    extension_log::error(std::string("addDevice failed: ") + mediaio::status_text(status));
    return;
  }
  std::lock_guard lk(lock_);
  devices_[kDefaultId] = fresh;
}

std::string StudioProvider::control_json(const DeviceSource& device) {
  std::lock_guard lk(lock_);
  return device.lastControlJSON;
}

void StudioProvider::accept_control(DeviceSource& device, const std::string& text,
                                    const std::vector<CameraConfig>& list) {
  {
    std::lock_guard lk(lock_);
    device.lastControlJSON = text;
  }
  apply(list);
}

void StudioProvider::shutdown() {
  std::map<std::string, std::shared_ptr<DeviceSource>> devices;
  {
    std::lock_guard lk(lock_);
    devices.swap(devices_);
    pending_default_.reset();
  }
  for (auto& [id, device] : devices) {
    if (device->device) (void)provider_->remove_device(*device->device);
    device->shutdown();
  }
}

std::shared_ptr<DeviceSource> StudioProvider::device(const std::string& id) {
  std::lock_guard lk(lock_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

}  // namespace brindlecast_extension
