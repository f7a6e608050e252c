/*
 * Records a microphone through PulseAudio and hands the sound to a dispatch queue in chunks. The
 * library runs its callbacks on a loop thread of its own; open() waits on that loop for the
 * connection and then for the stream, and the read callback copies each fragment into a task for
 * the queue. A shared route object with an open flag links callbacks, tasks and stream, so
 * stopping takes effect for tasks already queued. The fake recorder keeps the same queue and flag
 * scheme but takes its bytes from the test.
 */
#include "pulse/mic_capture.h"

#include <pulse/pulseaudio.h>

#include <condition_variable>
#include <cstring>

namespace brindlecast_platform::capture::pulse {

namespace {

using brindlecast_base::Err;
using brindlecast_base::Result;

// What the stream's callbacks share with the chunk tasks: whether chunks still count, and where
// they go. Shared so that tasks already on the queue outlive the stream object safely.
struct Route {
  // Goes from true to false once, in stop(). It is tested when a fragment arrives and again when
  // its task runs, because the stream may stop in between.
  std::atomic<bool> open{true};
  std::shared_ptr<dispatch::Queue> queue;
  ChunkHandler handler;
};

class PulseStream final : public MicStream {
 public:
  PulseStream() = default;
  ~PulseStream() override { stop(); }

  // Connects to `server` and opens a record stream of `id`; errors leave nothing running.
  std::optional<OpenError> open(const std::string& server, const std::string& id,
                                std::chrono::milliseconds timeout,
                                std::shared_ptr<dispatch::Queue> queue, ChunkHandler handler) {
    route_ = std::make_shared<Route>();
    route_->queue = std::move(queue);
    route_->handler = std::move(handler);
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr)
      return OpenError{OpenError::Kind::unavailable, "cannot create the audio client loop"};
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "BrindleCast");
    if (context_ == nullptr)
      return OpenError{OpenError::Kind::unavailable, "cannot create the audio client"};
    // Set before connecting so that no state change is missed.
    pa_context_set_state_callback(context_, &PulseStream::on_context_state, this);
    // An empty server name becomes null, which makes the library pick its default server. The flag
    // keeps it from launching a server when none is running.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return OpenError{OpenError::Kind::unavailable, pa_strerror(pa_context_errno(context_))};
    }
    if (pa_threaded_mainloop_start(loop_) < 0) {
      return OpenError{OpenError::Kind::unavailable, "cannot start the audio client loop"};
    }
    // Tells stop() that the loop thread exists and so has to be locked against and joined.
    started_ = true;
    // One deadline covers both waits below: with a timeout of 5 s, a connection that takes 2 s
    // leaves 3 s for the stream.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    pa_threaded_mainloop_lock(loop_);
    // A failed or closed connection ends the wait as well, so the state is checked again
    // afterwards.
    const bool ready = wait_locked(deadline, [&] {
      const pa_context_state_t s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      // Read before unlocking, while the loop thread cannot change the context.
      const int err = pa_context_errno(context_);
      pa_threaded_mainloop_unlock(loop_);
      return OpenError{OpenError::Kind::unavailable,
                       ready && err != 0 ? pa_strerror(err) : "the audio server does not answer"};
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<std::uint32_t>(kRecordRate), 1};
    stream_ = pa_stream_new(context_, "Microphone", &spec, nullptr);
    if (stream_ == nullptr) {
      pa_threaded_mainloop_unlock(loop_);
      return OpenError{OpenError::Kind::refused, pa_strerror(pa_context_errno(context_))};
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);  // every field "server's choice"
    // The fragment size is in bytes. A chunk of 10 ms at 48,000 samples per second, for example,
    // would be 480 mono samples of 4 bytes, or 1,920 bytes.
    attr.fragsize = static_cast<std::uint32_t>(
        pa_usec_to_bytes(static_cast<pa_usec_t>(
                             std::chrono::duration_cast<std::chrono::microseconds>(kChunk).count()),
                         &spec));
    // The first flag lets the server adjust the source's latency to the fragment size; the second
    // keeps the stream on the chosen source instead of letting it be moved to another.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, id.c_str(), &attr, flags) < 0) {
      const int err = pa_context_errno(context_);
      pa_threaded_mainloop_unlock(loop_);
      return OpenError{OpenError::Kind::refused, pa_strerror(err)};
    }
    const bool settled = wait_locked(deadline, [&] {
      const pa_stream_state_t s = pa_stream_get_state(stream_);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      const int err = pa_context_errno(context_);
      pa_threaded_mainloop_unlock(loop_);
      // A source that does not exist fails the stream with "no such entity".
      return OpenError{OpenError::Kind::unavailable,
                       settled && err != 0 ? pa_strerror(err) : "the audio server does not answer"};
    }
    // The handler is told the format the stream really has, which may differ from the request.
    if (const pa_sample_spec* got = pa_stream_get_sample_spec(stream_)) {
      format_.is_float = got->format == PA_SAMPLE_FLOAT32LE;
      format_.channels = got->channels;
      format_.rate = got->rate;
    }
    pa_threaded_mainloop_unlock(loop_);
    return std::nullopt;
  }

  // Closes the route first, then takes down stream, context and loop in that order. It copes with
  // a partly finished open() and with repeated calls, since each pointer is tested and cleared. It
  // must not run on the loop's own thread, which it joins. A handler call already under way on the
  // queue is not waited for.
  void stop() override {
    if (route_) route_->open.store(false);
    if (loop_ == nullptr) return;
    if (started_) pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
      // Callbacks are removed before disconnecting, so the state changes this causes no longer
      // reach the object.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    if (started_) {
      // The lock must be released before the join, because the loop thread needs it to finish.
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);  // joins the loop's thread: no callback runs after this
    }
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    started_ = false;
  }

 private:
  // Waits with the loop locked until `done`; the loop thread signals on every state change.
  template <class F>
  bool wait_locked(std::chrono::steady_clock::time_point deadline, F done) {
    // The condition is tested again after each wake, as a signal says only that something may have
    // changed.
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // The threaded loop's wait has no deadline; a timer event on the loop wakes it instead.
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
      timeval tv;
      // 50,000 microseconds: even if the server stays silent, the deadline is looked at about
      // every 50 ms.
      pa_timeval_add(pa_gettimeofday(&tv), 50 * 1000);
      pa_time_event* wake = api->time_new(api, &tv, &PulseStream::on_wake, this);
      pa_threaded_mainloop_wait(loop_);
      // A new timer is made each round, so the old one is freed whether or not it fired.
      api->time_free(wake);
    }
    return true;
  }

  static void on_wake(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->loop_, 0);
  }
  static void on_context_state(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->loop_, 0);
  }
  static void on_stream_state(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->loop_, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    while (pa_stream_readable_size(s) > 0) {
      const void* bytes = nullptr;
      std::size_t n = 0;
      // Peek has three outcomes: bytes with a size, no bytes with a size (a hole in the
      // recording), or size zero (an empty buffer, with nothing to drop).
      if (pa_stream_peek(s, &bytes, &n) < 0) return;
      if (n == 0) return;  // nothing more just now
      if (bytes != nullptr && self->route_->open.load(std::memory_order_relaxed)) {
        // One copy: the server's fragment is only ours until the drop below.
        auto copy = std::make_shared<std::vector<unsigned char>>(
            static_cast<const unsigned char*>(bytes), static_cast<const unsigned char*>(bytes) + n);
        // The handler runs on the queue, so a slow one does not hold up the loop thread. The task
        // owns the route and the copied bytes and does not refer to the stream object.
        self->route_->queue->async(
            [route = self->route_, copy = std::move(copy), format = self->format_] {
              if (!route->open.load(std::memory_order_relaxed)) return;
              // The chunk points into the copy, which the task keeps alive for the length of this
              // call.
              route->handler(AudioChunk{copy->data(), copy->size(), format});
            });
      }
      // Needed after each fragment, since peek returns the same one until it is dropped.
      pa_stream_drop(s);  // a hole (no bytes) is dropped too
    }
  }

  std::shared_ptr<Route> route_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  AudioFormat format_;  // written before the stream is ready, read by the loop thread after
};

}  // namespace

Result<std::unique_ptr<MicStream>, OpenError> PulseRecorder::open(
    const std::string& id, std::shared_ptr<dispatch::Queue> queue, ChunkHandler handler) {
  auto stream = std::make_unique<PulseStream>();
  if (auto error = stream->open(server_, id, timeout_, std::move(queue), std::move(handler))) {
    // open() returns early without cleaning up, so a half-built connection is taken down here.
    stream->stop();
    return *error;
  }
  return std::unique_ptr<MicStream>(std::move(stream));
}

// ---- FakeRecorder ----

struct FakeRecorder::Link {
  std::atomic<bool> open{true};
  std::shared_ptr<dispatch::Queue> queue;
  ChunkHandler handler;
};

namespace {

class FakeStream final : public MicStream {
 public:
  explicit FakeStream(std::shared_ptr<FakeRecorder::Link> link) : link_(std::move(link)) {}
  ~FakeStream() override { stop(); }
  // Closing the shared link is enough: the recorder sees it in push(), and queued tasks see it
  // when they run.
  void stop() override { link_->open.store(false); }

 private:
  std::shared_ptr<FakeRecorder::Link> link_;
};

}  // namespace

Result<std::unique_ptr<MicStream>, OpenError> FakeRecorder::open(
    const std::string& id, std::shared_ptr<dispatch::Queue> queue, ChunkHandler handler) {
  std::lock_guard lock(mu_);
  // Noted before the error check, so failed attempts are listed too.
  opened_.push_back(id);
  if (error) return *error;
  // Each successful open gets a new link, and later pushes go to that one only.
  link_ = std::make_shared<Link>();
  link_->queue = std::move(queue);
  link_->handler = std::move(handler);
  return std::unique_ptr<MicStream>(std::make_unique<FakeStream>(link_));
}

// Takes the link under the lock but queues without it. True means the bytes were queued, not
// handled: the task tests the flag again and skips the handler if the stream was stopped
// meanwhile.
bool FakeRecorder::push(std::vector<unsigned char> bytes, AudioFormat format) {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  if (!link || !link->open.load()) return false;
  link->queue->async([link, bytes = std::move(bytes), format] {
    if (link->open.load()) link->handler(AudioChunk{bytes.data(), bytes.size(), format});
  });
  return true;
}

std::vector<std::string> FakeRecorder::opened() {
  std::lock_guard lock(mu_);
  return opened_;
}

// Looks at the latest stream only, so the result is 0 or 1.
int FakeRecorder::open_streams() {
  std::lock_guard lock(mu_);
  return link_ && link_->open.load() ? 1 : 0;
}

}  // namespace brindlecast_platform::capture::pulse
