/*
 * Drives the ACP delegate through opening, loading, switching, limiting and closing sessions, then
 * looks behind its answers at the runtime, the session file and the recorded events. Most tests
 * make one agent over the fixture's scratch workspace, open sessions through it and use
 * open_session to reach the live object behind an id. Telemetry goes to the one sink the fixture
 * holds, so tests pick events out by type or by their position after an earlier count. Error texts
 * are compared whole where they are fixed, and by prefix where a part varies. The table tests need
 * no agent and call the small decision functions directly.
 */
#include "cli/acp/acp_delegate.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "acp_fixture.h"
#include "runtime/session/compact.h"
#include "runtime/session/session_store.h"

namespace velq::acp {
namespace {

namespace fs = std::filesystem;
using api::providers::AuthMode;

TEST_F(AcpAgentTest, NewAndLoadFailuresAnswerTheirTexts) {
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before any case runs.
  std::ofstream(work() / "plain.txt") << "x";
  auto& agent = make_agent();
  // Each case holds a callable, not a result, so the calls run one at a time in the loop below.
  // new_session and load_session share a return type, which lets one table cover both.
  struct Case {
    const char* name;
    std::function<std::expected<OpenedSession, AcpError>()> call;
    AcpError expected;
  };
  // The bad directory is reported even for "latest", a well-formed reference, so that answer comes
  // from the cwd and not from a lookup. Malformed references are paired with a valid directory for
  // the same reason: only one thing is wrong per case.
  const std::vector<Case> cases = {
      {"missing directory", [&] { return agent.new_session(work() / "nope", {}); },
       AcpError::invalid_params("params.cwd is not accessible: No such file or directory")},
      {"a file as directory", [&] { return agent.new_session(work() / "plain.txt", {}); },
       AcpError::invalid_params("params.cwd must be a directory")},
      {"load into a missing directory", [&] { return agent.load_session("latest", work() / "nope", {}); },
       AcpError::invalid_params("params.cwd is not accessible: No such file or directory")},
      {"a path as reference", [&] { return agent.load_session("../other/x.jsonl", work(), {}); },
       AcpError::invalid_params("invalid sessionId: ../other/x.jsonl")},
      {"a parent reference", [&] { return agent.load_session("..", work(), {}); },
       AcpError::invalid_params("invalid sessionId: ..")},
      {"a leading dot", [&] { return agent.load_session(".hidden", work(), {}); },
       AcpError::invalid_params("invalid sessionId: .hidden")},
      {"an empty reference", [&] { return agent.load_session("", work(), {}); },
       AcpError::invalid_params("invalid sessionId: ")},
  };
  for (const auto& c : cases) {
    auto result = c.call();
    // This has to stop the test, because reading error() of an expected that holds a value is
    // undefined.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
  }
  // An id the store does not hold: the store's own text after the prefix.
  auto unknown = agent.load_session("session-404", work(), {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind, AcpError::Kind::Internal);
  EXPECT_TRUE(unknown.error().message.starts_with("failed to load session: ")) << unknown.error().message;
  EXPECT_NE(unknown.error().message.find("session-404"), std::string::npos) << unknown.error().message;
  // Neither the eight table cases nor the unknown id may leave a session registered.
  EXPECT_TRUE(agent.list_sessions().empty());
}

TEST_F(AcpAgentTest, AModelWithoutConfigurationFailsItsAuthMode) {
  AcpAgentOptions options;
  // The name is neither an alias in the fixture's rules nor an entry in its velloq.json, so it
  // reaches the auth mode lookup unchanged and fails there.
  options.model = "gpt-unknown";
  auto& agent = make_agent(options);
  auto result = agent.new_session(work(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AcpError::Kind::Internal);
  // The prefix stops at the opening parenthesis, which leaves the list of configured models and
  // its order out of the check.
  EXPECT_TRUE(result.error().message.starts_with(
      "failed to resolve auth mode: model 'gpt-unknown' is not configured in velloq.json (configured: "))
      << result.error().message;
}

TEST_F(AcpAgentTest, AFailedFirstSaveLeavesNoFileAndNoSession) {
  fs::path written;
  AcpAgentSeams seams;
  // The seam replaces the real save and keeps a reference to written, so that variable has to be
  // declared before it and stay alive while the agent may save.
  seams.save_session = [&](runtime::session::Session&, const fs::path& path) -> std::expected<void, std::string> {
    // Half a file, then the disk gives out.
    std::ofstream(path) << "{\"type\":";
    written = path;
    return std::unexpected("No space left on device");
  };
  auto& agent = make_agent({}, std::move(seams));
  auto result = agent.new_session(work(), {});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AcpError::internal("failed to persist session: No space left on device"));
  // Shows that the seam ran. With an empty path the exists check that follows would be false
  // anyway and would prove nothing.
  ASSERT_FALSE(written.empty());
  // The seam did create this file, so its absence means the agent removed the partial write after
  // the error. Left behind, it would hold a cut-off JSON line under a session's name.
  EXPECT_FALSE(fs::exists(written));
  EXPECT_TRUE(agent.list_sessions().empty());
}

TEST_F(AcpAgentTest, ANewSessionHasItsFileAtOnceAndClosesOnce) {
  auto& agent = make_agent();
  const fs::path before = fs::current_path();
  // Path comparison goes component by component, so this spelling is not equal to work(). The
  // check on cwd passes only if the agent normalizes the directory it was given; work() itself is
  // already canonical from SetUp.
  auto opened = agent.new_session(work() / "." / "", {});
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(opened->cwd, work());
  EXPECT_EQ(fs::current_path(), before) << "the process's directory never changes";
  auto session = open_session(agent, opened->session_id);
  ASSERT_NE(session, nullptr);
  // No prompt has been sent yet, so the file comes from new_session itself and not from a first
  // turn.
  EXPECT_TRUE(fs::exists(session->session_path));
  EXPECT_EQ(session->session_path.filename(), opened->session_id + ".jsonl");

  auto second = agent.new_session(work(), {});
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->session_id, opened->session_id);
  EXPECT_EQ(agent.list_sessions().size(), 2u);

  // The signal handed out is the one each of the session's turns is given.
  opened->abort.abort();
  EXPECT_TRUE(session->abort_signal.is_aborted());

  EXPECT_TRUE(agent.close_session(opened->session_id));
  // Closing reports whether there was a session to close, so a repeated close answers false and is
  // not an error.
  EXPECT_FALSE(agent.close_session(opened->session_id));
  ASSERT_EQ(agent.list_sessions().size(), 1u);
  EXPECT_EQ(agent.list_sessions()[0].session_id, second->session_id);
}

TEST_F(AcpAgentTest, LoadLatestAnswersTheSavedId) {
  auto& agent = make_agent();
  auto first = agent.new_session(work(), {});
  ASSERT_TRUE(first.has_value());
  // "latest" passes over sessions without messages: give this one a message.
  auto open = open_session(agent, first->session_id);
  ASSERT_NE(open, nullptr);
  auto& conversation = open->runtime.engine().session();
  conversation.messages.push_back(runtime::session::ConversationMessage::user_text("hi"));
  // Appending to the vector changes only the conversation in memory. This save puts the message in
  // the file that the loads below read.
  ASSERT_TRUE(conversation.save_to_path(open->session_path));
  // Closed so that the first load has to come from disk. The later aliases then load an id that is
  // already open, because nothing closes it between rounds.
  ASSERT_TRUE(agent.close_session(first->session_id));
  // The mixed spellings show that the aliases are matched without regard to letter case.
  for (const char* alias : {"latest", "LAST", "Recent"}) {
    auto loaded = agent.load_session(alias, work(), {});
    ASSERT_TRUE(loaded.has_value()) << alias << ": " << loaded.error().message;
    EXPECT_EQ(loaded->session_id, first->session_id) << alias;
  }
  // Loading an open id again replaces it: still one session.
  EXPECT_TRUE(agent.load_session(first->session_id, work(), {}).has_value());
  EXPECT_EQ(agent.list_sessions().size(), 1u);
}

TEST_F(AcpAgentTest, CloseRecordsTheUsageSummaryThenTheEnd) {
  // A saved conversation with two answered turns.
  auto store = runtime::session::SessionStore::from_cwd(work());
  ASSERT_TRUE(store.has_value());
  auto saved = runtime::session::Session::create();
  saved.workspace_root = work();
  // Turn 1 carries 10 input and 2 output tokens, turn 2 carries 20 and 4, and both carry 3
  // cache-creation and 4 cache-read. The sums expected below are therefore 30, 6, 6 and 8. Input
  // and output differ per turn, so a summary that took only the last turn would be caught.
  for (std::uint32_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(saved.push_message(runtime::session::ConversationMessage::user_text("hi")).has_value());
    runtime::session::ConversationMessage answer;
    answer.role = runtime::session::MessageRole::Assistant;
    answer.blocks.push_back(runtime::session::ContentBlock::text("hello"));
    answer.usage = runtime::session::MessageUsage{10 * i, 2 * i, 3, 4, std::nullopt, false};
    ASSERT_TRUE(saved.push_message(std::move(answer)).has_value());
  }
  // The handle supplies the path the store uses for this id; saving anywhere else would leave
  // load_session unable to find it.
  auto handle = store->create_handle(saved.session_id);
  ASSERT_TRUE(saved.save_to_path(handle.path).has_value());

  auto& agent = make_agent();
  auto loaded = agent.load_session(saved.session_id, work(), {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  // Taken after the load, so that events recorded while opening do not count towards the two
  // expected from closing.
  const std::size_t before = sink_->events().size();
  ASSERT_TRUE(agent.close_session(saved.session_id));
  auto events = sink_->events();
  // Exactly two events, summary first. The test stops here on a mismatch because the lines below
  // index by before and before + 1.
  ASSERT_EQ(events.size(), before + 2);
  // The pointer refers into the local copy of the events, which has to outlive it.
  const auto* usage = events[before].get_if<telemetry::ResponseUsage>();
  ASSERT_NE(usage, nullptr);
  // The summary uses the same event type as an ordinary response and is told apart by this fixed
  // request id.
  EXPECT_EQ(usage->request_id, "session_summary");
  EXPECT_EQ(usage->session_id, saved.session_id);
  EXPECT_EQ(usage->input_tokens, 30u);
  EXPECT_EQ(usage->output_tokens, 6u);
  EXPECT_EQ(usage->cache_creation_input_tokens, 6u);
  EXPECT_EQ(usage->cache_read_input_tokens, 8u);
  // The saved messages carry no cost, and the summary leaves it unset instead of reporting zero.
  EXPECT_EQ(usage->cost_units, std::nullopt);
  EXPECT_EQ(usage->cost_currency, std::nullopt);
  const auto* ended = events[before + 1].get_if<telemetry::SessionEnded>();
  ASSERT_NE(ended, nullptr);
  // Four messages make two turns: a user message and its answer count as one.
  EXPECT_EQ(ended->total_turns, 2u);
  EXPECT_EQ(ended->total_input_tokens, 30u);
  EXPECT_EQ(ended->total_output_tokens, 6u);
}

TEST_F(AcpAgentTest, NewSessionRecordsItsStartWithTheRunMode) {
  ::setenv("HALDRAK_CHILD_PROCESS", "", 1);
  auto& agent = make_agent();
  auto opened = agent.new_session(work(), {});
  ASSERT_TRUE(opened.has_value());
  const telemetry::SessionStarted* started = nullptr;
  // Kept in a named copy because started points into it after the loop. Looping over the sink's
  // returned temporary would leave that pointer dangling.
  const auto events = sink_->events();
  for (const auto& event : events) {
    if (auto* s = event.get_if<telemetry::SessionStarted>()) started = s;
  }
  ASSERT_NE(started, nullptr);
  // The variable set at the top of this test is listed in kSavedEnv, so TearDown restores it and
  // later tests keep their own run mode.
  EXPECT_EQ(started->mode, "child");
  EXPECT_EQ(started->cwd, work().string());
  // No model was given in the options, so this is the default that make_agent fills in.
  EXPECT_EQ(started->model, "claude-opus-4-6");
}

TEST_F(AcpAgentTest, TheCurrentModelOrItsAliasReportsAndRebuildsNothing) {
  auto& agent = make_agent();
  auto opened = agent.new_session(work(), {});
  ASSERT_TRUE(opened.has_value());
  // The engine's address serves as its identity: a switch that rebuilt the runtime would put
  // another engine behind the same session id. The pointer is only compared, and the agent keeps
  // the session alive meanwhile.
  const auto* engine = &open_session(agent, opened->session_id)->runtime.engine();
  // The alias has to be resolved before it is compared with the current model; compared as typed,
  // "opus" would look like a change.
  for (const char* name : {"claude-opus-4-6", "opus"}) {
    auto report = agent.handle_acp_model_switch(opened->session_id, std::string(name));
    ASSERT_TRUE(report.has_value()) << name;
    EXPECT_TRUE(report->starts_with("Model")) << *report;
    // The text for a real switch also begins with "Model", so the prefix check alone would not
    // tell a report from an update.
    EXPECT_EQ(report->find("Model updated"), std::string::npos) << *report;
    EXPECT_EQ(&open_session(agent, opened->session_id)->runtime.engine(), engine) << name;
  }
  // The model name is a valid alias here, which leaves the session id as the only cause of the
  // failure.
  auto unknown = agent.handle_acp_model_switch("nope", std::string("sonnet"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), AcpError::invalid_params("unknown sessionId: nope"));
}

TEST_F(AcpAgentTest, ASwitchKeepsTheConversationAndTheSessionsPermissionMode) {
  auto& agent = make_agent();
  auto a = agent.new_session(work(), {});
  auto b = agent.new_session(work(), {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  // Read-only differs from the fixture's default mode. If the rebuild took the directory default
  // instead of carrying the session's mode over, the check after the switch would see full access.
  ASSERT_TRUE(agent.set_permission_mode(a->session_id, PermissionMode::ReadOnly).has_value());
  EXPECT_EQ(open_session(agent, a->session_id)->runtime.engine().permission_policy().active_mode(), PermissionMode::ReadOnly);

  auto report = agent.handle_acp_model_switch(a->session_id, std::string("sonnet"));
  ASSERT_TRUE(report.has_value()) << report.error().message;
  EXPECT_TRUE(report->starts_with("Model updated")) << *report;
  // Fetched again after the switch, because the runtime was rebuilt and references into the old
  // one must not be used.
  auto switched = open_session(agent, a->session_id);
  EXPECT_EQ(switched->runtime.config().model, "claude-sonnet-4-6");
  // The model is kept in the runtime's config, in the conversation and in the agent. All three
  // have to move together on a switch.
  EXPECT_EQ(switched->runtime.engine().session().model, "claude-sonnet-4-6");
  EXPECT_EQ(switched->runtime.engine().permission_policy().active_mode(), PermissionMode::ReadOnly);
  EXPECT_EQ(agent.model(), "claude-sonnet-4-6");
  // The cancel signal still reaches the turns of the rebuilt runtime.
  a->abort.abort();
  EXPECT_TRUE(switched->abort_signal.is_aborted());

  // Session b keeps the model it was built with; sonnet on a again is a's
  // current model, so only the report.
  EXPECT_EQ(open_session(agent, b->session_id)->runtime.config().model, "claude-opus-4-6");
  // The full name is used this time, where the first switch used the alias; both lead to the same
  // current model.
  auto again = agent.handle_acp_model_switch(a->session_id, std::string("claude-sonnet-4-6"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->find("Model updated"), std::string::npos);
}

TEST_F(AcpAgentTest, AFailingSwitchLeavesSessionAndAgentModelAsTheyWere) {
  auto& agent = make_agent();
  auto opened = agent.new_session(work(), {});
  ASSERT_TRUE(opened.has_value());
  const auto* engine = &open_session(agent, opened->session_id)->runtime.engine();
  auto result = agent.handle_acp_model_switch(opened->session_id, std::string("gpt-unknown"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AcpError::Kind::Internal);
  EXPECT_TRUE(result.error().message.starts_with(
      "failed to resolve auth mode: model 'gpt-unknown' is not configured in velloq.json (configured: "))
      << result.error().message;
  // Same engine as before the call, so the auth mode has to be resolved before anything of the
  // session is replaced. The two checks below extend this to the model names: neither may be set
  // ahead of a switch that can still fail.
  EXPECT_EQ(&open_session(agent, opened->session_id)->runtime.engine(), engine);
  EXPECT_EQ(open_session(agent, opened->session_id)->runtime.config().model, "claude-opus-4-6");
  EXPECT_EQ(agent.model(), "claude-opus-4-6");
}

TEST_F(AcpAgentTest, SetPermissionModeNamesUnknownSessions) {
  auto& agent = make_agent();
  auto result = agent.set_permission_mode("nope", PermissionMode::Allow);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), AcpError::invalid_params("unknown sessionId: nope"));
}

TEST(AcpSwitchAuthMode, TheSwitchRuleTable) {
  // Builds a config whose only model is "m", offering the given modes. With an empty list the
  // entry still exists but has no providers, which is a different failure from a model with no
  // entry at all.
  auto config_with = [](std::vector<std::string> modes) {
    runtime::config::VelloqConfig config;
    runtime::config::ModelConfigEntry entry;
    entry.name = "m";
    for (const auto& mode : modes) entry.providers[mode] = {};
    config.models["m"] = entry;
    return config;
  };
  // Expected when the model has an entry but that entry offers no mode, even if a mode was asked
  // for explicitly.
  const std::string none_text =
      "no auth mode available for model 'm'. Run /model to configure it, or pass "
      "--auth=<subscription|proxy|api-key> explicitly.";
  // Expected when the model has no entry and no mode was given. The name in parentheses is the
  // single model config_with adds.
  const std::string missing_text =
      "model 'x' is not configured in velloq.json (configured: m). Pass one of those to --model, add it under "
      "\"models\", or pass --auth proxy to send it to a proxy provider as typed.";
  struct Case {
    std::string model;
    std::vector<std::string> modes;
    std::optional<AuthMode> explicit_mode;
    std::expected<AuthMode, std::string> expected;
  };
  // With no explicit mode, the entry's modes are ranked subscription, proxy, api-key: {api-key,
  // proxy} gives proxy, and adding subscription gives subscription. An explicit mode wins only if
  // the entry offers it, or if the model has no entry to check it against.
  const std::vector<Case> cases = {
      {"m", {"api-key", "proxy"}, std::nullopt, AuthMode::Proxy},
      {"m", {"api-key", "proxy", "subscription"}, std::nullopt, AuthMode::Subscription},
      {"m", {"api-key", "proxy"}, AuthMode::ApiKey, AuthMode::ApiKey},
      // An explicit mode the entry does not offer gives way to the entry's.
      {"m", {"api-key", "proxy"}, AuthMode::Subscription, AuthMode::Proxy},
      {"m", {}, std::nullopt, std::unexpected(none_text)},
      {"m", {}, AuthMode::ApiKey, std::unexpected(none_text)},
      // No entry: only an explicit mode helps.
      {"x", {"api-key"}, AuthMode::Subscription, AuthMode::Subscription},
      {"x", {"api-key"}, std::nullopt, std::unexpected(missing_text)},
  };
  for (const auto& c : cases) {
    // Comparing the whole expected covers both outcomes at once, the chosen mode or the exact
    // error text.
    EXPECT_EQ(resolve_auth_mode(c.model, c.explicit_mode, config_with(c.modes), AuthChoice::Switch), c.expected)
        << c.model << " with " << c.modes.size() << " modes";
  }
}

TEST(AcpModelInfo, SortedUniqueWithTheCurrentModelInFrontWhenUnlisted) {
  struct Case {
    std::string current;
    std::vector<std::string> ids;
    std::vector<std::string> expected;
  };
  // The ids are sorted and duplicates dropped, so c, a, b, a becomes a, b, c, and a listed current
  // model stays at its sorted place. Only an unlisted one is put in front, as "zed" is although it
  // would sort last.
  const std::vector<Case> cases = {
      {"b", {"c", "a", "b", "a"}, {"a", "b", "c"}},
      {"zed", {"c", "a"}, {"zed", "a", "c"}},
      // Listed under another letter case: not added again.
      {"Claude-Opus", {"claude-opus", "a"}, {"a", "claude-opus"}},
      {"m", {}, {"m"}},
  };
  for (const auto& c : cases) EXPECT_EQ(model_info_ids(c.current, c.ids), c.expected) << c.current;
}

TEST(AcpSessionReference, IdsAndAliasesOnly) {
  // Aliases pass in any letter case. Ids may contain letters, digits, dashes, underscores and
  // dots, as long as the dot is not the first character.
  for (const char* ok : {"latest", "LATEST", "last", "Recent", "session-1765-abc", "a.b_c-9"}) {
    EXPECT_TRUE(is_acp_session_reference(ok)) << ok;
  }
  // A reference names a session and not a path, so separators of either kind, parent references
  // and leading dots are refused, as are spaces and non-ASCII letters.
  for (const char* bad : {"", ".", "..", ".x", "a/b", "/tmp/x.jsonl", "a b", "x\\y", "é"}) {
    EXPECT_FALSE(is_acp_session_reference(bad)) << bad;
  }
}

}  // namespace
}  // namespace velq::acp

namespace velq::acp {
namespace {

// Keeps the order of the trace records and drops other events, so back() is the newest trace
// record but not necessarily the newest event.
std::vector<std::string> trace_names(const std::vector<telemetry::TelemetryEvent>& events) {
  std::vector<std::string> names;
  for (const auto& e : events) {
    if (const auto* r = e.get_if<telemetry::TraceRecord>()) names.push_back(r->name);
  }
  return names;
}

TEST(AcpContextGuard, ThresholdIsEightyFivePercentTruncated) {
  // Fractions are cut off, not rounded: 85 percent of 101 is 85.85 and gives 85, and for a limit
  // of 1 it is 0.85 and gives 0.
  EXPECT_EQ(context_threshold(200000), 170000u);
  EXPECT_EQ(context_threshold(101), 85u);
  EXPECT_EQ(context_threshold(1), 0u);
  EXPECT_EQ(context_threshold(0), 0u);
}

TEST_F(AcpAgentTest, TheGuardRefusesSmallConversationsAndCompactsLargerOnes) {
  auto& agent = make_agent();
  auto opened = agent.new_session(work(), {});
  ASSERT_TRUE(opened.has_value());
  auto session = open_session(agent, opened->session_id);
  auto& engine = session->runtime.engine();
  const auto& tracer = session->runtime.session_tracer();
  // Four messages of 400 characters are enough to exceed the threshold of 85 that a limit of 100
  // gives.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(engine.session().push_message(runtime::session::ConversationMessage::user_text(std::string(400, 'a' + i))));
  }
  // Taken from the estimator itself, so the test does not depend on its formula. The loop below
  // then looks for a limit whose threshold equals this number; an estimate of 85, for example,
  // would lead to 100. The threshold grows by at most 1 per step, so no value is skipped and the
  // loop ends.
  const std::uint64_t estimate = runtime::compact::estimate_session_tokens(engine.session());

  // An estimate equal to the threshold passes without a check record.
  std::uint64_t exact = estimate;
  while (context_threshold(exact) != estimate) ++exact;
  const std::size_t before = sink_->events().size();
  EXPECT_TRUE(guard_context_window(engine, exact, session->session_path, tracer).has_value());
  EXPECT_EQ(sink_->events().size(), before);

  // Above it with 4 messages: the single-request text, nothing compacted.
  auto refused = guard_context_window(engine, 100, session->session_path, tracer);
  ASSERT_FALSE(refused.has_value());
  // The text quotes the estimate from before the call, which still holds because nothing was
  // compacted, and the full limit of 100, not the threshold of 85.
  EXPECT_EQ(refused.error(),
            AcpError::internal(fmt::format("[context_window_exceeded][single_request_too_large] "
                                           "当前请求内容过大，超出模型处理限制。\n\n当前估算: {} tokens\n模型限制: 100 "
                                           "tokens\n\n建议解决方案：\n1. 使用较小的图片（压缩或缩小图片尺寸）\n2. "
                                           "简化输入内容\n3. 使用支持更大上下文的模型",
                                           estimate)));
  EXPECT_EQ(engine.session().messages.size(), 4u);
  auto events = sink_->events();
  ASSERT_EQ(trace_names(events).back(), "auto_compact_check");
  // Reads the very last event, so the check record has to be the last thing the refused call
  // recorded.
  const auto* check = events.back().get_if<telemetry::TraceRecord>();
  ASSERT_NE(check, nullptr);
  // Four messages are too few to compact, while the fifth one added below makes it possible. The
  // attributes carry the numbers behind that decision.
  EXPECT_EQ(check->attributes.get()["can_compact"], false);
  EXPECT_EQ(check->attributes.get()["message_count"], 4);
  EXPECT_EQ(check->attributes.get()["threshold"], 85);
  EXPECT_EQ(check->attributes.get()["context_limit"], 100);

  // A fifth message: compacted down to the summary and the newest two, which
  // still exceed the window: the history text with the new estimate.
  ASSERT_TRUE(engine.session().push_message(runtime::session::ConversationMessage::user_text(std::string(400, 'z'))));
  auto history = guard_context_window(engine, 100, session->session_path, tracer);
  ASSERT_FALSE(history.has_value());
  // Estimated after the call because the guard shortens the engine's conversation in place. The
  // refusal has to quote this number and not the one from before compaction.
  const std::uint64_t after = runtime::compact::estimate_session_tokens(engine.session());
  // Five messages become three: the oldest three are folded into one summary and two are kept.
  EXPECT_EQ(engine.session().messages.size(), 3u);
  EXPECT_EQ(history.error().message,
            fmt::format("[context_window_exceeded][history_context_too_large] 对话内容过长，即使压缩后仍超出模型限制。"
                        "\n\n当前估算: {} tokens\n模型限制: 100 tokens\n\n建议解决方案：\n1. 开始新对话\n2. "
                        "使用支持更大上下文的模型\n3. 减少图片或大文本内容的发送",
                        after));
  auto names = trace_names(sink_->events());
  // Guards the index below, since size() - 2 would wrap around on a shorter list.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "auto_compact_check");
  EXPECT_EQ(names.back(), "auto_compact_result");
  // The compacted conversation is what the file now holds.
  auto reloaded = runtime::session::Session::load_from_path(session->session_path);
  // The file is rewritten although the guard answered with an error, so disk and memory agree
  // after a refusal.
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->messages.size(), 3u);
}

}  // namespace
}  // namespace velq::acp

namespace velq::acp {
namespace {

// Whether this process holds a descriptor on the session's lock file.
bool holds_lock_of(const std::string& session_id) {
  std::error_code ec;
  // Each entry is a link from a descriptor number to its open file, so this works only where
  // Linux's /proc is present. If the directory cannot be read, the error code is set, the loop has
  // no rounds and the answer is false.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    // A link that cannot be read is skipped. Matching by prefix counts any open file whose name
    // begins with the id, whatever its suffix.
    if (!ec && target.filename().string().starts_with(session_id)) return true;
  }
  return false;
}

// Sessions past the cap, and idle ones, let go of their runtime and lock;
// they stay listed and come back on their next use with the signal the
// server was handed.
TEST_F(AcpAgentTest, SessionsPastTheCapAreReleasedAndComeBackOnUse) {
  AcpAgentOptions options;
  options.max_open_sessions = 2;
  auto& agent = make_agent(options);
  // Keeps each session's answer, because the abort handle inside it is needed after the session
  // has been released.
  std::vector<OpenedSession> opened;
  for (int i = 0; i < 4; ++i) {
    auto made = agent.new_session(work(), {});
    ASSERT_TRUE(made.has_value()) << made.error().message;
    opened.push_back(std::move(*made));
  }
  // All four are listed; the first two were let go: nothing holds their
  // locks any more.
  EXPECT_EQ(agent.list_sessions().size(), 4u);
  // With a cap of 2 and four sessions opened in turn, the two oldest are the ones let go.
  EXPECT_FALSE(holds_lock_of(opened[0].session_id));
  EXPECT_FALSE(holds_lock_of(opened[1].session_id));
  EXPECT_TRUE(holds_lock_of(opened[3].session_id));
  // The first comes back on use, with the abort signal handed out for it.
  auto first = open_session(agent, opened[0].session_id);
  ASSERT_NE(first, nullptr);
  opened[0].abort.abort();
  // The handle was given out before the release, so the session that comes back must be tied to
  // that same signal and not to a fresh one.
  EXPECT_TRUE(first->abort_signal.is_aborted());
  EXPECT_EQ(agent.list_sessions().size(), 4u);
  // A released session closes like an open one, once.
  EXPECT_TRUE(agent.close_session(opened[1].session_id));
  EXPECT_FALSE(agent.close_session(opened[1].session_id));
  // Use brings back released sessions only. A closed id stays unknown, even though it was in the
  // released state when it was closed.
  EXPECT_EQ(open_session(agent, opened[1].session_id), nullptr);
  EXPECT_EQ(agent.list_sessions().size(), 3u);
}

TEST_F(AcpAgentTest, IdleSessionsAreReleasedWhenAnotherOpens) {
  AcpAgentOptions options;
  // With a limit of zero seconds, a session no one is using counts as idle straight away, so the
  // test needs no waiting.
  options.idle_release = std::chrono::seconds(0);
  auto& agent = make_agent(options);
  auto a = agent.new_session(work(), {});
  ASSERT_TRUE(a.has_value());
  auto b = agent.new_session(work(), {});
  ASSERT_TRUE(b.has_value());
  // `a` was idle when `b` opened.
  EXPECT_FALSE(holds_lock_of(a->session_id));
  EXPECT_TRUE(holds_lock_of(b->session_id));
  // This lookup is what reopens the session, so it has to come before the lock check that follows.
  // The lock is still held after open_session returns, because it belongs to the open session and
  // not to the lease.
  EXPECT_NE(open_session(agent, a->session_id), nullptr);
  EXPECT_TRUE(holds_lock_of(a->session_id));
}

}  // namespace
}  // namespace velq::acp
