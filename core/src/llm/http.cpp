/*
 * Sends one HTTP request over a fresh non-blocking loopback socket and turns the byte stream that
 * comes back into a status and a body. http fixes one deadline at the start, and connect_loopback,
 * send_all and read_all share it; each tries its system call first and sleeps in wait_for only
 * when the socket is not ready. The request asks the server to close the connection, and that
 * close marks the end of the reply. Only then is the reply split into head and payload, the status
 * parsed and chunked coding undone.
 */
#include "llm/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/fd.h"
#include "base/os_error.h"
#include "util/utf8.h"

namespace brindlecast_core::llm {
namespace {

// A request waits on real sockets, so its deadline is on the system's monotonic clock.
using Clock = brindlecast_base::Clock;
const Clock& clock() { return brindlecast_base::system_clock(); }

using brindlecast_base::os_error_text;

// Milliseconds left until `deadline`, at least 0, as poll() wants them.
int left_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock().now());
  // The lower bound matters because poll takes a negative time-out as "wait forever"; the upper
  // one keeps the value within int.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

// Waits for `events` on `fd` until the deadline; false on time-out. Retries on EINTR.
Result<bool> wait_for(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out again on each pass, so a signal does not restart the full wait.
    // A positive result can also mean POLLERR or POLLHUP: the caller's next socket call then
    // reports the failure.
    const int n = ::poll(&p, 1, left_ms(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Err(os_error_text(errno));
  }
}

Status connect_loopback(int fd, std::uint16_t port, Clock::time_point deadline) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return ok();
  // With either error the connection attempt goes on in the background, so the code waits for it
  // instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR) return Err("connect: " + os_error_text(errno));
  auto ready = wait_for(fd, POLLOUT, deadline);
  if (!ready) return Err("connect: " + ready.error());
  if (!*ready) return Err("connect: " + os_error_text(ETIMEDOUT));
  int err = 0;
  socklen_t len = sizeof err;
  // Becoming writable only shows that the attempt has ended. SO_ERROR holds its outcome, such as
  // ECONNREFUSED when nothing listens on the port.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return Err("connect: " + os_error_text(err));
  return ok();
}

Status send_all(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; otherwise SIGPIPE could end
    // the process. One call may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Err("send: " + os_error_text(EPIPE));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err("send: " + os_error_text(errno));
    auto ready = wait_for(fd, POLLOUT, deadline);
    if (!ready) return Err("send: " + ready.error());
    // A write that runs out of time is a send failure; "timed out" is kept for the reply.
    if (!*ready) return Err("send: " + os_error_text(ETIMEDOUT));
  }
  return ok();
}

Result<std::string> read_all(int fd, Clock::time_point deadline) {
  std::string reply;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      // Tested before appending, so the string never grows past the limit. The count covers
      // headers and chunk framing as well as the body.
      if (reply.size() + static_cast<size_t>(n) > kMaxReplyBytes) return Err("reply too large");
      reply.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The peer has closed its side. An empty reply is a success here and fails later in http,
    // where no header end is found.
    if (n == 0) return reply;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Err("read: " + os_error_text(errno));
    auto ready = wait_for(fd, POLLIN, deadline);
    if (!ready) return Err("read: " + ready.error());
    if (!*ready) return Err("timed out");
  }
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// The second white-space separated word of the header block, as a 16-bit status code.
Result<std::uint16_t> parse_status(std::string_view head) {
  std::string text = utf8::lossy(head);
  std::string_view rest = text;
  std::string_view words[2];
  // For "HTTP/1.1 200 OK" the two words are "HTTP/1.1" and "200". A head with a single word leaves
  // the second empty, which is refused below.
  for (auto& w : words) {
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !is_space(rest[end])) ++end;
    w = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  const std::string_view code = words[1];
  if (code.empty()) return Err("malformed HTTP status");
  std::uint32_t v = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return Err("malformed HTTP status");
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing after each digit also prevents overflow: v is at most 65535 before a step, so it
    // cannot exceed 655359 after it.
    if (v > 0xFFFF) return Err("malformed HTTP status");
  }
  return static_cast<std::uint16_t>(v);
}

}  // namespace

Result<Reply> http(std::uint16_t port, std::string_view method, std::string_view path,
                   std::string_view body, std::chrono::milliseconds limit,
                   std::string_view api_key) {
  const auto deadline = clock().now() + limit;
  brindlecast_base::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return Err("connect: " + os_error_text(errno));
  if (auto c = connect_loopback(sock.get(), port, deadline); !c) return Err(c.error());

  std::string request;
  request.reserve(160 + body.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n");
  if (!api_key.empty()) request.append("Authorization: Bearer ").append(api_key).append("\r\n");
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  if (auto s = send_all(sock.get(), request, deadline); !s) return Err(s.error());

  auto raw = read_all(sock.get(), deadline);
  if (!raw) return Err(raw.error());
  const std::string_view all = *raw;
  const size_t split = all.find("\r\n\r\n");
  if (split == std::string_view::npos) return Err("malformed HTTP reply");
  const std::string_view head = all.substr(0, split);
  std::string_view payload = all.substr(split + 4);

  auto status = parse_status(head);
  if (!status) return Err(status.error());
  Reply reply;
  reply.status = *status;
  if (lower(head).find("transfer-encoding: chunked") != std::string::npos) {
    // Chunk sizes count raw bytes, so the framing must go before invalid UTF-8 is replaced. This
    // order also rejoins a character split between two chunks.
    reply.body = utf8::lossy(dechunk(payload));
  } else {
    reply.body = utf8::lossy(payload);
  }
  return reply;
}

// Each round reads a hexadecimal size line, then copies that many bytes: size 3, data "abc", size
// 0 gives "abc". A size line "1A" means 1 * 16 + 10 = 26 bytes.
std::string dechunk(std::string_view in) {
  std::string out;
  for (;;) {
    const size_t eol = in.find("\r\n");
    if (eol == std::string_view::npos) break;
    std::string_view line = in.substr(0, eol);
    while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    if (!line.empty() && line.front() == '+') line.remove_prefix(1);
    if (line.empty()) break;
    std::uint64_t size = 0;
    bool good = true;
    for (char c : line) {
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else {
        good = false;
        break;
      }
      // Above this bound the multiplication by 16 would wrap, and a huge size could pass for a
      // small one.
      if (size > (UINT64_MAX >> 4)) {
        good = false;
        break;
      }
      size = size * 16 + static_cast<std::uint64_t>(d);
    }
    if (!good) break;
    in.remove_prefix(eol + 2);
    // A chunk longer than the remaining input is dropped whole, not copied in part. The test also
    // ensures that the size fits size_t below.
    if (size == 0 || size > in.size()) break;
    out.append(in.substr(0, static_cast<size_t>(size)));
    in.remove_prefix(static_cast<size_t>(size));
    while (in.substr(0, 2) == "\r\n") in.remove_prefix(2);
  }
  return out;
}

}  // namespace brindlecast_core::llm
