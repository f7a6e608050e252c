/*
 * Checks the rules that turn provider answers into codes, using the system provider, the scripted
 * fake and a small local provider that keeps the callback for later. Besides the codes, the tests
 * count prompts, since asking the user without need would be an error too.
 */
#include "permission/permission.h"

#include <gtest/gtest.h>

#include "permission/fake_permissions.h"

namespace brindlecast_platform::capture::permission {
namespace {

using namespace std::chrono_literals;

TEST(SystemPermissions, GrantEverythingWithoutAsking) {
  auto p = system_permissions();
  for (bool request : {false, true}) {
    EXPECT_EQ(permission_code(*p, Media::camera, request), kGranted);
    EXPECT_EQ(permission_code(*p, Media::microphone, request), kGranted);
    EXPECT_TRUE(screen_permission(*p, request));
  }
}

TEST(PermissionCode, FollowsTheStatusAndTheUsersAnswer) {
  struct Case {
    Authorization status;
    FakePermissions::Answer answer;
    bool request;
    int code;
    int prompts;
  };
  using A = FakePermissions::Answer;
  // In the rows with a settled status the scripted answer contradicts the expected code, so a
  // wrong request would show in the code as well as in the prompt count.
  const Case cases[] = {
      {Authorization::authorized, A::refuse, true, kGranted, 0},
      {Authorization::denied, A::grant, true, kDenied, 0},
      {Authorization::restricted, A::grant, true, kDenied, 0},
      {Authorization::not_determined, A::grant, false, kNotDetermined, 0},
      {Authorization::not_determined, A::grant, true, kGranted, 1},
      {Authorization::not_determined, A::refuse, true, kDenied, 1},
      {Authorization::not_determined, A::never, true, kDenied, 1},  // no answer in time
  };
  for (const Case& c : cases) {
    for (Media media : {Media::camera, Media::microphone}) {
      // A fresh provider for each medium keeps counts and changed statuses from carrying over.
      FakePermissions p;
      p.set_status(media, c.status);
      p.set_answer(media, c.answer);
      // The short wait matters only for the `never` rows, which block for the full 50 ms.
      EXPECT_EQ(permission_code(p, media, c.request, 50ms), c.code);
      EXPECT_EQ(p.prompts(media), c.prompts);
    }
  }
}

TEST(PermissionCode, AnAnswerAfterTheWaitCountsForTheNextCall) {
  std::function<void(bool)> late;
  struct Late final : PermissionProvider {
    std::function<void(bool)>* slot;
    Authorization s = Authorization::not_determined;
    Authorization status(Media) override { return s; }
    // Keeps the callback instead of calling it, so the test decides when the answer comes.
    void request(Media, std::function<void(bool)> answer) override { *slot = std::move(answer); }
    bool screen_preflight() override { return false; }
    bool screen_request() override { return false; }
  } provider;
  provider.slot = &late;
  EXPECT_EQ(permission_code(provider, Media::camera, true, 20ms), kDenied);
  ASSERT_TRUE(late);
  // The call that asked has returned, but the callback still owns the cell it writes to.
  late(true);  // the system answers later: harmless for the call that gave up
  provider.s = Authorization::authorized;
  // No request is allowed here, so the grant can come only from the new status.
  EXPECT_EQ(permission_code(provider, Media::camera, false), kGranted);
}

TEST(ScreenPermission, AsksOnlyWhenThePreflightSaysNoAndAskingIsAllowed) {
  FakePermissions p;
  p.set_screen(false, true);
  EXPECT_FALSE(screen_permission(p, false));
  EXPECT_EQ(p.screen_prompts(), 0);
  EXPECT_TRUE(screen_permission(p, true));
  EXPECT_EQ(p.screen_prompts(), 1);
  p.set_screen(false, false);
  EXPECT_FALSE(screen_permission(p, true));
  p.set_screen(true, false);
  EXPECT_TRUE(screen_permission(p, true));
  // Still 2: the refused request was the second prompt, and the last call was settled by the
  // preflight.
  EXPECT_EQ(p.screen_prompts(), 2);
}

}  // namespace
}  // namespace brindlecast_platform::capture::permission
