#pragma once
// Microphone recording over PulseAudio (PipeWire serves the same protocol): one record stream
// of a named source, asked for 16 kHz mono 32-bit float. The client library's threaded main loop
// reads the stream; every chunk is copied once and handed to the caller's serial queue, so the
// handler never runs on the library's thread. A scripted fake stands beside it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "dispatch/queue.h"

namespace brindlecast_platform::capture::pulse {

// How the bytes of one chunk are laid out.
struct AudioFormat {
  bool is_float = true;          // 32-bit float samples (anything else is some integer form)
  bool non_interleaved = false;  // one plane per channel rather than frames of all channels
  std::uint32_t channels = 1;
  double rate = 16000;
};

struct AudioChunk {
  const void* data = nullptr;  // valid only during the handler's call
  std::size_t bytes = 0;
  AudioFormat format;
};

using ChunkHandler = std::function<void(const AudioChunk&)>;

// Why a stream could not be opened: the device could not be opened at all (`description` is the
// system's text), or the server took the device but refused the recording.
struct OpenError {
  enum class Kind { unavailable, refused };
  Kind kind = Kind::unavailable;
  std::string description;
};

// A running recording. stop() ends it: no chunk is handed to the queue once it has returned
// (chunks already handed over are the caller's to drain).
class MicStream {
 public:
  virtual ~MicStream() = default;
  virtual void stop() = 0;
};

class MicRecorder {
 public:
  virtual ~MicRecorder() = default;
  // Opens source `id` (exact name); chunks go to `handler` on `queue`.
  virtual brindlecast_base::Result<std::unique_ptr<MicStream>, OpenError> open(
      const std::string& id, std::shared_ptr<dispatch::Queue> queue, ChunkHandler handler) = 0;
};

// The asked format: 16 kHz, mono, 32-bit float, little-endian.
inline constexpr double kRecordRate = 16000;
// The server hands the stream its audio in chunks of about this length.
inline constexpr std::chrono::milliseconds kChunk{20};

class PulseRecorder final : public MicRecorder {
 public:
  // `server` empty: the client library's default. Connecting and opening the stream each have
  // `timeout`; a server that has not answered by then counts as unavailable.
  explicit PulseRecorder(std::string server = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(3))
      : server_(std::move(server)), timeout_(timeout) {}
  brindlecast_base::Result<std::unique_ptr<MicStream>, OpenError> open(
      const std::string& id, std::shared_ptr<dispatch::Queue> queue, ChunkHandler handler) override;

 private:
  std::string server_;
  std::chrono::milliseconds timeout_;
};

// Scripted recorder: open() answers `error` when set, otherwise a stream the test pushes chunks
// through with push(); the chunks go to the queue like real ones.
class FakeRecorder final : public MicRecorder {
 public:
  brindlecast_base::Result<std::unique_ptr<MicStream>, OpenError> open(
      const std::string& id, std::shared_ptr<dispatch::Queue> queue, ChunkHandler handler) override;
  // Hands `bytes` in `format` to the open stream's queue; false when no stream is open.
  bool push(std::vector<unsigned char> bytes, AudioFormat format);
  std::vector<std::string> opened();  // ids in order of opening
  int open_streams();

  std::unique_ptr<OpenError> error;

  struct Link;

 private:
  std::mutex mu_;
  std::shared_ptr<Link> link_;
  std::vector<std::string> opened_;
};

}  // namespace brindlecast_platform::capture::pulse
