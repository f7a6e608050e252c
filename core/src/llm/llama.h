// Askers over the llama.cpp tools: the one-shot "llama-completion" and the long-running
// "llama-server", which is started on demand, asked over loopback HTTP and stopped after ten
// idle minutes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "llm/ask.h"
#include "proc/proc.h"

namespace brindlecast_core::llm {

class LlamaCli final : public Ask {
 public:
  LlamaCli(std::filesystem::path tool, std::filesystem::path model)
      : tool_(std::move(tool)), model_(std::move(model)) {}
  Result<std::string> ask(const Context& ctx, const std::string& hint, Millis limit) override;

  const std::filesystem::path& tool() const { return tool_; }
  const std::filesystem::path& model() const { return model_; }

 private:
  std::filesystem::path tool_, model_;
};

class LlamaServer final : public Ask, public std::enable_shared_from_this<LlamaServer> {
 public:
  using TimePoint = brindlecast_base::Clock::time_point;
  using ClockPtr = std::shared_ptr<const brindlecast_base::Clock>;

  // Timings of the server's life; tests shorten them.
  struct Timings {
    std::chrono::milliseconds reaper_period{30000};
    std::chrono::milliseconds idle_limit{600000};
    std::chrono::milliseconds health_limit{300};
    std::chrono::milliseconds poll_gap{25};
    std::chrono::milliseconds min_request{100};
  };

  // A new object with no server running; starts its reaper thread "ruru-llama-reaper".
  // `clock` dates the server's last use for the idle limit (none: the system clock); starts and
  // requests wait on the real process, so their limits are on the system clock.
  // `record`, when given, is the note naming the running server (see server_record.h).
  static std::shared_ptr<LlamaServer> create(std::filesystem::path tool,
                                             std::filesystem::path model, Timings timings,
                                             ClockPtr clock = nullptr,
                                             std::filesystem::path record = {});
  static std::shared_ptr<LlamaServer> create(std::filesystem::path tool,
                                             std::filesystem::path model) {
    return create(std::move(tool), std::move(model), Timings{});
  }
  ~LlamaServer() override;

  // The port of a running, ready server, starting one when needed.
  Result<std::uint16_t> warm(Millis limit);
  Result<std::string> ask(const Context& ctx, const std::string& hint, Millis limit) override;

  const std::filesystem::path& tool() const { return tool_; }
  const std::filesystem::path& model() const { return model_; }
  // The running server's process id, when one is recorded (for status and tests).
  std::optional<pid_t> server_pid();
  // Releases the server when it has been idle longer than the idle limit; the reaper calls this.
  void reap_if_idle();
  // Stops the running server and refuses to start another: the application calls this as it
  // quits, since the process ends without destroying this object.
  void shutdown();

 private:
  struct Srv {
    proc::Child child;
    TimePoint last_use;
    std::uint16_t port;
  };

  LlamaServer(std::filesystem::path tool, std::filesystem::path model, Timings timings,
              ClockPtr clock, std::filesystem::path record)
      : tool_(std::move(tool)),
        model_(std::move(model)),
        record_(std::move(record)),
        timings_(timings),
        clock_(clock ? std::move(clock) : brindlecast_base::shared_system_clock()) {}
  void start_reaper();
  // Stops the running server (kill and reap) and removes its note; mu_ held.
  void drop_server();
  // One start of the server on a new port, with mu_ held, within `limit` from `start`. Sets
  // `port_taken` when another process held the port (the child is then stopped again).
  Result<std::uint16_t> start_server(TimePoint start, Millis limit, bool& port_taken);

  const std::filesystem::path tool_, model_, record_;
  const Timings timings_;
  const ClockPtr clock_;
  // A fresh key for every server start, so only this process can use the server.
  std::string api_key_;
  std::mutex mu_;
  std::optional<Srv> srv_;
  bool shut_down_ = false;
  struct Reaper;
  std::shared_ptr<Reaper> reaper_;
};

}  // namespace brindlecast_core::llm
