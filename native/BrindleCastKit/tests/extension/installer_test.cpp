// Installation and status over the system-extension manager, which starts the real extension
// executable placed under a test application root; the system's answers are scripted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "dispatch/clock.h"
#include "extension.h"
#include "kit_text.h"
#include "BrindleCastKit.h"

namespace brindlecast_kit::extension {
namespace {

using namespace std::chrono_literals;
namespace mediaio = brindlecast_platform::mediaio;
namespace dispatch = brindlecast_platform::dispatch;
using Step = mediaio::PolicyStep;

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  const std::uint64_t deadline = dispatch::deadline_after(limit);
  while (!pred()) {
    if (dispatch::now_ns() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_extension_error("", 0);
    service_dir = root.dir("run").string();
    chmod(service_dir.c_str(), 0700);
    app_root = root.dir("app").string();
    make_installer();
  }
  void TearDown() override {
    queue->sync([] {});
    if (manager->running_pid(kExtensionIdentifier)) {
      installer->uninstall();
      EXPECT_TRUE(eventually([&] { return installer->state() == kRemoved; }));
    }
    queue->sync([] {});
    installer.reset();
  }
  void make_installer() {
    manager = std::make_shared<mediaio::ExtensionManager>(
        mediaio::ManagerSettings{app_root, root.dir("data").string(), 3000ms});
    manager->set_policy(policy);
    installer = std::make_unique<Installer>(app_root, manager, queue);
  }
  // The installed extension: the real executable, told to serve the test's folder.
  void embed() {
    const std::string exe = mediaio::ExtensionManager::executable_path(
        mediaio::ExtensionManager::bundle_path(app_root, kExtensionIdentifier),
        kExtensionIdentifier);
    std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
    std::ofstream(exe) << "#!/bin/sh\nBRINDLECAST_MEDIAIO_DIR='" << service_dir << "' exec '"
                       << BC_EXTENSION_EXE << "' >/dev/null\n";
    chmod(exe.c_str(), 0755);
  }
  bool reaches(std::int32_t s) {
    return eventually([&] { return installer->state() == s; });
  }
  // Waits until the answer queue has run everything the manager answered so far.
  void settle() {
    std::this_thread::sleep_for(50ms);  // the manager's worker has no way to be waited on from here
    queue->sync([] {});
  }

  brindlecast_base::testing::TempDir root;
  std::string service_dir, app_root;
  std::shared_ptr<dispatch::Queue> queue = dispatch::Queue::serial("test.answers");
  std::shared_ptr<mediaio::ScriptedPolicy> policy = std::make_shared<mediaio::ScriptedPolicy>();
  std::shared_ptr<mediaio::ExtensionManager> manager;
  std::unique_ptr<Installer> installer;
};

TEST_F(InstallerTest, MissingExecutableAnswersFiveAtOnce) {
  EXPECT_EQ(installer->install(), kNotEmbedded);
  EXPECT_EQ(installer->state(), kNotEmbedded);
  installer->refresh();
  settle();
  EXPECT_EQ(installer->state(), kNotEmbedded);
}

TEST_F(InstallerTest, ScriptedOutcomesOfAnActivation) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int32_t final_state;
    const char* error;
    std::int32_t code;
  };
  const Case cases[] = {
      {"reboot", {Step{Step::Kind::reboot, {}}}, kNeedsRestart, "", 0},
      {"missing entitlement",
       {Step{Step::Kind::fail,
             {mediaio::extension_error::kMissingEntitlement, "Missing entitlement"}}},
       kFailed,
       "Missing entitlement (code 2)",
       2},
      {"validation",
       {Step{Step::Kind::fail, {9, "Validation failed"}}},
       kFailed,
       "Validation failed (code 9)",
       9},
      {"completed", {}, kEnabled, "", 0},  // last: from here on the extension runs
  };
  embed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_extension_error("", 0);
    for (const auto& s : c.steps) policy->push(s);
    EXPECT_EQ(installer->install(), kActivationRequested);
    ASSERT_TRUE(reaches(c.final_state)) << installer->state();
    EXPECT_STREQ(vc_camera_extension_error(), c.error);
    EXPECT_EQ(vc_camera_extension_error_code(), c.code);
    if (c.final_state == kFailed) {
      installer->refresh();  // a failure outlives a refresh that finds nothing enabled
      settle();
      EXPECT_EQ(installer->state(), kFailed);
    }
  }
  ASSERT_TRUE(eventually([&] { return manager->running_pid(kExtensionIdentifier).has_value(); }));
  // A failure while it runs: the next refresh finds it enabled, which ends the failure.
  policy->push(Step{Step::Kind::fail, {1, "later failure"}});
  installer->install();
  ASSERT_TRUE(reaches(kFailed));
  installer->refresh();
  EXPECT_TRUE(reaches(kEnabled));
}

TEST_F(InstallerTest, ApprovalWaitsThroughRefreshesAndCompletesWhenApproved) {
  embed();
  policy->push(Step{Step::Kind::needs_approval, {}});
  installer->install();
  ASSERT_TRUE(reaches(kAwaitingApproval));
  installer->refresh();  // the activation still waits: nothing is asked
  settle();
  EXPECT_EQ(installer->state(), kAwaitingApproval);
  ASSERT_TRUE(manager->approve(kExtensionIdentifier));
  EXPECT_TRUE(reaches(kEnabled));
}

TEST_F(InstallerTest, ASecondInstallReplacesTheFirstAndItsAnswersAreIgnored) {
  embed();
  policy->push(Step{Step::Kind::needs_approval, {}});
  policy->push(Step{Step::Kind::fail, {1, "second failed"}});
  installer->install();
  ASSERT_TRUE(reaches(kAwaitingApproval));
  installer->install();
  ASSERT_TRUE(reaches(kFailed));
  // The first request's completion arrives now and belongs to nobody.
  ASSERT_TRUE(manager->approve(kExtensionIdentifier));
  ASSERT_TRUE(eventually([&] { return manager->running_pid(kExtensionIdentifier).has_value(); }));
  settle();
  EXPECT_EQ(installer->state(), kFailed);
  // A refresh that finds it enabled ends the failure.
  installer->refresh();
  EXPECT_TRUE(reaches(kEnabled));
}

TEST_F(InstallerTest, UninstallRemovesAndRefreshReadsNotInstalled) {
  embed();
  installer->install();
  ASSERT_TRUE(reaches(kEnabled));
  EXPECT_EQ(installer->uninstall(), kDeactivationRequested);
  ASSERT_TRUE(reaches(kRemoved));
  EXPECT_FALSE(manager->running_pid(kExtensionIdentifier));
  installer->refresh();
  EXPECT_TRUE(reaches(kNotInstalled));
}

TEST_F(InstallerTest, AnActivatedExtensionThatIsNotRunningStartsAgainAtTheFirstRefresh) {
  embed();
  installer->install();
  ASSERT_TRUE(reaches(kEnabled));
  const pid_t first = *manager->running_pid(kExtensionIdentifier);
  kill(first, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !manager->running_pid(kExtensionIdentifier); }));
  queue->sync([] {});
  // A new application process: a new manager over the same records.
  installer.reset();
  make_installer();
  EXPECT_EQ(installer->state(), kNotInstalled);
  installer->refresh();
  ASSERT_TRUE(reaches(kEnabled));
  auto again = manager->running_pid(kExtensionIdentifier);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, first);
}

TEST_F(InstallerTest, APreviouslyRunningExtensionReadsEnabledAfterTheFirstRefresh) {
  embed();
  installer->install();
  ASSERT_TRUE(reaches(kEnabled));
  queue->sync([] {});
  installer.reset();
  make_installer();
  installer->refresh();
  EXPECT_TRUE(reaches(kEnabled));
}

}  // namespace
}  // namespace brindlecast_kit::extension
