#include "tools/file_handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../test_support/dispatch_context.h"
#include "../../../test_support/handler_table.h"
#include "../../../test_support/temp_dir.h"
#include "support/abort_signal.h"
#include "tools/dispatch.h"

namespace {

using velq_test::TempDir;

nlohmann::json parsed(const tools::ToolResult& r) {
  EXPECT_TRUE(r) << r.error();
  return r ? nlohmann::json::parse(*r) : nlohmann::json();
}

TEST(IoToString, PrefixByCategory) {
  using runtime::file_ops::IoError;
  using runtime::file_ops::IoErrorKind;
  EXPECT_EQ(tools::io_to_string(IoError{IoErrorKind::not_found, "No such file or directory (os error 2)"}),
            "file not found: No such file or directory (os error 2)");
  EXPECT_EQ(tools::io_to_string(IoError{IoErrorKind::permission_denied, "m"}), "permission denied: m");
  EXPECT_EQ(tools::io_to_string(IoError{IoErrorKind::already_exists, "m"}), "already exists: m");
  EXPECT_EQ(tools::io_to_string(IoError{IoErrorKind::invalid_data, "file appears to be binary"}),
            "file appears to be binary");
}

TEST(PreviewText, CountsCharactersAndTrimsTheCut) {
  EXPECT_EQ(tools::preview_text("a\xC3\xA9" "cdefghijk", 5), "a\xC3\xA9" "cde\xE2\x80\xA6");
  EXPECT_EQ(tools::preview_text("ab   cd", 4), "ab\xE2\x80\xA6");
  EXPECT_EQ(tools::preview_text("abcd", 4), "abcd");
  EXPECT_EQ(tools::preview_text("abc", 0), "\xE2\x80\xA6");
}

TEST(FileHandlers, ReadRendersPrettyRecordOrErrorText) {
  TempDir dir;
  const std::string path = dir.write("a.txt", "one\ntwo\n");
  auto ok = tools::run_read_file(velq_test::start_workspace(), {path, 1, std::nullopt});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->starts_with("{\n  \"type\": \"text\",\n  \"file\": {\n    \"filePath\""));
  EXPECT_EQ(parsed(ok)["file"]["content"], "two");
  auto missing = tools::run_read_file(velq_test::start_workspace(), {dir.str("nope"), std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("file not found: ")) << missing.error();
}

TEST(FileHandlers, DraftWritesLandInDraftsOnce) {
  TempDir dir;
  const support::Workspace cwd(dir.path());
  auto first = parsed(tools::run_write_file(cwd, {"notes/scratch.tmp", "v1"}));
  EXPECT_EQ(first["filePath"], dir.str(".drafts/scratch.tmp"));
  EXPECT_EQ(first["type"], "create");
  // Writing the draft again where it lies updates it: no second copy.
  auto again = parsed(tools::run_write_file(cwd, {".drafts/scratch.tmp", "v2"}));
  EXPECT_EQ(again["filePath"], dir.str(".drafts/scratch.tmp"));
  EXPECT_EQ(again["type"], "update");
  EXPECT_EQ(dir.read(".drafts/scratch.tmp"), "v2");
  // A deliverable stays where it was asked for.
  auto real = parsed(tools::run_write_file(cwd, {"src/lib.cpp", "int x;"}));
  EXPECT_EQ(real["filePath"], dir.str("src/lib.cpp"));
}

TEST(FileHandlers, EditClassifiesByCurrentText) {
  TempDir dir;
  const support::Workspace cwd(dir.path());
  dir.write(".drafts/old.tmp", "alpha");
  auto in_place = parsed(tools::run_edit_file(cwd, {".drafts/old.tmp", "alpha", "beta", std::nullopt}));
  EXPECT_EQ(in_place["filePath"], dir.str(".drafts/old.tmp"));
  EXPECT_EQ(dir.read(".drafts/old.tmp"), "beta");

  auto missing = tools::run_edit_file(cwd, {"gone.txt", "a", "b", true});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("file not found: ")) << missing.error();
  auto empty_old = tools::run_edit_file(cwd, {".drafts/old.tmp", "", "x", std::nullopt});
  ASSERT_FALSE(empty_old);
  EXPECT_EQ(empty_old.error(), "old_string must not be empty");
}

TEST(FileHandlers, SearchesThroughDispatch) {
  TempDir dir;
  dir.write("src/a.rs", "fn a() {}\n");
  dir.write("src/b.txt", "fn b\n");
  velq_test::HandlerTable handlers;
  tools::install_file_handlers(*handlers);
  auto glob = parsed(handlers.run("glob_search", {{"pattern", "**/*.rs"}, {"path", dir.str()}}, velq_test::any_call()));
  EXPECT_EQ(glob["filenames"], nlohmann::json::array({dir.str("src/a.rs")}));
  EXPECT_EQ(glob["numFiles"], 1);
  auto grep = parsed(handlers.run(
      "grep_search", {{"pattern", "fn \\w"}, {"path", dir.str()}, {"output_mode", "content"}, {"type", "rs"}},
      velq_test::any_call()));
  EXPECT_EQ(grep["content"], dir.str("src/a.rs") + ":1:fn a() {}");
  EXPECT_EQ(grep["numLines"], 1);
  auto bad = handlers.run("grep_search", {{"pattern", "(x"}, {"path", dir.str()}}, velq_test::any_call());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("regex parse error:")) << bad.error();
  // The turn's abort signal reaches the searches.
  support::AbortSignal abort;
  abort.abort();
  for (const char* tool : {"glob_search", "grep_search"}) {
    auto stopped = tools::execute_tool_with_enforcer(*handlers, nullptr, tool, {{"pattern", "fn"}, {"path", dir.str()}},
                                                     &abort, velq_test::any_call());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), runtime::file_ops::kSearchInterrupted);
  }
}

// A path holding NUL is refused by the input reader, before the permission
// check or the tool looks at the disk: nothing is created.
TEST(FileHandlers, NulInAPathIsRefusedBeforeAnyFileCall) {
  TempDir dir;
  velq_test::HandlerTable handlers;
  tools::install_file_handlers(*handlers);
  const std::string bad = dir.str("made") + std::string(1, '\0') + "/x.txt";
  struct Call {
    const char* tool;
    nlohmann::json input;
  };
  const Call calls[] = {
      {"write_file", {{"path", bad}, {"content", "x"}}},
      {"read_file", {{"path", bad}}},
      {"edit_file", {{"path", bad}, {"old_string", "a"}, {"new_string", "b"}}},
      {"glob_search", {{"pattern", "*.rs"}, {"path", bad}}},
      {"glob_search", {{"pattern", bad}}},
      {"grep_search", {{"pattern", "x"}, {"path", bad}}},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.tool);
    auto out = handlers.run(c.tool, c.input, velq_test::any_call());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), tools::kNulInPath);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "made"));
}

}  // namespace
