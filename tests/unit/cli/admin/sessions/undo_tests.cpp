/*
 * Checks how the last file edit of a conversation is found and reversed. The search walks tool
 * results from newest to oldest and yields the path and the content before the edit; applying it
 * writes that content back, or deletes the file if there was none. The search takes the ids
 * already undone as an argument, so repeated undo works only if the caller adds the id after each
 * success.
 */
#include "cli/admin/undo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace velq::cli::undo {
namespace {

namespace fs = std::filesystem;
using runtime::session::ConversationMessage;

ConversationMessage result(std::string id, std::string tool, std::string output, bool is_error = false) {
  return ConversationMessage::tool_result(std::move(id), std::move(tool), output, is_error);
}

// Builds the JSON an edit tool returns. A null original means the file did not exist before, so
// undoing the edit deletes it.
std::string edit_output(const std::string& path, const nlohmann::json& original) {
  return nlohmann::json{{"filePath", path}, {"originalFile", original}, {"structuredPatch", nlohmann::json::array()}}
      .dump();
}

TEST(FindLastUndoableEdit, NewestSuccessfulEditNotYetUndone) {
  // Read from the end, t7 to t3 are passed over, each for its own reason, and t2 is the answer. In
  // t6 the number in filePath is not made good by the valid file_path beside it.
  std::vector<ConversationMessage> messages = {
      result("t1", "write_file", edit_output("a.txt", nullptr)),
      result("t2", "edit_file", edit_output("a.txt", "v1")),
      result("t3", "read_file", edit_output("a.txt", "no")),          // not an edit tool
      result("t4", "edit_file", edit_output("a.txt", "v2"), true),    // failed
      result("t5", "edit_file", "not json"),                          // malformed
      result("t6", "edit_file", R"({"filePath": 5, "file_path": "b.txt"})"),  // non-string path
      result("t7", "edit_file", R"(["a.txt"])"),                      // not an object
  };
  auto edit = find_last_undoable_edit(messages, {});
  ASSERT_TRUE(edit);
  EXPECT_EQ(*edit, (UndoableEdit{"t2", "edit_file", "a.txt", "v1"}));
  // With t2 marked as undone the search goes on to t1, whose null original arrives as nullopt and
  // not as empty text.
  edit = find_last_undoable_edit(messages, {"t2"});
  ASSERT_TRUE(edit);
  EXPECT_EQ(*edit, (UndoableEdit{"t1", "write_file", "a.txt", std::nullopt}));
  EXPECT_FALSE(find_last_undoable_edit(messages, {"t1", "t2"}));
  EXPECT_FALSE(find_last_undoable_edit({}, {}));
}

TEST(FindLastUndoableEdit, ReadsSnakeCaseFallbacksAndHookFeedback) {
  std::vector<ConversationMessage> messages = {
      result("t1", "edit_file", R"({"file_path": "c.txt", "original_file": "old"})"),
      result("t2", "edit_file",
             edit_output("d.txt", "before") + "\n\nHook feedback:\nformatted the file"),
  };
  EXPECT_EQ(find_last_undoable_edit(messages, {}), (UndoableEdit{"t2", "edit_file", "d.txt", "before"}));
  EXPECT_EQ(find_last_undoable_edit(messages, {"t2"}), (UndoableEdit{"t1", "edit_file", "c.txt", "old"}));
  // A non-string originalFile is no prior content; it is not replaced by original_file.
  std::vector<ConversationMessage> odd = {
      result("t3", "write_file", R"({"filePath": "e.txt", "originalFile": 3, "original_file": "x"})")};
  EXPECT_EQ(find_last_undoable_edit(odd, {}), (UndoableEdit{"t3", "write_file", "e.txt", std::nullopt}));
}

TEST(FindLastUndoableEdit, BlocksWithinAMessageFromLastToFirst) {
  ConversationMessage m;
  m.role = runtime::session::MessageRole::Tool;
  // Both blocks belong to one message, so walking the messages backwards is not enough: the blocks
  // inside must be walked backwards too.
  m.blocks.push_back(runtime::session::ToolResultBlock{"first", "edit_file", edit_output("f", "1"), false});
  m.blocks.push_back(runtime::session::ToolResultBlock{"second", "edit_file", edit_output("f", "2"), false});
  std::vector<ConversationMessage> messages = {m};
  EXPECT_EQ(find_last_undoable_edit(messages, {})->tool_use_id, "second");
}

class ApplyUndoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "velq-undo-XXXXXX").string();
    dir_ = fs::canonical(::mkdtemp(tmpl.data()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // A file that cannot be opened reads as empty text, so tests that care about the difference ask
  // the file system for existence or size.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(ApplyUndoTest, TwoEditsOfOneFileRestoreNewestFirst) {
  auto file = (dir_ / "a.txt").string();
  // The unnamed stream closes at the end of the statement, so the content is on disk before the
  // undo runs.
  std::ofstream(file) << "v3";
  std::vector<ConversationMessage> messages = {result("t1", "edit_file", edit_output(file, "v1")),
                                               result("t2", "edit_file", edit_output(file, "v2"))};
  std::set<std::string> undone;
  // The file holds v3. The first round undoes t2 and restores v2, the second undoes t1 and
  // restores v1, both two bytes long.
  for (const char* expected : {"v2", "v1"}) {
    auto edit = find_last_undoable_edit(messages, undone);
    ASSERT_TRUE(edit);
    auto line = apply_undo(*edit);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, "Restored " + file + " (2 bytes) — undone edit_file");
    EXPECT_EQ(read(file), expected);
    // Without this the next search would find t2 again and the file would stay at v2.
    undone.insert(edit->tool_use_id);
  }
  EXPECT_FALSE(find_last_undoable_edit(messages, undone));
}

TEST_F(ApplyUndoTest, EmptyPriorContentTruncates) {
  auto file = (dir_ / "b.txt").string();
  std::ofstream(file) << "something";
  // An empty string is known prior content, unlike nullopt, so the file is cut to zero bytes and
  // kept.
  auto line = apply_undo({"t", "write_file", file, std::string()});
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Restored " + file + " (0 bytes) — undone write_file");
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(ApplyUndoTest, NewFileIsDeletedThenReportedAbsent) {
  auto file = (dir_ / "new.txt").string();
  std::ofstream(file) << "created";
  UndoableEdit edit{"t", "write_file", file, std::nullopt};
  EXPECT_EQ(apply_undo(edit), "Deleted " + file + " — undone write_file (file was newly created)");
  EXPECT_FALSE(fs::exists(file));
  // The same edit again is still a success, with a different line, because the wanted state is
  // already reached.
  EXPECT_EQ(apply_undo(edit), "Already absent: " + file + " — undone write_file (file was newly created)");
}

TEST_F(ApplyUndoTest, FileSystemErrorsAreReturned) {
  fs::create_directory(dir_ / "sub");
  // No prior content asks for deletion, but the path is a directory, so an error comes back.
  auto removal = apply_undo({"t", "write_file", (dir_ / "sub").string(), std::nullopt});
  ASSERT_FALSE(removal);
  EXPECT_TRUE(fs::exists(dir_ / "sub"));  // a directory is never removed
  // The parent directory does not exist and is not created on the way; the system's error text
  // reaches the caller.
  auto write = apply_undo({"t", "edit_file", (dir_ / "missing" / "x.txt").string(), "data"});
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().find("No such file or directory"), std::string::npos) << write.error();
}

}  // namespace
}  // namespace velq::cli::undo
