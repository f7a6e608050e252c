// A scripted HTTP peer on 127.0.0.1 for client tests: it accepts connections one after another,
// records each request and answers with the reply its script gives.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace brindlecast_core::testing {

class LoopbackServer {
 public:
  // `reply(request)` returns the raw bytes to send; the connection is then closed. An empty
  // reply with `hold` set keeps the connection open without answering until the server stops.
  struct Answer {
    std::string bytes;
    bool hold = false;
  };
  using Script = std::function<Answer(const std::string& request)>;

  explicit LoopbackServer(Script script) : script_(std::move(script)) {
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req = read_request(c);
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      Answer a = script_(req);
      if (a.hold) {
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        send_all(c, a.bytes);
      }
      ::close(c);
    }
  }

  Script script_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace brindlecast_core::testing
