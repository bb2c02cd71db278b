// Two turns of one agent over a scripted model: settings are read once while
// their files stay the same and again after one changed; the observer sees
// the turn; nothing reaches standard output.
#include "runtime/agent/agent.h"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "../conversation/engine/fakes.h"

namespace {

using namespace engine_test;
namespace fs = std::filesystem;

// Turns each callback into one short string in order of arrival, so a test can compare the whole
// course of a turn at once. Tool ids, inputs and outputs are left out; an error result shows only
// as a suffix.
class RecordingObserver final : public RuntimeObserver {
 public:
  void on_text_delta(std::string_view text) override { events.push_back("text:" + std::string(text)); }
  void on_tool_use(std::string_view, std::string_view name, std::string_view) override {
    events.push_back("tool_use:" + std::string(name));
  }
  void on_tool_started(std::string_view, std::string_view name) override {
    events.push_back("tool_started:" + std::string(name));
  }
  void on_tool_result(std::string_view, std::string_view name, std::string_view, bool is_error) override {
    events.push_back("tool_result:" + std::string(name) + (is_error ? ":error" : ""));
  }
  // Only the input tokens are kept. They come from the scripted response: text_response("done",
  // 12) is seen as "usage:12".
  void on_usage(const MessageUsage& usage) override {
    events.push_back("usage:" + std::to_string(usage.input_tokens));
  }
  std::vector<std::string> events;
};

// Stands in for the real wiring of the engine. It counts what the agent asks for, fails on demand,
// and lets the test reach the current client. The test shares ownership with the agent, so it can
// still script and inspect the assembly after create().
class ScriptedAssembly final : public runtime::agent::AgentAssembly {
 public:
  std::expected<ConversationRuntime, std::string> build_engine(
      runtime::session::Session session, const runtime::config::RuntimeConfig&) override {
    auto client = std::make_unique<ScriptedApiClient>(abort);
    // The raw pointer has to be taken before the unique_ptr is moved into the engine, which owns
    // the client from then on. Inside this method the local hides the member, hence this->.
    this->client = client.get();
    auto executor = std::make_unique<FakeToolExecutor>();
    ++engines_built;
    return ConversationRuntime(std::move(session), std::move(client), std::move(executor),
                               PermissionPolicy(PermissionMode::DangerFullAccess, support::Workspace("/work")),
                               {"system"});
  }
  std::expected<PermissionPolicy, std::string> policy_for(const runtime::config::RuntimeConfig&) override {
    // Counted before the failure check, so a refused attempt counts as well; clients_built goes up
    // only on success.
    ++policies_built;
    if (fail_policy) return std::unexpected(std::string("no policy"));
    // The settings are ignored and the mode is the same each time. When a test finds ReadOnly
    // after a reload, the mode therefore cannot have come from here.
    return PermissionPolicy(PermissionMode::DangerFullAccess, support::Workspace("/work"));
  }
  std::expected<std::unique_ptr<ApiClient>, std::string> build_client() override {
    if (fail_client) return std::unexpected(std::string("model not configured"));
    auto client = std::make_unique<ScriptedApiClient>(abort);
    this->client = client.get();
    ++clients_built;
    return client;
  }
  std::expected<void, std::string> install_tools(ConversationRuntime&) override {
    // Installs nothing: the count only shows whether the agent got as far as this step.
    ++tools_installed;
    return {};
  }
  HookAbortSignal abort;
  // Not owned, and points to the client built last. After a rebuild, responses must be pushed
  // through the new value, because the script belongs to the single client.
  ScriptedApiClient* client = nullptr;
  int engines_built = 0;
  int policies_built = 0;
  int clients_built = 0;
  int tools_installed = 0;
  bool fail_client = false;
  bool fail_policy = false;
};

// Gives each test its own config home and workspace under the temp directory. The environment
// variable leads the loader away from the settings of whoever runs the tests.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart. Tests within one process
    // reuse the path one after another, which works because TearDown removes the tree.
    root_ = fs::temp_directory_path() / ("velq-agent-" + std::to_string(::getpid()));
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "work");
    // Copied into a string, since the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* old = std::getenv("VELLOQ_CONFIG_HOME")) saved_home_ = old;
    ::setenv("VELLOQ_CONFIG_HOME", (root_ / "home").c_str(), 1);
    write_settings("{}\n");
  }
  void TearDown() override {
    // A variable that was not set is removed again rather than set to an empty text, which would
    // be a different state.
    if (saved_home_) ::setenv("VELLOQ_CONFIG_HOME", saved_home_->c_str(), 1);
    else ::unsetenv("VELLOQ_CONFIG_HOME");
    std::error_code ec;
    // With an error_code the removal does not throw, so a failed clean-up does not break the test.
    fs::remove_all(root_, ec);
  }
  // The temporary stream replaces the old content and is closed at the end of the statement, so
  // the text is written out before the agent looks at the file.
  void write_settings(const std::string& text) { std::ofstream(root_ / "work" / ".velq.json") << text; }

  fs::path root_;
  std::optional<std::string> saved_home_;
};

TEST_F(AgentTest, TwoTurnsReloadSettingsOnlyWhenAFileChanged) {
  auto assembly = std::make_shared<ScriptedAssembly>();
  auto agent = runtime::agent::Agent::create(root_ / "work", runtime::session::Session::create(), assembly);
  ASSERT_TRUE(agent) << agent.error().message();
  // create() has already read the settings, so the count starts at one before any turn.
  EXPECT_EQ((*agent)->settings_loads(), 1u);

  // Three responses serve two turns: the first turn uses two, the tool call and the closing text,
  // and the second turn uses one.
  assembly->client->push(tool_response({{"t1", "bash", R"({"command":"ls"})"}}, "looking"));
  assembly->client->push(text_response("done", 12));
  assembly->client->push(text_response("again", 14));

  RecordingObserver observer;
  TurnContext context{.workspace = support::Workspace(root_ / "work")};
  context.observer = &observer;

  ::testing::internal::CaptureStdout();
  auto first = (*agent)->run_turn("list files", context);
  auto second = (*agent)->run_turn("once more", context);
  const std::string stdout_text = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(stdout_text, "");
  // Unchanged files: the settings were read once for both turns, and the
  // engine was built once and kept.
  EXPECT_EQ((*agent)->settings_loads(), 1u);
  EXPECT_EQ(assembly->engines_built, 1);
  // The first policy was made inside build_engine; policy_for is asked only when an engine that
  // already exists is updated.
  EXPECT_EQ(assembly->policies_built, 0);
  // The second request carried the first turn's history.
  ASSERT_EQ(assembly->client->requests.size(), 3u);
  // Five messages: the first prompt, the assistant's tool call, the tool result, the answer
  // "done", and the second prompt.
  EXPECT_EQ(assembly->client->requests[2].messages.size(), 5u);

  // Usage is reported once per response, after its text and tool call and before the tool starts.
  // The first turn therefore has two usage lines, 20 and 12.
  const std::vector<std::string> want = {"text:looking", "tool_use:bash", "usage:20", "tool_started:bash",
                                         "tool_result:bash", "text:done", "usage:12", "text:again", "usage:14"};
  EXPECT_EQ(observer.events, want);

  // A changed file (other size, newer time) is read again before the next
  // turn, and the engine is updated in place.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Grows the file from three bytes to four. It still parses to an empty object, so the second
  // load follows from the changed file and not from different settings.
  write_settings("{ }\n");
  assembly->client->push(text_response("third", 16));
  auto third = (*agent)->run_turn("and again", context);
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ((*agent)->settings_loads(), 2u);
  EXPECT_EQ(assembly->engines_built, 1);
  EXPECT_EQ(assembly->policies_built, 1);
  // Six messages after two turns, plus the third prompt and its answer.
  EXPECT_EQ((*agent)->engine().session().messages.size(), 8u);
}

TEST_F(AgentTest, AFailedTurnIsTakenBack) {
  auto assembly = std::make_shared<ScriptedAssembly>();
  auto agent = runtime::agent::Agent::create(root_ / "work", runtime::session::Session::create(), assembly);
  ASSERT_TRUE(agent) << agent.error().message();
  assembly->client->push(text_response("fine"));
  assembly->client->push(Response{RuntimeError("model unreachable"), {}});
  ASSERT_TRUE((*agent)->run_turn("one", TurnContext{.workspace = support::Workspace(root_ / "work")}));
  // auto makes a copy here, not a reference; a reference would follow the session and the
  // comparison below would prove nothing.
  const auto before = (*agent)->engine().session().messages;
  const auto usage_before = (*agent)->engine().usage_tracker().cumulative();

  auto failed = (*agent)->run_turn("two", TurnContext{.workspace = support::Workspace(root_ / "work")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, runtime::agent::AgentError::Kind::Turn);
  EXPECT_EQ(failed.error().message(), "model unreachable");
  // The prompt "two" must be gone as well. If it stayed, the next turn would send two user
  // messages in a row.
  EXPECT_EQ((*agent)->engine().session().messages, before);
  EXPECT_EQ((*agent)->engine().usage_tracker().cumulative(), usage_before);
}

// The assembly would succeed, so only the file can make this fail. The error already comes out of
// create(), before there is an agent to run.
TEST_F(AgentTest, BrokenSettingsAreASettingsError) {
  write_settings("{ not json");
  auto agent = runtime::agent::Agent::create(root_ / "work", runtime::session::Session::create(),
                                             std::make_shared<ScriptedAssembly>());
  ASSERT_FALSE(agent);
  EXPECT_EQ(agent.error().kind, runtime::agent::AgentError::Kind::Settings);
}

// The in-place changes keep the engine (one build), and each touches only
// its part: a new client carries the conversation on, a failed one leaves
// the old in place, a mode set in place outlives a settings reload, a tool
// reload installs before a new policy only when the policy could be built.
TEST_F(AgentTest, InPlaceChangesKeepTheEngineAndTheirFailuresChangeNothing) {
  auto assembly = std::make_shared<ScriptedAssembly>();
  auto agent = runtime::agent::Agent::create(root_ / "work", runtime::session::Session::create(), assembly);
  ASSERT_TRUE(agent) << agent.error().message();
  auto& a = **agent;
  assembly->client->push(text_response("first"));
  ASSERT_TRUE(a.run_turn("one", TurnContext{.workspace = support::Workspace(root_ / "work")}));

  ScriptedApiClient* first_client = assembly->client;
  assembly->fail_client = true;
  auto failed = a.rebuild_client();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, runtime::agent::AgentError::Kind::Assembly);
  EXPECT_EQ(failed.error().message(), "model not configured");
  // Compares addresses: the engine still holds the very same client, not an equal new one.
  EXPECT_EQ(&a.engine().api_client(), first_client);

  assembly->fail_client = false;
  ASSERT_TRUE(a.rebuild_client());
  ASSERT_NE(assembly->client, first_client);
  assembly->client->push(text_response("second"));
  ASSERT_TRUE(a.run_turn("two", TurnContext{.workspace = support::Workspace(root_ / "work")}));
  // The new client was asked with the whole conversation.
  ASSERT_EQ(assembly->client->requests.size(), 1u);
  // The first prompt, its answer "first", and the second prompt. The new client's own list has one
  // request, since the earlier one went to the old client.
  EXPECT_EQ(assembly->client->requests[0].messages.size(), 3u);

  a.set_permission_mode(PermissionMode::ReadOnly);
  EXPECT_EQ(a.engine().permission_policy().active_mode(), PermissionMode::ReadOnly);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_settings("{ }\n");
  ASSERT_TRUE(a.refresh_settings());
  // The reload gets a DangerFullAccess policy from the assembly, so the agent has to put the
  // chosen mode back on top of it.
  EXPECT_EQ(a.engine().permission_policy().active_mode(), PermissionMode::ReadOnly);

  assembly->fail_policy = true;
  ASSERT_FALSE(a.reload_tools());
  // Zero shows the order of the steps: the policy is built first, and its failure ends the reload
  // before a tool is touched.
  EXPECT_EQ(assembly->tools_installed, 0);
  assembly->fail_policy = false;
  ASSERT_TRUE(a.reload_tools());
  EXPECT_EQ(assembly->tools_installed, 1);
  EXPECT_EQ(a.engine().permission_policy().active_mode(), PermissionMode::ReadOnly);

  auto fresh = runtime::session::Session::create();
  // Copied before the session is moved away, after which fresh may no longer be read for it.
  const auto fresh_id = fresh.session_id;
  a.replace_session(std::move(fresh));
  EXPECT_EQ(a.engine().session().session_id, fresh_id);
  EXPECT_TRUE(a.engine().session().messages.empty());
  // The engine stays, but its usage count starts again with the new session.
  EXPECT_EQ(a.engine().usage_tracker().turns(), 0u);
  EXPECT_EQ(assembly->engines_built, 1);
}

}  // namespace
