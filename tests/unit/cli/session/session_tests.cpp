/*
 * Checks the parts an interactive session is built from: permission prompts, Ctrl-C handling, the
 * start banner, auth selection, turn cost and JSON, and slash commands run on a saved session.
 * Many tests loop over a table of inputs and expected results, with lambdas or configurations
 * built in memory taking the place of the terminal and the settings file. Two groups act on the
 * real system: an abort monitor test sends SIGINT to its own process, and ResumeCommandTest writes
 * a session file before each test and removes the directory afterwards. Many messages are compared
 * in full, so a change of wording in the program has to be repeated here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "cli/session/abort_monitor.h"
#include "cli/session/banner.h"
#include "cli/session/session_controller.h"
#include "cli/session/prompters.h"
#include "cli/session/repl_loop.h"
#include "cli/session/resume.h"
#include "cli/session/turn.h"
#include "runtime/session/session.h"

#include <nlohmann/json.hpp>

namespace velq {
namespace {

using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionRequest;

// A tool that needs full access asked for in a read-only session. The third field is the current
// mode and the fourth the required one; the last, an explanation for the refusal, is left empty.
PermissionRequest bash_request() {
  return PermissionRequest{"bash", R"({"command":"ls"})", PermissionMode::ReadOnly, PermissionMode::DangerFullAccess,
                           std::nullopt};
}

// The menu field holds what the fake selection returns. It has three shapes: an index for a
// choice, an empty optional for a cancelled menu, and an error when the menu itself failed.
struct PromptCase {
  std::string name;
  std::expected<std::optional<std::size_t>, std::string> menu;
  bool allowed;
  std::string reason;
};

// Of these rows only index 0 allows the call. Cancelling gives the same reason as choosing to
// deny, while a failed menu also refuses but passes its error on, so "tty gone" ends up in the
// reason.
TEST(CliPermissionPrompter, DecidesFromTheMenu) {
  const std::string denied = "tool 'bash' denied by user approval prompt";
  const std::vector<PromptCase> cases = {
      {"menu allow once", std::optional<std::size_t>{0}, true, ""},
      {"menu deny", std::optional<std::size_t>{1}, false, denied},
      {"menu cancelled", std::optional<std::size_t>{}, false, denied},
      {"menu failure", std::unexpected(std::string("tty gone")), false, "permission approval failed: tty gone"},
  };
  for (const auto& c : cases) {
    std::string written;
    PromptIo io;
    // With this flag false the prompter refuses without calling select, as the next test shows,
    // and no row of the table would be reached.
    io.stdin_is_terminal = true;
    io.write = [&](const std::string& text) { written += text; };
    io.select = [&] { return c.menu; };
    CliPermissionPrompter prompter(PermissionMode::ReadOnly, io);
    auto decision = prompter.decide(bash_request());
    EXPECT_EQ(decision.allowed, c.allowed) << c.name;
    EXPECT_EQ(decision.reason, c.reason) << c.name;
    // The prompt text is expected in all four rows, the failed menu included, because it is
    // written whatever the menu returns. The leading newline puts it on a line of its own.
    EXPECT_TRUE(written.starts_with("\n")) << c.name;
    EXPECT_NE(written.find("bash"), std::string::npos) << c.name;
  }
}

// Without a terminal nobody is asked: nothing is written, nothing is read,
// and the refusal names what would allow the call.
TEST(CliPermissionPrompter, RefusesWithoutATerminal) {
  std::string written;
  bool asked = false;
  PromptIo io;
  io.stdin_is_terminal = false;
  io.write = [&](const std::string& text) { written += text; };
  // The fake would approve the call if it were consulted, so a prompter that asked anyway would
  // fail on the decision as well as on the flag.
  io.select = [&]() -> std::expected<std::optional<std::size_t>, std::string> {
    asked = true;
    return std::optional<std::size_t>{0};
  };
  CliPermissionPrompter prompter(PermissionMode::WorkspaceWrite, io);
  // The refusal below is assembled from this request: the last field is its opening, the required
  // mode becomes the --permission-mode value, and the command "touch b" becomes the rule
  // 'bash(touch:*)', with the argument replaced by a wildcard.
  PermissionRequest request{"bash", R"({"command":"touch b"})", PermissionMode::WorkspaceWrite,
                            PermissionMode::DangerFullAccess,
                            "tool 'bash' requires approval to escalate from workspace-write to danger-full-access"};
  auto decision = prompter.decide(request);
  EXPECT_FALSE(decision.allowed);
  EXPECT_FALSE(asked);
  EXPECT_EQ(written, "");
  EXPECT_EQ(decision.reason,
            "tool 'bash' requires approval to escalate from workspace-write to danger-full-access; nobody can approve "
            "it here: allow it with --permission-mode danger-full-access or an allow rule such as 'bash(touch:*)' in "
            "the settings");
}

// The expected text comes from unattended_refusal for an equal request, so this test ties the
// prompter to that function and does not fix the wording itself.
TEST(AutoDenyPermissionPrompter, DeniesAsAnyQuestionNobodyCanAnswer) {
  AutoDenyPermissionPrompter prompter;
  auto decision = prompter.decide(bash_request());
  EXPECT_FALSE(decision.allowed);
  EXPECT_EQ(decision.reason, runtime::permissions::unattended_refusal(bash_request()));
}

// The rows show two rules of the format. Started has no status word, while the other kinds put
// theirs between "hook" and the event name, and the plugin suffix appears only when the third
// field is set.
TEST(HookProgressLine, EachKindAndThePluginSuffix) {
  using runtime::hooks::HookEvent;
  using runtime::hooks::HookProgressKind;
  struct Case {
    runtime::hooks::HookProgressEvent event;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{HookProgressKind::Started, HookEvent::PreToolUse, "demo", "bash", "./check.sh"},
       "[hook PreToolUse] bash: ./check.sh (Velloq plugin demo)"},
      {{HookProgressKind::Completed, HookEvent::PostToolUse, std::nullopt, "read_file", "x"},
       "[hook done PostToolUse] read_file: x"},
      {{HookProgressKind::Denied, HookEvent::PreToolUse, std::nullopt, "bash", "deny.sh"},
       "[hook DENIED PreToolUse] bash: deny.sh"},
      {{HookProgressKind::Failed, HookEvent::PostToolUseFailure, std::nullopt, "bash", "f"},
       "[hook FAILED PostToolUseFailure] bash: f"},
      {{HookProgressKind::Cancelled, HookEvent::PreToolUse, std::nullopt, "bash", "c"},
       "[hook cancelled PreToolUse] bash: c"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_hook_progress_line(c.event), c.line);
}

// The limit is inclusive: 1800 - 1000 = 800 exits, 1801 - 1000 = 801 only aborts. A last value of
// 0 stands for no earlier press, which is why {0, 500} aborts although the gap is under 800.
TEST(CtrlCRule, DoublePressWithin800ms) {
  struct Case {
    // Both times are unsigned, so a plain 1000 - 2000 would wrap to a huge gap and look like a
    // slow second press. The last row requires the gap to be held at 0 instead.
    std::uint64_t last, now;
    CtrlCAction action;
  };
  const std::vector<Case> cases = {
      {0, 500, CtrlCAction::AbortTurn},        // no earlier Ctrl-C
      {1000, 1800, CtrlCAction::ExitProgram},  // exactly 800 ms apart
      {1000, 1801, CtrlCAction::AbortTurn},
      {1000, 1000, CtrlCAction::ExitProgram},
      {2000, 1000, CtrlCAction::ExitProgram},  // a negative gap counts as 0
  };
  for (const auto& c : cases) EXPECT_EQ(ctrl_c_action(c.last, c.now), c.action) << c.last << " " << c.now;
}

TEST(AbortMonitor, IdleWaiterNeverAbortsAndStopsPromptly) {
  runtime::hooks::HookAbortSignal signal;
  // The idle waiter has no key press or signal to end it, so stop() has to bring it to an end by
  // itself.
  auto monitor = HookAbortMonitor::spawn(signal, HookAbortMonitor::Waiter::Idle);
  auto started = std::chrono::steady_clock::now();
  monitor.stop();
  // The time is measured around stop() alone, so a waiter that slept on for 250 ms or longer
  // before noticing the request would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_FALSE(signal.is_aborted());
  monitor.stop();  // a second stop does nothing
}

// Without a terminal the watcher takes SIGINTs as Ctrl-C presses: one aborts
// the turn, a second within 800 ms also records the request to leave, and
// the process goes on either way (main ends it).
TEST(AbortMonitor, DoubleSigintRecordsTheExitRequestAndAbortsTheTurn) {
  if (::isatty(STDIN_FILENO) == 1) GTEST_SKIP() << "the watcher would take the terminal";
  for (const int presses : {1, 2}) {
    // Signal, monitor and counter are made anew in each round, so the press of the first round
    // cannot reach the second through them and be taken for half of a double press.
    runtime::hooks::HookAbortSignal signal;
    auto monitor = HookAbortMonitor::spawn(signal, HookAbortMonitor::Waiter::Terminal,
                                           std::make_shared<std::atomic<std::uint64_t>>(0));
    ::kill(::getpid(), SIGINT);
    // Waiting here keeps the two presses apart. A second SIGINT sent while the first is still
    // pending is merged with it, and the watcher would then see one press instead of two. The ten
    // seconds are only an upper limit, as the wait ends once the signal is aborted.
    ASSERT_TRUE(signal.wait_for(std::chrono::seconds(10)));
    if (presses == 2) ::kill(::getpid(), SIGINT);
    // The second press is followed at once by stop(), so the check below also demands that a press
    // sent just before stopping is still recorded.
    monitor.stop();
    EXPECT_EQ(monitor.exit_requested(), presses == 2) << presses;
  }
}

TEST(BannerFrame, WidestRowSetsTheFrameAndEscapesDoNotCount) {
  // The path carries escape codes for bold. Counted as text they would widen the frame by several
  // columns, so the width has to come from the 19 visible characters.
  auto framed = frame_banner_rows({{"Model", "m"}, {"Directory", "\x1b[1m/a/much/longer/path\x1b[0m"}});
  // Two spaces, 17 label columns, the 19-character path: 38 visible columns.
  std::string border;
  // The border is two columns wider than the 38 columns of content. It is built by appending
  // because "─" takes three bytes in UTF-8, so the string constructor that repeats a single char
  // cannot make it.
  for (int i = 0; i < 40; ++i) border += "─";
  EXPECT_NE(framed.find("╭" + border + "╮"), std::string::npos) << framed;
  EXPECT_NE(framed.find("╰" + border + "╯"), std::string::npos);
  // The short row is padded to the same width.
  EXPECT_NE(framed.find("\x1b[2mModel\x1b[0m            m" + std::string(37 - 20, ' ') + " "), std::string::npos)
      << framed;
}

// Builds a configuration with one model that has a provider under each given mode. Both sides are
// filled, the model's own provider entry and the provider table of that mode. The mode is stored
// as given, so an unknown one such as "other" can be set up too.
runtime::config::VelloqConfig config_with_model(std::vector<std::string> modes) {
  runtime::config::VelloqConfig config;
  runtime::config::ModelConfigEntry entry;
  entry.alias = entry.name = "claude-opus-4-6";
  for (const auto& mode : modes) {
    entry.providers[mode] = {"anthropic", "claude-opus-4-6", std::nullopt};
    config.providers_by_mode[mode]["anthropic"] = {};
  }
  config.models["claude-opus-4-6"] = entry;
  return config;
}

TEST(ResolveAuthMode, PrefersSubscriptionThenProxyThenApiKey) {
  using api::providers::AuthMode;
  // The api-key mode is listed first here and proxy still wins, so the result follows a fixed
  // preference and not the order of configuration.
  EXPECT_EQ(resolve_auth_mode("claude-opus-4-6", std::nullopt, config_with_model({"api-key", "proxy"})),
            AuthMode::Proxy);
  EXPECT_EQ(resolve_auth_mode("claude-opus-4-6", std::nullopt, config_with_model({"api-key"})), AuthMode::ApiKey);
  // An explicit mode never reads the configuration.
  EXPECT_EQ(resolve_auth_mode("not-configured", AuthMode::Subscription, {}), AuthMode::Subscription);
  // An empty configuration does not know the model at all. The error lists the configured models,
  // and with none it says so in that place.
  auto missing = resolve_auth_mode("not-configured", std::nullopt, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "model 'not-configured' is not configured in velloq.json (configured: none: velloq.json has no "
            "\"models\"). Pass one of those to --model, add it under \"models\", or pass --auth proxy to send it "
            "to a proxy provider as typed.");
  // Here the model is found, but "other" is not a mode that can be chosen. That is a different
  // error from the unknown model above.
  auto none = resolve_auth_mode("claude-opus-4-6", std::nullopt, config_with_model({"other"}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("no auth mode available for model 'claude-opus-4-6'")) << none.error();
}

// A key that is present but empty counts as missing, just like one that was not set, and so does
// an empty base URL. The configuration with no proxy entry at all gives no credentials either.
TEST(TolvaneCredentials, NeedBothBaseUrlAndKey) {
  struct Case {
    std::string base_url;
    std::optional<std::string> key;
    bool present;
  };
  for (const auto& c : std::vector<Case>{{"https://p", "k", true}, {"", "k", false}, {"https://p", "", false},
                                         {"https://p", std::nullopt, false}}) {
    runtime::config::VelloqConfig config;
    // Indexing creates the proxy mode and its provider entry on first use, so the rows differ only
    // in the two fields set here.
    config.providers_by_mode["proxy"]["tolvane"].base_url = c.base_url;
    config.providers_by_mode["proxy"]["tolvane"].api_key = c.key;
    EXPECT_EQ(extract_tolvane_credentials(config).has_value(), c.present) << c.base_url;
  }
  EXPECT_FALSE(extract_tolvane_credentials({}));
}

TEST(TurnCost, FallbackPricesForUnknownModels) {
  runtime::session::MessageUsage usage;
  // With a million tokens of each kind, each term of the sum equals a price per million: 15 for
  // input, 75 for output, 18.75 for cache creation and 1.5 for cache reads, 110.25 together.
  usage.input_tokens = 1'000'000;
  usage.output_tokens = 1'000'000;
  usage.cache_creation_input_tokens = 1'000'000;
  usage.cache_read_input_tokens = 1'000'000;
  EXPECT_DOUBLE_EQ(estimate_turn_cost("no-such-model", usage), 15.0 + 75.0 + 18.75 + 1.5);
}

// Only the whole word in lower case leaves the REPL. Another case or a trailing argument makes it
// an ordinary slash command, and an empty line is classed as a prompt, so the caller has to deal
// with it.
TEST(ReplLine, ExitWordsAreExactAfterTrimming) {
  EXPECT_EQ(classify_repl_line("/exit"), LineKind::Exit);
  EXPECT_EQ(classify_repl_line("/quit"), LineKind::Exit);
  EXPECT_EQ(classify_repl_line("/EXIT"), LineKind::Slash);
  EXPECT_EQ(classify_repl_line("/exit now"), LineKind::Slash);
  EXPECT_EQ(classify_repl_line(""), LineKind::Prompt);
}

// Names are passed without the leading slash, and their case is compared as it stands.
TEST(UnimplementedCommands, ListIsCaseSensitive) {
  EXPECT_TRUE(is_unimplemented_slash_command("cron"));
  EXPECT_TRUE(is_unimplemented_slash_command("agent"));
  EXPECT_FALSE(is_unimplemented_slash_command("Plan"));
  EXPECT_FALSE(is_unimplemented_slash_command("stats"));
}

// Gives each test a session of six user messages, held in session_ and saved to file_, so commands
// can be checked on what they return and on what they leave on disk.
class ResumeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes running at the same time out of each
    // other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("velq-resume-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = dir_ / "s.jsonl";
    session_ = runtime::session::Session::create();
    for (int i = 0; i < 6; ++i) {
      session_.messages.push_back(runtime::session::ConversationMessage::user_text("message " + std::to_string(i)));
    }
    // A failed save is fatal inside SetUp, so the test body is skipped and does not run against a
    // file that is not there.
    ASSERT_TRUE(session_.save_to_path(file_));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::expected<ResumeCommandOutcome, std::string> run(std::string_view text) {
    auto parsed = commands::SlashCommand::parse(text);
    EXPECT_TRUE(parsed && *parsed) << text;
    // Two dereferences are needed: the outer one unwraps the parse result, the inner one the
    // optional command inside it.
    return run_resume_command(file_, session_, **parsed, env_);
  }

  std::filesystem::path dir_, file_;
  runtime::session::Session session_;
  ResumeEnv env_;
};

TEST_F(ResumeCommandTest, CompactKeepsFourAndRewritesTheFile) {
  auto outcome = run("/compact");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ((*outcome->json)["kind"], "compact");
  EXPECT_EQ((*outcome->json)["skipped"], false);
  // Six messages less the four that are kept leaves two removed.
  EXPECT_EQ((*outcome->json)["removed_messages"], 2);
  auto reloaded = runtime::session::Session::load_from_path(file_);
  ASSERT_TRUE(reloaded);
  // The size is compared with the returned session and not with a fixed number; what matters is
  // that file and result agree after the rewrite.
  EXPECT_EQ(reloaded->messages.size(), outcome->session.messages.size());
  EXPECT_TRUE(reloaded->compaction.has_value());
}

TEST_F(ResumeCommandTest, ClearNeedsConfirmationAndKeepsABackup) {
  auto unconfirmed = run("/clear");
  ASSERT_TRUE(unconfirmed);
  // A missing confirmation is a successful outcome with a message, not an error, and the six
  // messages stay.
  EXPECT_EQ(*unconfirmed->message, "clear: confirmation required; rerun with /clear --confirm");
  EXPECT_EQ(unconfirmed->session.messages.size(), 6u);

  auto cleared = run("/clear --confirm");
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_TRUE(cleared->session.messages.empty());
  // The backup's path is known only from the command's JSON, so it is read from there and loaded
  // to prove that the old messages can be recovered.
  std::filesystem::path backup = (*cleared->json)["backup"].get<std::string>();
  auto old = runtime::session::Session::load_from_path(backup);
  ASSERT_TRUE(old);
  EXPECT_EQ(old->messages.size(), 6u);
  auto now = runtime::session::Session::load_from_path(file_);
  ASSERT_TRUE(now);
  EXPECT_TRUE(now->messages.empty());
  // Clearing puts a new session with its own id in the file instead of emptying the old one.
  EXPECT_NE(now->session_id, session_.session_id);
}

// Both lines parse, so the refusal comes from run_resume_command. It does not name the command.
TEST_F(ResumeCommandTest, CommandsWithoutAResumedFormFail) {
  auto model = run("/model");
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), "unsupported resumed slash command");
  auto sw = run("/session switch x");
  ASSERT_FALSE(sw);
  EXPECT_EQ(sw.error(), "unsupported resumed slash command");
}

TEST(TurnJson, KeysInOrderAndFinalText) {
  runtime::conversation::TurnSummary summary;
  summary.iterations = 1;
  runtime::session::ConversationMessage assistant;
  assistant.role = runtime::session::MessageRole::Assistant;
  // The blocks are joined without a separator; the space in "Hello world" is the one at the end of
  // the first block.
  assistant.blocks = {runtime::session::ContentBlock::text("Hello "), runtime::session::ContentBlock::text("world")};
  summary.assistant_messages.push_back(assistant);
  summary.auto_compaction = runtime::conversation::AutoCompactionEvent{3};
  auto full = full_turn_json("claude-opus-4-6", summary);
  EXPECT_EQ(full["message"], "Hello world");
  EXPECT_EQ(full["auto_compaction"]["notice"], "[auto-compacted: removed 3 messages]");
  // The 20 characters are exactly this opening, so the check fixes which key comes first in the
  // dump.
  EXPECT_EQ(full.dump().substr(0, 20), R"({"auto_compaction":{)");
  auto compact = compact_turn_json("m", summary);
  // The exact count makes a key added to the compact form fail here.
  EXPECT_EQ(compact.size(), 4u);
  EXPECT_EQ(compact["compact"], true);
}

}  // namespace
}  // namespace velq

namespace velq {
namespace {

// Inserting into the set reports a name seen before, which is how a duplicate is caught. The exit
// word is not offered although classify_repl_line accepts it.
TEST(ReplCompletions, OfferEachCarriedOutCommandOnce) {
  auto list = repl_completion_candidates();
  std::set<std::string> names;
  for (const auto& [command, description] : list) {
    EXPECT_TRUE(names.insert(command).second) << command << " listed twice";
    // The candidates carry their slash while the list of unimplemented names does not, so the
    // first character is dropped.
    EXPECT_FALSE(is_unimplemented_slash_command(std::string_view(command).substr(1))) << command;
  }
  EXPECT_TRUE(names.contains("/help"));
  EXPECT_TRUE(names.contains("/model"));
  EXPECT_FALSE(names.contains("/exit"));
  EXPECT_FALSE(names.contains("/cron"));
}

}  // namespace
}  // namespace velq
