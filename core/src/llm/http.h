// A minimal HTTP/1.1 client for the local model server on 127.0.0.1: one request per connection,
// the reply read to the end of the stream, chunked transfer coding undone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace brindlecast_core::llm {

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// Replies larger than this are refused, so a misbehaving peer cannot exhaust memory.
inline constexpr size_t kMaxReplyBytes = 1 << 20;

// Sends one request to 127.0.0.1:`port` and returns the status and body (invalid UTF-8 replaced).
// `limit` bounds the whole call: connecting, writing and reading. `api_key`, when not empty, is
// sent as a bearer token. Every status is a successful result; errors are connection, transport or
// framing failures: "connect: …", "send: …", "timed out", "read: …", "malformed HTTP reply",
// "malformed HTTP status", "reply too large".
Result<Reply> http(std::uint16_t port, std::string_view method, std::string_view path,
                   std::string_view body, std::chrono::milliseconds limit,
                   std::string_view api_key = {});

// Decodes a body sent with chunked transfer coding. Never fails: decoding stops at the last
// chunk, at a malformed size line or at a chunk that runs past the end, keeping what came before.
std::string dechunk(std::string_view body);

}  // namespace brindlecast_core::llm
