#pragma once
// A scripted permission provider for tests.

#include <atomic>
#include <mutex>
#include <optional>

#include "permission/permission.h"

namespace brindlecast_platform::capture::permission {

class FakePermissions final : public PermissionProvider {
 public:
  enum class Answer { grant, refuse, never };

  void set_status(Media media, Authorization status);
  // What the user answers to a request; a granted or refused answer also becomes the status.
  void set_answer(Media media, Answer answer);
  void set_screen(bool preflight, bool request_answer);

  int prompts(Media media) const;
  int screen_prompts() const;

  Authorization status(Media media) override;
  void request(Media media, std::function<void(bool granted)> answer) override;
  bool screen_preflight() override;
  bool screen_request() override;

 private:
  mutable std::mutex m_;
  Authorization status_[2] = {Authorization::not_determined, Authorization::not_determined};
  Answer answer_[2] = {Answer::grant, Answer::grant};
  int prompts_[2] = {0, 0};
  bool screen_preflight_ = true, screen_answer_ = true;
  int screen_prompts_ = 0;
};

}  // namespace brindlecast_platform::capture::permission
