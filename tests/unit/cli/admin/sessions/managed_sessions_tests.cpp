/*
 * Checks how saved sessions are named, listed, loaded, deleted and backed up, and how they are
 * shown as text and JSON. Disk tests share a fixture that writes sessions through managed handles
 * into the start directory's store, then reads them back through the functions under test.
 * Formatting tests need no store and work on summaries built by hand. The lifecycle is passed to
 * the listing as a function, so the results do not hang on tmux or git.
 */
#include "cli/admin/managed_sessions.h"
#include "../../../test_support/start_workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace velq::cli::session {
namespace {

namespace fs = std::filesystem;
using runtime::session::ConversationMessage;
using runtime::session::Session;

// The test run's start directory as the workspace.
class ManagedSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = work_.path(); }

  // Writes a session with the given number of user messages to its managed path and returns the
  // copy in memory, which the backup test writes out a second time.
  Session saved(const std::string& id, std::size_t messages, std::uint64_t updated) {
    Session s = Session::create();
    s.session_id = id;
    s.workspace_root = root_;
    s.updated_at_ms = updated;
    for (std::size_t i = 0; i < messages; ++i) s.messages.push_back(ConversationMessage::user_text("m"));
    // The fatal ASSERT macros of GoogleTest need a function returning void, so this helper has to
    // use EXPECT.
    auto handle = create_managed_session_handle(id);
    EXPECT_TRUE(handle);
    EXPECT_TRUE(s.save_to_path(handle->path));
    return s;
  }

  // Ignores the path and gives a fixed dirty, abandoned state, which makes the signal of a listed
  // row predictable.
  static lifecycle::SessionLifecycleSummary fixed_lifecycle(const fs::path&) {
    lifecycle::SessionLifecycleSummary s;
    s.workspace_dirty = true;
    s.abandoned = true;
    return s;
  }

  // The start directory: the command line's sessions are its store's.
  velq_test::StartWorkspace work_;
  fs::path root_;
};

TEST(SessionAge, Boundaries) {
  // The value is large enough that subtracting the ten-day case from it does not wrap the unsigned
  // type.
  const std::uint64_t now = 1'000'000'000'000;
  struct Case {
    std::uint64_t elapsed;
    const char* text;
  } cases[] = {{0, "just-now"},           {4999, "just-now"},        {5000, "5s-ago"},
               {59999, "59s-ago"},        {60000, "1m-ago"},         {3599999, "59m-ago"},
               {3600000, "1h-ago"},       {86399999, "23h-ago"},     {86400000, "1d-ago"},
               {10 * 86400000ull, "10d-ago"}};
  // Units are cut off and not rounded: 59999 ms is still 59s, and 3599999 ms is 59m until one more
  // millisecond makes it 1h.
  for (const auto& c : cases) EXPECT_EQ(format_session_modified_age_at(now - c.elapsed, now), c.text) << c.elapsed;
  // Here an unsigned now minus modified would wrap to a huge age, so a time ahead of the clock has
  // to be caught and shown as just-now.
  EXPECT_EQ(format_session_modified_age_at(now + 60000, now), "just-now");  // file time in the future
  EXPECT_EQ(format_session_modified_age_at(0, std::nullopt), "just-now");   // clock before the epoch
}

// A summary without branch or parent and with the default lifecycle, which prints as saved only.
// The path follows from the id.
ManagedSessionSummary row(std::string id) {
  ManagedSessionSummary s;
  s.id = std::move(id);
  s.path = "/s/" + s.id + ".jsonl";
  s.message_count = 3;
  s.modified_epoch_ms = 0;
  return s;
}

TEST(SessionRows, ForkSuffixAndMarkers) {
  auto both = row("a");
  both.branch_name = "feature";
  both.parent_session_id = "p1";
  // The suffix brings its own leading space and is empty without fork data, so callers can append
  // it as it is.
  EXPECT_EQ(format_fork_suffix(both), " branch=feature from=p1");
  auto branch_only = row("b");
  branch_only.branch_name = "x";
  EXPECT_EQ(format_fork_suffix(branch_only), " branch=x");
  auto parent_only = row("c");
  parent_only.parent_session_id = "p";
  EXPECT_EQ(format_fork_suffix(parent_only), " from=p");
  EXPECT_EQ(format_fork_suffix(row("d")), "");

  // The id is padded to a column, but a longer one is printed whole and pushes the rest of its row
  // to the right.
  auto text = render_session_list_rows("/s", {both, row("a-very-long-session-id-123")}, "a");
  // A modified time of 0 is aged against the real clock, so the expected text cannot be a
  // constant. The age is counted in days, and both calls agree unless a day boundary falls between
  // them.
  auto age = format_session_modified_age(0);
  EXPECT_EQ(text, "Sessions\n  Directory         /s\n"
                  "  a                    ● current  lifecycle=saved only msgs=3    modified=" + age +
                      " branch=feature from=p1 path=/s/a.jsonl\n"
                      "  a-very-long-session-id-123 ○ saved    lifecycle=saved only msgs=3    modified=" + age +
                      " path=/s/a-very-long-session-id-123.jsonl");
  EXPECT_EQ(render_session_list_rows("/s", {}, "x"),
            "Sessions\n  Directory         /s\n  No managed sessions saved yet.");

  EXPECT_EQ(format_session_picker_entry(both, "a"),
            "● a                     msgs=3     modified=" + age + "  lifecycle=saved only branch=feature from=p1");
  // Six bytes, not six characters: the circle takes three in UTF-8, followed by a space, the z and
  // one space of padding.
  EXPECT_EQ(format_session_picker_entry(row("z"), "a").substr(0, 6), "○ z ");
}

TEST(SessionRows, JsonRowHasSortedKeysAndNoLifecycle) {
  auto r = row("s1");
  r.modified_epoch_ms = 0;  // an unreadable modification time
  // The parent is set to show that it stays out of the JSON row, whereas a missing branch still
  // appears as null.
  r.parent_session_id = "p";
  EXPECT_EQ(session_json_row(r).dump(),
            R"({"branch":null,"id":"s1","messages":3,"modified_ms":0,"path":"/s/s1.jsonl"})");
  r.branch_name = "b";
  EXPECT_EQ(session_json_row(r)["branch"], "b");
}

TEST_F(ManagedSessionsTest, ListingCarriesOneLifecycleNewestFirst) {
  saved("older", 1, 100);
  saved("newer", 2, 200);
  // The sessions were saved oldest first, so the expected order is not simply the order of saving.
  auto rows = list_managed_sessions_with(root_, fixed_lifecycle);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].id, "newer");
  EXPECT_EQ((*rows)[0].message_count, 2u);
  EXPECT_EQ((*rows)[1].id, "older");
  for (const auto& r : *rows) EXPECT_EQ(r.lifecycle.signal(), "saved only · dirty worktree · abandoned?");
}

TEST_F(ManagedSessionsTest, EmptyStoreRendersPlaceholder) {
  auto text = render_session_list("none");
  ASSERT_TRUE(text) << text.error();
  // The heading shows the store's own directory, so the expected text asks the store for it.
  auto store = current_session_store();
  ASSERT_TRUE(store);
  EXPECT_EQ(*text, "Sessions\n  Directory         " + store->sessions_root().string() +
                       "\n  No managed sessions saved yet.");
}

TEST_F(ManagedSessionsTest, HandlesReferencesAndLoading) {
  auto handle = create_managed_session_handle("fresh-id");
  ASSERT_TRUE(handle);
  EXPECT_EQ(handle->path.filename(), "fresh-id.jsonl");
  EXPECT_FALSE(fs::exists(handle->path));  // no file until saved

  saved("s1", 2, 100);
  saved("s2", 1, 200);
  // The word latest is recognised whatever its case, and stands for s2, which has the later update
  // time, 200 against 100.
  auto latest = resolve_session_reference("LATEST");
  ASSERT_TRUE(latest) << latest.error().message();
  EXPECT_EQ(latest->id, "s2");
  auto loaded = load_session_reference("s1");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->session.messages.size(), 2u);
  auto missing = load_session_reference("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CliErrorKind::SessionNotFound);
  // The beginning of the message is what counts here; the test leaves open whether more text
  // follows the id.
  EXPECT_TRUE(missing.error().text.starts_with("session not found: nope")) << missing.error().message();
}

TEST_F(ManagedSessionsTest, NewSessionIsBoundToTheWorkingDirectory) {
  auto s = new_cli_session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->workspace_root, root_);
  EXPECT_FALSE(s->session_id.empty());
  // A new session has an id and a workspace but no persistence set yet, so creating one does not
  // tie it to a file.
  EXPECT_FALSE(s->persistence);
}

TEST_F(ManagedSessionsTest, DeleteRemovesOnlyExistingFiles) {
  saved("gone", 1, 1);
  auto handle = create_managed_session_handle("gone");
  ASSERT_TRUE(delete_managed_session(handle->path));
  EXPECT_FALSE(fs::exists(handle->path));
  // Deleting twice is reported as an error and not taken as already done; the message carries the
  // full path.
  auto again = delete_managed_session(handle->path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "session file does not exist: " + handle->path.string());
}

TEST_F(ManagedSessionsTest, BackupSitsBesideTheFileAndIsNotListed) {
  auto s = saved("s1", 3, 10);
  auto handle = create_managed_session_handle("s1");
  // The time is passed in, which makes the name predictable: s1.jsonl gains
  // .before-clear-1234.bak.
  auto backup = write_session_clear_backup_at(s, handle->path, 1234);
  ASSERT_TRUE(backup) << backup.error();
  EXPECT_EQ(*backup, handle->path.parent_path() / "s1.jsonl.before-clear-1234.bak");
  auto restored = Session::load_from_path(*backup);
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->messages.size(), 3u);
  EXPECT_EQ(restored->session_id, "s1");
  auto rows = list_managed_sessions_with(root_, fixed_lifecycle);
  ASSERT_TRUE(rows);
  // Two files now lie in the same directory, but the backup must not show up as a second s1.
  EXPECT_EQ(rows->size(), 1u);
  // Saving the backup failing is an error, not a partial result.
  std::ofstream(root_ / "plain-file") << "x";
  EXPECT_FALSE(write_session_clear_backup_at(s, root_ / "plain-file" / "s1.jsonl", 1));
}

TEST(ConfirmDeletion, AcceptsOnlyTheYesForms) {
  struct Case {
    const char* input;
    // Surrounding blanks and a missing newline are accepted, but mixed case such as yEs is not.
    // Empty input, as at the end of a closed stream, counts as no.
    bool yes;
  } cases[] = {{"y\n", true},   {"Y\n", true},    {"yes\n", true},  {"Yes\n", true}, {"YES\n", true},
               {"  yes \n", true}, {"yes", true},  {"yEs\n", false}, {"yeah\n", false}, {"\n", false},
               {"", false},      {"n\n", false}};
  for (const auto& c : cases) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fputs(c.input, in);
    // C requires repositioning between writing and reading the same stream; it also takes the
    // reader back to the start.
    std::rewind(in);
    EXPECT_EQ(confirm_session_deletion_with("abc", in, out), c.yes) << '"' << c.input << '"';
    std::rewind(out);
    char buf[128] = {};
    auto n = std::fread(buf, 1, sizeof buf - 1, out);
    EXPECT_EQ(std::string(buf, n), "Delete session 'abc'? This cannot be undone. [y/N]: ");
    std::fclose(in);
    std::fclose(out);
  }
}

}  // namespace
}  // namespace velq::cli::session
