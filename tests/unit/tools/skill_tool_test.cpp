#include "tools/skill_tool.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_env.h"

namespace tools {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A workspace at <tmp>/ws/sub (the working directory), a home and a config
// home, with every environment variable the lookup reads pointed inside.
class SkillLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = base();
    fs::remove_all(root_);
    fs::create_directories(cwd());
    fs::create_directories(home());
  }
  void TearDown() override {
    fs::remove_all(root_);
  }
  fs::path ws() const { return root_ / "ws"; }
  fs::path cwd() const { return ws() / "sub"; }
  fs::path home() const { return root_ / "home"; }
  fs::path config_home() const { return root_ / "config"; }

  std::string found(std::string_view name) {
    auto hit = resolve_skill_path_from_compat_roots(cwd(), name);
    return hit ? hit->lexically_relative(root_).string() : "error: " + hit.error();
  }

  fs::path root_;
  static fs::path base() { return fs::temp_directory_path() / ("velq-skill-" + std::to_string(::getpid())); }
  ScopedEnv home_{"HOME", (base() / "home").string()};
  ScopedEnv config_{"VELLOQ_CONFIG_HOME", (base() / "config").string()};
  ScopedEnv codex_{"CODEX_HOME", std::nullopt};
  ScopedEnv claude_{"CLAUDE_CONFIG_DIR", std::nullopt};
};

TEST_F(SkillLookup, RootOrderFollowsDirectoriesThenHomes) {
  write(cwd() / ".claude/skills/a/SKILL.md", "x");
  write(cwd() / ".omc/commands/a.md", "x");
  write(ws() / ".agents/skills/b/SKILL.md", "x");
  write(config_home() / "commands/c.md", "x");
  write(home() / ".codex/skills/d/SKILL.md", "x");
  const auto roots = skill_lookup_roots(cwd());
  std::vector<std::string> got;
  for (const auto& r : roots)
    got.push_back(r.path.lexically_relative(root_).string() +
                  (r.origin == SkillLookupOrigin::SkillsDir ? " S" : " L"));
  EXPECT_EQ(got, (std::vector<std::string>{"ws/sub/.omc/commands L", "ws/sub/.claude/skills S", "ws/.agents/skills S",
                                           "config/commands L", "home/.codex/skills S"}));
  // The first listing of a path keeps its place.
  std::vector<SkillLookupRoot> dedup;
  push_skill_lookup_root(dedup, cwd() / ".claude/skills", SkillLookupOrigin::SkillsDir);
  push_skill_lookup_root(dedup, cwd() / ".claude/skills", SkillLookupOrigin::LegacyCommandsDir);
  push_skill_lookup_root(dedup, cwd() / "missing", SkillLookupOrigin::SkillsDir);
  ASSERT_EQ(dedup.size(), 1u);
  EXPECT_EQ(dedup[0].origin, SkillLookupOrigin::SkillsDir);
}

TEST_F(SkillLookup, NamesFoundByFolderFileStemAndFrontMatter) {
  write(cwd() / ".claude/skills/review/SKILL.md", "Do X");
  write(cwd() / ".claude/skills/Upper/SKILL.md", "Up");
  write(cwd() / ".claude/skills/x/SKILL.md", "---\nname: \"deploy-app\"\n---\nDeploy");
  write(cwd() / ".claude/skills/y/SKILL.md", "intro\nname: late\n");
  write(cwd() / ".claude/skills/z/SKILL.md", "---\nname:\nname: 'second'\n---\n");
  write(cwd() / ".claude/skills/w/SKILL.md", "---\ntitle: t\n---\nname: after-close\n");
  write(home() / ".claude/commands/legacy.md", "legacy");
  write(home() / ".claude/commands/Tool.MD", "tool");
  write(home() / ".claude/commands/twice.md.md", "twice");
  struct Case {
    std::string input, want;
  } cases[] = {
      {"review", "ws/sub/.claude/skills/review/SKILL.md"},
      {"/review", "ws/sub/.claude/skills/review/SKILL.md"},
      {"$review", "ws/sub/.claude/skills/review/SKILL.md"},
      {"  /$review ", "ws/sub/.claude/skills/review/SKILL.md"},
      {"upper", "ws/sub/.claude/skills/Upper/SKILL.md"},
      {"DEPLOY-APP", "ws/sub/.claude/skills/x/SKILL.md"},
      {"second", "ws/sub/.claude/skills/z/SKILL.md"},
      {"late", "error: unknown skill: late"},
      {"after-close", "error: unknown skill: after-close"},
      {"legacy", "home/.claude/commands/legacy.md"},
      {"tool", "home/.claude/commands/Tool.MD"},
      {"twice", "home/.claude/commands/twice.md.md"},
      {"  ", "error: skill must not be empty"},
      {"/$", "error: skill must not be empty"},
      {"nothing", "error: unknown skill: nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(found(c.input), c.want) << c.input;
}

// Names never act as paths: nothing outside the roots is read, though a
// folder or front-matter name can still match inside them.
TEST_F(SkillLookup, PathLikeNamesStayInsideTheRoots) {
  write(cwd() / ".claude/skills/keep/SKILL.md", "keep");
  write(cwd() / ".orvane/planted/SKILL.md", "planted");
  write(cwd() / ".claude/outside.md", "outside");
  write(root_ / "abs/SKILL.md", "absolute");
  write(cwd() / ".claude/skills/slashed/SKILL.md", "---\nname: a/b\n---\n");
  EXPECT_EQ(found("../../.orvane/planted"), "error: unknown skill: ../../.orvane/planted");
  EXPECT_EQ(found("../outside"), "error: unknown skill: ../outside");
  EXPECT_EQ(found("$" + (root_ / "abs").string()), "error: unknown skill: " + (root_ / "abs").string());
  EXPECT_EQ(found(".."), "error: unknown skill: ..");
  EXPECT_EQ(found("a/b"), "ws/sub/.claude/skills/slashed/SKILL.md");
}

TEST_F(SkillLookup, RunSkillOutputAndFirstStage) {
  write(cwd() / ".claude/skills/review/SKILL.md",
        "---\nname: review\ndescription: Review code\n---\nDo X\ndescription: later\n");
  const fs::path other = root_ / "plugin/SKILL.md";
  write(other, "description:   \n  description: indented\ndescription: \"quoted\"\r\nbody");

  auto plain = run_skill(cwd(), SkillInput{"/review", std::nullopt}, nullptr);
  ASSERT_TRUE(plain) << plain.error();
  const auto out = nlohmann::ordered_json::parse(*plain);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"skill", "path", "args", "description", "prompt"}));
  EXPECT_EQ(out["skill"], "/review");
  EXPECT_EQ(out["args"], nullptr);
  EXPECT_EQ(out["description"], "Review code");
  EXPECT_EQ(out["prompt"], "---\nname: review\ndescription: Review code\n---\nDo X\ndescription: later\n");

  // The host's lookup wins when it finds a file; the description line takes
  // the first non-blank one at the start of a line, quotes kept.
  auto first = run_skill(cwd(), SkillInput{"review", "--fast"},
                         [&](const fs::path&, std::string_view) -> std::optional<fs::path> { return other; });
  ASSERT_TRUE(first) << first.error();
  const auto f = nlohmann::json::parse(*first);
  EXPECT_EQ(f["path"], other.string());
  EXPECT_EQ(f["args"], "--fast");
  EXPECT_EQ(f["description"], "\"quoted\"");

  write(cwd() / ".claude/skills/bad/SKILL.md", "\xff\xfe");
  EXPECT_FALSE(run_skill(cwd(), SkillInput{"bad", std::nullopt}, nullptr));
  EXPECT_EQ(run_skill(cwd(), SkillInput{"", std::nullopt}, nullptr).error(), "skill must not be empty");
}

TEST(SkillFrontmatter, ValueQuotesStripped) {
  EXPECT_EQ(parse_skill_frontmatter_value("\"'a'\""), "a");
  EXPECT_EQ(parse_skill_frontmatter_value("it's"), "it's");
  EXPECT_EQ(parse_skill_frontmatter_value("\"\""), "");
}

}  // namespace
}  // namespace tools
