#include "runtime/workspace/drafts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "../../../test_support/temp_dir.h"

namespace {

using runtime::file_redirect::is_in_drafts;
using runtime::file_redirect::redirect_to_drafts;
using velq_test::TempDir;

TEST(IsInDrafts, WholeComponents) {
  const std::filesystem::path ws = "/w";
  EXPECT_TRUE(is_in_drafts("/w/.drafts/a/b.md", ws));
  EXPECT_FALSE(is_in_drafts("/w/.draftsx/b.md", ws));
  EXPECT_FALSE(is_in_drafts(".drafts/b.md", ws));
  EXPECT_FALSE(is_in_drafts("/other/.drafts/b.md", ws));
}

TEST(RedirectToDrafts, FirstNameThenTimedNames) {
  TempDir ws;
  EXPECT_EQ(redirect_to_drafts("notes/plan.md", ws.path()), ws.path() / ".drafts/plan.md");
  EXPECT_TRUE(std::filesystem::is_directory(ws.path() / ".drafts"));
  EXPECT_EQ(redirect_to_drafts("/x/..", ws.path()), ws.path() / ".drafts/draft");

  struct Case {
    const char* name;
    const char* expected;  // a regular expression over the file name
  };
  const Case cases[] = {
      {"plan.md", R"(plan_\d{13}\.md)"},
      {"NOTES", R"(NOTES_\d{13})"},
      {"notes.tar.gz", R"(notes\.tar_\d{13}\.gz)"},
      {".env", R"(\.env_\d{13})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ws.write(std::string(".drafts/") + c.name, "taken");
    const auto got = redirect_to_drafts(std::string("elsewhere/") + c.name, ws.path());
    EXPECT_EQ(got.parent_path(), ws.path() / ".drafts");
    EXPECT_TRUE(std::regex_match(got.filename().string(), std::regex(c.expected))) << got;
  }
}

TEST(RedirectToDrafts, SameMillisecondNeverSharesAName) {
  TempDir ws;
  ws.write(".drafts/a.txt", "taken");
  std::set<std::filesystem::path> names;
  for (int i = 0; i < 50; ++i) {
    const auto p = redirect_to_drafts("a.txt", ws.path());
    EXPECT_TRUE(names.insert(p).second) << p;
  }
}

TEST(RedirectToDrafts, PathAlreadyInDraftsIsKept) {
  TempDir ws;
  ws.write(".drafts/plan.md", "taken");
  EXPECT_EQ(redirect_to_drafts(ws.path() / ".drafts/plan.md", ws.path()), ws.path() / ".drafts/plan.md");
  EXPECT_EQ(redirect_to_drafts(".drafts/plan.md", ws.path()), ".drafts/plan.md");
}

TEST(RedirectToDrafts, UncreatableFolderGivesThePathBack) {
  TempDir ws;
  const std::string file = ws.write("not-a-dir", "");
  EXPECT_EQ(redirect_to_drafts("notes/plan.md", file), "notes/plan.md");
}

}  // namespace
