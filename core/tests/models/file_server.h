// A loopback HTTP file server for download tests: serves one body with Range support (so curl's
// "-C -" resumes), and can cut a reply short or corrupt the bytes it sends.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback.h"

namespace brindlecast_core::testing {

class FileServer {
 public:
  explicit FileServer(std::string body) : body_(std::move(body)) {
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/resolve/main/m.bin";
  }
  // The next reply stops after this many body bytes (the connection is then closed).
  void cut_next_after(size_t bytes) { cut_ = static_cast<std::int64_t>(bytes); }
  // Every reply flips the bits of its first byte.
  void corrupt(bool on) { corrupt_ = on; }
  // The "Range" start offsets seen, one per request (0 when the request had none).
  std::vector<size_t> range_starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t start = 0;
      if (const size_t r = req.find("Range: bytes="); r != std::string::npos) {
        start = std::stoul(req.substr(r + 13));
      }
      {
        std::lock_guard lock(mu_);
        starts_.push_back(start);
      }
      std::string head, payload;
      if (start >= body_.size() && start > 0) {
        head =
            "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      } else {
        payload = body_.substr(start);
        if (corrupt_ && !payload.empty()) payload[0] = static_cast<char>(~payload[0]);
        head = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                               std::to_string(start) + "-" + std::to_string(body_.size() - 1) +
                               "/" + std::to_string(body_.size()) + "\r\n"
                         : "HTTP/1.1 200 OK\r\n";
        head +=
            "Content-Length: " + std::to_string(payload.size()) + "\r\nConnection: close\r\n\r\n";
      }
      const std::int64_t cut = cut_.exchange(-1);
      if (cut >= 0 && static_cast<size_t>(cut) < payload.size())
        payload.resize(static_cast<size_t>(cut));
      send_all(c, head + payload);
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::int64_t> cut_{-1};
  std::atomic<bool> corrupt_{false};
  std::mutex mu_;
  std::vector<size_t> starts_;
  std::thread thread_;
};

}  // namespace brindlecast_core::testing
