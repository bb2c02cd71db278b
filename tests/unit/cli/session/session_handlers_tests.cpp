// The session handlers on a real live session in a scratch workspace (no
// command here reaches the model): /session, /resume, /clear, /compact,
// /export, /history with the recorded prompts, and /undo.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cli/session/session_controller.h"
#include "cli/session/session_handlers.h"
#include "cli/session/slash_dispatch.h"
#include "live_session_fixture.h"
#include "cli/session/select_menu.h"
#include "commands/slash_command.h"

namespace velq {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using runtime::session::ConversationMessage;

// Runs typed command lines against a live session and checks the printed text, the returned flag,
// the live session's state and the files on disk. A line is parsed, then handed to the REPL
// handler together with the fixture's controller and command state, with both output streams
// captured around the call. The controller and command state last for a whole test, so each
// command sees what earlier ones left behind, and the order of calls matters. Forking, switching,
// clearing and resuming replace the live session, so tests note the old id and path first. The
// closing menu filter test needs no session.
commands::SlashCommand parse_line(std::string_view line) {
  auto parsed = commands::SlashCommand::parse(line);
  EXPECT_TRUE(parsed && parsed->has_value()) << line;
  // Two layers are unwrapped here: the parse outcome, then a command that may be absent. The check
  // above records a failure without leaving the function, so pass only lines that parse to a
  // command.
  return **parsed;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  // A file that is missing or empty inserts nothing, so the result is an empty string in both
  // cases. Tests that care about the difference check fs::exists.
  s << in.rdbuf();
  return s.str();
}

class SessionHandlersTest : public LiveSessionTest {
 protected:
  struct Run {
    // An error means the command failed. Otherwise the flag is true after a fork, switch,
    // confirmed clear or resume, which change the live session, and false after commands such as
    // list, delete or compact, which keep it.
    std::expected<bool, std::string> result;
    std::string out;
    // Text here does not imply an error in result: a bad history count and a failed undo both
    // print to stderr and still return a value.
    std::string err;
  };
  Run run(std::string_view line) {
    // GoogleTest allows one capture per stream at a time, so both are opened before the handler
    // runs and both are closed after it. A capture left open would abort the next run.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    Run r{false, {}, {}};
    r.result = handle_repl_command(*live_, commands_, parse_line(line));
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }

  // Looked up through the controller on each call, because applying settings builds a new runtime.
  // Do not hold the reference across a command that may replace the session or runtime.
  runtime::session::Session& session() { return live_->runtime().engine().session(); }
  // This is a reference to the current handle's id, so tests copy it into a plain auto variable
  // before a command that changes the session.
  const std::string& live_id() { return live_->session_handle().id; }

  // Appends user messages m0, m1 and so on straight to the conversation, without a model turn,
  // then saves them so that commands working from disk find the session.
  void add_messages(int count) {
    for (int i = 0; i < count; ++i)
      session().messages.push_back(ConversationMessage::user_text(std::string("m") + std::to_string(i)));
    // A failed ASSERT leaves only this helper, so the calling test is marked failed but runs on.
    ASSERT_TRUE(live_->persist_session());
  }

};

TEST_F(SessionHandlersTest, ForkSavesTheChildThenSwitchReturnsToTheParent) {
  add_messages(2);
  const auto parent_id = live_id();
  const auto parent_file = live_->session_handle().path;
  const auto parent_text = read_file(parent_file);

  auto fork = run("/session fork");
  // Tests only whether the command succeeded; the flag inside is read separately with a
  // dereference, which is valid only after this check.
  ASSERT_TRUE(fork.result) << fork.result.error();
  EXPECT_TRUE(*fork.result);
  EXPECT_NE(live_id(), parent_id);
  // The id in the conversation and the id in the controller's handle must change together.
  EXPECT_EQ(session().session_id, live_id());
  ASSERT_TRUE(fs::exists(live_->session_handle().path));  // on disk before the REPL's save
  EXPECT_EQ(fork.out, "Session forked\n  Parent session   " + parent_id + "\n  Active session   " + live_id() +
                          "\n  Branch           (unnamed)\n  File             " +
                          live_->session_handle().path.string() + "\n  Messages         2\n");
  // Compared with the text read before the fork, so any write to the parent's file would show.
  EXPECT_EQ(read_file(parent_file), parent_text);
  auto saved_fork = runtime::session::Session::load_from_path(live_->session_handle().path);
  ASSERT_TRUE(saved_fork);
  ASSERT_TRUE(saved_fork->fork_origin);
  EXPECT_EQ(saved_fork->fork_origin->parent_session_id, parent_id);

  // This forks the fork, so the switch below goes from a grandchild straight to the parent by id.
  auto named = run("/session fork feature-x");
  ASSERT_TRUE(named.result);
  EXPECT_THAT(named.out, HasSubstr("  Branch           feature-x\n"));

  auto back = run("/session switch " + parent_id);
  ASSERT_TRUE(back.result) << back.result.error();
  EXPECT_TRUE(*back.result);
  EXPECT_EQ(live_id(), parent_id);
  EXPECT_EQ(live_->session_handle().path, parent_file);
  EXPECT_EQ(back.out, "Session switched\n  Active session   " + parent_id + "\n  File             " +
                          parent_file.string() + "\n  Messages         2\n");

  auto missing = run("/session switch nope");
  ASSERT_FALSE(missing.result);
  // Only the start of the message is fixed; the handler may add more after the id.
  EXPECT_THAT(missing.result.error(), StartsWith("session not found: nope"));
  EXPECT_EQ(live_id(), parent_id);  // still on the session it had
}

TEST_F(SessionHandlersTest, ListWithoutATerminalPrintsThePlainList) {
  add_messages(1);  // a session without messages has no file and is not listed
  // While run captures stdout it goes to a temporary file and not a terminal, which is what
  // selects the plain list over the menu.
  auto list = run("/session list");
  ASSERT_TRUE(list.result);
  EXPECT_FALSE(*list.result);
  EXPECT_THAT(list.out, StartsWith("Sessions\n  Directory         "));
  EXPECT_THAT(list.out, HasSubstr(live_id()));
  EXPECT_THAT(list.out, HasSubstr("● current"));
  // A bare /session must give the same text as the explicit list.
  EXPECT_EQ(run("/session").out, list.out);
}

TEST_F(SessionHandlersTest, DeleteRefusesTheActiveSessionAndForceSkipsTheQuestion) {
  add_messages(1);
  const auto first = live_id();
  ASSERT_TRUE(run("/session fork").result);
  const auto second = live_id();

  // The fork made the second session the active one, so --force is tried here on a session that
  // may not be deleted: it skips the question but does not lift the refusal.
  auto refused = run("/session delete " + second + " --force");
  ASSERT_TRUE(refused.result);
  EXPECT_EQ(refused.out, "delete: refusing to delete the active session '" + second +
                             "'.\nSwitch to another session first with /session switch <session-id>.\n");

  // The handle now names the fork, so the first session's path is rebuilt from the shared
  // directory and its id, as <id>.jsonl.
  auto handle_path = fs::path(live_->session_handle().path).parent_path() / (first + ".jsonl");
  // Without this check, the absence tested at the end could pass for a file that was never there.
  ASSERT_TRUE(fs::exists(handle_path));
  auto deleted = run("/session delete " + first + " --force");
  ASSERT_TRUE(deleted.result) << deleted.result.error();
  EXPECT_FALSE(*deleted.result);
  EXPECT_EQ(deleted.out, "Session deleted\n  Deleted session  " + first + "\n  File             " +
                             handle_path.string() + "\n");
  EXPECT_FALSE(fs::exists(handle_path));
}

TEST_F(SessionHandlersTest, UsageAndUnknownActionsArePrintedNotErrors) {
  struct Case {
    std::string action;
    std::optional<std::string> target;
    std::string out;
  } cases[] = {
      {"switch", std::nullopt, "Usage: /session switch <session-id>\n"},
      {"delete", std::nullopt, "Usage: /session delete <session-id> [--force]\n"},
      {"rename", std::nullopt,
       "Unknown /session action 'rename'. Use /session list, /session switch <session-id>, /session fork "
       "[branch-name], or /session delete <session-id> [--force].\n"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    // Calls the handler directly with action and target already split, so the cases do not depend
    // on how the parser treats incomplete lines.
    auto result = handle_session_command(*live_, c.action, c.target);
    auto out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result) << c.action;
    EXPECT_FALSE(*result);
    EXPECT_EQ(out, c.out);
  }
}

TEST_F(SessionHandlersTest, ClearStartsAFreshSessionAndResumeBringsTheOldOneBack) {
  add_messages(3);
  const auto previous = live_id();
  const auto previous_file = live_->session_handle().path;
  const auto previous_text = read_file(previous_file);

  // Without --confirm the command prints a hint and returns false.
  auto hint = run("/clear");
  ASSERT_TRUE(hint.result);
  EXPECT_FALSE(*hint.result);
  EXPECT_EQ(hint.out, "clear: confirmation required; run /clear --confirm to start a fresh session.\n");

  auto cleared = run("/clear --confirm");
  ASSERT_TRUE(cleared.result) << cleared.result.error();
  EXPECT_TRUE(*cleared.result);
  EXPECT_NE(live_id(), previous);
  EXPECT_NE(live_->session_handle().path, previous_file);
  EXPECT_TRUE(session().messages.empty());
  // The model and permission mode shown are the ones the fixture started with, so the fresh
  // session inherits them.
  EXPECT_EQ(cleared.out, "Session cleared\n  Mode             fresh session\n  Previous session " + previous +
                             "\n  Resume previous  /resume " + previous +
                             "\n  Preserved model  claude-opus-4-6\n  Permission mode  workspace-write\n"
                             "  New session      " + live_id() + "\n  Session file     " +
                             live_->session_handle().path.string() + "\n");
  EXPECT_EQ(read_file(previous_file), previous_text);  // neither changed nor backed up
  // No new file or backup yet; the fresh session holds its file's lock, the
  // one it left holds none.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(previous_file.parent_path()))
    names.push_back(entry.path().filename().string());
  // Directory order is unspecified, hence the unordered match. It is also exact: for ids a and b,
  // only a.jsonl and b.jsonl.lock may be present.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(previous_file.filename().string(),
                                                     live_->session_handle().path.filename().string() + ".lock"));

  auto resumed = run("/resume " + previous);
  ASSERT_TRUE(resumed.result) << resumed.result.error();
  EXPECT_TRUE(*resumed.result);
  EXPECT_EQ(live_id(), previous);
  // The cleared session had no messages, so these three must have come back from the saved file.
  EXPECT_EQ(session().messages.size(), 3u);
  EXPECT_THAT(resumed.out, HasSubstr(previous_file.string()));
}

// The switches keep the agent (same engine, conversation and servers); a
// failed one changes nothing. A settings change builds a new runtime that
// replaces the current one only once it is built, and keeps the session's
// mode and conversation.
TEST_F(SessionHandlersTest, SwitchesKeepTheAgentAndSettingsApplyOnlyWhenTheyBuild) {
  add_messages(2);
  // Kept only to compare addresses. After the successful settings change it must not be
  // dereferenced.
  const runtime::agent::Agent* agent = &live_->runtime().agent();

  // ReadOnly differs from the fixture's WorkspaceWrite, so the later checks can tell a mode that
  // was kept from one reset to its starting value.
  live_->switch_permission_mode(runtime::permissions::PermissionMode::ReadOnly);
  auto failed_model = live_->switch_model("no-such-model");
  ASSERT_FALSE(failed_model);
  EXPECT_THAT(failed_model.error(), HasSubstr("no-such-model"));
  EXPECT_EQ(live_->config().model, "claude-opus-4-6");
  EXPECT_EQ(&live_->runtime().agent(), agent);
  EXPECT_EQ(live_->runtime().engine().permission_policy().active_mode(),
            runtime::permissions::PermissionMode::ReadOnly);

  const fs::path settings = root_ / "config" / "settings.json";
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the settings are read.
  std::ofstream(settings) << "{ not json";
  ASSERT_FALSE(live_->apply_settings());
  EXPECT_EQ(&live_->runtime().agent(), agent);
  EXPECT_EQ(session().messages.size(), 2u);

  // Truncation matters: writing two characters over the old text would leave "{}not json", which
  // is still invalid.
  std::ofstream(settings, std::ios::trunc) << "{}";
  ASSERT_TRUE(live_->apply_settings());
  // The old runtime lives until the new one is built, so the new agent cannot reuse its address
  // and the comparison is meaningful.
  EXPECT_NE(&live_->runtime().agent(), agent);
  EXPECT_EQ(session().messages.size(), 2u);
  EXPECT_EQ(live_->runtime().engine().permission_policy().active_mode(),
            runtime::permissions::PermissionMode::ReadOnly);
  EXPECT_EQ(live_->runtime().session_id(), live_id());
}

TEST_F(SessionHandlersTest, ResumeWithoutSavedSessionsChangesNothing) {
  // Works whether or not the empty session has a file, since removing a missing path is not an
  // error.
  fs::remove(live_->session_handle().path);
  const auto id = live_id();
  auto r = run("/resume");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_FALSE(*r.result);
  EXPECT_EQ(r.out, "No sessions found.\n");
  EXPECT_EQ(live_id(), id);
}

TEST_F(SessionHandlersTest, CompactOfAShortSessionIsSkippedButSaved) {
  add_messages(2);
  // Removed so that the file's presence at the end proves that the skipped compaction still saved
  // the session.
  fs::remove(live_->session_handle().path);
  auto r = run("/compact");
  ASSERT_TRUE(r.result) << r.result.error();
  EXPECT_FALSE(*r.result);
  EXPECT_EQ(r.out, "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n"
                   "  Messages kept    2\n");
  EXPECT_TRUE(fs::exists(live_->session_handle().path));
}

TEST_F(SessionHandlersTest, ExportWritesThePlainTranscriptUnderADerivedName) {
  // Added in memory only and never saved, so the export has to read the live conversation.
  session().messages.push_back(ConversationMessage::user_text("Fix the README typo, please!"));
  auto r = run("/export");
  ASSERT_TRUE(r.result) << r.result.error();
  // The name comes from the user text: lower case, punctuation dropped and spaces turned into
  // hyphens.
  auto file = work() / "fix-the-readme-typo-please.txt";
  EXPECT_EQ(r.out, "Export\n  Result           wrote transcript\n  File             " + file.string() +
                       "\n  Messages         1\n");
  EXPECT_EQ(read_file(file), "# Conversation Export\n\n## 1. user\nFix the README typo, please!\n");
  auto named = run("/export notes");
  ASSERT_TRUE(named.result);
  EXPECT_TRUE(fs::exists(work() / "notes.txt"));
  // Export does not create missing directories, so the system's error comes back as the command's
  // error.
  auto bad = run("/export missing-dir/x.txt");
  ASSERT_FALSE(bad.result);
  EXPECT_THAT(bad.result.error(), HasSubstr("No such file or directory"));
}

TEST_F(SessionHandlersTest, HistoryFollowsTheLivePromptsAcrossAClear) {
  auto empty = run("/history");
  EXPECT_EQ(empty.out, "Prompt history\n  Result           no prompts recorded yet\n");
  add_messages(1);  // the session's file exists from its first message on

  record_prompt_history(*live_, commands_, "first prompt");
  record_prompt_history(*live_, commands_, "second prompt");
  auto saved = runtime::session::Session::load_from_path(live_->session_handle().path);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->prompt_history.size(), 2u);  // appended to the file at once

  // The count limits what is shown, not the total, and entries keep their absolute numbers: with
  // two prompts and a count of 1, the line shown is number 2.
  auto shown = run("/history 1");
  EXPECT_THAT(shown.out, HasSubstr("  Total            2\n  Showing          1 most recent\n"));
  EXPECT_THAT(shown.out, HasSubstr("    2. ["));
  EXPECT_THAT(shown.out, HasSubstr("] second prompt\n"));
  EXPECT_THAT(shown.out, Not(HasSubstr("first prompt")));

  // After the clear the listing still shows the two old prompts. Recording one in the new session
  // changes the total to 1, not 3.
  ASSERT_TRUE(run("/clear --confirm").result);
  auto live_history = run("/history");
  EXPECT_THAT(live_history.out, HasSubstr("  Total            2\n"));
  record_prompt_history(*live_, commands_, "third");
  auto fresh = run("/history");
  EXPECT_THAT(fresh.out, HasSubstr("  Total            1\n"));
  EXPECT_THAT(fresh.out, HasSubstr("] third\n"));

  auto bad = run("/history +");
  ASSERT_TRUE(bad.result);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "history: invalid count '+'. Expected a positive integer.\n");
}

TEST_F(SessionHandlersTest, UndoWalksBackOneEditAtATime) {
  auto file = (work() / "a.txt").string();
  std::ofstream(file) << "v3";
  // Builds the stored result of an edit, where originalFile is the text before that edit.
  auto output = [&](const char* original) {
    return nlohmann::json{{"filePath", file}, {"originalFile", original}}.dump();
  };
  // The file went from v1 to v2 to v3, so the results hold v1 and then v2. Undo takes the newest
  // first, restoring v2, then v1, then finding nothing.
  session().messages.push_back(ConversationMessage::tool_result("t1", "edit_file", output("v1"), false));
  session().messages.push_back(ConversationMessage::tool_result("t2", "edit_file", output("v2"), false));

  auto first = run("/undo");
  EXPECT_EQ(first.out, "Restored " + file + " (2 bytes) — undone edit_file\n");
  EXPECT_EQ(read_file(file), "v2");
  auto second = run("/undo");
  EXPECT_EQ(read_file(file), "v1");
  auto none = run("/undo");
  EXPECT_EQ(none.out,
            "Nothing to undo in this session. /undo only restores edit_file and write_file results recorded in the "
            "live session.\n");
  // Since the messages stay, the edits already undone must be remembered outside the conversation.
  EXPECT_EQ(session().messages.size(), 2u);  // the conversation is untouched
}

TEST_F(SessionHandlersTest, FailedUndoIsReportedAndRetriedNextTime) {
  // The parent directory does not exist yet, so the first restore cannot write the file.
  auto file = (work() / "gone" / "a.txt").string();
  session().messages.push_back(ConversationMessage::tool_result(
      "t1", "edit_file", nlohmann::json{{"filePath", file}, {"originalFile", "old"}}.dump(), false));
  auto failed = run("/undo");
  ASSERT_TRUE(failed.result);
  EXPECT_EQ(failed.out, "");
  EXPECT_THAT(failed.err, StartsWith("undo failed for " + file + ": "));
  fs::create_directories(work() / "gone");
  // The failed attempt did not use up the edit, so the same one is tried again. The 3 bytes are
  // the length of "old".
  auto retried = run("/undo");
  EXPECT_EQ(retried.out, "Restored " + file + " (3 bytes) — undone edit_file\n");
}

// The filter returns indexes into the input, not strings, in input order. Letters must appear in
// order but need not be adjacent, and case is ignored.
TEST(FuzzyFilter, KeepsSubsequenceMatchesInOrder) {
  std::vector<std::string> items = {"○ alpha-session", "● Beta", "○ gamma", "○ alphabet"};
  EXPECT_EQ(fuzzy_filter(items, ""), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(fuzzy_filter(items, "alp"), (std::vector<std::size_t>{0, 3}));
  // "alphabet" has b, e and t but no a after them, so only "Beta" matches.
  EXPECT_EQ(fuzzy_filter(items, "BETA"), (std::vector<std::size_t>{1}));
  // Matches "alpha-session" through its first a, a later s and the final n.
  EXPECT_EQ(fuzzy_filter(items, "asn"), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(fuzzy_filter(items, "zz").empty());
}

}  // namespace
}  // namespace velq
