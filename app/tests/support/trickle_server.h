// A loopback HTTP server of our own that answers every request with one body, sent in pieces
// every 100 ms over about the given time, so a download is seen in progress.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/fd.h"

namespace brindlecast_e2e {

// Serves one connection at a time on a thread of its own, which runs from construction to
// destruction; whatever path is asked for, the answer is the same body.
class TrickleServer {
 public:
  // One piece per 100 ms, at least one: 1000 ms gives 10 pieces, 50 ms gives 1.
  TrickleServer(std::string body, std::chrono::milliseconds over)
      : body_(std::move(body)), pieces_(std::max<long long>(over.count() / 100, 1)) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::listen(fd_.get(), 8);
    // The port was left at 0 for the kernel to choose, so it is read back before the thread
    // starts.
    socklen_t len = sizeof a;
    (void)::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TrickleServer() {
    // The flag ends a body being sent and the shutdown wakes a blocked accept; both must come
    // before the join, or it could wait forever.
    stop_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& file) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + file;
  }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      brindlecast_base::UniqueFd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return;
      ++requests_;
      char buf[4096];
      (void)::recv(c.get(), buf, sizeof buf, 0);
      const std::string head =
          "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
          "\r\nConnection: close\r\n\r\n";
      (void)::send(c.get(), head.data(), head.size(), MSG_NOSIGNAL);
      // The + 1 keeps the step above zero: 1000 bytes in 10 pieces go as nine of 101 and one of
      // 91.
      const std::size_t piece = body_.size() / static_cast<std::size_t>(pieces_) + 1;
      for (std::size_t at = 0; at < body_.size() && !stop_; at += piece) {
        const std::size_t n = std::min(piece, body_.size() - at);
        // With MSG_NOSIGNAL a client that hung up gives an error here, not a SIGPIPE that would
        // end the test process.
        if (::send(c.get(), body_.data() + at, n, MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  const std::string body_;
  const long long pieces_;
  brindlecast_base::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace brindlecast_e2e
