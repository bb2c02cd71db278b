// A scratch HOME, config home and workspace for the ACP delegate, with a
// velloq.json whose provider points nowhere (no model is ever asked). The
// environment is restored afterwards; the process's directory is never
// changed (sessions name theirs).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/acp/acp_delegate.h"
#include "runtime/config/config.h"
#include "telemetry/events.h"
#include "telemetry/session_tracer.h"

namespace velq::acp {

// Collects events in the order they arrive. Both methods take the mutex, so recording and reading
// may happen on different threads.
class RecordingSink final : public telemetry::TelemetrySink {
 public:
  void record(telemetry::TelemetryEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy. Pointers obtained from its events are valid only while the caller keeps that
  // copy.
  std::vector<telemetry::TelemetryEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<telemetry::TelemetryEvent> events_;
};

// Two configured models; "sonnet" and "opus" are aliases.
inline constexpr const char* kVelloqJson = R"({"auth_modes":{"api-key":{"anthropic":{
  "baseUrl":"http://127.0.0.1:9","apiKey":"k"}}},"models":{
  "claude-opus-4-6":{"name":"claude-opus-4-6","input":["text"],"providers":{"api-key":{"provider":"anthropic",
    "model":"claude-opus-4-6","api":"anthropic-messages"}}},
  "claude-sonnet-4-6":{"name":"claude-sonnet-4-6","input":["text"],"providers":{"api-key":{"provider":"anthropic",
    "model":"claude-sonnet-4-6","api":"anthropic-messages"}}}}})";

// The open session (brought back when released) without holding its lock;
// null for an unknown id.
inline std::shared_ptr<AcpCliSession> open_session(AcpCliAgent& agent, const std::string& session_id) {
  // The lease ends when this function returns, while the shared pointer keeps the session object
  // alive for the caller.
  auto lease = agent.lease(session_id);
  return lease ? lease->session : nullptr;
}

class AcpAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    // Process id and test name together keep parallel runs and different tests apart.
    root_ = fs::temp_directory_path() / ("velq-acp-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* dir : {"home", "config", "work"}) fs::create_directories(root_ / dir);
    // Possible only once the directory exists. It resolves links in the temp path, so that
    // directories the agent answers compare equal to work().
    root_ = fs::canonical(root_);
    std::ofstream(root_ / "config" / "velloq.json") << kVelloqJson;
    for (const char* name : kSavedEnv) {
      // Variables that were not set get no entry, which tells TearDown to unset them instead of
      // restoring a value.
      if (const char* v = std::getenv(name)) saved_env_[name] = v;
    }
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("VELLOQ_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }

  void TearDown() override {
    // The agent goes first, while its directories and environment are still in place.
    agent_.reset();
    for (const char* name : kSavedEnv) {
      if (saved_env_.contains(name)) {
        ::setenv(name, saved_env_[name].c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
    std::filesystem::remove_all(root_);
  }

  static AcpDirectoryRules rules() {
    AcpDirectoryRules r;
    // Hands the model back unchanged, so tests get exactly the one in their options.
    r.resolve_repl_model = [](const std::filesystem::path&, const std::string& m) { return m; };
    // Differs from the read-only mode that tests set, so a mode that was lost shows up.
    r.default_permission_mode = [](const std::filesystem::path&) { return PermissionMode::DangerFullAccess; };
    r.resolve_model_alias = [](const std::filesystem::path&, const std::string& name) -> std::string {
      if (name == "opus") return "claude-opus-4-6";
      if (name == "sonnet") return "claude-sonnet-4-6";
      return name;
    };
    r.load_velloq_config = [](const std::filesystem::path& dir) {
      auto loaded = runtime::config::ConfigLoader::default_for(dir).load_velloq_config();
      // A config that fails to load turns into an empty one, so a mistake in kVelloqJson appears
      // as an unconfigured model and not as a load error.
      return loaded ? *loaded : runtime::config::VelloqConfig{};
    };
    return r;
  }

  // Fills in only the model and the telemetry sink when they are missing. A second call destroys
  // the previous agent, so references to it must not be kept.
  AcpCliAgent& make_agent(AcpAgentOptions options = {}, AcpAgentSeams seams = {}) {
    if (options.model.empty()) options.model = "claude-opus-4-6";
    if (!seams.telemetry) seams.telemetry = sink_;
    agent_ = std::make_unique<AcpCliAgent>(std::move(options), rules(), std::move(seams));
    return *agent_;
  }

  std::filesystem::path work() const { return root_ / "work"; }

  // A test that changes another variable has to add it here, or the change leaks into later tests.
  static constexpr const char* kSavedEnv[] = {"HOME", "VELLOQ_CONFIG_HOME", "HALDRAK_CHILD_PROCESS"};

  std::filesystem::path root_;
  std::map<std::string, std::string> saved_env_;
  // Shared with the agent, so recorded events remain readable after a session is closed.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<AcpCliAgent> agent_;
};

}  // namespace velq::acp
