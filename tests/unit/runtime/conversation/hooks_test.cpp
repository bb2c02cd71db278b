/*
 * Runs real shell commands as hooks and checks how their exit status, output and signals turn into
 * a HookRunResult and a series of progress events. A hook gets its data as JSON on stdin and, in
 * shortened form, in environment variables; it answers with an exit code and with plain text or a
 * JSON object on stdout. Commands run in order until one denies, fails or is cancelled. Further
 * tests cover aborts, time-outs, background children, large data and the previews used in
 * diagnostics. Tests that need to see into a hook let it write marker or pid files into a
 * temporary directory.
 */
#include "runtime/conversation/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../../test_support/temp_dir.h"

namespace runtime::hooks {
namespace {

namespace fs = std::filesystem;
using runtime::config::RuntimeHookConfig;
using runtime::permissions::PermissionOverride;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Kind = HookProgressKind;
using velq_test::TempDir;

// Returns the whole content, or an empty string when the file cannot be opened. Callers that pass
// the result to std::stoi then get an exception, which fails the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records what it is told; optionally aborts a signal on one kind of event.
class Recorder : public HookProgressReporter {
 public:
  // Stores the event before aborting, so the one that triggers the abort is recorded too. The
  // abort happens inside the runner's own callback, which fixes its place between two commands
  // without any timing.
  void on_event(const HookProgressEvent& event) override {
    events.push_back(event);
    if (abort_on && event.kind == *abort_on && signal != nullptr) signal->abort();
  }
  std::vector<Kind> kinds() const {
    std::vector<Kind> out;
    for (const auto& e : events) out.push_back(e.kind);
    return out;
  }
  std::vector<HookProgressEvent> events;
  // An abort needs both this and the signal to be set; with either missing the recorder just
  // listens.
  std::optional<Kind> abort_on;
  // Borrowed from the test, which has to keep it alive for as long as the runner reports.
  HookAbortSignal* signal = nullptr;
};

// Fills the pre-tool list alone, so post and failure events have nothing to run.
HookRunner pre_runner(std::vector<std::string> commands) { return HookRunner(RuntimeHookConfig(std::move(commands), {}, {})); }

const std::string kLsInput = R"({"command":"ls"})";

// ---------------------------------------------------------------------------
// One command's outcome

struct OutcomeCase {
  const char* command;
  // Compared as a whole and in order. An empty list means that the hook said nothing, which is
  // normal for a success.
  std::vector<std::string> messages;
  // A denial is the hook's decision, by exit status 2 or by its JSON. Other non-zero statuses and
  // death by signal count as a failure instead; no row sets both flags.
  bool denied = false;
  bool failed = false;
  Kind last_event = Kind::Completed;
  // Set by a permissionDecision the runner knows. It is separate from denied: "ask" leaves the
  // hook completed, and an unknown word such as "maybe" leaves this empty.
  std::optional<PermissionOverride> override_decision{};
  std::optional<std::string> reason{};
  // The replacement input as compact JSON with sorted keys: the row that prints z before command
  // expects command first.
  std::optional<std::string> updated_input{};
};

TEST(HookRunner, OutcomeOfOneCommand) {
  // Plain text is trimmed and becomes the message. From a JSON object the messages are
  // systemMessage, reason and additionalContext in that order; if none applies, the raw text is
  // used, as with a reason of the wrong type. JSON that is broken or not an object gives a
  // diagnostic but no failure: '[1,2' ends after four characters, hence column 4. On a failure
  // stderr is quoted only if stdout gave no message, so "partial" wins over "err".
  const std::vector<OutcomeCase> cases = {
      {"exit 0", {}},
      {"echo '  checked  '", {"checked"}},
      {R"(printf '{"decision":"block","reason":"no pushing"}')", {"no pushing"}, true, false, Kind::Denied},
      {R"(printf '{"continue":false}')", {R"({"continue":false})"}, true, false, Kind::Denied},
      {R"(printf '{"systemMessage":"s","reason":"r","hookSpecificOutput":{"additionalContext":"c"}}')",
       {"s", "r", "c"}},
      {"exit 2", {"PreToolUse hook denied tool `bash`"}, true, false, Kind::Denied},
      {"echo 'not today'; exit 2", {"not today"}, true, false, Kind::Denied},
      {R"(printf '{"reason":"r2"}'; exit 2)", {"r2"}, true, false, Kind::Denied},
      {"echo oops >&2; exit 1", {"Hook `echo oops >&2; exit 1` exited with status 1: oops"}, false, true, Kind::Failed},
      {"exit 7", {"Hook `exit 7` exited with status 7"}, false, true, Kind::Failed},
      {"echo partial; echo err >&2; exit 1", {"partial"}, false, true, Kind::Failed},
      {"kill -TERM $$", {"PreToolUse hook `kill -TERM $$` terminated by signal while handling `bash`"}, false, true,
       Kind::Failed},
      {"echo '[1,2'",
       {"hook_invalid_json: phase=PreToolUse tool=bash command=echo '[1,2' detail=EOF while parsing a list at line 1 "
        "column 4 stdout_preview=[1,2 stderr_preview=<empty>"}},
      {"echo 42; echo warn >&2",
       {"hook_invalid_json: phase=PreToolUse tool=bash command=echo 42; echo warn >&2 detail=expected top-level JSON "
        "object, got number stdout_preview=42 stderr_preview=warn"}},
      {"echo '\"text\"'",
       {"hook_invalid_json: phase=PreToolUse tool=bash command=echo '\"text\"' detail=expected top-level JSON object, "
        "got string stdout_preview=\"text\" stderr_preview=<empty>"}},
      {R"(printf '{"hookSpecificOutput":{"permissionDecision":"ask","permissionDecisionReason":"check it"}}')",
       {R"({"hookSpecificOutput":{"permissionDecision":"ask","permissionDecisionReason":"check it"}})"},
       false,
       false,
       Kind::Completed,
       PermissionOverride::Ask,
       "check it"},
      {R"(printf '{"hookSpecificOutput":{"permissionDecision":"maybe","updatedInput":{"z":1,"command":"ls -la"}}}')",
       {R"({"hookSpecificOutput":{"permissionDecision":"maybe","updatedInput":{"z":1,"command":"ls -la"}}})"},
       false,
       false,
       Kind::Completed,
       std::nullopt,
       std::nullopt,
       R"({"command":"ls -la","z":1})"},
      {R"(printf '{"reason":5,"continue":"no","decision":"allow"}')", {R"({"reason":5,"continue":"no","decision":"allow"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Recorder recorder;
    const HookRunResult result = pre_runner({c.command}).run_pre_tool_use_with_context("bash", kLsInput, nullptr, &recorder);
    EXPECT_EQ(result.messages, c.messages);
    EXPECT_EQ(result.denied, c.denied);
    EXPECT_EQ(result.failed, c.failed);
    EXPECT_FALSE(result.cancelled);
    EXPECT_EQ(result.permission_override, c.override_decision);
    EXPECT_EQ(result.permission_reason, c.reason);
    EXPECT_EQ(result.updated_input, c.updated_input);
    // One start and one final event per command, and the final kind has to agree with the flags
    // above.
    EXPECT_THAT(recorder.kinds(), ElementsAre(Kind::Started, c.last_event));
    for (const auto& e : recorder.events) {
      EXPECT_EQ(e.event, HookEvent::PreToolUse);
      EXPECT_EQ(e.tool_name, "bash");
      EXPECT_EQ(e.command, c.command);
      // Commands from a plain configuration have no plugin to name.
      EXPECT_EQ(e.source, std::nullopt);
    }
  }
}

// ---------------------------------------------------------------------------
// Several commands

TEST(HookRunner, LaterDecisionsReplaceEarlierOnesAndMessagesAccumulate) {
  const HookRunner runner = pre_runner({
      R"(printf '{"systemMessage":"first","hookSpecificOutput":{"permissionDecision":"deny","permissionDecisionReason":"r1","updatedInput":{"a":1}}}')",
      R"(printf '{"systemMessage":"second","hookSpecificOutput":{"permissionDecision":"allow"}}')",
  });
  const HookRunResult result = runner.run_pre_tool_use_with_context("bash", kLsInput, nullptr, nullptr);
  EXPECT_THAT(result.messages, ElementsAre("first", "second"));
  EXPECT_EQ(result.permission_override, PermissionOverride::Allow);
  EXPECT_EQ(result.permission_reason, "r1");
  EXPECT_EQ(result.updated_input, R"({"a":1})");
  // A permissionDecision of "deny" does not set denied and does not stop the run; otherwise the
  // second command would never have been reached.
  EXPECT_FALSE(result.denied || result.failed || result.cancelled);
}

// Covers the three ways to stop a run: a denial, a failing status and death by signal. Messages
// collected before the stop are kept.
TEST(HookRunner, DenyOrFailureStopsLaterCommands) {
  for (const char* first : {"exit 2", "exit 1", "kill -KILL $$"}) {
    SCOPED_TRACE(first);
    TempDir tmp;
    const std::string marker = tmp.str("second-ran");
    Recorder recorder;
    const HookRunResult result = pre_runner({"echo before", first, "touch " + marker})
                                     .run_pre_tool_use_with_context("bash", kLsInput, nullptr, &recorder);
    EXPECT_EQ(result.messages.size(), 2u);
    EXPECT_EQ(result.messages[0], "before");
    EXPECT_EQ(result.denied || result.failed, true);
    // Two events for the echo and two for the command that stops the run. The third command does
    // not even report a start, and the missing marker shows that it did not run.
    EXPECT_EQ(recorder.events.size(), 4u);
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST(HookRunner, PluginCommandsNameTheirPlugin) {
  // Pairs of command and source. The first pre hook fails, so the guard hook after it is not
  // reached; both recorded events belong to lint.
  const auto config = RuntimeHookConfig::new_with_sources({{"exit 3", "lint@market"}, {"exit 2", "guard@market"}}, {},
                                                          {{"kill -TERM $$", "obs@market"}});
  const HookRunner runner(config);
  Recorder recorder;
  HookRunResult failed = runner.run_pre_tool_use_with_context("bash", kLsInput, nullptr, &recorder);
  EXPECT_THAT(failed.messages, ElementsAre("Velloq plugin `lint@market` PreToolUse hook `exit 3` exited with status 3"));
  EXPECT_TRUE(failed.failed);
  ASSERT_EQ(recorder.events.size(), 2u);
  EXPECT_EQ(recorder.events[0].source, "lint@market");
  EXPECT_EQ(recorder.events[1].source, "lint@market");

  // The denial needs a runner of its own, since the failing hook would otherwise end the run
  // first.
  const HookRunner deny_only(RuntimeHookConfig::new_with_sources({{"exit 2", "guard@market"}}, {}, {}));
  EXPECT_THAT(deny_only.run_pre_tool_use_with_context("bash", kLsInput, nullptr, nullptr).messages,
              ElementsAre("Velloq plugin `guard@market` PreToolUse hook denied tool `bash`"));

  const HookRunResult signalled =
      runner.run_post_tool_use_failure_with_context("bash", kLsInput, "boom", nullptr, nullptr);
  EXPECT_THAT(signalled.messages, ElementsAre("Velloq plugin `obs@market` PostToolUseFailure hook `kill -TERM $$` "
                                              "terminated by signal while handling `bash`"));
}

// ---------------------------------------------------------------------------
// Abort

TEST(HookRunner, AbortBeforeTheRunStartsNothing) {
  // A signal raised before the run gives a cancelled result and a message without a command in it,
  // because no command was chosen yet.
  TempDir tmp;
  const std::string marker = tmp.str("ran");
  HookAbortSignal signal;
  signal.abort();
  Recorder recorder;
  const HookRunResult result =
      pre_runner({"touch " + marker}).run_pre_tool_use_with_context("bash", kLsInput, &signal, &recorder);
  EXPECT_THAT(result.messages, ElementsAre("PreToolUse hook cancelled before execution"));
  EXPECT_TRUE(result.cancelled);
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_FALSE(fs::exists(marker));

  // With no commands there is nothing to cancel: the empty list is settled before the signal is
  // looked at, and the result is the default one.
  const HookRunResult empty = pre_runner({}).run_pre_tool_use_with_context("bash", kLsInput, &signal, &recorder);
  EXPECT_EQ(empty, HookRunResult{});
}

// Signal 0 delivers nothing and just asks whether the pid exists. A zombie still answers, so its
// state has to be read from /proc as well.
bool process_gone(pid_t pid) {
  // Gone, or a zombie waiting for a reaper that is not us.
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The state letter follows the command name, which is in parentheses and may itself contain
  // some, so the search starts from the end. In "12 (sleep) Z" the last parenthesis is at index 9
  // and the state at 11. If the process vanishes before the read, the text is empty and the answer
  // is false; polling callers then ask again.
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST(HookRunner, AbortKillsTheRunningHookAndItsChildren) {
  TempDir tmp;
  const std::string pidfile = tmp.str("pid");
  // The shell starts a child, writes down its pid and waits. Killing the shell alone would leave
  // the sleep running, which is what the end of the test looks for.
  const std::string command = "sleep 30 & echo $! > " + pidfile + "; wait";
  HookAbortSignal signal;
  Recorder recorder;
  std::thread aborter([&] {
    // Waits up to 5 seconds for the pid file. The shell creates the file before echo writes to it,
    // so the extra 50 ms below give the pid time to arrive. The abort follows even if the file
    // never appears, so the run is not left waiting for it.
    for (int i = 0; i < 500 && !fs::exists(pidfile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal.abort();
  });
  const auto start = std::chrono::steady_clock::now();
  const HookRunResult result =
      pre_runner({command, "echo never"}).run_pre_tool_use_with_context("bash", kLsInput, &signal, &recorder);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Joined before the checks, since destroying a thread that is still joinable ends the whole
  // program.
  aborter.join();

  EXPECT_TRUE(result.cancelled);
  EXPECT_THAT(result.messages, ElementsAre("PreToolUse hook `" + command + "` cancelled while handling `bash`"));
  EXPECT_THAT(recorder.kinds(), ElementsAre(Kind::Started, Kind::Cancelled));
  // Far below the 30 seconds of the sleep, yet generous enough for a slow machine.
  EXPECT_LT(elapsed, std::chrono::seconds(10));

  const pid_t child = static_cast<pid_t>(std::stoi(read_file(pidfile)));
  bool gone = false;
  // The kill and the reaping take effect outside this process and a little later, so the check is
  // repeated for up to 2 seconds.
  for (int i = 0; i < 200 && !(gone = process_gone(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "background child " << child << " of the hook survived the abort";
}

// An abort between two commands. The first one's message is kept, and the second still reports a
// start before its cancellation, unlike an abort before the run, which reports nothing.
TEST(HookRunner, AbortAfterFirstCommandCancelsTheSecond) {
  HookAbortSignal signal;
  Recorder recorder;
  recorder.abort_on = Kind::Completed;
  recorder.signal = &signal;
  const HookRunResult result =
      pre_runner({"echo one", "sleep 30"}).run_pre_tool_use_with_context("bash", kLsInput, &signal, &recorder);
  EXPECT_TRUE(result.cancelled);
  EXPECT_THAT(result.messages, ElementsAre("one", "PreToolUse hook `sleep 30` cancelled while handling `bash`"));
  EXPECT_THAT(recorder.kinds(), ElementsAre(Kind::Started, Kind::Completed, Kind::Started, Kind::Cancelled));
}

// ---------------------------------------------------------------------------
// Protocol: payload, environment, large data

TEST(HookRunner, PayloadOnStdinIsTheCompactSortedObject) {
  TempDir tmp;
  const std::string out = tmp.str("payload");
  // The hook sends its stdin to a file and prints nothing, so there are no messages, and the file
  // shows the exact bytes it was given.
  const HookRunResult result =
      pre_runner({"cat > " + out}).run_pre_tool_use_with_context("bash", kLsInput, nullptr, nullptr);
  EXPECT_TRUE(result.messages.empty());
  // The input appears twice: parsed under tool_input and as the original text under
  // tool_input_json. A pre hook has no output yet, so tool_output is null rather than left out.
  EXPECT_EQ(read_file(out),
            R"({"hook_event_name":"PreToolUse","tool_input":{"command":"ls"},"tool_input_json":"{\"command\":\"ls\"}",)"
            R"("tool_name":"bash","tool_output":null,"tool_result_is_error":false})");
}

// Input that is not JSON, such as "ls -la", is wrapped as {"raw": ...} so that tool_input stays
// valid JSON; "[1]" parses and is passed on as an array. The failure event carries tool_error in
// place of tool_output.
TEST(HookPayload, PerEvent) {
  EXPECT_EQ(hook_payload(HookEvent::PostToolUse, "bash", "ls -la", "out", true),
            R"({"hook_event_name":"PostToolUse","tool_input":{"raw":"ls -la"},"tool_input_json":"ls -la",)"
            R"("tool_name":"bash","tool_output":"out","tool_result_is_error":true})");
  EXPECT_EQ(hook_payload(HookEvent::PostToolUseFailure, "read_file", "[1]", "boom", true),
            R"({"hook_event_name":"PostToolUseFailure","tool_error":"boom","tool_input":[1],"tool_input_json":"[1]",)"
            R"("tool_name":"read_file","tool_result_is_error":true})");
  // An empty input is no valid JSON either and is wrapped the same way.
  EXPECT_EQ(parse_tool_input(""), (nlohmann::json{{"raw", ""}}));
}

TEST(HookRunner, EnvironmentPerEvent) {
  // The "-unset" form prints its word when the variable does not exist, but not when it is merely
  // empty. This tells a pre hook without output from one whose output is "".
  const std::string show =
      R"(printf '%s|%s|%s|%s|%s' "$HOOK_EVENT" "$HOOK_TOOL_NAME" "$HOOK_TOOL_INPUT" "$HOOK_TOOL_IS_ERROR" "${HOOK_TOOL_OUTPUT-unset}")";
  const HookRunner runner(RuntimeHookConfig({show}, {show}, {show}));
  EXPECT_THAT(runner.run_pre_tool_use_with_context("bash", kLsInput, nullptr, nullptr).messages,
              ElementsAre(R"(PreToolUse|bash|{"command":"ls"}|0|unset)"));
  EXPECT_THAT(runner.run_post_tool_use_with_context("bash", kLsInput, "file.txt", false, nullptr, nullptr).messages,
              ElementsAre(R"(PostToolUse|bash|{"command":"ls"}|0|file.txt)"));
  // The error flag changes the value handed to the hook, not which hook runs: this is still the
  // post hook. "exit 1" is just the tool's output here, not a command.
  EXPECT_THAT(runner.run_post_tool_use_with_context("bash", kLsInput, "exit 1", true, nullptr, nullptr).messages,
              ElementsAre(R"(PostToolUse|bash|{"command":"ls"}|1|exit 1)"));
  // The failure hook finds the error text in the output variable, and its error flag is 1 without
  // being passed in.
  EXPECT_THAT(runner.run_post_tool_use_failure_with_context("bash", kLsInput, "boom", nullptr, nullptr).messages,
              ElementsAre(R"(PostToolUseFailure|bash|{"command":"ls"}|1|boom)"));
}

// Linux refuses to start a program when a single environment string is too long, 128 KiB with
// common page sizes. A 4 MiB input therefore has to be cut for the environment, while stdin
// carries it whole.
TEST(HookRunner, HugeInputStartsAndArrivesWholeOnStdin) {
  const std::string input = R"({"content":")" + std::string(4 * 1024 * 1024, 'a') + "\"}";
  // The first count measures the variable through a pipe of its own and leaves the hook's stdin
  // alone; the second then reads all of that stdin. The spaces that some versions of wc add are
  // removed.
  const HookRunner runner(RuntimeHookConfig(
      {R"(printf '%s' "$HOOK_TOOL_INPUT" | wc -c | tr -d ' '; wc -c | tr -d ' ')"}, {"exit 0"}, {}));
  const HookRunResult result = runner.run_pre_tool_use_with_context("write_file", input, nullptr, nullptr);
  ASSERT_FALSE(result.failed) << (result.messages.empty() ? "" : result.messages[0]);
  const std::string payload = hook_payload(HookEvent::PreToolUse, "write_file", input, std::nullopt, false);
  // Two numbers on two lines: the cut value has exactly the limit's length, and stdin has as many
  // bytes as the payload built above.
  EXPECT_THAT(result.messages, ElementsAre(std::to_string(kHookEnvValueLimit) + "\n" + std::to_string(payload.size())));

  // A hook that never reads its stdin is no failure, whatever the size.
  const HookRunResult post = runner.run_post_tool_use_with_context("write_file", input, input, false, nullptr, nullptr);
  // The hook exits while most of the payload is still unwritten, so the runner meets a closed pipe
  // and must treat that as normal.
  EXPECT_FALSE(post.failed);
  EXPECT_TRUE(post.messages.empty());
}

// Both streams carry more than a pipe usually buffers. A runner that stopped reading at the cap,
// or read one stream to its end before the other, would leave the hook blocked on a write.
TEST(HookRunner, LargeOutputDoesNotHoldAndIsCutWithTheNotice) {
  const HookRunResult result = pre_runner({"head -c 1000000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero >&2"})
                                   .run_pre_tool_use_with_context("bash", kLsInput, nullptr, nullptr);
  ASSERT_EQ(result.messages.size(), 1u);
  EXPECT_FALSE(result.failed);
  // Of the million letters the first 65536 are kept, and the notice comes on top of that limit.
  EXPECT_EQ(result.messages[0], std::string(kHookOutputCapBytes, 'a') + hook_output_truncation_notice());
  EXPECT_EQ(hook_output_truncation_notice(), "\n\n[output truncated \u2014 exceeded 65536 bytes]");
}

// ---------------------------------------------------------------------------
// Bounds: output cap, background jobs, time-out

TEST(HookRunner, BackgroundJobHoldingTheOutputDoesNotHoldTheRun) {
  TempDir tmp;
  const std::string pidfile = tmp.str("pid");
  const auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the hook's stdout, so the pipe does not reach its end for 30
  // seconds. The run has to finish when the shell exits, not when the output closes.
  const HookRunResult result = pre_runner({"echo checked; sleep 30 & echo $! > " + pidfile + "; exit 0"})
                                   .run_pre_tool_use_with_context("bash", kLsInput, nullptr, nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A hook that ends normally may leave its job running, so the test has to end this one itself.
  const pid_t job = static_cast<pid_t>(std::stoi(read_file(pidfile)));
  ::kill(job, SIGKILL);
  EXPECT_THAT(result.messages, ElementsAre("checked"));
  EXPECT_FALSE(result.failed);
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST(HookRunner, TimeOutKillsTheHookGroupAndFails) {
  TempDir tmp;
  const std::string pidfile = tmp.str("pid");
  const std::string command = "sleep 30 & echo $! > " + pidfile + "; echo partial; wait";
  RuntimeHookConfig config({command}, {}, {});
  // Long enough for the shell to write the pid file and print "partial", and far shorter than the
  // sleep.
  config.set_timeout_ms(300);
  Recorder recorder;
  const auto start = std::chrono::steady_clock::now();
  const HookRunResult result =
      HookRunner(config).run_pre_tool_use_with_context("bash", kLsInput, nullptr, &recorder);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(result.failed);
  // The time-out message stands alone; the "partial" printed earlier is dropped.
  EXPECT_THAT(result.messages,
              ElementsAre("PreToolUse hook `" + command + "` timed out after 300 ms while handling `bash`"));
  // A time-out counts as a failure and not as a cancellation, since nobody raised a signal.
  EXPECT_THAT(recorder.kinds(), ElementsAre(Kind::Started, Kind::Failed));

  // The background child shares the fate of the timed-out shell, in contrast to the job of a hook
  // that exits by itself.
  const pid_t child = static_cast<pid_t>(std::stoi(read_file(pidfile)));
  bool gone = false;
  for (int i = 0; i < 200 && !(gone = process_gone(child)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(gone) << "background child " << child << " of the hook survived its time-out";
}

TEST(HookRunner, CredentialsOfVelqDoNotReachTheHook) {
  ::setenv("ANTHROPIC_API_KEY", "sk-secret", 1);
  // A child process normally inherits the environment, in which the key has just been set.
  // Printing "unset" therefore means that the runner removed the variable, not merely emptied it.
  const HookRunResult result = pre_runner({R"(printf '%s' "${ANTHROPIC_API_KEY-unset}")"})
                                   .run_pre_tool_use_with_context("bash", kLsInput, nullptr, nullptr);
  ::unsetenv("ANTHROPIC_API_KEY");
  EXPECT_THAT(result.messages, ElementsAre("unset"));
}

// ---------------------------------------------------------------------------
// Previews

TEST(BoundedHookPreview, Table) {
  // The limit is 160 characters: exactly 160 pass unchanged, and 200 are cut and get an ellipsis.
  // Outer white space is trimmed first, inner control characters are escaped, and text with
  // nothing left gives no preview at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {std::string(200, 'a'), std::string(160, 'a') + "\u2026"},
      {std::string(160, 'a'), std::string(160, 'a')},
      {"a\tb", "a\\tb"},
      {"  line1\nline2\r\n  ", "line1\\nline2"},
      {"x\x01y\x7f", "x\\u{1}y\\u{7f}"},
      {"a\u0085b", "a\\u{85}b"},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(bounded_hook_preview(text), expected);
  }
  // Characters, not bytes, and escapes do not use up the limit.
  std::string accents;
  // An accented letter takes two bytes, so these 170 make 340. A limit in bytes would stop after
  // 80 letters instead of 160.
  for (int i = 0; i < 170; ++i) accents += "\u00e9";
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "\u00e9";
  EXPECT_EQ(bounded_hook_preview(accents), expected + "\u2026");
  EXPECT_EQ(bounded_hook_preview(std::string("a") + std::string(170, '\t') + "b"), [] {
    std::string s = "a";
    // The "a" and 159 tabs make up the 160 source characters. Written out as two characters each,
    // the tabs give a preview of 319 characters before the ellipsis.
    for (int i = 0; i < 159; ++i) s += "\\t";
    return s + "\u2026";
  }());
}

// A blank command and blank streams show up as <empty>, so no field of the line looks as if it had
// been left out.
TEST(FormatInvalidHookOutput, EmptyPreviews) {
  EXPECT_EQ(format_invalid_hook_output(HookEvent::PostToolUse, "bash", "  ", "bad", "", "\n"),
            "hook_invalid_json: phase=PostToolUse tool=bash command=<empty> detail=bad stdout_preview=<empty> "
            "stderr_preview=<empty>");
}

}  // namespace
}  // namespace runtime::hooks
