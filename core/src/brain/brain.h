// The speech and decision coordinator: owns the speech session, keeps the transcript, turns
// speech into director events and answers the director's asks with a language model.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "director/runner.h"
#include "json/json.h"
#include "llm/ask.h"
#include "llm/llama.h"
#include "models/models.h"
#include "proc/proc.h"
#include "stt/stt.h"
#include "util/result.h"

namespace brindlecast_core::brain {

// Lower-cased words of the letters, digits and white space of `text`, joined by single spaces.
// Two sentences are the same when their normalised texts are equal.
std::string norm(std::string_view text);

struct ModelInfo {
  std::string id, kind, name, license;
  std::uint64_t size = 0;
  bool installed = false;
  bool selected = false;
};
void json_write(json::ObjectWriter& w, const ModelInfo& m);

struct BrainStatus {
  bool stt_listening = false;
  bool stt_ready = false;
  std::string stt_engine;
  std::string stt_pref;
  std::uint64_t stt_asr_ms = 0;
  std::uint64_t stt_end_to_text_ms = 0;
  std::uint64_t stt_finals = 0;
  std::uint64_t stt_errors = 0;
  std::optional<std::string> stt_error;
  bool llm_ready = false;
  std::string llm_engine;
  std::string llm_apple;
  std::uint64_t llm_ms = 0;
  std::uint64_t llm_ok = 0;
  std::uint64_t llm_failed = 0;
  std::optional<std::string> llm_error;
  std::optional<std::string> last_decision;
  std::vector<ModelInfo> models;
  std::vector<std::string> transcript;
  std::optional<std::string> partial;
};
// Written with every key present, optional values as null.
void json_write(json::ObjectWriter& w, const BrainStatus& s);

class Brain : public std::enable_shared_from_this<Brain> {
 public:
  // Where the outside tools are looked for, and the waits; tests give their own.
  struct Options {
    proc::ToolPlaces places = proc::default_places();
    std::chrono::milliseconds partial_settle{350};
    std::chrono::milliseconds server_warm_limit{20000};
  };

  static constexpr std::size_t kMaxFinals = 50;
  static constexpr std::size_t kDecisionChars = 300;

  // Registers the ask hook with the runner; the hook does nothing once the Brain is gone. Stops
  // a model server that a killed earlier run left behind.
  static std::shared_ptr<Brain> create(std::shared_ptr<director::runner::Runner> runner,
                                       std::filesystem::path models_folder,
                                       director::DirectorTimings timings, Options options);
  static std::shared_ptr<Brain> create(std::shared_ptr<director::runner::Runner> runner,
                                       std::filesystem::path models_folder,
                                       director::DirectorTimings timings) {
    return create(std::move(runner), std::move(models_folder), timings, Options{});
  }
  ~Brain();

  void set_native_stt(std::shared_ptr<stt::NativeStt> recogniser);
  void set_native_llm(std::shared_ptr<llm::NativeLm> model);

  Status set_stt(bool on);
  Status set_stt_engine(std::string_view engine);
  Status set_stt_language(std::string language);
  Status select_models(std::optional<std::string> stt_id, std::optional<std::string> llm_id);
  std::vector<stt::Language> stt_languages();
  void warm();
  // Stops the local model server and starts none after: called as the application quits.
  void shutdown();
  BrainStatus status();

  // The event sink of every session (public so tests and the bridge can feed it).
  void on_event(stt::SttEvent event);
  // The runner's ask hook: starts the request thread unless one runs.
  void on_ask();

  // Written directly by the shell; copied into the on-device asker when a chain is built.
  std::atomic<bool> lean{false};
  // True while a request thread runs.
  bool busy() const { return busy_.load(std::memory_order_acquire); }

 private:
  Brain(std::shared_ptr<director::runner::Runner> runner, std::filesystem::path models_folder,
        director::DirectorTimings timings, Options options);

  struct Transcript {
    std::vector<std::string> finals;
    std::string last_norm;
    std::optional<std::string> partial;
    std::optional<std::chrono::steady_clock::time_point> first_partial_at, last_partial_at;
    std::uint64_t partial_seq = 0;
  };

  struct Settings {
    std::string stt_model = "stt-base";
    std::string llm_model = "llm-qwen-1.5b";
    std::string language;
    std::string pref = "auto";
    std::shared_ptr<stt::NativeStt> native_stt;
    std::shared_ptr<llm::NativeLm> native_llm;
  };

  Settings settings();
  bool native_usable(const Settings& s) const;
  std::optional<std::filesystem::path> installed_model(const std::string& id) const;
  std::optional<std::filesystem::path> tool(std::string_view name) const;
  std::shared_ptr<llm::LlamaServer> cached_server(const Settings& s);
  // The note naming the running model server, beside the models folder.
  std::filesystem::path server_note() const { return models_.parent_path() / "model-server.pid"; }
  Result<std::shared_ptr<llm::Ask>> build_asker();
  Status start_session_locked();
  Status restart_session();
  void request();
  void partial_timer(std::string text, std::uint64_t seq);
  std::uint64_t now() const { return runner_->now_ms(); }

  const std::shared_ptr<director::runner::Runner> runner_;
  const std::filesystem::path models_;
  const director::DirectorTimings timings_;
  const Options options_;

  // Lock order: session, then transcript, then the runner's director lock. The settings and
  // server locks are taken alone or innermost.
  std::mutex session_mu_;
  std::unique_ptr<stt::Stt> session_;
  std::mutex transcript_mu_;
  Transcript transcript_;
  std::mutex settings_mu_;
  Settings settings_;
  std::mutex server_mu_;
  std::shared_ptr<llm::LlamaServer> server_;
  bool shut_down_ = false;
  std::mutex result_mu_;
  std::optional<std::string> request_error_;
  std::optional<std::string> last_decision_;

  std::atomic<std::uint64_t> answers_{0}, failures_{0}, request_ms_{0};
  std::atomic<bool> busy_{false};
};

}  // namespace brindlecast_core::brain
