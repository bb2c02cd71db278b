/*
 * Checks how the facts behind a prompt are gathered: instruction files found by walking the
 * directories from the root down to the working directory, and git facts read from a work tree.
 * The file tests mostly run on an in-memory file system whose reads can be made to fail, and pass
 * in a string stream to catch warnings. The git tests build a real repository in a temporary
 * directory and change it step by step, so each block there depends on the state the earlier ones
 * left.
 */
#include "runtime/prompt/project_context.h"

#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/session/fs_backend.h"
#include "support/small_file.h"
#include "test_util.h"

namespace runtime::prompt {
namespace {

using runtime::fs_backend::MemoryFsBackend;
using runtime::fs_backend::StdFsBackend;
using ::testing::HasSubstr;
using namespace runtime::prompt::test;

// A memory file system where some paths cannot be read.
class DenyingFs final : public MemoryFsBackend {
 public:
  // Compared as whole strings with the path given to read(), so an entry must be spelled exactly
  // as discovery builds it, such as "/a/b/AGENTS.md".
  std::vector<std::string> denied;
  runtime::fs_backend::FsResult<std::string> read(const std::string& path) const override {
    for (const auto& d : denied) {
      if (d == path) return std::unexpected(std::make_error_code(std::errc::permission_denied));
    }
    return MemoryFsBackend::read(path);
  }
  // The parent directories are made first, then the file. A failed ASSERT here returns from put()
  // only; the calling test records the failure but runs on.
  void put(const std::string& path, std::string_view text) {
    ASSERT_TRUE(create_dir_all(fs::path(path).parent_path().string()));
    ASSERT_TRUE(write(path, text));
  }
};

std::vector<std::string> paths_of(const std::vector<ContextFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path.string());
  return out;
}

TEST(InstructionFiles, DiscoveredFromTheRootDownWithBothCandidatesPerDirectory) {
  DenyingFs mem;
  mem.put("/AGENTS.md", "root");
  mem.put("/a/b/AGENTS.md", "b");
  mem.put("/a/b/.orvane/velloq/AGENTS.md", "b velloq");
  mem.put("/a/b/c/AGENTS.md", " \n\t\n");  // blank: skipped
  // The trailing slash leaves the last path component empty. It must not add a directory level or
  // change the paths reported.
  auto files = discover_instruction_files(fs::path("/a/b/c/"), mem);
  ASSERT_TRUE(files);
  EXPECT_EQ(paths_of(*files), (std::vector<std::string>{"/AGENTS.md", "/a/b/AGENTS.md", "/a/b/.orvane/velloq/AGENTS.md"}));
  EXPECT_EQ((*files)[0].content, "root");
}

TEST(InstructionFiles, TheOutermostCopyOfARepeatedTextWins) {
  DenyingFs mem;
  mem.put("/a/AGENTS.md", "# Rules\nUse tabs.\n\nTest first.\n");
  // Normalises to the same text as the copy in /a: trailing blanks and the carriage return go, and
  // three blank lines become one. Repeats are thus found on normalised text, not on raw bytes.
  mem.put("/a/b/AGENTS.md", "# Rules   \r\nUse tabs.\t\n\n\n\nTest first.\n\n");
  mem.put("/a/b/c/AGENTS.md", "# Rules\nUse tabs.\nTest first.\n");  // one blank line fewer: different
  auto files = discover_instruction_files(fs::path("/a/b/c"), mem);
  ASSERT_TRUE(files);
  EXPECT_EQ(paths_of(*files), (std::vector<std::string>{"/a/AGENTS.md", "/a/b/c/AGENTS.md"}));
}

TEST(InstructionFiles, NormalisedText) {
  // Trimming applies to the two ends of the whole text, while inside it only line ends are
  // trimmed. That is why "  lead kept" loses its indent but "  indented" on a second line keeps
  // it, since indentation can carry meaning in Markdown.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"\n\n  a  \n", "a"},
      {"a\r\n\r\n\r\n\r\nb\r\n", "a\n\nb"},
      {"a \n \n\t\nb", "a\n\nb"},
      {"  lead kept\n", "lead kept"},
      {"x\n  indented\n", "x\n  indented"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(normalize_instruction_text(text), want) << text;
}

TEST(InstructionFiles, AnUnreadableFileIsSkippedWithAWarningNamingItWhereverItSits) {
  DenyingFs mem;
  mem.put("/a/AGENTS.md", "outer");
  mem.put("/a/b/AGENTS.md", "inner");
  ASSERT_TRUE(mem.create_dir_all("/a/.orvane/velloq/AGENTS.md"));  // a directory of that name
  // No file was put at this path. The denied list is checked before the memory lookup, so the read
  // still reports permission_denied, which must give a warning and not end the walk.
  mem.denied = {"/AGENTS.md"};

  std::ostringstream warnings;
  auto files = discover_instruction_files_with(fs::path("/a/b"), mem, warnings);
  ASSERT_TRUE(files);
  EXPECT_EQ(paths_of(*files), (std::vector<std::string>{"/a/AGENTS.md", "/a/b/AGENTS.md"}));
  EXPECT_THAT(warnings.str(), HasSubstr("warning: skipping instruction file /AGENTS.md: "));
  EXPECT_THAT(warnings.str(), HasSubstr("warning: skipping instruction file /a/.orvane/velloq/AGENTS.md: "));

  // The working directory's own file too: one warning, and the rest is kept.
  mem.denied = {"/a/b/AGENTS.md"};
  // A fresh stream, so the warnings of the first run cannot satisfy the check below.
  std::ostringstream again;
  auto rest = discover_instruction_files_with(fs::path("/a/b"), mem, again);
  ASSERT_TRUE(rest);
  EXPECT_EQ(paths_of(*rest), (std::vector<std::string>{"/a/AGENTS.md"}));
  EXPECT_THAT(again.str(), HasSubstr("warning: skipping instruction file /a/b/AGENTS.md: "));
}

TEST(InstructionFiles, AFileOverTheLimitIsReadUpToItWithAWarning) {
  MemoryFsBackend mem;
  ASSERT_TRUE(mem.create_dir_all("/w"));
  // A three-byte character straddles the limit: the cut keeps it whole or not at all.
  std::string big(support::kSmallFileMaxBytes - 1, 'a');
  // The limit leaves one byte after the run of 'a', but the euro sign takes three in UTF-8. A
  // plain byte cut would keep a broken first byte, so the expected text ends one byte short of the
  // limit.
  big += "\u20ac and more";
  ASSERT_TRUE(mem.write("/w/AGENTS.md", big));
  std::ostringstream warnings;
  auto files = discover_instruction_files_with(fs::path("/w"), mem, warnings);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].content, std::string(support::kSmallFileMaxBytes - 1, 'a'));
  EXPECT_THAT(warnings.str(), HasSubstr("warning: instruction file /w/AGENTS.md is larger than 4 MiB"));
}

TEST(InstructionFiles, ADirectoryNamedAgentsInTheWorkingDirectoryIsSkippedOnDisk) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "AGENTS.md");
  StdFsBackend disk;
  std::ostringstream warnings;
  auto files = discover_instruction_files_with(tmp.path(), disk, warnings);
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  EXPECT_THAT(warnings.str(), HasSubstr((tmp.path() / "AGENTS.md").string()));
}

TEST(GitFacts, OutsideAWorkTreeEverythingIsEmpty) {
  TempDir tmp;
  StdFsBackend disk;
  auto ctx = ProjectContext::discover_with_git_fs(tmp.path(), "2026-01-02", disk);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->cwd, tmp.path());
  EXPECT_EQ(ctx->current_date, "2026-01-02");
  EXPECT_FALSE(ctx->git_context);
  EXPECT_FALSE(ctx->git_status);
  EXPECT_FALSE(ctx->git_diff);
  // A directory that does not exist gives an empty result, just like one outside a work tree.
  EXPECT_FALSE(GitContext::detect(tmp.path() / "missing"));
}

TEST(GitFacts, ProbesOfAWorkTree) {
  TempDir tmp;
  const fs::path repo = tmp.path();
  // The git() helper sets init.defaultBranch=main, so the branch name expected below does not
  // depend on the machine's own git settings.
  git(repo, {"init", "-q"});
  write_file(repo / "a.txt", "one\n");
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "first commit"});

  // Clean: only the branch line, no diff.
  auto status = read_git_status(repo);
  ASSERT_TRUE(status);
  // The exact match also shows that the newline git prints after the branch line is removed.
  EXPECT_EQ(*status, "## main");
  EXPECT_FALSE(read_git_diff(repo));
  auto ctx = GitContext::detect(repo);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->branch, "main");
  ASSERT_EQ(ctx->recent_commits.size(), 1u);
  EXPECT_EQ(ctx->recent_commits[0].subject, "first commit");
  EXPECT_TRUE(ctx->staged_files.empty());

  // Only unstaged changes.
  write_file(repo / "a.txt", "two\n");
  auto diff = read_git_diff(repo);
  ASSERT_TRUE(diff);
  EXPECT_THAT(*diff, ::testing::StartsWith("Unstaged changes:\ndiff --git a/a.txt b/a.txt\n"));
  EXPECT_THAT(*diff, ::testing::EndsWith("+two"));
  EXPECT_THAT(*diff, ::testing::Not(HasSubstr("Staged changes:")));

  // Staged and unstaged, in that order.
  write_file(repo / "b.txt", "new\n");
  // The edit to a.txt from the step above is still unstaged, so this one staged file is enough to
  // fill both parts of the diff.
  git(repo, {"add", "b.txt"});
  diff = read_git_diff(repo);
  ASSERT_TRUE(diff);
  EXPECT_THAT(*diff, ::testing::StartsWith("Staged changes:\ndiff --git a/b.txt b/b.txt\n"));
  EXPECT_THAT(*diff, HasSubstr("+new\n\nUnstaged changes:\ndiff --git a/a.txt b/a.txt\n"));
  EXPECT_EQ(GitContext::detect(repo)->staged_files, std::vector<std::string>{"b.txt"});

  // The batch a prompt is built from says the same, a staged rename by its
  // new name and a binary file among the staged ones.
  git(repo, {"mv", "b.txt", "c d.txt"});
  // The explicit length 3 keeps the zero byte and the 'y'; built from the literal alone, the
  // string would end after 'x'. Git takes a file with a zero byte for binary.
  write_file(repo / "bin.dat", std::string("x\0y", 3));
  git(repo, {"add", "bin.dat"});
  const GitFacts facts = probe_git_facts(repo);
  // The batch is compared with the single probes on the same unchanged tree, so the two ways of
  // reading cannot drift apart unnoticed.
  EXPECT_EQ(facts.git_status, read_git_status(repo));
  EXPECT_EQ(facts.git_diff, read_git_diff(repo));
  ASSERT_TRUE(facts.git_context);
  EXPECT_EQ(facts.git_context->staged_files, (std::vector<std::string>{"bin.dat", "c d.txt"}));

  // A subdirectory is inside the work tree too; a detached HEAD has no branch.
  fs::create_directories(repo / "sub");
  // Detaching at the current commit keeps the staged and unstaged changes, so only the branch
  // disappears.
  git(repo, {"checkout", "-q", "--detach"});
  ctx = GitContext::detect(repo / "sub");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->branch, std::nullopt);
}

}  // namespace
}  // namespace runtime::prompt
