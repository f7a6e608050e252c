#include "llm/llama.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/os_error.h"
#include "base/thread.h"
#include "json/json.h"
#include "llm/http.h"
#include "llm/port_owner.h"
#include "log/log.h"
#include "llm/prompt.h"
#include "llm/server_record.h"
#include "util/temp_file.h"

namespace brindlecast_core::llm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "brindlecast_core::llm";

// A port the system considers free on 127.0.0.1 right now.
Result<std::uint16_t> pick_port() {
  const brindlecast_base::UniqueFd owned(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!owned) return Err("port: " + brindlecast_base::errno_text());
  const int fd = owned.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return Err("port: " + brindlecast_base::errno_text());
  }
  return ntohs(addr.sin_port);
}

// 32 random bytes as hex, from the kernel's generator.
std::string random_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Starts and requests wait on a real process, so their limits are on the system clock.
LlamaServer::TimePoint real_now() { return brindlecast_base::system_clock().now(); }

Millis since(LlamaServer::TimePoint start) {
  return std::chrono::duration_cast<Millis>(real_now() - start);
}

}  // namespace

// ---- one-shot tool ---------------------------------------------------------------------------

Result<std::string> LlamaCli::ask(const Context& ctx, const std::string& hint, Millis limit) {
  // A fresh private file per run; it is removed when `file` goes, whatever the result.
  auto file =
      TempFile::create("ruru-llm-" + std::to_string(::getpid()) + "-", ".gbnf", grammar(ctx));
  if (!file) return Err("grammar: " + file.error());
  const std::string grammar_path = file->path().string();
  proc::Command cmd(
      tool_.string(),
      {"-m", model_.string(), "-p", prompt(ctx, hint), "--grammar-file", grammar_path, "-n", "48",
       "-no-cnv", "--no-display-prompt", "-c", "1536", "--temp", "0", "-ngl", "99", "--no-warmup"});
  proc::use_metal(cmd, tool_);
  auto out = proc::run(std::move(cmd), limit);
  if (!out) return Err(out.error());
  return clean_answer(*out);
}

// ---- server ----------------------------------------------------------------------------------

struct LlamaServer::Reaper {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
};

std::shared_ptr<LlamaServer> LlamaServer::create(fs::path tool, fs::path model, Timings timings,
                                                 ClockPtr clock, fs::path record) {
  std::shared_ptr<LlamaServer> s(new LlamaServer(std::move(tool), std::move(model), timings,
                                                 std::move(clock), std::move(record)));
  s->start_reaper();
  return s;
}

void LlamaServer::start_reaper() {
  auto reaper = std::make_shared<Reaper>();
  std::weak_ptr<LlamaServer> weak = weak_from_this();
  const auto period = timings_.reaper_period;
  try {
    std::thread t([reaper, weak, period] {
      brindlecast_base::name_current_thread("ruru-llama-reap");
      std::unique_lock lock(reaper->mu);
      for (;;) {
        if (reaper->cv.wait_for(lock, period, [&] { return reaper->stop; })) return;
        lock.unlock();
        if (auto self = weak.lock()) {
          self->reap_if_idle();
        } else {
          return;
        }
        lock.lock();
      }
    });
    t.detach();
    reaper_ = std::move(reaper);
  } catch (const std::system_error&) {
    // Without the reaper an idle server simply keeps running until the object goes.
  }
}

LlamaServer::~LlamaServer() {
  if (reaper_) {
    std::lock_guard lock(reaper_->mu);
    reaper_->stop = true;
    reaper_->cv.notify_all();
  }
  std::lock_guard lock(mu_);
  drop_server();
}

void LlamaServer::drop_server() {
  if (!srv_) return;
  if (!record_.empty()) server_record::clear(record_, srv_->child.pid());
  srv_.reset();
}

void LlamaServer::reap_if_idle() {
  std::lock_guard lock(mu_);
  if (srv_ && clock_->now() - srv_->last_use > timings_.idle_limit) drop_server();
}

void LlamaServer::shutdown() {
  std::lock_guard lock(mu_);
  shut_down_ = true;
  drop_server();
}

std::optional<pid_t> LlamaServer::server_pid() {
  std::lock_guard lock(mu_);
  if (!srv_) return std::nullopt;
  return srv_->child.pid();
}

Result<std::uint16_t> LlamaServer::warm(Millis limit) {
  const auto start = real_now();
  std::lock_guard lock(mu_);
  if (shut_down_) return Err(std::string("llama-server stopped: the application is quitting"));
  if (srv_) {
    auto ended = srv_->child.try_wait();
    if (!ended || !*ended) {
      srv_->last_use = clock_->now();
      return srv_->port;
    }
    drop_server();
  }

  // A port another process took between our choice and the server's bind is left to it: the
  // server is stopped and started again on a new port, a few times at most.
  constexpr int kStarts = 4;
  for (int attempt = 1;; ++attempt) {
    bool port_taken = false;
    auto started = start_server(start, limit, port_taken);
    if (started || !port_taken || attempt == kStarts || since(start) >= limit) return started;
  }
}

Result<std::uint16_t> LlamaServer::start_server(TimePoint start, Millis limit, bool& port_taken) {
  auto port = pick_port();
  if (!port) return Err(port.error());
  const std::string key = random_key();
  proc::Command cmd(tool_.string(), {"-m", model_.string(), "--host", "127.0.0.1", "--port",
                                     std::to_string(*port), "-c", "2048", "-ngl", "99", "-np", "1",
                                     "--no-webui", "--no-warmup", "-t", "4", "-tb", "1"});
  cmd.in = cmd.out = cmd.err = proc::Stdio::Null;
  // The key goes through the environment, which only this user can read, not the command line.
  cmd.set_env("LLAMA_ARG_API_KEY", key);
  proc::use_metal(cmd, tool_);
  auto child = proc::Child::spawn(cmd);
  if (!child) {
    std::string why = child.error();
    if (why.rfind("spawn: ", 0) == 0) why.erase(0, 7);
    return Err("spawn llama-server: " + why);
  }
  Srv candidate{std::move(*child), clock_->now(), *port};

  // Nothing is sent to the port, not even the key with the health check, before the listening
  // socket on it is known to be the child's own.
  bool verified = false;
  for (;;) {
    // The end first: a server that failed to bind because the port was taken has ended by the
    // time it is seen, and the owner check that follows sees who took the port.
    auto ended = candidate.child.try_wait();
    if (!verified) {
      auto owner = port_owner(candidate.child.pid(), candidate.port);
      if (!owner) return Err(owner.error());  // the child is killed and reaped as `candidate` goes
      if (*owner == PortOwner::Other) {
        BC_WARN(kTarget, "llama-server port held by another process", {"port", candidate.port});
        port_taken = true;
        return Err("llama-server port " + std::to_string(candidate.port) +
                   " held by another process");
      }
      verified = *owner == PortOwner::Ours;
    }
    if (ended && *ended) return Err("llama-server exited with " + (*ended)->text());
    if (verified) {
      auto health = http(candidate.port, "GET", "/health", "", timings_.health_limit, key);
      if (health && health->status == 200) {
        api_key_ = key;
        srv_ = std::move(candidate);
        if (!record_.empty()) server_record::write(record_, srv_->child.pid());
        return srv_->port;
      }
    }
    if (since(start) >= limit) {
      return Err("llama-server not ready after " + std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(timings_.poll_gap);
  }
}

Result<std::string> LlamaServer::ask(const Context& ctx, const std::string& hint, Millis limit) {
  const auto start = real_now();
  auto port = warm(limit);
  if (!port) return Err(port.error());
  std::string key;
  {
    std::lock_guard lock(mu_);
    key = api_key_;
  }

  json::Value body = json::Value::object();
  body.add("cache_prompt", true);
  body.add("grammar", grammar_tail(ctx));
  body.add("n_predict", json::Value::from_i64(40));
  body.add("prompt", prompt(ctx, hint) + std::string(kForcedPrefix));
  body.add("temperature", json::Value::from_i64(0));
  const Millis request_limit = std::max(limit - since(start), timings_.min_request);

  auto reply = http(*port, "POST", "/completion", json::write_compact(body), request_limit, key);
  if (!reply) return Err(reply.error());
  if (reply->status != 200) return Err("llama-server HTTP " + std::to_string(reply->status));
  {
    std::lock_guard lock(mu_);
    if (srv_) srv_->last_use = clock_->now();
  }
  json::Value parsed;
  try {
    parsed = json::parse(reply->body);
  } catch (const json::Error& e) {
    return Err("llama-server reply: " + std::string(e.what()));
  }
  const json::Value* content = parsed.is_object() ? parsed.find("content") : nullptr;
  if (content == nullptr || !content->is_string()) return Err("llama-server reply had no content");
  return std::string(kForcedPrefix) + clean_answer(content->as_string());
}

}  // namespace brindlecast_core::llm
