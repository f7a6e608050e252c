/*
 * Lets an answer go out once although its handle can be copied freely. Copies share one State that
 * owns the sink, and the first caller to take the sink out delivers. The json, null, bytes and
 * fail calls all end in answer.
 */
#include "shell/reply.h"

#include <mutex>

namespace brindlecast_platform::shell {

struct Reply::State {
  std::mutex mutex;
  std::shared_ptr<ReplySink> sink;

  // A sink still present here means that no copy ever answered.
  ~State() {
    if (sink) sink->deliver(ReplyBody{ReplyBody::Kind::Failure, kNoReplyText, {}, {}});
  }
  std::shared_ptr<ReplySink> take() {
    std::lock_guard lock(mutex);
    return std::move(sink);
  }
};

Reply::Reply(std::shared_ptr<ReplySink> sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
}

bool Reply::answer(ReplyBody body) const {
  if (!state_) return false;
  // The lock is already released when deliver runs, so a sink may call back into this Reply
  // without deadlock.
  auto sink = state_->take();
  if (!sink) return false;
  sink->deliver(std::move(body));
  return true;
}

bool Reply::json(std::string compact_json) const {
  return answer(ReplyBody{ReplyBody::Kind::Json, std::move(compact_json), {}, {}});
}
bool Reply::null() const { return json("null"); }
bool Reply::bytes(std::vector<std::uint8_t> bytes) const {
  return answer(ReplyBody{ReplyBody::Kind::Bytes, {}, std::move(bytes), {}});
}
bool Reply::fail(std::string text) const {
  return answer(ReplyBody{ReplyBody::Kind::Failure, std::move(text), {}, {}});
}

bool Reply::pending() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->sink != nullptr;
}

}  // namespace brindlecast_platform::shell
