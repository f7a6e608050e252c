// Socket helpers for the loopback peers that tests run on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlecast_core::testing {

// A listening socket on 127.0.0.1 with a port the system chose (written to `port`).
inline int listen_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  ::listen(fd, 16);
  return fd;
}

// Sends all of `data`, stopping quietly when the peer has gone.
inline void send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Reads one HTTP request: the header block, then Content-Length bytes of body.
inline std::string read_request(int fd) {
  std::string req;
  char buf[65536];
  size_t want = std::string::npos;
  while (req.size() < want) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
    const size_t head = req.find("\r\n\r\n");
    if (head != std::string::npos && want == std::string::npos) {
      const size_t cl = req.find("Content-Length: ");
      want = head + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
    }
  }
  return req;
}

}  // namespace brindlecast_core::testing
