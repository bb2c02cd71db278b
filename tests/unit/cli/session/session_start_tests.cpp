// The one session start: a cron firing and a REPL start through the same
// function, and differ only by the options they hand it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "cli/session/session_controller.h"
#include "cli/session/session_start.h"
#include "live_session_fixture.h"

namespace velq {
namespace {

namespace fs = std::filesystem;
using runtime::permissions::PermissionMode;

class SessionStartTest : public LiveSessionTest {};

TEST_F(SessionStartTest, CronFiringsAndTheReplStartTheSameWayInTheirOwnDirectories) {
  // The fixture's REPL session: attended, in the start directory.
  EXPECT_FALSE(live_->unattended());
  EXPECT_EQ(live_->workspace(), work());
  EXPECT_EQ(live_->config().permission_mode, PermissionMode::WorkspaceWrite);

  const fs::path entry = root_ / "cron-entry";
  fs::create_directories(entry);
  auto options = SessionStartOptions::for_cron(entry, "claude-opus-4-6", PermissionMode::ReadOnly, true,
                                               api::providers::AuthMode::ApiKey, std::set<std::string>{"read_file"});
  EXPECT_EQ(options.front_end, FrontEnd::Cron);
  EXPECT_TRUE(options.unattended());
  EXPECT_FALSE(SessionController::options_for(FrontEnd::Repl, "m", std::nullopt, PermissionMode::ReadOnly, std::nullopt)
                   .unattended());

  auto cron = SessionController::start(std::move(options));
  ASSERT_TRUE(cron.has_value()) << cron.error().message();
  // Nobody is asked: approvals are denied with the policy's reason.
  EXPECT_TRUE((*cron)->unattended());
  EXPECT_EQ((*cron)->workspace(), entry);
  EXPECT_EQ((*cron)->config().permission_mode, PermissionMode::ReadOnly);
  EXPECT_EQ((*cron)->config().auth_mode, api::providers::AuthMode::ApiKey);
  EXPECT_EQ((*cron)->config().allowed_tools, (std::set<std::string>{"read_file"}));
  // Its session file is in the entry's own store, written as it started.
  const fs::path file = (*cron)->session_handle().path;
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(file.string().rfind((entry / ".velq").string(), 0), 0u) << file;
  EXPECT_EQ(live_->session_handle().path.string().rfind((work() / ".velq").string(), 0), 0u);
}

TEST_F(SessionStartTest, AFailedStartLeavesNoSessionFile) {
  const fs::path entry = root_ / "no-model";
  fs::create_directories(entry);
  auto options = SessionStartOptions::for_cron(entry, "not-configured", PermissionMode::ReadOnly, true, std::nullopt,
                                               std::nullopt);
  auto started = start_session(std::move(options));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().step, SessionStartError::Step::AuthMode);
  EXPECT_NE(started.error().error.message().find("model 'not-configured' is not configured in velloq.json"),
            std::string::npos);
  std::size_t files = 0;
  if (fs::exists(entry / ".velq")) {
    for (const auto& item : fs::recursive_directory_iterator(entry / ".velq"))
      if (item.path().extension() == ".jsonl") ++files;
  }
  EXPECT_EQ(files, 0u);
}

}  // namespace
}  // namespace velq
