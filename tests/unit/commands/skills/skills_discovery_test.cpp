/*
 * Covers how skills are found: front matter is parsed, root folders are listed in search order,
 * and the skills in them are loaded, shadowed and looked up by name. Discovery yields roots with a
 * source and an origin; loading takes that list and marks a later skill of the same name as
 * shadowed; lookup returns the path of the active one. The order of the roots therefore decides
 * which skill wins, so it is compared as a whole. The fixture supplies scratch folders and clears
 * the environment variables that would add other roots.
 */
#include "commands/skills_discovery.h"

#include <nlohmann/json.hpp>

#include "skills_fixture.h"

namespace skills_test {
namespace {

using commands::DefinitionSource;
using commands::SkillOrigin;
using commands::SkillRoot;

TEST(SkillFrontmatter, ReadsNameAndDescription) {
  struct Case {
    const char* text;
    std::optional<std::string> name;
    std::optional<std::string> description;
  };
  // Carriage returns and blanks around markers and values are trimmed. In the last case the
  // indented line under `meta` does supply the name, so the expected value is `nested`, while
  // `Name` and `name :` are passed over.
  const Case cases[] = {
      {"---\nname: review\ndescription: Review code\n---\nbody", "review", "Review code"},
      {"---\r\nname: review\r\n---\r\n", "review", std::nullopt},
      {"  ---  \n  name:   spaced  \n---", "spaced", std::nullopt},
      // No closing line: what was read still counts.
      {"---\nname: open\ndescription: no end", "open", "no end"},
      // No front matter, or a byte-order mark before it.
      {"name: plain\n", std::nullopt, std::nullopt},
      {"\xEF\xBB\xBF---\nname: bom\n---", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      // Quotes; a blank quoted value keeps the earlier value.
      {"---\nname: \"Quoted\"\nname: \"   \"\ndescription: ''\n---", "Quoted", std::nullopt},
      {"---\nname: \"mixed'\n---", "\"mixed'", std::nullopt},
      // A later value wins; lines after the closing marker are not read.
      {"---\nname: first\nname: second\n---\nname: third", "second", std::nullopt},
      // Keys are case-sensitive and need the colon right after them; nested
      // lines are ignored.
      {"---\nName: x\nname : y\nmeta:\n  name: nested\n---", "nested", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    commands::SkillFrontmatter front = commands::parse_skill_frontmatter(c.text);
    EXPECT_EQ(front.name, c.name);
    EXPECT_EQ(front.description, c.description);
  }
}

TEST(SkillFrontmatter, Unquote) {
  // One matching pair of quotes is removed and the inside trimmed. A lone or mismatched quote
  // stays, and a backslash is not treated as an escape: it survives in the last case.
  const std::pair<const char*, const char*> cases[] = {
      {"\"a b\"", "a b"}, {"'a'", "a"},   {"\" padded \"", "padded"}, {"\"", "\""},
      {"'", "'"},         {"\"a'", "\"a'"}, {"\"\"", ""},             {"\"a\\\"b\"", "a\\\"b"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(commands::unquote_frontmatter_value(in), out) << in;
}

class SkillDiscovery : public SkillsFixture {};

TEST_F(SkillDiscovery, RootsInSearchOrderWithMissingOnesLeftOut) {
  // The search climbs from `sub` to `proj`, so folders are placed at both levels.
  const fs::path project = base_ / "work" / "proj";
  const fs::path cwd = project / "sub";
  fs::create_directories(cwd / ".claude" / "commands");
  fs::create_directories(cwd / ".orvane" / "velloq" / "skills");
  fs::create_directories(project / ".codex" / "skills");
  fs::create_directories(base_ / "cfg" / "skills");
  fs::create_directories(base_ / "codex" / "commands");
  // Creates two roots at once, since `skills` and the `omc-learned` folder inside it are both
  // searched.
  fs::create_directories(home_ / ".claude" / "skills" / "omc-learned");
  fs::create_directories(home_ / ".omc" / "skills");
  fs::create_directories(base_ / "claude" / "commands");
  fs::create_directories(base_ / "plugin-a" / "skills");
  fs::create_directories(base_ / "plugin-b" / "skills");
  ::setenv("VELLOQ_CONFIG_HOME", (base_ / "cfg").c_str(), 1);
  ::setenv("CODEX_HOME", (base_ / "codex").c_str(), 1);
  ::setenv("CLAUDE_CONFIG_DIR", (base_ / "claude").c_str(), 1);

  // The second value says whether the plugin is enabled. Plugin `b` is off and one folder of `a`
  // does not exist, so just one plugin root is expected.
  const commands::SkillPlugin plugins[] = {
      {"a", true, {base_ / "plugin-a" / "skills", base_ / "missing"}},
      {"b", false, {base_ / "plugin-b" / "skills"}},
  };
  std::vector<SkillRoot> roots = commands::discover_skill_roots_with_plugins(cwd, plugins);
  // Project folders come first, with those of the working directory before its parent's, then the
  // user's folders, then plugins. An origin of LegacyCommandsDir marks a `commands` folder.
  const std::vector<SkillRoot> expected = {
      {DefinitionSource::ProjectVelq, cwd / ".orvane" / "velloq" / "skills", SkillOrigin::SkillsDir},
      {DefinitionSource::ProjectClaude, cwd / ".claude" / "commands", SkillOrigin::LegacyCommandsDir},
      {DefinitionSource::ProjectCodex, project / ".codex" / "skills", SkillOrigin::SkillsDir},
      {DefinitionSource::UserConfigHome, base_ / "cfg" / "skills", SkillOrigin::SkillsDir},
      {DefinitionSource::UserCodexHome, base_ / "codex" / "commands", SkillOrigin::LegacyCommandsDir},
      {DefinitionSource::UserHome, home_ / ".omc" / "skills", SkillOrigin::SkillsDir},
      {DefinitionSource::UserClaude, home_ / ".claude" / "skills", SkillOrigin::SkillsDir},
      {DefinitionSource::UserClaude, home_ / ".claude" / "skills" / "omc-learned", SkillOrigin::SkillsDir},
      {DefinitionSource::UserClaude, base_ / "claude" / "commands", SkillOrigin::LegacyCommandsDir},
      {DefinitionSource::Plugin, base_ / "plugin-a" / "skills", SkillOrigin::SkillsDir},
  };
  EXPECT_EQ(roots, expected);
}

TEST_F(SkillDiscovery, WorkingDirectoryInsideHomeKeepsTheProjectSource) {
  fs::create_directories(home_ / ".claude" / "skills");
  // The climb from this folder reaches the home, so ~/.claude/skills qualifies both as a project
  // root and as a home root. It must be listed once, under the project source, which is searched
  // first.
  const fs::path cwd = home_ / "code";
  fs::create_directories(cwd);
  // A trailing separator on HOME names the same folders.
  ::setenv("HOME", (home_.string() + "/").c_str(), 1);
  std::vector<SkillRoot> roots = commands::discover_skill_roots_with_plugins(cwd);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].source, DefinitionSource::ProjectClaude);
}

TEST_F(SkillDiscovery, LoadsSkillsWithShadowingAcrossAndWithinRoots) {
  const fs::path project_skills = base_ / "proj" / ".claude" / "skills";
  skill(project_skills, "zeta", front("deploy", "Project deploy"));
  skill(project_skills, "alpha");  // no front matter: named after the folder
  skill(project_skills, "beta", front("Deploy"));
  write(project_skills / "loose.md", "a file directly in a skills folder is no skill");
  fs::create_directories(project_skills / "empty");

  const fs::path legacy = home_ / ".claude" / "commands";
  write(legacy / "review.md", "---\ndescription: Legacy review\n---\n");
  // The .md ending is matched without regard to case and the name keeps its case, giving `LOUD`;
  // the .markdown and .txt files below are ignored.
  write(legacy / "LOUD.MD", "");
  write(legacy / "notes.markdown", "");
  write(legacy / "notes.txt", "");
  // In a commands folder this file's skill is named `SKILL` after the file, not `nested` after the
  // folder.
  write(legacy / "nested" / "SKILL.md", "");
  const fs::path home_skills = home_ / ".orvane" / "velloq" / "skills";
  skill(home_skills, "alpha", front("alpha", "Home alpha"));

  auto roots = commands::discover_skill_roots_with_plugins(base_ / "proj");
  auto loaded = commands::load_skills_from_roots(roots);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;

  struct Row {
    std::string name;
    DefinitionSource source;
    std::optional<DefinitionSource> shadowed_by;
  };
  // Within a root the skills are sorted by name in byte order, capitals first: Deploy, alpha,
  // deploy. Shadowing ignores ASCII case and the earlier entry wins, so `Deploy` from folder
  // `beta` hides `deploy` from `zeta` in the same root. The home's `alpha` is hidden by the
  // project's.
  const std::vector<Row> expected = {
      {"Deploy", DefinitionSource::ProjectClaude, std::nullopt},
      {"alpha", DefinitionSource::ProjectClaude, std::nullopt},
      {"deploy", DefinitionSource::ProjectClaude, DefinitionSource::ProjectClaude},
      {"alpha", DefinitionSource::UserHome, DefinitionSource::ProjectClaude},
      {"LOUD", DefinitionSource::UserClaude, std::nullopt},
      {"SKILL", DefinitionSource::UserClaude, std::nullopt},
      {"review", DefinitionSource::UserClaude, std::nullopt},
  };
  // Must stop the test on a mismatch, as the loop and the lines after it index by position.
  ASSERT_EQ(loaded->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*loaded)[i].name, expected[i].name);
    EXPECT_EQ((*loaded)[i].source, expected[i].source);
    EXPECT_EQ((*loaded)[i].shadowed_by, expected[i].shadowed_by);
  }
  // A shadowed skill is still loaded with its own description.
  EXPECT_EQ((*loaded)[2].description, "Project deploy");
  EXPECT_EQ((*loaded)[6].origin, SkillOrigin::LegacyCommandsDir);
  EXPECT_EQ((*loaded)[6].description, "Legacy review");
}

TEST_F(SkillDiscovery, NonAsciiCaseIsNotFolded) {
  const fs::path root = base_ / "p" / ".agents" / "skills";
  // The two letters differ by case alone, as C3 89 and C3 A9. Folding does not reach beyond ASCII,
  // so these are different names and neither shadows the other.
  skill(root, "a", front("\xC3\x89"));  // É
  skill(root, "b", front("\xC3\xA9"));  // é
  auto loaded = commands::load_skills_from_roots(commands::discover_skill_roots_with_plugins(base_ / "p"));
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_TRUE((*loaded)[0].active());
  EXPECT_TRUE((*loaded)[1].active());
}

TEST_F(SkillDiscovery, AnInvalidUtf8SkillFileIsSkippedWithAWarningNamingIt) {
  skill(base_ / "p" / ".claude" / "skills", "good", front("good"));
  // The bytes FF and FE never occur in valid UTF-8.
  skill(home_ / ".claude" / "skills", "bad", "---\nname: \xFF\xFE\n---\n");
  testing::internal::CaptureStderr();
  auto loaded = commands::load_skills_from_roots(commands::discover_skill_roots_with_plugins(base_ / "p"));
  // The captured text is taken before the ASSERT lines, since one of them returning early would
  // leave stderr captured.
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0].name, "good");
  EXPECT_NE(warned.find("warning: skipping skill " + (home_ / ".claude" / "skills" / "bad" / "SKILL.md").string()),
            std::string::npos)
      << warned;
}

TEST_F(SkillDiscovery, SummaryJson) {
  // The JSON names a group of roots rather than the exact source: ProjectCodex is written as
  // `project_velq` and UserHome as `user_velq`.
  commands::SkillSummary shadowed{"review", std::nullopt, DefinitionSource::UserHome, SkillOrigin::LegacyCommandsDir,
                                  DefinitionSource::ProjectCodex};
  EXPECT_EQ(commands::skill_summary_json(shadowed), nlohmann::json::parse(R"({
    "name": "review", "description": null,
    "source": {"id": "user_velq", "label": "User home roots"},
    "origin": {"id": "legacy_commands_dir", "detail_label": "legacy /commands"},
    "active": false,
    "shadowed_by": {"id": "project_velq", "label": "Project roots"}})"));
  commands::SkillSummary active{"x", "d", DefinitionSource::Plugin, SkillOrigin::SkillsDir, std::nullopt};
  EXPECT_EQ(commands::skill_summary_json(active), nlohmann::json::parse(R"({
    "name": "x", "description": "d",
    "source": {"id": "plugin", "label": "Velloq plugin roots"},
    "origin": {"id": "skills_dir", "detail_label": null},
    "active": true, "shadowed_by": null})"));
}

TEST_F(SkillDiscovery, LookupByName) {
  const fs::path cwd = base_ / "p";
  // The front matter names the skill `review`, so lookup goes by that and not by the folder `rev`.
  // The project copy hides the home one.
  skill(cwd / ".claude" / "skills", "rev", front("review"));
  skill(home_ / ".claude" / "skills", "review");
  const fs::path expected = cwd / ".claude" / "skills" / "rev" / "SKILL.md";
  // Outer blanks are dropped, then leading slashes, then leading dollars, in that order. So
  // `/$review` loses both signs and finds the skill, while `$/review` below loses the dollar and
  // is looked up as `/review`.
  for (const char* name : {"review", "Review", "//review", "$$review", "  review  ", "/$review"}) {
    auto found = commands::resolve_skill_path_with_plugins(cwd, name);
    ASSERT_TRUE(found.has_value()) << name << ": " << found.error().message;
    EXPECT_EQ(*found, expected) << name;
  }
  auto dollar_slash = commands::resolve_skill_path_with_plugins(cwd, "$/review");
  ASSERT_FALSE(dollar_slash.has_value());
  EXPECT_EQ(dollar_slash.error().message, "unknown skill: /review");
  EXPECT_EQ(dollar_slash.error().kind, commands::SkillIoErrorKind::NotFound);

  // `/$` holds nothing but signs, so it strips down to an empty name like the blank inputs.
  for (const char* blank : {"", "  ", "/$"}) {
    auto empty = commands::resolve_skill_path_with_plugins(cwd, blank);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().message, "skill must not be empty");
  }
}

TEST_F(SkillDiscovery, LookupFindsLegacyFileAndPluginSkills) {
  const fs::path cwd = base_ / "p";
  write(cwd / ".codex" / "commands" / "ship.md", "");
  skill(base_ / "plug" / "skills", "plugged");
  const commands::SkillPlugin plugins[] = {{"plug", true, {base_ / "plug" / "skills"}}};
  auto ship = commands::resolve_skill_path_with_plugins(cwd, "ship", plugins);
  ASSERT_TRUE(ship.has_value());
  EXPECT_EQ(*ship, cwd / ".codex" / "commands" / "ship.md");
  EXPECT_TRUE(commands::resolve_skill_path_with_plugins(cwd, "plugged", plugins).has_value());
  EXPECT_FALSE(commands::resolve_skill_path_with_plugins(cwd, "plugged").has_value());
}

}  // namespace
}  // namespace skills_test
