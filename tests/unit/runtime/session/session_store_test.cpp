/*
 * Runs a session store on real files in a temporary directory, to check how it finds, orders,
 * loads and claims the sessions of one workspace. The fixture opens the store, save() puts
 * snapshots in its folder and set_mtime() moves their file times, so a test controls both times
 * that the order depends on. Listing and picking the latest only look at the files, while
 * load_session also checks the workspace, takes the writer lock and answers open tool uses. The
 * lock tests fork a child to hold a file, because within one process the lock is shared and not
 * refused.
 */
#include "runtime/session/session_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "runtime/session/session_lock.h"
#include "test_util.h"

namespace runtime::session {
namespace {

using session_test::TempDir;
using session_test::write_file;
namespace fs = std::filesystem;

// Each test gets a new fixture and so a folder of its own; no session is carried from one test to
// the next.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link. Resolving it first keeps the
    // paths and the fingerprint expected here equal to those of the store.
    workspace_ = fs::canonical(dir_.path()) / "proj";
    fs::create_directories(workspace_);
    auto store = SessionStore::from_cwd(workspace_);
    ASSERT_TRUE(store) << store.error().to_string();
    store_.emplace(std::move(*store));
  }

  // Saves a session of this workspace (or `root`) under `file` in the store.
  fs::path save(const std::string& file, const std::string& id, std::uint64_t updated,
                std::optional<fs::path> root = std::nullopt, std::size_t messages = 1) {
    // Filled in by hand and not through create(), so that the id and both times are fixed values a
    // test can compare with.
    Session s;
    s.session_id = id;
    s.created_at_ms = 1;
    s.updated_at_ms = updated;
    s.workspace_root = root ? *root : workspace_;
    // One message is the default because a session without messages is left out of listings.
    for (std::size_t i = 0; i < messages; ++i) s.messages.push_back(ConversationMessage::user_text("m"));
    const fs::path path = store_->sessions_root() / file;
    EXPECT_TRUE(s.save_to_path(path));
    return path;
  }

  // Counts from one hour ago, so a larger number is a newer file: 1 is almost an hour old, while
  // 9000 seconds, or 2.5 hours, lies 1.5 hours ahead of now.
  void set_mtime(const fs::path& path, int seconds) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1) + std::chrono::seconds(seconds));
  }

  // Keeps the order of the listing, so comparing the result checks which sessions are shown and
  // how they are sorted.
  std::vector<std::string> listed_ids() {
    auto list = store_->list_sessions();
    EXPECT_TRUE(list) << list.error().to_string();
    std::vector<std::string> ids;
    for (const auto& s : list.value_or(std::vector<ManagedSessionSummary>{})) ids.push_back(s.id);
    return ids;
  }

  // Declared first and so destroyed last: the folder outlives the store that works in it.
  TempDir dir_;
  fs::path workspace_;
  // Optional because from_cwd can fail; SetUp fills it once the result has been checked.
  std::optional<SessionStore> store_;
};

TEST(WorkspaceFingerprintTest, IsFnv1aAsSixteenHexDigits) {
  // Published FNV-1a 64-bit test vectors.
  EXPECT_EQ(workspace_fingerprint(""), "cbf29ce484222325");
  // FNV-1a xors the byte in before it multiplies. The start value ends in 25, and 0x25 xor 0x61 is
  // 0x44; times the prime's last byte, b3, that gives the final 8c. The other order would give
  // another hash.
  EXPECT_EQ(workspace_fingerprint("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(workspace_fingerprint("foobar"), "85944171f73967e8");
  const std::string tmp = workspace_fingerprint("/tmp");
  EXPECT_EQ(tmp.size(), 16u);
  // Only the form is checked here: a fixed width and lower case digits, as the value serves as a
  // folder name.
  EXPECT_EQ(tmp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SessionAliasTest, OnlyTheThreeWordsInAnyCase) {
  for (const char* yes : {"last", "latest", "recent", "LATEST", "Recent", "LaSt"}) EXPECT_TRUE(is_session_reference_alias(yes)) << yes;
  // The whole word has to match: spaces are not trimmed, and a file extension makes it an ordinary
  // name.
  for (const char* no : {" latest", "newest", "latest.jsonl", ""}) EXPECT_FALSE(is_session_reference_alias(no)) << no;
}

// The link is resolved before the fingerprint is taken. Otherwise sessions started through the
// link would land in another folder and be invisible from the real path.
TEST_F(SessionStoreTest, LinkedWorkingDirectoryUsesTheSameStore) {
  const fs::path link = dir_.path() + "/link";
  fs::create_directory_symlink(workspace_, link);
  auto via_link = SessionStore::from_cwd(link);
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->sessions_root(), store_->sessions_root());
  EXPECT_EQ(store_->sessions_root(), workspace_ / ".velq" / "sessions" / workspace_fingerprint(workspace_));
  EXPECT_TRUE(fs::is_directory(store_->sessions_root()));
  EXPECT_EQ(store_->create_handle("abc").path, store_->sessions_root() / "abc.jsonl");
}

TEST_F(SessionStoreTest, ListsOnlySessionFilesNewestFirst) {
  // One file time for all: the snapshot's time decides.
  const auto a = save("a.jsonl", "a", 30);
  const auto same_time = fs::last_write_time(a);
  // The older extension .json is accepted beside .jsonl.
  fs::last_write_time(save("b.json", "b", 20), same_time);
  save("c.txt", "c", 50);
  // The extension is matched in lower case only. With a time of 50 this one would lead the list if
  // it were accepted.
  save("d.JSONL", "d", 50);
  save("a.rot-123.jsonl", "a", 99);  // a rotation is history, not a session
  // A damaged file is still listed, under its file name as the id. Its snapshot time falls back to
  // 0, which puts it behind 30 and 20.
  write_file((store_->sessions_root() / "x.jsonl").string(), "{not json");
  fs::last_write_time(store_->sessions_root() / "x.jsonl", same_time);
  // A session of another directory in this store's folder stays hidden.
  save("foreign.jsonl", "foreign", 40, dir_.path() + "/elsewhere");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"a", "b", "x"}));

  auto list = *store_->list_sessions();
  EXPECT_EQ(list[2].message_count, 0u);  // the corrupt one, with fallback values
  EXPECT_EQ(list[2].updated_at_ms, 0u);
  EXPECT_EQ(list[0].message_count, 1u);
  EXPECT_EQ(list[0].updated_at_ms, 30u);
  EXPECT_GT(list[0].modified_epoch_millis, 0u);
}

TEST_F(SessionStoreTest, APlantedFileIsListedUnreadableAndNeverTheLatest) {
  // The only readable session gets the oldest file time, so age alone would never make it the
  // latest.
  set_mtime(save("real.jsonl", "real", 10), 1);
  const fs::path root = store_->sessions_root();
  // Newer than the real one by its file time, each of them.
  fs::create_symlink("/dev/zero", root / "zero.jsonl");
  // Opening a pipe for reading normally waits for a writer, and /dev/zero has no end, so a listing
  // that simply read every entry would hang here.
  ASSERT_EQ(::mkfifo((root / "fifo.jsonl").c_str(), 0600), 0);
  set_mtime(root / "fifo.jsonl", 9000);
  write_file((root / "broken.jsonl").string(), "{not json");
  set_mtime(root / "broken.jsonl", 9000);
  // A 2 GB sparse file: refused at its first bytes, not read to its end.
  write_file((root / "sparse.jsonl").string(), "");
  // 2 << 30 is 2,147,483,648 bytes. The added range reads as zeros and takes up next to no disk
  // space where the file system supports holes.
  fs::resize_file(root / "sparse.jsonl", std::uintmax_t{2} << 30);
  set_mtime(root / "sparse.jsonl", 9000);
  auto list = store_->list_sessions();
  ASSERT_TRUE(list);
  // The real session and the four planted files: none is dropped, but the unreadable ones come
  // after the readable one despite their newer times.
  ASSERT_EQ(list->size(), 5u);
  EXPECT_EQ((*list)[0].id, "real");
  EXPECT_FALSE((*list)[0].unreadable);
  for (std::size_t i = 1; i < list->size(); ++i) {
    ASSERT_TRUE((*list)[i].unreadable) << (*list)[i].id;
    EXPECT_EQ((*list)[i].message_count, 0u);
  }
  EXPECT_EQ(store_->latest_session()->id, "real");
  EXPECT_EQ(store_->load_session("latest")->handle.id, "real");
  // Named directly, each fails with a reason that names it.
  auto fifo = store_->read_session((root / "fifo.jsonl").string());
  ASSERT_FALSE(fifo);
  EXPECT_NE(fifo.error().to_string().find("fifo.jsonl"), std::string::npos) << fifo.error().to_string();
  EXPECT_NE(fifo.error().to_string().find("not a regular file"), std::string::npos);

  // Four entries remain and all are unreadable, so for "latest" the store counts as having no
  // sessions.
  fs::remove(root / "real.jsonl");
  EXPECT_EQ(store_->latest_session().error().kind, SessionControlError::Kind::NoManagedSessions);
}

TEST_F(SessionStoreTest, AFileWrittenAfterItsSnapshotCountsFromItsLastWrite) {
  // Appended messages leave the snapshot's time behind; the file's time is
  // the later one and "latest" follows it.
  set_mtime(save("resumed.jsonl", "resumed", 1000), 9000);
  // By snapshot time this one would win, 5000 against 1000. The file times, 5000 against 9000
  // seconds, turn the order round.
  set_mtime(save("newer.jsonl", "newer", 5000), 5000);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"resumed", "newer"}));
  EXPECT_EQ(store_->latest_session()->id, "resumed");
}

// The snapshot times are all 10. The file time then puts "p" last with 1 against 2, and "q" and
// "r", still equal, are ordered by descending id.
TEST_F(SessionStoreTest, TiesBreakByFileTimeThenById) {
  set_mtime(save("p.jsonl", "p", 10), 1);
  set_mtime(save("q.jsonl", "q", 10), 2);
  set_mtime(save("r.jsonl", "r", 10), 2);
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"r", "q", "p"}));
}

TEST_F(SessionStoreTest, ForkDataIsListed) {
  Session s = Session::create();
  s.workspace_root = workspace_;
  s.messages.push_back(ConversationMessage::user_text("m"));
  // The fork has an id of its own and is saved under it. The parent is never written, so the
  // listing holds one entry whose parent id names a session that is not on disk.
  Session f = s.fork("topic");
  ASSERT_TRUE(f.save_to_path(store_->create_handle(f.session_id).path));
  auto list = store_->list_sessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].parent_session_id, s.session_id);
  EXPECT_EQ((*list)[0].branch_name, "topic");
}

TEST_F(SessionStoreTest, EmptyStore) {
  // An empty folder is a valid, empty listing; only asking for the latest session is an error.
  EXPECT_TRUE(listed_ids().empty());
  auto latest = store_->load_session("latest");
  ASSERT_FALSE(latest);
  EXPECT_EQ(latest.error().to_string(),
            "no managed sessions found in .velq/sessions/" + workspace_fingerprint(workspace_) +
                "/\nStart `velq` to create a session, then rerun with `--resume latest`.\n"
                "Note: velq partitions sessions per workspace fingerprint; sessions from other CWDs are invisible.");
}

TEST_F(SessionStoreTest, AliasesLoadTheNewestSession) {
  save("old.jsonl", "old", 1);
  save("new.jsonl", "new", 2);
  for (const char* alias : {"Last", "LATEST", "recent"}) {
    auto loaded = store_->load_session(alias);
    ASSERT_TRUE(loaded) << alias << ": " << loaded.error().to_string();
    EXPECT_EQ(loaded->handle.id, "new");
    // The handle and the loaded session must agree on the id, however the alias was spelled.
    EXPECT_EQ(loaded->session.session_id, "new");
  }
  // Not an alias, so it is looked up as a file name and fails although sessions exist; the message
  // points to the real alias.
  auto path_like = store_->load_session("latest.jsonl");
  ASSERT_FALSE(path_like);
  EXPECT_EQ(path_like.error().to_string(),
            "session not found: latest.jsonl\nHint: managed sessions live in .velq/sessions/" +
                workspace_fingerprint(workspace_) +
                "/ (workspace-specific partition).\nTry `latest` for the most recent session or `/session list` in "
                "the REPL.");
}

TEST_F(SessionStoreTest, ResolvesIdsAndPaths) {
  const fs::path json = save("session-1.json", "session-1", 1);
  auto by_id = store_->resolve_reference("session-1");
  ASSERT_TRUE(by_id) << by_id.error().to_string();
  // With no .jsonl file of that name present, the lookup falls back to .json.
  EXPECT_EQ(by_id->path, json);
  EXPECT_EQ(by_id->id, "session-1");
  const fs::path jsonl = save("session-1.jsonl", "session-1", 1);
  // Now both files exist and .jsonl is preferred.
  EXPECT_EQ(store_->resolve_reference("session-1")->path, jsonl);

  // A file of that name in the workspace root comes first.
  write_file((workspace_ / "session-1").string(), "");
  EXPECT_EQ(store_->resolve_reference("session-1")->path, workspace_ / "session-1");

  // Relative paths are taken from the workspace root, not the process cwd.
  fs::create_directories(workspace_ / "sub");
  Session s;
  s.session_id = "stored-id";
  s.workspace_root = workspace_;
  ASSERT_TRUE(s.save_to_path(workspace_ / "sub" / "x.jsonl"));
  auto rel = store_->resolve_reference("sub/x.jsonl");
  ASSERT_TRUE(rel) << rel.error().to_string();
  // Resolving takes the id from the file name without its extension, since the stored id is
  // "stored-id".
  EXPECT_EQ(rel->id, "x");
  EXPECT_EQ(rel->path, workspace_ / "sub" / "x.jsonl");
  // Loading names the session by its stored id, not by its file.
  auto loaded = store_->load_session("sub/x.jsonl");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->handle.id, "stored-id");

  auto missing = store_->resolve_reference("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().to_string().starts_with("session not found: nope\n"));
}

TEST_F(SessionStoreTest, RefusesSessionsOfAnotherWorkspace) {
  const fs::path other = dir_.path() + "/other";
  fs::create_directories(other);
  // The file lies in this store's folder, but the root recorded inside it decides: location does
  // not outweigh a stored workspace.
  save("foreign.jsonl", "foreign", 1, other);
  auto loaded = store_->load_session("foreign");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SessionControlError::Kind::WorkspaceMismatch);
  EXPECT_EQ(loaded.error().to_string(),
            "session workspace mismatch: expected " + workspace_.string() + ", found " + other.string());
}

TEST_F(SessionStoreTest, LegacyFileWithoutWorkspaceIsBoundByItsLocation) {
  // One JSON object with no workspace field, so only the place of the file can tell where it
  // belongs.
  const std::string legacy = "{\"version\":1,\"session_id\":\"legacy\",\"messages\":[]}";
  write_file((store_->sessions_root() / "legacy.json").string(), legacy);
  auto inside = store_->load_session("legacy");
  ASSERT_TRUE(inside) << inside.error().to_string();
  EXPECT_EQ(inside->session.session_id, "legacy");

  const fs::path outside = dir_.path() + "/legacy.json";
  write_file(outside.string(), legacy);
  // The same text as the file accepted above. Outside the store's folder nothing ties it to this
  // workspace, so it is refused with advice on how to bind it.
  auto refused = store_->load_session(outside.string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "session is missing workspace binding: " + outside.string() +
                                             "\nOpen it from its original workspace or re-save it from " +
                                             workspace_.string() + ".");
}

TEST_F(SessionStoreTest, UnloadableFileIsASessionError) {
  // This is valid JSON but not an object, so the check of the record's type refuses it and not the
  // JSON parser.
  write_file((store_->sessions_root() / "bad.jsonl").string(), "[1]\n");
  auto loaded = store_->load_session("bad");
  ASSERT_FALSE(loaded);
  // The store passes the session's own error text on unchanged, under a kind of its own.
  EXPECT_EQ(loaded.error().kind, SessionControlError::Kind::Session);
  EXPECT_EQ(loaded.error().to_string(), "JSONL record at line 1 must be an object");
}

TEST_F(SessionStoreTest, NewSessionFilesAreClaimedOnceAndPrivate) {
  Session first = Session::create();
  first.workspace_root = workspace_;
  // Another process already holds the name: the new session moves to a fresh id.
  write_file((store_->sessions_root() / (first.session_id + ".jsonl")).string(), "");
  const std::string taken = first.session_id;
  // The session is passed by reference and its id may change here, so a caller must read
  // session_id and the handle after this call, not before.
  auto handle = store_->create_session_file(first);
  ASSERT_TRUE(handle) << handle.error().to_string();
  EXPECT_NE(first.session_id, taken);
  EXPECT_EQ(handle->id, first.session_id);
  EXPECT_EQ(handle->path, store_->sessions_root() / (first.session_id + ".jsonl"));

  auto loaded = store_->load_session(first.session_id);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->session.session_id, first.session_id);

  struct stat st {};
  ASSERT_EQ(::stat(handle->path.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits along with setuid, setgid and
  // sticky, so any extra bit fails the test too.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(store_->sessions_root().c_str(), &st), 0);
  // The folder needs the execute bit as well, or its owner could not open files in it.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(SessionStoreTest, SessionsWithoutMessagesAreNeitherListedNorLatest) {
  set_mtime(save("old.jsonl", "old", 10), 1);
  // Newer by every measure, but empty: a failed run or a REPL opened and closed.
  set_mtime(save("empty.jsonl", "empty", 90, std::nullopt, 0), 9);
  // The empty session has snapshot time 90 against 10 and the newer file time, so only its lack of
  // messages keeps it out.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{"old"}));
  EXPECT_EQ(store_->latest_session()->id, "old");
  auto latest = store_->load_session("latest");
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(latest->handle.id, "old");
  // Still there by its id.
  EXPECT_TRUE(store_->read_session("empty"));

  // With just the empty session left, "latest" fails as it does in an empty store.
  fs::remove(store_->sessions_root() / "old.jsonl");
  EXPECT_EQ(store_->latest_session().error().kind, SessionControlError::Kind::NoManagedSessions);
}

// A listing reads a session's head and counts its message lines: it never
// parses the messages, so a long session costs it little. A session whose
// later message lines are damaged is therefore listed by its head (its
// stored id, every message line counted) and picked as the latest; loading
// it is what meets the damage.
TEST_F(SessionStoreTest, ListingCountsMessageLinesWithoutParsingThem) {
  set_mtime(save("older.jsonl", "older", 10, std::nullopt, 3), 1);
  // The file name and the stored id differ on purpose, which shows that the listed id was read
  // from the head.
  const fs::path big = save("big.jsonl", "stored-id", 20);
  std::string junk(1000, 'x');
  {
    // The inner block closes the stream before the file time is set; text flushed later would move
    // that time again.
    std::ofstream out(big, std::ios::app | std::ios::binary);
    // The bare x characters are not valid JSON, so a parser would stop at the first of these
    // lines, yet each still names its type as a message. Together they come to about 2 MB.
    for (int i = 0; i < 2000; ++i) out << R"({"message":)" << junk << i << R"(,"type":"message"})" << '\n';
  }
  set_mtime(big, 9);
  auto list = store_->list_sessions();
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "stored-id");
  // One message from save() and the 2000 damaged lines.
  EXPECT_EQ((*list)[0].message_count, 2001u);
  EXPECT_EQ((*list)[0].updated_at_ms, 20u);
  EXPECT_EQ((*list)[1].id, "older");
  EXPECT_EQ((*list)[1].message_count, 3u);

  auto latest = store_->latest_session();
  ASSERT_TRUE(latest) << latest.error().to_string();
  EXPECT_EQ(latest->id, "stored-id");
  EXPECT_EQ(latest->message_count, 2001u);
  auto loaded = store_->load_session("latest");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, SessionControlError::Kind::Session);
  EXPECT_TRUE(loaded.error().to_string().starts_with("invalid JSONL record at line 3: ")) << loaded.error().to_string();
}

TEST_F(SessionStoreTest, LoadingAnswersToolUsesLeftWithoutResults) {
  Session s = Session::create();
  s.workspace_root = workspace_;
  ConversationMessage use;
  use.role = MessageRole::Assistant;
  use.blocks.push_back(ToolUseBlock{"toolu_1", "bash", "{}", std::nullopt});
  s.messages = {ConversationMessage::user_text("go"), use};
  const fs::path path = store_->sessions_root() / "cut.jsonl";
  ASSERT_TRUE(s.save_to_path(path));

  auto loaded = store_->load_session("cut");
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // Two saved messages and the added result, which must stand directly behind the tool use.
  ASSERT_EQ(loaded->session.messages.size(), 3u);
  EXPECT_EQ(loaded->session.messages[2],
            ConversationMessage::tool_result("toolu_1", "bash", kInterruptedToolOutput, true));
  // Written like any pushed message.
  EXPECT_EQ(Session::load_from_path(path)->messages, loaded->session.messages);
}

// Reads the raw bytes, so that two reads of a file can be compared exactly.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Another process holding a session file's writer lock until it is killed.
class OtherProcessHolding {
 public:
  // Returns only after the child has reported on its lock, so a test can rely on the file being
  // held from the next line on. The child sends one byte through the pipe, and a failed lock is
  // reported as a test failure here.
  explicit OtherProcessHolding(const fs::path& session_path) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // This local variable holds the lock. The loop below never ends, so its destructor does not
      // run, and the child never gets back into the test code.
      auto lock = lock_session_file(session_path);
      // Two checks: the call succeeded, and it returned a lock that is really held.
      const char answer = lock && *lock ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      // pause() returns after a handled signal, hence the loop.
      for (;;) ::pause();
    }
    ::close(ready[1]);
    // The parent's copy of the write end is closed by now, so if the child dies early the read
    // meets the end of the pipe and fails the test instead of waiting forever.
    char answer = 0;
    EXPECT_EQ(::read(ready[0], &answer, 1), 1);
    EXPECT_EQ(answer, 'y');
    ::close(ready[0]);
  }
  ~OtherProcessHolding() { crash(); }
  // As a crash would: no destructor runs, so the lock file stays behind.
  void crash() {
    // Needed for more than a second call: kill() with -1, the value after a failed fork, would
    // signal every process this one is allowed to.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child has been reaped and its number may be given to another process, so it must not be
    // signalled again by the destructor.
    pid_ = -1;
  }
  // Has to be read before crash(), which resets it to -1.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(SessionStoreTest, ASessionAnotherProcessHoldsIsRefusedUntouchedUntilTheHolderIsGone) {
  // A tool use without its result: loading would append the repair.
  Session s = Session::create();
  s.workspace_root = workspace_;
  ConversationMessage use;
  use.role = MessageRole::Assistant;
  use.blocks.push_back(ToolUseBlock{"toolu_1", "bash", "{}", std::nullopt});
  s.messages = {ConversationMessage::user_text("go"), use};
  const fs::path path = store_->sessions_root() / (s.session_id + ".jsonl");
  ASSERT_TRUE(s.save_to_path(path));
  // The exact bytes, to prove below that neither the refusal nor the plain read touched the file.
  const std::string before = read_all(path);

  // Started after the save, so the child locks a file that is already complete.
  OtherProcessHolding other(path);
  auto refused = store_->load_session(s.session_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, SessionControlError::Kind::InUse);
  EXPECT_EQ(refused.error().holder_pid, other.pid());
  // Only the first line is compared; any text after it is left open.
  EXPECT_EQ(refused.error().to_string().substr(0, refused.error().to_string().find('\n')),
            fmt::format("session {} is in use by another velq process (pid {}): {}", s.session_id, other.pid(),
                        path.string()));
  EXPECT_EQ(read_all(path), before);

  Session bound = Session::create();
  auto bind = store_->bind_session_file(bound, store_->create_handle(s.session_id));
  ASSERT_FALSE(bind);
  EXPECT_EQ(bind.error().kind, SessionControlError::Kind::InUse);
  // A refused bind must leave the session detached, or its later messages could be written to a
  // file another process holds.
  EXPECT_FALSE(bound.persistence);
  // A new session never takes a held name.
  Session fresh = Session::create();
  // Forces the clash: create_session_file has to move to a new id, as it does for a name that is
  // taken but not locked.
  fresh.session_id = s.session_id;
  ASSERT_TRUE(store_->create_session_file(fresh));
  EXPECT_NE(fresh.session_id, s.session_id);

  // Reading needs no lock and writes nothing.
  auto read = store_->read_session(s.session_id);
  ASSERT_TRUE(read) << read.error().to_string();
  // The session that was read is not attached to the file, which is what lets it do without the
  // lock.
  EXPECT_FALSE(read->session.persistence);
  EXPECT_EQ(read_all(path), before);

  other.crash();
  ASSERT_TRUE(fs::exists(session_lock_path(path)));  // the crash left it
  auto loaded = store_->load_session(s.session_id);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  // The load that was refused before now succeeds and adds the missing result to the two saved
  // messages.
  EXPECT_EQ(loaded->session.messages.size(), 3u);
  // The lock file left behind was taken over: it now holds this process's number and a newline.
  // `loaded` is still alive here, so the lock has not been released.
  EXPECT_EQ(read_all(session_lock_path(path)), std::to_string(::getpid()) + "\n");
}

TEST_F(SessionStoreTest, WithinOneProcessASessionIsSharedAndItsLockGoesWithTheLastCopy) {
  Session s = Session::create();
  s.workspace_root = workspace_;
  auto handle = store_->create_session_file(s);
  ASSERT_TRUE(handle) << handle.error().to_string();
  // Creating the file also attaches it to the session and takes the lock, with no separate load.
  ASSERT_TRUE(s.persistence && s.persistence->lock);
  const fs::path lock_file = session_lock_path(handle->path);
  EXPECT_TRUE(fs::exists(lock_file));
  {
    auto again = store_->load_session(handle->id);
    ASSERT_TRUE(again) << again.error().to_string();
    // Both sessions refer to the same lock and not to two locks on one file, so neither can
    // release it while the other is in use.
    EXPECT_EQ(again->session.persistence->lock, s.persistence->lock);
    // Re-attaching the same file keeps the lock; another file has none.
    Session copy = again->session;
    copy = std::move(copy).with_persistence_path(handle->path);
    EXPECT_EQ(copy.persistence->lock, s.persistence->lock);
    copy = std::move(copy).with_persistence_path(store_->sessions_root() / "other.jsonl");
    // A lock belongs to one path. If it moved along to the new path, the session would seem to
    // hold a file it never locked.
    EXPECT_FALSE(copy.persistence->lock);
  }
  // `again` and `copy` ended with the block, so this drops the last owner. The handle is still
  // there, but it does not keep the lock.
  s = Session();
  EXPECT_FALSE(fs::exists(lock_file));
  // Releasing the lock removes just the lock file; the session itself stays on disk.
  EXPECT_TRUE(fs::exists(handle->path));
}

}  // namespace
}  // namespace runtime::session
