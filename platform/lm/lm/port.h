#pragma once
// The on-device language-model port: what the kit needs of a system language-model framework
// (availability, sessions with instructions, prewarming, guided generation into a small schema).
// The Linux port has no model; tests drive a scripted port.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brindlecast_platform::lm {

enum class Availability : std::uint8_t {
  Available,
  DeviceNotEligible,
  IntelligenceOff,
  ModelNotReady,
  Other,
};

// One member of a generation schema: a text that must be one of `values` (a choice schema named
// `choice_name`), or an integer guided to minimum..maximum.
struct SchemaMember {
  enum class Kind : std::uint8_t { Choice, Integer };
  std::string name;
  std::string description;
  Kind kind = Kind::Choice;
  std::string choice_name;
  std::vector<std::string> values;
  std::int64_t minimum = 0;
  std::int64_t maximum = 0;
};

struct Schema {
  std::string name;
  std::vector<SchemaMember> members;  // in this order
  bool include_in_prompt = false;
};

struct GenerationOptions {
  bool greedy = true;
  std::optional<double> temperature;
  int max_tokens = 0;
};

using MemberValue = std::variant<std::string, std::int64_t>;

// What a guided generation gave back: the members it filled, or the framework's error text.
struct Generated {
  std::map<std::string, MemberValue> members;
  std::optional<std::string> error;
};

class Session {
 public:
  virtual ~Session() = default;
  // Loads what the session needs so that its first answer comes quickly.
  virtual void prewarm() = 0;
  // Answers `prompt` by filling `schema`. Blocks until done; `cancelled` turns true when the
  // asker stopped waiting, and the session may then give up early.
  virtual Generated respond(const std::string& prompt, const Schema& schema,
                            const GenerationOptions& options,
                            const std::atomic<bool>& cancelled) = 0;
};

class ModelPort {
 public:
  virtual ~ModelPort() = default;
  // False when the system has no language-model framework at all.
  virtual bool framework_present() const = 0;
  virtual Availability availability() const = 0;
  // A session on the system's default model with no tools and these instructions.
  virtual std::shared_ptr<Session> make_session(const std::string& instructions) = 0;
};

// Linux: the framework interface is there but no device can run an on-device model, so it is
// unavailable as "not eligible"; its sessions answer every question with an error.
std::shared_ptr<ModelPort> linux_port();

}  // namespace brindlecast_platform::lm
