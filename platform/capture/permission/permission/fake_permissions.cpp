/*
 * Answers permission queries from values set beforehand and counts the requests made. One mutex
 * guards the scripted values and the counters, so a test may change them while another thread
 * asks.
 */
#include "permission/fake_permissions.h"

namespace brindlecast_platform::capture::permission {

void FakePermissions::set_status(Media media, Authorization status) {
  std::lock_guard lk(m_);
  // The enum value is the array index: camera 0, microphone 1.
  status_[static_cast<int>(media)] = status;
}

void FakePermissions::set_answer(Media media, Answer answer) {
  std::lock_guard lk(m_);
  answer_[static_cast<int>(media)] = answer;
}

void FakePermissions::set_screen(bool preflight, bool request_answer) {
  std::lock_guard lk(m_);
  screen_preflight_ = preflight;
  screen_answer_ = request_answer;
}

int FakePermissions::prompts(Media media) const {
  std::lock_guard lk(m_);
  return prompts_[static_cast<int>(media)];
}

int FakePermissions::screen_prompts() const {
  std::lock_guard lk(m_);
  return screen_prompts_;
}

Authorization FakePermissions::status(Media media) {
  std::lock_guard lk(m_);
  return status_[static_cast<int>(media)];
}

void FakePermissions::request(Media media, std::function<void(bool)> answer) {
  Answer a;
  {
    std::lock_guard lk(m_);
    const int i = static_cast<int>(media);
    ++prompts_[i];
    a = answer_[i];
    if (a != Answer::never)
      status_[i] = a == Answer::grant ? Authorization::authorized : Authorization::denied;
  }
  // Called after the lock is released, so the callback may use this object again. With `never` the
  // callback is dropped and the status stays as it was.
  if (a != Answer::never) answer(a == Answer::grant);
}

bool FakePermissions::screen_preflight() {
  std::lock_guard lk(m_);
  return screen_preflight_;
}

bool FakePermissions::screen_request() {
  std::lock_guard lk(m_);
  // Only the count changes: a granted request does not turn a later preflight into yes.
  ++screen_prompts_;
  return screen_answer_;
}

}  // namespace brindlecast_platform::capture::permission
