/*
 * Drives ExtensionManager against a real child process: install() writes a shell script that runs
 * the provider helper, and requests make the manager start, replace or stop it. Answers are
 * delivered on the main queue, where Recorder turns each one into a short string. Nothing arrives
 * by itself: submit() and await() have to drain that queue on the test thread until enough strings
 * have come. The process is then checked by its pid, and from a client's side by looking for its
 * device through the service folder.
 */
#include "mediaio/system_extension.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dispatch/clock.h"
#include "mediaio/consumer.h"
#include "mediaio/service.h"

namespace brindlecast_platform::mediaio {
namespace {

using namespace std::chrono_literals;

constexpr const char* kId = "marrowfieldsoft.brindlecast.cameraextension";
constexpr const char* kUid = "8068CC6B-4E07-4652-B209-09CA6B99AAE5";

// Keeps one string per delegate call in the order of arrival, so tests compare text such as
// "finished 0". `action` is the answer given to replacing(), and a test may change it between two
// requests.
struct Recorder final : ExtensionRequestDelegate {
  std::vector<std::string> events;
  bool all_on_main = true;
  ReplacementAction action = ReplacementAction::replace;

  void note(std::string e) {
    // Once a call has come on another queue this stays false, so a single check at the end of a
    // test covers all calls before it.
    all_on_main = all_on_main && dispatch::main_queue()->is_current();
    events.push_back(std::move(e));
  }
  ReplacementAction replacing(const std::shared_ptr<ExtensionRequest>&,
                              const ExtensionProperties& existing,
                              const ExtensionProperties&) override {
    note(existing.enabled ? "replacing enabled" : "replacing");
    return action;
  }
  void needs_user_approval(const std::shared_ptr<ExtensionRequest>&) override { note("approval"); }
  void finished(const std::shared_ptr<ExtensionRequest>&, RequestResult r) override {
    note("finished " + std::to_string(static_cast<int>(r)));
  }
  void failed(const std::shared_ptr<ExtensionRequest>&, const ExtensionError& e) override {
    note("failed " + std::to_string(e.code) + " " + e.description);
  }
  void found_properties(const std::shared_ptr<ExtensionRequest>&,
                        const std::vector<ExtensionProperties>& ps) override {
    std::string s = "found";
    for (const auto& p : ps) {
      // The first flag that holds names the entry, so an extension that is being uninstalled is
      // listed as such even if it is also enabled.
      s += p.uninstalling             ? " uninstalling"
           : p.enabled                ? " enabled"
           : p.awaiting_user_approval ? " awaiting"
                                      : " other";
    }
    note(s);
  }
};

class ExtensionManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the generated name into this array, so it can't be a string literal.
    char tmpl[] = "/tmp/bc-sysext-XXXXXX";
    root = mkdtemp(tmpl);
    service_dir = root + "/run";
    mkdir(service_dir.c_str(), 0700);
    app_root = root + "/app";
    // Taken from the manager's own path functions, so that install() writes the script exactly
    // where the manager looks for it. Nothing is installed yet at this point.
    exe = ExtensionManager::executable_path(ExtensionManager::bundle_path(app_root, kId), kId);
    manager = std::make_unique<ExtensionManager>(ManagerSettings{app_root, service_dir, 3000ms});
    recorder = std::make_shared<Recorder>();
  }
  void TearDown() override {
    // The manager goes first: it would start a killed extension again.
    auto pid = manager->running_pid(kId);
    // The pid had to be asked for before this line. Destroying the manager does not end the
    // extension, so the process is killed by hand and its folder removed last.
    manager.reset();
    if (pid) kill(*pid, SIGKILL);
    std::filesystem::remove_all(root);
  }

  // Installs the extension: a script that runs the test provider on our service folder.
  void install() {
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    // With exec the helper takes over the shell's process, so a signal sent to the pid reaches the
    // provider itself and not just a shell around it. The temporary stream is closed at the end of
    // the statement, before the script can be started.
    std::ofstream(exe) << "#!/bin/sh\nexec '" << MEDIAIO_PROVIDER_HELPER << "' '" << service_dir
                       << "' " << kUid << " 'BrindleCast Camera' 64 32 >/dev/null\n";
    chmod(exe.c_str(), 0755);
  }

  // Submits and waits for `answers` delegate calls; answers the last one.
  std::string submit(std::shared_ptr<ExtensionRequest> r, std::size_t answers = 1) {
    r->delegate = recorder;
    // Counted before submitting, so that answers to earlier requests are not taken for answers to
    // this one.
    const std::size_t before = recorder->events.size();
    manager->submit(std::move(r));
    return await(before + answers);
  }

  // Serves the main queue, as the application's main loop does, until the n-th answer came.
  std::string await(std::size_t n) {
    const std::uint64_t deadline = dispatch::deadline_after(20s);
    while (recorder->events.size() < n && dispatch::now_ns() < deadline) {
      dispatch::drain_main_queue();
      std::this_thread::sleep_for(2ms);
    }
    // A timeout gives a text that no test expects, so the caller's comparison fails and shows it.
    // If more than n answers have come, the latest one is returned.
    return recorder->events.size() >= n ? recorder->events.back() : "no answer";
  }

  std::shared_ptr<ExtensionRequest> activation() {
    return ExtensionRequest::activation(kId, dispatch::main_queue());
  }
  std::shared_ptr<ExtensionRequest> deactivation() {
    return ExtensionRequest::deactivation(kId, dispatch::main_queue());
  }
  std::shared_ptr<ExtensionRequest> properties() {
    return ExtensionRequest::properties(kId, dispatch::main_queue());
  }

  // Waits for the device to appear or to go away, as `wanted` says. The result tells whether that
  // state was reached in time, so device_visible(false) is true when the device has gone.
  bool device_visible(bool wanted) {
    ServiceClient client(ServiceSettings{service_dir});
    const std::uint64_t deadline = dispatch::deadline_after(10s);
    while (find_device(client, kUid).ok() != wanted) {
      if (dispatch::now_ns() > deadline) return false;
      std::this_thread::sleep_for(10ms);  // the extension process is starting or ending
    }
    return true;
  }

  std::string root, service_dir, app_root, exe;
  std::unique_ptr<ExtensionManager> manager;
  std::shared_ptr<Recorder> recorder;
};

TEST_F(ExtensionManagerTest, ActivationStartsTheExtensionAndDeactivationStopsIt) {
  install();
  // Being installed on disk is not enough to be listed; the extension must have been activated.
  EXPECT_EQ(submit(properties()), "found");
  EXPECT_EQ(submit(activation()), "finished 0");
  EXPECT_TRUE(manager->running_pid(kId).has_value());
  EXPECT_TRUE(device_visible(true));
  EXPECT_EQ(submit(properties()), "found enabled");
  EXPECT_EQ(submit(deactivation()), "finished 0");
  // Needs no waiting: the process must be gone by the time the deactivation is answered.
  EXPECT_FALSE(manager->running_pid(kId).has_value());
  EXPECT_TRUE(device_visible(false));
  EXPECT_EQ(submit(properties()), "found");
  EXPECT_TRUE(recorder->all_on_main);
}

TEST_F(ExtensionManagerTest, TheExtensionGetsNoneOfTheAppsDescriptorsNorItsOutput) {
  // A pipe some code of the app opened without close-on-exec, and the app's standard output
  // on another pipe: the extension, which outlives the app, must hold neither open.
  int leaked[2], output[2];
  ASSERT_EQ(pipe(leaked), 0);
  ASSERT_EQ(pipe(output), 0);
  const int saved_stdout = dup(STDOUT_FILENO);
  ASSERT_GE(saved_stdout, 0);
  // Standard output has to be redirected before the activation, as a child process inherits the
  // descriptors that are open when it is started.
  ASSERT_EQ(dup2(output[1], STDOUT_FILENO), STDOUT_FILENO);
  install();
  const std::string answer = submit(activation());
  // Put back before the checks, so that their messages reach the real output and not the pipe.
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  // With the test's own write ends closed, only the extension could still hold one.
  close(leaked[1]);
  close(output[1]);
  EXPECT_EQ(answer, "finished 0");
  // If the extension were not running, the pipes would be closed anyway and the checks below would
  // prove nothing.
  ASSERT_TRUE(manager->running_pid(kId).has_value());
  ASSERT_TRUE(device_visible(true));  // the extension runs
  for (int fd : {leaked[0], output[0]}) {
    pollfd p{fd, POLLIN, 0};
    char byte;
    // When no write end is left, poll() reports the hang-up at once and read() returns 0 for end
    // of file. With a write end still open and nothing written, poll() would return 0 after five
    // seconds.
    const int ready = poll(&p, 1, 5000);
    EXPECT_EQ(ready, 1) << "a write end is still open in the extension";
    if (ready == 1) {
      EXPECT_EQ(read(fd, &byte, 1), 0);
    }
    close(fd);
  }
}

// The next running process of the extension other than `old`, within the bound.
std::optional<pid_t> restarted(ExtensionManager& manager, pid_t old) {
  const std::uint64_t deadline = dispatch::deadline_after(10s);
  while (dispatch::now_ns() < deadline) {
    auto pid = manager.running_pid(kId);
    // Between the end of the old process and the next start there may be no pid, or still the old
    // one; both mean to keep looking.
    if (pid && *pid != old) return pid;
    std::this_thread::sleep_for(10ms);  // the manager looks once per keep-alive interval
  }
  return std::nullopt;
}

TEST_F(ExtensionManagerTest, AKilledExtensionIsStartedAgainUntilItIsDeactivated) {
  install();
  // Replaces the fixture's manager by one with a 50 ms keep-alive interval, so that restarts come
  // quickly.
  manager =
      std::make_unique<ExtensionManager>(ManagerSettings{app_root, service_dir, 3000ms, 50ms});
  ASSERT_EQ(submit(activation()), "finished 0");
  const pid_t first = *manager->running_pid(kId);
  ASSERT_TRUE(device_visible(true));
  kill(first, SIGKILL);
  auto second = restarted(*manager, first);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(device_visible(true));
  EXPECT_EQ(submit(properties()), "found enabled");

  // A second manager (the application started again) that finds it enabled keeps it too.
  manager =
      std::make_unique<ExtensionManager>(ManagerSettings{app_root, service_dir, 3000ms, 50ms});
  EXPECT_EQ(submit(properties()), "found enabled");
  kill(*second, SIGKILL);
  auto third = restarted(*manager, *second);
  ASSERT_TRUE(third.has_value());

  // Deactivated: a process that ends stays ended.
  EXPECT_EQ(submit(deactivation()), "finished 0");
  EXPECT_FALSE(manager->running_pid(kId).has_value());
  // Nothing to wait on for something that must not happen: ten keep-alive intervals pass.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(manager->running_pid(kId).has_value());
  // The extension is no longer recorded as activated either, so its absence is not just a restart
  // that is late.
  EXPECT_FALSE(manager->activated(kId));
}

TEST_F(ExtensionManagerTest, ActivationOfARunningExtensionAsksToReplaceIt) {
  install();
  ASSERT_EQ(submit(activation()), "finished 0");
  const pid_t first = *manager->running_pid(kId);
  recorder->action = ReplacementAction::cancel;
  // Two answers are expected, the question about replacing and then the outcome. After a cancel
  // the old process goes on with the same pid.
  EXPECT_EQ(submit(activation(), 2), "failed 11 request canceled");
  EXPECT_EQ(recorder->events[recorder->events.size() - 2], "replacing enabled");
  EXPECT_EQ(*manager->running_pid(kId), first);
  recorder->action = ReplacementAction::replace;
  EXPECT_EQ(submit(activation(), 2), "finished 0");
  EXPECT_EQ(recorder->events[recorder->events.size() - 2], "replacing enabled");
  ASSERT_TRUE(manager->running_pid(kId).has_value());
  EXPECT_NE(*manager->running_pid(kId), first);
  // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
  // was not waited for still exists, so this also needs the manager to have reaped it.
  EXPECT_NE(kill(first, 0), 0);  // the old process has ended
}

TEST_F(ExtensionManagerTest, MissingExtensionAndUnknownDeactivationFail) {
  EXPECT_EQ(submit(activation()), "failed 4 extension not found at " + exe);
  EXPECT_EQ(submit(deactivation()), std::string("failed 4 extension not installed: ") + kId);
  // An identifier that could lead out of the application's folder gets an error code of its own,
  // not the "not found" of a missing extension.
  auto bad = ExtensionRequest::activation("../escape", dispatch::main_queue());
  EXPECT_EQ(submit(bad), "failed 1 invalid extension identifier");
}

TEST_F(ExtensionManagerTest, ScriptedPolicyAnswersWithApprovalFailureAndReboot) {
  install();
  auto policy = std::make_shared<ScriptedPolicy>();
  manager->set_policy(policy);
  struct Case {
    PolicyStep step;
    std::string answer;
  };
  const Case cases[] = {
      {PolicyStep{PolicyStep::Kind::fail, ExtensionError{2, "missing entitlement"}},
       "failed 2 missing entitlement"},
      {PolicyStep{PolicyStep::Kind::reboot, {}}, "finished 1"},
  };
  for (const auto& c : cases) {
    // A pushed step decides one request. When no step is left, requests go through as usual, as
    // the unscripted deactivation near the end of this test shows.
    policy->push(c.step);
    EXPECT_EQ(submit(activation()), c.answer);
    EXPECT_FALSE(manager->running_pid(kId).has_value());  // nothing was started
  }
  policy->push(PolicyStep{PolicyStep::Kind::needs_approval, {}});
  EXPECT_EQ(submit(activation()), "approval");
  EXPECT_EQ(submit(properties()), "found awaiting");
  // Approving an unknown identifier must leave the waiting request alone, since it is approved
  // right after.
  EXPECT_FALSE(manager->approve("someone.else"));
  // await() takes a total count, not a number of new answers, so the count is taken before
  // approve() can add one.
  const std::size_t before = recorder->events.size();
  ASSERT_TRUE(manager->approve(kId));
  EXPECT_EQ(await(before + 1), "finished 0");
  EXPECT_TRUE(manager->running_pid(kId).has_value());
  policy->push(PolicyStep{PolicyStep::Kind::reboot, {}});
  EXPECT_EQ(submit(deactivation()), "finished 1");
  EXPECT_TRUE(manager->running_pid(kId).has_value());  // stays until the "restart"
  EXPECT_EQ(submit(properties()), "found uninstalling");
  // A new activation that waits for approval is listed beside the version being uninstalled.
  policy->push(PolicyStep{PolicyStep::Kind::needs_approval, {}});
  EXPECT_EQ(submit(activation()), "approval");
  EXPECT_EQ(submit(properties()), "found awaiting uninstalling");
  const std::size_t approved = recorder->events.size();
  ASSERT_TRUE(manager->approve(kId));
  // The version being uninstalled still runs, so approval brings two answers: the question about
  // replacing it, then the result.
  EXPECT_EQ(await(approved + 2), "finished 0");  // after replacing the running version
  EXPECT_EQ(submit(properties()), "found enabled");
  policy->push(PolicyStep{PolicyStep::Kind::reboot, {}});
  EXPECT_EQ(submit(deactivation()), "finished 1");
  // Without a scripted reboot the same request now completes, and the extension drops out of the
  // list.
  EXPECT_EQ(submit(deactivation()), "finished 0");
  EXPECT_EQ(submit(properties()), "found");
  EXPECT_TRUE(recorder->all_on_main);
}

}  // namespace
}  // namespace brindlecast_platform::mediaio
