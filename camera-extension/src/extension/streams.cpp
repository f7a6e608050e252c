/*
 * Moves frames from the client that feeds the sink to the clients that read the source, with the
 * hub in between. The host reaches both streams through StreamSide. Starting the source arms a
 * repeating timer whose tick sends the hub's frame; starting the sink arms one consume, and each
 * answer arms the next. Stopping drops the source's timer, whereas the sink clears a flag that its
 * loop checks at each step.
 */
#include "extension/streams.h"

#include "dispatch/clock.h"
#include "extension/log.h"

namespace brindlecast_extension {

namespace {

// The platform holds a stream's delegate; the delegate holds the stream weakly, so a device
// that has gone takes its streams with it.
template <class S>
class StreamSide final : public mediaio::StreamDelegate {
 public:
  explicit StreamSide(std::weak_ptr<S> stream) : stream_(std::move(stream)) {}
  bool authorize(const mediaio::ClientInfo& client) override {
    auto s = stream_.lock();
    return s && s->authorize(client);
  }
  mediaio::MediaStatus start() override {
    // Once the stream has gone, start and stop return the same status as a normal call, while
    // authorize refuses.
    auto s = stream_.lock();
    return s ? s->startStream() : mediaio::MediaStatus{};
  }
  mediaio::MediaStatus stop() override {
    auto s = stream_.lock();
    return s ? s->stopStream() : mediaio::MediaStatus{};
  }

 private:
  std::weak_ptr<S> stream_;
};

}  // namespace

// 30 fps gives 33,333,333 ns; zero or a negative rate gives 0 instead of dividing.
std::uint64_t tick_interval_ns(std::int64_t fps) {
  return fps > 0 ? 1'000'000'000ull / static_cast<std::uint64_t>(fps) : 0;
}

// ---- source ----

SourceStream::SourceStream(CameraConfig config, Uuid stream_id, std::shared_ptr<FrameHub> hub,
                           std::shared_ptr<std::mutex> device_lock)
    : config_(std::move(config)),
      stream_id_(stream_id),
      hub_(std::move(hub)),
      queue_(dispatch::Queue::serial("ruru.source." + config_.id)),
      format_(makeFormat(config_)),
      device_lock_(std::move(device_lock)) {}

SourceStream::~SourceStream() {
  // Needs no lock: the last owner has gone, and the timer's callback can no longer lock its weak
  // pointer.
  if (timer_) timer_->cancel();
}

mediaio::StreamSpec SourceStream::spec() {
  mediaio::StreamSpec s;
  s.name = config_.name + " Video";
  s.direction = mediaio::Direction::source;
  s.format = format_;
  // weak_from_this() needs a shared_ptr that already owns the stream, so spec() cannot be called
  // from the constructor.
  s.delegate = std::make_shared<StreamSide<SourceStream>>(weak_from_this());
  return s;
}

bool SourceStream::authorize(const mediaio::ClientInfo&) { return true; }

mediaio::MediaStatus SourceStream::startStream() {
  extension_log::notice("source startStream " + config_.id);
  std::lock_guard lk(*device_lock_);
  if (timer_) return {};  // a second start changes nothing
  std::weak_ptr<SourceStream> weak = weak_from_this();
  timer_ = dispatch::Timer::create(queue_, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  timer_->schedule(dispatch::now_ns(), tick_interval_ns(config_.fps), 1'000'000);
  timer_->resume();
  return {};
}

mediaio::MediaStatus SourceStream::stopStream() {
  cancel_timer();
  return {};
}

void SourceStream::cancel_timer() {
  std::lock_guard lk(*device_lock_);
  if (timer_) timer_->cancel();
  // An empty timer_ is what running() reports as stopped and what lets the next startStream() make
  // a new one.
  timer_.reset();
}

bool SourceStream::running() const {
  std::lock_guard lk(*device_lock_);
  return timer_ != nullptr;
}

// Sends the placeholder too, so readers keep getting frames when nothing is pushed. It takes no
// device lock and can overlap a stop.
void SourceStream::tick() {
  FrameHub::Frame frame = hub_->current();
  const std::uint64_t now = dispatch::now_ns();
  auto sample = mediaio::make_sample(std::move(frame.buffer), format_.frame_duration, now);
  if (!sample.ok()) return;  // tried again on the next tick
  // Counts samples made, not delivered: the result of send() is dropped.
  ticks_.fetch_add(1);
  (void)stream_.send(sample.value(), now);
}

// ---- sink ----

SinkStream::SinkStream(CameraConfig config, Uuid stream_id, std::shared_ptr<FrameHub> hub,
                       std::shared_ptr<std::mutex> device_lock)
    : config_(std::move(config)),
      stream_id_(stream_id),
      hub_(std::move(hub)),
      format_(makeFormat(config_)),
      device_lock_(std::move(device_lock)) {}

mediaio::StreamSpec SinkStream::spec() {
  mediaio::StreamSpec s;
  s.name = config_.name + " Sink";
  s.direction = mediaio::Direction::sink;
  s.format = format_;
  s.queue_capacity = 3;
  s.delegate = std::make_shared<StreamSide<SinkStream>>(weak_from_this());
  return s;
}

bool SinkStream::authorize(const mediaio::ClientInfo& client) {
  extension_log::notice("sink authorized " + config_.id);
  std::lock_guard lk(*device_lock_);
  // start() is given no client, so the one to consume from is remembered here; a later
  // authorisation replaces it.
  client_ = client.id;
  return true;
}

mediaio::MediaStatus SinkStream::startStream() {
  std::optional<mediaio::ClientId> client;
  {
    std::lock_guard lk(*device_lock_);
    client = client_;
  }
  extension_log::notice("sink startStream " + config_.id +
                        " client=" + (client ? "true" : "false"));
  // With no authorisation since the last stop there is nobody to consume from, so no loop begins.
  if (!client) return {};
  std::uint64_t generation;
  {
    std::lock_guard lk(*device_lock_);
    // fetch_add answers the old value, hence the + 1. If a second start makes this 2 while a
    // consume of start 1 is pending, that answer fails current(1) and its loop ends.
    generation = generation_.fetch_add(1) + 1;
    consuming_ = true;
  }
  consume(*client, generation);
  return {};
}

mediaio::MediaStatus SinkStream::stopStream() {
  shutdown();
  return {};
}

// The generation can stay as it is: the cleared flag ends the loop, and a later start takes a new
// number before old answers could pass again.
void SinkStream::shutdown() {
  std::lock_guard lk(*device_lock_);
  consuming_ = false;
  client_.reset();
}

void SinkStream::consume(mediaio::ClientId client, std::uint64_t generation) {
  std::weak_ptr<SinkStream> weak = weak_from_this();
  stream_.consume(client,
                  [weak, client, generation](mediaio::MediaResult<mediaio::SampleBuffer> sample) {
                    if (auto self = weak.lock())
                      self->answered(client, generation, std::move(sample));
                  });
}

void SinkStream::answered(mediaio::ClientId client, std::uint64_t generation,
                          mediaio::MediaResult<mediaio::SampleBuffer> sample) {
  if (!current(generation)) return;  // stopped: the loop ends here
  // A sample without an image is neither stored nor counted, but the loop goes on.
  if (sample && sample->image) {
    hub_->store(std::move(sample->image));
    const std::int64_t n = received_.fetch_add(1) + 1;
    // Logs at 1, 121, 241 and so on; frames the hub refuses are counted as well.
    if (n % kReceivedLogInterval == 1)
      extension_log::notice("sink frames received: " + std::to_string(n));
  }
  std::weak_ptr<SinkStream> weak = weak_from_this();
  // Checked again when it runs, since a stop or a new start may come while it waits in the queue.
  auto again = [weak, client, generation] {
    auto self = weak.lock();
    if (self && self->current(generation)) self->consume(client, generation);
  };
  // The delay keeps a lasting failure from spinning. After a success the next pass goes through
  // the queue instead of a direct call, so answers that come at once cannot nest ever deeper.
  if (!sample) {
    dispatch::global_queue()->after(kConsumeRetry, std::move(again));
  } else {
    dispatch::global_queue()->async(std::move(again));
  }
}

}  // namespace brindlecast_extension
