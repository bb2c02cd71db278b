// A live session in a scratch workspace with its own HOME and config home,
// whose provider points nowhere; the model server is never contacted. The
// working directory and the environment variables it touches are restored.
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
    fs::create_directories(root_ / "work");
    root_ = fs::canonical(root_);
    std::ofstream(root_ / "config" / "velloq.json") << R"({"auth_modes":{"api-key":{"anthropic":{
      "baseUrl":"http://127.0.0.1:9","apiKey":"k"}}},"models":{"claude-opus-4-6":{"name":"claude-opus-4-6",
      "input":["text"],"providers":{"api-key":{"provider":"anthropic","model":"claude-opus-4-6",
      "api":"anthropic-messages"}}}}})";
    saved_cwd_ = fs::current_path();
    for (const char* name : kSavedEnv) {
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("VELLOQ_CONFIG_HOME", (root_ / "config").c_str(), 1);
    fs::current_path(root_ / "work");
    auto live = SessionController::create("claude-opus-4-6", true, std::nullopt,
                                runtime::permissions::PermissionMode::WorkspaceWrite, std::nullopt);
    ASSERT_TRUE(live.has_value()) << live.error().message();
    live_ = std::move(*live);
  }

  void TearDown() override {
    live_.reset();
    std::filesystem::current_path(saved_cwd_);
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

  std::filesystem::path root_;
  std::filesystem::path saved_cwd_;
  std::map<std::string, std::string> saved_env_;
  std::unique_ptr<SessionController> live_;
  // What the REPL keeps for the session commands.
  CommandContext commands_;
};

}  // namespace velq
