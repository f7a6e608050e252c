/*
 * Lets OnDeviceLm run its whole path without a model: a session is made and its error becomes the
 * answer text.
 */
#include "lm/port.h"

namespace brindlecast_platform::lm {
namespace {

class NoModelSession final : public Session {
 public:
  void prewarm() override {}
  Generated respond(const std::string&, const Schema&, const GenerationOptions&,
                    const std::atomic<bool>&) override {
    Generated g;
    g.error = "this device has no on-device language model";
    return g;
  }
};

class LinuxPort final : public ModelPort {
 public:
  // With false here, ask() would stop before making a session and reason() would name the
  // framework instead of the device.
  bool framework_present() const override { return true; }
  Availability availability() const override { return Availability::DeviceNotEligible; }
  std::shared_ptr<Session> make_session(const std::string&) override {
    return std::make_shared<NoModelSession>();
  }
};

}  // namespace

std::shared_ptr<ModelPort> linux_port() { return std::make_shared<LinuxPort>(); }

}  // namespace brindlecast_platform::lm
