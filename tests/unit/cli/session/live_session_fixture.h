// A live session in the test run's start directory (the command line's
// sessions work there) with its own HOME and config home, whose provider
// points nowhere; the model server is never contacted. The environment
// variables it touches are restored.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "cli/session/session_controller.h"
#include "cli/session/command_context.h"
#include "../../test_support/start_workspace.h"

namespace velq {

class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    root_ = fs::temp_directory_path() / ("velq-live-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "config");
    root_ = fs::canonical(root_);
    std::ofstream(root_ / "config" / "velloq.json") << R"({"auth_modes":{"api-key":{"anthropic":{
      "baseUrl":"http://127.0.0.1:9","apiKey":"k"}}},"models":{"claude-opus-4-6":{"name":"claude-opus-4-6",
      "input":["text"],"providers":{"api-key":{"provider":"anthropic","model":"claude-opus-4-6",
      "api":"anthropic-messages"}}}}})";
    for (const char* name : kSavedEnv) {
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("VELLOQ_CONFIG_HOME", (root_ / "config").c_str(), 1);
    auto live = SessionController::start(
        SessionController::options_for(FrontEnd::Repl, "claude-opus-4-6", std::nullopt,
                                       runtime::permissions::PermissionMode::WorkspaceWrite, std::nullopt));
    ASSERT_TRUE(live.has_value()) << live.error().message();
    live_ = std::move(*live);
  }

  void TearDown() override {
    live_.reset();
    for (const char* name : kSavedEnv) {
      if (saved_env_.contains(name)) {
        ::setenv(name, saved_env_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    std::filesystem::remove_all(root_);
  }

  static constexpr const char* kSavedEnv[] = {"HOME", "VELLOQ_CONFIG_HOME", "VISUAL", "EDITOR"};

  // HOME and the config home; the session works in work().
  std::filesystem::path root_;
  velq_test::StartWorkspace work_;
  const std::filesystem::path& work() const { return work_.path(); }
  std::map<std::string, std::string> saved_env_;
  std::unique_ptr<SessionController> live_;
  // What the REPL keeps for the session commands.
  CommandContext commands_;
};

}  // namespace velq
