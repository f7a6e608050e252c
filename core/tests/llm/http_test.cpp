/*
 * Runs the blocking HTTP client against real loopback sockets and checks the exact bytes it sends,
 * how it splits a raw reply into status and body, and which error text each kind of failure gives.
 * A typical case starts a LoopbackServer with a script, calls http() with that server's port and a
 * time limit, then looks at the result and, where it matters, at the recorded request. The refused
 * connection and the stuck write need a peer that never answers, so they open a plain socket
 * instead. The chunk decoder is tested alone, as a function from string to string.
 */
#include "llm/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "llm/loopback_server.h"

namespace brindlecast_core::llm {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;

// The lambda keeps its own copy of the bytes and ignores the request. `hold` stays false, so the
// server closes the connection after sending, and that close is the end of stream the client reads
// to.
LoopbackServer::Script fixed(std::string bytes) {
  return [bytes](const std::string&) { return LoopbackServer::Answer{bytes}; };
}

TEST(Http, SendsTheExactRequestAndReadsToTheEndOfTheStream) {
  // The body is 16 bytes although the header says 2; a client that obeyed the header would return
  // only the first two.
  LoopbackServer server(fixed("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{\"a\":1} and more"));
  auto r = http(server.port(), "POST", "/completion", "{\"x\":2}", 2000ms);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"a\":1} and more");  // Content-Length is not used
  // The server records a request before it answers, so once http() has returned a reply the entry
  // is there and no wait is needed.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0],
            "POST /completion HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
            "Content-Type: application/json\r\nContent-Length: 7\r\n\r\n{\"x\":2}");
}

TEST(Http, GetCarriesZeroLengthAndTheApiKey) {
  LoopbackServer server(fixed("HTTP/1.1 503 Unavailable\r\n\r\nloading"));
  // The last argument becomes the Authorization line. The 503 still counts as a successful call:
  // at this level any readable status is a result, and the caller has to judge it.
  auto r = http(server.port(), "GET", "/health", "", 2000ms, "k3y");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "loading");
  EXPECT_EQ(
      server.requests()[0],
      "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
      "Content-Type: application/json\r\nAuthorization: Bearer k3y\r\nContent-Length: 0\r\n\r\n");
}

TEST(Http, RepliesTable) {
  // A status must fit 16 bits: 65535 passes, 65536 and 70000 do not, and 000404 reads as 404. The
  // chunked rows differ in the blank after the header's colon: with it the body is decoded despite
  // the capital letter, without it the chunk framing stays in the body. The lone byte FF comes
  // back as the three bytes of U+FFFD.
  struct Case {
    const char* name;
    std::string reply;
    std::string error;  // empty: success with `body`
    std::string body;
    std::uint16_t status = 200;
  } cases[] = {
      {"no blank line", "HTTP/1.1 200 OK\r\nX: y\r\n", "malformed HTTP reply", ""},
      {"word status", "HTTP/1.1 abc OK\r\n\r\nx", "malformed HTTP status", ""},
      {"too big status", "HTTP/1.1 70000 OK\r\n\r\nx", "malformed HTTP status", ""},
      {"missing status", "HTTP/1.1\r\n\r\nx", "malformed HTTP status", ""},
      {"chunked capitals",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "", "hello"},
      {"chunked without blank",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", "",
       "5\r\nhello\r\n0\r\n\r\n"},
      {"invalid utf8", "HTTP/1.1 200 OK\r\n\r\na\xFF", "", "a\xEF\xBF\xBD"},
      {"leading zeros", "HTTP/1.1 000404 Not Found\r\n\r\nx", "", "x", 404},
      {"largest status", "HTTP/1.1 65535 X\r\n\r\n", "", "", 65535},
      {"65536", "HTTP/1.1 65536 X\r\n\r\n", "malformed HTTP status", ""},
  };
  for (const auto& c : cases) {
    LoopbackServer server(fixed(c.reply));
    auto r = http(server.port(), "GET", "/", "", 2000ms);
    if (c.error.empty()) {
      // An ASSERT ends the whole test, so a row with the wrong outcome also stops the rows after
      // it; an EXPECT lets the table go on.
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->status, c.status) << c.name;
      EXPECT_EQ(r->body, c.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Http, NotListeningFailsAtOnceWithConnect) {
  // Take a free port and close it again, so nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind() choose a free one; getsockname() then reads it back in
  // network byte order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto r = http(ntohs(addr.sin_port), "GET", "/health", "", 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "connect: Connection refused");
}

TEST(Http, SilentServerTimesOutWithinTheLimit) {
  // The peer accepts and reads the request but stays silent, so the client gets through connecting
  // and sending and has to give up while waiting for the reply.
  LoopbackServer server([](const std::string&) { return LoopbackServer::Answer{"", true}; });
  const auto start = std::chrono::steady_clock::now();
  auto r = http(server.port(), "GET", "/health", "", 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // guard against hanging only
}

TEST(Http, AWriteThatRunsOutOfTimeIsASendError) {
  // A peer that never accepts: the kernel completes the connection, then the buffers fill up.
  std::uint16_t port = 0;
  const int fd = testing::listen_loopback(&port);
  // 64u << 20 is 67,108,864 bytes, more than the socket buffers take, so the write is still
  // unfinished after 300 ms.
  auto r = http(port, "POST", "/completion", std::string(64u << 20, 'x'), 300ms);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "send: Connection timed out");
}

TEST(Http, OversizedReplyIsRefused) {
  // The body alone is one byte over the limit, so the outcome is the same whether or not the
  // header counts towards it.
  LoopbackServer server(fixed("HTTP/1.1 200 OK\r\n\r\n" + std::string(kMaxReplyBytes + 1, 'x')));
  auto r = http(server.port(), "GET", "/", "", 5000ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "reply too large");
}

TEST(Dechunk, Table) {
  // The decoder reports no error: it returns what it had decoded before the first size line it
  // could not use. Sizes are hexadecimal, so "20" asks for 32 bytes, more than are left, and only
  // "hello" is kept. A size of 0 ends the body and whatever follows is dropped. The size of 17
  // digits is 2^64, one more than 64 bits hold.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5\r\nhello\r\n6\r\n world\r\n0\r\n\r\ntrailer: x\r\n\r\n", "hello world"},
      {"5;ext=1\r\nhello\r\n0\r\n\r\n", ""},                   // chunk extension stops decoding
      {" +5 \r\nhello\r\n0\r\n\r\n", "hello"},                 // white space and a leading '+'
      {"+\r\nhello\r\n", ""},                                  // a lone sign
      {"\r\nhello\r\n", ""},                                   // empty size line
      {"5\r\nhello\r\n20\r\nshort\r\n", "hello"},              // size past the end
      {"1\r\n\xC3\r\n1\r\n\xA9\r\n0\r\n\r\n", "\xC3\xA9"},     // a character split over two chunks
      {"10000000000000000\r\nx\r\n", ""},                      // does not fit in 64 bits
      {"0000000000000000005\r\nhello\r\n0\r\n\r\n", "hello"},  // leading zeros are fine
      {"5\r\nhello", "hello"},                                 // no line after the last chunk
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(dechunk(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace brindlecast_core::llm
