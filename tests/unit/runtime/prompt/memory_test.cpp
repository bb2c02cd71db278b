#include "runtime/prompt/memory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/prompt/prompt.h"
#include "runtime/session/fs_backend.h"
#include "test_util.h"

namespace runtime::memory {
namespace {

using entry::MemoryEntry;
using entry::MemoryParseError;
using entry::MemoryType;
using index::IndexPointer;
using runtime::fs_backend::MemoryFsBackend;
using runtime::fs_backend::StdFsBackend;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace runtime::prompt::test;
using Kind = MemoryParseError::Kind;

TEST(MemoryEntryParse, FrontMatterRules) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::expected<MemoryEntry, MemoryParseError> want;
  };
  auto ok = [](std::string name, std::string desc, MemoryType type, std::string body) {
    return std::expected<MemoryEntry, MemoryParseError>(MemoryEntry{name, desc, body, "m.md", type});
  };
  auto err = [](Kind k, std::string v = "") {
    return std::expected<MemoryEntry, MemoryParseError>(std::unexpected(MemoryParseError{k, v}));
  };
  const Case cases[] = {
      {"plain", "---\nname: a\ndescription: d\ntype: user\n---\n\n\nbody\nline  \n\n", ok("a", "d", MemoryType::User, "body\nline")},
      {"crlf and a padded opening line", "---   \r\nname: a\r\ndescription: d\r\ntype: reference\r\n---\r\nb\r\n",
       ok("a", "d", MemoryType::Reference, "b")},
      {"quotes", "---\nname: \"a b\"\ndescription: 'x'\ntype: 'project'\n---\n", ok("a b", "x", MemoryType::Project, "")},
      {"type under metadata", "---\nname: a\ndescription: d\nmetadata:\n  owner: me\n  type: feedback\n---\n",
       ok("a", "d", MemoryType::Feedback, "")},
      {"last value wins", "---\nname: a\nname: b\ndescription: d\ntype: user\n---\n", ok("b", "d", MemoryType::User, "")},
      {"indented type outside metadata", "---\nname: a\ndescription: d\n  type: user\n---\n",
       err(Kind::MissingField, "metadata.type")},
      {"short line ends the metadata block", "---\nname: a\ndescription: d\nmetadata:\nx\n  type: user\n---\n",
       err(Kind::MissingField, "metadata.type")},
      {"empty", "", err(Kind::MissingFrontmatter)},
      {"leading blank line", "\n---\nname: a\n---\n", err(Kind::MissingFrontmatter)},
      {"unterminated", "---\nname: a\ndescription: d\n", err(Kind::UnterminatedFrontmatter)},
      {"capitalised type", "---\nname: a\ndescription: d\ntype: Feedback\n---\n", err(Kind::UnknownType, "Feedback")},
      {"no name", "---\ndescription: d\ntype: user\n---\n", err(Kind::MissingField, "name")},
      {"no description", "---\nname: a\ntype: user\n---\n", err(Kind::MissingField, "description")},
  };
  for (const Case& c : cases) EXPECT_EQ(MemoryEntry::parse(c.text, "m.md"), c.want) << c.name;

  EXPECT_EQ((MemoryParseError{Kind::MissingFrontmatter, ""}).message(), "memory file is missing `---` frontmatter");
  EXPECT_EQ((MemoryParseError{Kind::UnterminatedFrontmatter, ""}).message(), "memory file frontmatter has no closing `---`");
  EXPECT_EQ((MemoryParseError{Kind::MissingField, "name"}).message(), "memory frontmatter missing field `name`");
  EXPECT_EQ((MemoryParseError{Kind::UnknownType, "x"}).message(), "unknown memory type `x`");
}

TEST(MemoryIndexPointers, BulletedLinksWithHooks) {
  const std::vector<IndexPointer> pointers = index::collect_pointers(
      "# Index\n"
      "* [Style](feedback_style.md) - prefers tabs\n"
      "  - [ Role ]( user_role.md ) \u2014 senior engineer\r\n"
      "- [Bare](bare.md)\n"
      "- [Colon](c.md): - \u2014 note\n"
      "-[NoSpace](x.md) hook\n"
      "- [Unclosed](y.md hook\n"
      "- no link here\n");
  EXPECT_EQ(pointers, (std::vector<IndexPointer>{{"Style", "feedback_style.md", "prefers tabs"},
                                                  {"Role", "user_role.md", "senior engineer"},
                                                  {"Bare", "bare.md", std::nullopt},
                                                  {"Colon", "c.md", "note"}}));
}

TEST(MemoryDirectories, KeysAndOverrides) {
  EXPECT_EQ(loader::sanitize_path("/Users/a/my repo"), "-Users-a-my-repo");
  EXPECT_EQ(loader::sanitize_path("caf\u00e9"), "caf-");
  // Past 200 characters: the first 200, "-" and the base-36 magnitude of the
  // text's 32-bit polynomial hash (here negative, as most long texts are).
  EXPECT_EQ(loader::sanitize_path(std::string("/") + std::string(249, 'a')),
            std::string("-") + std::string(199, 'a') + "-wkpu26");
  std::string accents;
  for (int i = 0; i < 201; ++i) accents += "\u00e9";
  EXPECT_EQ(loader::sanitize_path(accents), std::string(200, '-') + "-dz1jr");

  const fs::path outside = "/nonexistent/Users/a/my repo";  // git fails here: the key comes from the path
  EXPECT_EQ(loader::default_memory_dir_for_with(outside, env_of({{"VELLOQ_MEMORY_DIR", "/m"}, {"HOME", "/h"}})), "/m");
  EXPECT_EQ(loader::default_memory_dir_for_with(outside, env_of({{"HOME", "/h"}})),
            "/h/.velq/projects/-nonexistent-Users-a-my-repo/memory");
  EXPECT_EQ(loader::default_memory_dir_for_with(outside, env_of({})), ".velq/projects/-nonexistent-Users-a-my-repo/memory");
  EXPECT_EQ(loader::agent_memory_dir_for_with(outside, " reviewer ", env_of({{"VELLOQ_MEMORY_DIR", "/m"}})),
            "/m/agent-memory/reviewer");
  EXPECT_EQ(loader::agent_memory_dir_for_with(outside, "code reviewer", env_of({{"HOME", "/h"}})),
            "/h/.velq/projects/-nonexistent-Users-a-my-repo/agent-memory/code-reviewer");

  // Inside a work tree the key is the root's, from any subdirectory.
  TempDir tmp;
  fs::path repo = tmp.path() / "my repo";
  fs::create_directories(repo / "src" / "deep");
  git(repo, {"init", "-q"});
  EXPECT_EQ(loader::find_git_root(repo / "src" / "deep"), repo);
  EXPECT_EQ(loader::default_memory_dir_for_with(repo / "src" / "deep", env_of({{"HOME", "/h"}})),
            fs::path("/h/.velq/projects") / loader::sanitize_path(repo.string()) / "memory");
}

TEST(MemoryLoading, OnlyParseableMarkdownFilesSortedByName) {
  TempDir tmp;
  fs::path dir = copy_fixture(tmp, "memory");
  StdFsBackend disk;
  auto idx = MemoryIndex::load(dir, disk);
  ASSERT_TRUE(idx);
  std::vector<std::string> names;
  for (const auto& e : idx->entries) names.push_back(e.name);
  // broken.md and capital.md do not parse; .hidden.md, notes.txt and
  // agent-memory/ are not read; Notes.MD is.
  EXPECT_EQ(names, (std::vector<std::string>{"notes", "style", "user role"}));
  EXPECT_EQ(idx->entries[1].memory_type, MemoryType::Feedback);
  EXPECT_EQ(idx->entries[1].body, "Use tabs.\n**Why:** the team's linters expect them.");
  ASSERT_TRUE(idx->index);
  EXPECT_EQ(idx->index->pointers.size(), 3u);

  MemoryFsBackend mem;
  ASSERT_TRUE(mem.create_dir_all("/m"));
  const std::string file = "---\nname: n\ndescription: d\ntype: user\n---\n";
  ASSERT_TRUE(mem.write("/m/memory.MD", file));
  ASSERT_TRUE(mem.write("/m/b.md", "---\nname: b\ndescription: d\ntype: user\n---\n"));
  ASSERT_TRUE(mem.write("/m/a.md", "---\nname: a\ndescription: d\ntype: user\n---\n"));
  auto entries = loader::load_entries("/m", mem);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_EQ(loader::load_entries("/missing", mem)->size(), 0u);
}

std::string entry_file(const std::string& name, const std::string& body) {
  return "---\nname: " + name + "\ndescription: d\ntype: user\n---\n" + body;
}

TEST(MemorySection, BodiesAreCutAndEntriesKeptWithinTheBudget) {
  MemoryFsBackend mem;
  ASSERT_TRUE(mem.create_dir_all("/m"));
  ASSERT_TRUE(mem.write("/m/MEMORY.md", "  \n\n"));  // blank index: left out
  std::string body = "first\n" + std::string(2494, 'x');
  ASSERT_TRUE(mem.write("/m/a.md", entry_file("a", body)));
  auto idx = MemoryIndex::load("/m", mem);
  ASSERT_TRUE(idx);
  std::string text = idx->render_for_prompt("/m");
  EXPECT_THAT(text, HasSubstr("`/m`"));
  EXPECT_THAT(text, HasSubstr("useful in future conversations.\n\n## Loaded memory files\n\n"));
  EXPECT_THAT(text, EndsWith("- name: a  type: user  description: d\n  body: first\n        " + std::string(1994, 'x') +
                             " [truncated]\n"));

  // Entries of about 1,000 bytes each: a few fit, later ones are dropped
  // and counted, and a short entry after them still gets in.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(mem.write("/m/big" + std::to_string(i) + ".md", entry_file("big" + std::to_string(i), std::string(1000, 'y'))));
  }
  ASSERT_TRUE(mem.write("/m/zz.md", entry_file("zz", "short")));
  idx = MemoryIndex::load("/m", mem);
  ASSERT_TRUE(idx);
  text = idx->render_for_prompt("/m");
  EXPECT_LE(text.size(), kMemorySectionBudget);
  EXPECT_THAT(text, HasSubstr("- name: zz  type: user  description: d\n  body: short\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\n\\[memory\\] [0-9]+ additional entr(y|ies) dropped to fit the 16000-char budget\\.\n$"));
  std::size_t shown = 0;
  for (std::size_t at = text.find("- name: big"); at != std::string::npos; at = text.find("- name: big", at + 1)) ++shown;
  std::string expected_tail = 6 - shown == 1 ? "1 additional entry dropped" : std::to_string(6 - shown) + " additional entries dropped";
  EXPECT_THAT(text, HasSubstr(expected_tail));
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 6u);
}

TEST(MemorySection, AMissingDirectoryIsCreatedAndReadsAsEmpty) {
  TempDir tmp;
  StdFsBackend disk;
  fs::path dir = tmp.path() / "a" / "b" / "memory";
  runtime::prompt::SystemPromptBuilder builder;
  append_to_builder_with(builder, dir, tmp.path(), disk, env_of({}));
  EXPECT_TRUE(fs::is_directory(dir));
  ASSERT_EQ(builder.append_sections.size(), 1u);
  EXPECT_THAT(builder.append_sections[0], EndsWith("## Loaded memory files\n\n(no memory entries loaded)\n"));

  // The default directory comes from the environment when none is given.
  runtime::prompt::SystemPromptBuilder second;
  append_to_builder_with(second, std::nullopt, tmp.path(), disk, env_of({{"VELLOQ_MEMORY_DIR", (tmp.path() / "env").string()}}));
  EXPECT_TRUE(fs::is_directory(tmp.path() / "env"));
  EXPECT_THAT(second.append_sections[0], HasSubstr(std::string("`") + (tmp.path() / "env").string() + "`"));
}

}  // namespace
}  // namespace runtime::memory
