/*
 * Drives the /skills command from argument text to a report, JSON or a prompt. A temporary project
 * and home hold the skill files, and the text and JSON handlers are checked either whole or field
 * by field. Arguments that are not a built-in action turn into a `$name args` prompt by three
 * routes: one looks at the words alone, one also requires the skill to exist, and one takes a
 * plain input line. Tests that need skills call populate() first, and plugin skills count where
 * the plugin list is passed in.
 */
#include "commands/skills_command.h"

#include <nlohmann/json.hpp>

#include "skills_fixture.h"

namespace skills_test {
namespace {

const std::string kUsageText =
    "Skills\n"
    "  Usage            /skills [list|install <path>|help|<skill> [args]]\n"
    "  Alias            /skill\n"
    "  Direct CLI       velq skills [list|install <path>|help|<skill> [args]]\n"
    "  Invoke           /skills help overview -> $help overview\n"
    "  Install root     $VELLOQ_CONFIG_HOME/skills or ~/.orvane/velloq/skills\n"
    "  Sources          .orvane/velloq/skills, .omc/skills, .agents/skills,\n"
    "                   .codex/skills, .claude/skills, ~/.orvane/velloq/skills,\n"
    "                   ~/.omc/skills, ~/.claude/skills/omc-learned, ~/.codex/skills,\n"
    "                   ~/.claude/skills, legacy /commands";

// Adds a project folder under the scratch tree, used as the working directory, and a plugin list
// that stays empty until a test fills it.
class SkillsCommand : public SkillsFixture {
 protected:
  void SetUp() override {
    SkillsFixture::SetUp();
    cwd_ = base_ / "proj";
    fs::create_directories(cwd_);
  }

  // review (project, and shadowed in the home), a legacy file, a plugin skill.
  void populate() {
    // Of the two `review` skills the project one wins. `lint` sits in a plugin folder outside the
    // other roots, so it is found only through a plugin entry.
    skill(cwd_ / ".claude" / "skills", "review", front("review", "Review the diff"));
    skill(home_ / ".claude" / "skills", "review");
    write(home_ / ".codex" / "commands" / "ship.md", "");
    ::setenv("VELLOQ_CONFIG_HOME", (base_ / "cfg").c_str(), 1);
    skill(base_ / "cfg" / "skills", "plan", front("plan", "Plan work"));
    skill(base_ / "plug" / "skills", "lint");
  }

  // On failure this records the error message and returns an empty string, so the caller's
  // comparison runs without reading a missing value.
  std::string text(const std::optional<std::string>& args) {
    auto out = commands::handle_skills_slash_command_with_plugins(args, cwd_, plugins_);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().message);
    return out.value_or("");
  }

  fs::path cwd_;
  std::vector<commands::SkillPlugin> plugins_;
};

TEST_F(SkillsCommand, ListReportText) {
  EXPECT_EQ(text(std::nullopt), "No skills found.");
  populate();
  plugins_ = {{"plug", true, {base_ / "plug" / "skills"}}};
  for (const char* args : {"", "  list  ", "list"}) {
    // Five skills are shown but the count is 4, for review, plan, ship and lint, as the shadowed
    // `review` is left out of it. `ship` comes from an empty file, so its row has no description,
    // just the legacy label.
    EXPECT_EQ(text(std::string(args)),
              "Skills\n"
              "  4 available skills\n"
              "\n"
              "Project roots:\n"
              "  review \u00b7 Review the diff\n"
              "\n"
              "User config roots:\n"
              "  plan \u00b7 Plan work\n"
              "\n"
              "User home roots:\n"
              "  ship \u00b7 legacy /commands\n"
              "  (shadowed by Project roots) review\n"
              "\n"
              "Velloq plugin roots:\n"
              "  lint")
        << args;
  }
}

TEST_F(SkillsCommand, ListReportJson) {
  auto empty = commands::handle_skills_slash_command_json_with_plugins(std::nullopt, cwd_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, nlohmann::json::parse(R"({"kind": "skills", "action": "list",
      "summary": {"total": 0, "active": 0, "shadowed": 0}, "skills": []})"));

  populate();
  auto out = commands::handle_skills_slash_command_json_with_plugins(std::string("list"), cwd_);
  ASSERT_TRUE(out.has_value());
  // No plugins are passed, so `lint` is missing: the total is review, plan, ship and the shadowed
  // review, which makes 4 with 3 active. Unlike the text header, `total` counts shadowed skills.
  EXPECT_EQ((*out)["summary"], nlohmann::json::parse(R"({"total": 4, "active": 3, "shadowed": 1})"));
  ASSERT_EQ((*out)["skills"].size(), 4u);
  EXPECT_EQ((*out)["skills"][0]["name"], "review");
  EXPECT_EQ((*out)["skills"][3]["name"], "review");
  EXPECT_EQ((*out)["skills"][3]["active"], false);
  EXPECT_EQ((*out)["skills"][3]["shadowed_by"]["label"], "Project roots");
}

TEST_F(SkillsCommand, UsageRouting) {
  // The second value is what the usage text reports as unexpected. In `a  b --help c` the words
  // before the help flag are reported, joined by one space as `a b`, and `c` is dropped. With
  // `install` in front just that word is reported, so `install foo -h` gives `install`. `LIST` is
  // refused because actions are matched by case, and `list` followed by more words is not a
  // listing either.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"help", std::nullopt},
      {"-h", std::nullopt},
      {"--help", std::nullopt},
      {"install", "install"},
      {"install    ", "install"},
      {"install --help", "install"},
      {"install foo -h", "install"},
      {"foo help", "foo"},
      {"a  b --help c", "a b"},
      {"LIST", "LIST"},
      {"list all", "list all"},
  };
  for (const auto& [args, unexpected] : cases) {
    SCOPED_TRACE(args);
    std::string expected = kUsageText;
    if (unexpected) expected += "\n  Unexpected       " + *unexpected;
    EXPECT_EQ(text(std::string(args)), expected);
    auto json = commands::handle_skills_slash_command_json_with_plugins(std::string(args), cwd_);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ((*json)["action"], "help");
    EXPECT_EQ((*json)["unexpected"], unexpected ? nlohmann::json(*unexpected) : nlohmann::json(nullptr));
  }
}

TEST_F(SkillsCommand, UsageJson) {
  nlohmann::json usage = commands::render_skills_usage_json(std::nullopt);
  EXPECT_EQ(usage["kind"], "skills");
  EXPECT_EQ(usage["usage"]["slash_command"], "/skills [list|install <path>|help|<skill> [args]]");
  EXPECT_EQ(usage["usage"]["aliases"], nlohmann::json::array({"/skill"}));
  EXPECT_EQ(usage["usage"]["install_root"], "$VELLOQ_CONFIG_HOME/skills or ~/.orvane/velloq/skills");
  ASSERT_EQ(usage["usage"]["sources"].size(), 12u);
  EXPECT_EQ(usage["usage"]["sources"][11], "legacy fallback dirs still load automatically");
}

TEST_F(SkillsCommand, AnUnreadableSkillIsAWarningAndTheCommandStillAnswers) {
  // C0 AF is an overlong encoding, which UTF-8 forbids, so the file does not count as text.
  skill(cwd_ / ".claude" / "skills", "bad", "\xC0\xAF");
  // The capture spans both calls, so the last check also sees a repeat by the JSON handler.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(commands::handle_skills_slash_command_with_plugins(std::nullopt, cwd_).has_value());
  EXPECT_TRUE(commands::handle_skills_slash_command_json_with_plugins(std::nullopt, cwd_).has_value());
  const std::string warned = testing::internal::GetCapturedStderr();
  // Once, however often the skills are read.
  const std::string line = "warning: skipping skill " + (cwd_ / ".claude" / "skills" / "bad" / "SKILL.md").string();
  ASSERT_NE(warned.find(line), std::string::npos) << warned;
  // Searching again from one past the first hit must find nothing, which proves a single warning.
  EXPECT_EQ(warned.find(line, warned.find(line) + 1), std::string::npos) << warned;
}

TEST_F(SkillsCommand, InstallReports) {
  ::setenv("VELLOQ_CONFIG_HOME", (base_ / "cfg").c_str(), 1);
  skill(cwd_ / "src-skill", "Code", front("Code Review!"));
  // The report names the resolved source path, which can differ from the one built here if the
  // temporary folder lies behind a link.
  const fs::path source = fs::canonical(cwd_ / "src-skill" / "Code");
  const fs::path registry = base_ / "cfg" / "skills";
  EXPECT_EQ(text(std::string("install src-skill/Code")),
            "Skills\n"
            "  Result           installed code-review\n"
            "  Invoke as        $code-review\n"
            "  Display name     Code Review!\n"
            "  Source           " + source.string() + "\n"
            "  Registry         " + registry.string() + "\n"
            "  Installed path   " + (registry / "code-review").string());

  write(cwd_ / "notes.md", "plain");
  // The extra spaces around the path are not part of it. The file has no front matter, so there is
  // no display name and the file stem gives `notes`.
  auto json = commands::handle_skills_slash_command_json_with_plugins(std::string("install  notes.md "), cwd_);
  ASSERT_TRUE(json.has_value()) << json.error().message;
  EXPECT_EQ(*json, (nlohmann::json{{"kind", "skills"},
                                   {"action", "install"},
                                   {"result", "installed"},
                                   {"invocation_name", "notes"},
                                   {"invoke_as", "$notes"},
                                   {"display_name", nullptr},
                                   {"source", fs::canonical(cwd_ / "notes.md").string()},
                                   {"registry_root", registry.string()},
                                   {"installed_path", (registry / "notes").string()}}));

  auto again = commands::handle_skills_slash_command_with_plugins(std::string("install notes.md"), cwd_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "skill 'notes' is already installed at " + (registry / "notes").string());
}

TEST_F(SkillsCommand, Classification) {
  // An empty result means the arguments are a built-in action or blank; a value is the skill
  // prompt. `help` with another word is taken as a skill named `help`. Leading slashes are
  // stripped but a dollar is kept, so `$review` becomes `$$review`, and the spacing between
  // arguments survives.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {"list", std::nullopt},
      {"help", std::nullopt},
      {"install x", std::nullopt},
      {" --help ", std::nullopt},
      {"help overview", "$help overview"},
      {"//review  a  b", "$review  a  b"},
      {"$review", "$$review"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(commands::classify_skills_slash_command(args), expected);
}

TEST_F(SkillsCommand, CheckedInvocation) {
  populate();
  using Result = std::expected<std::optional<std::string>, std::string>;
  for (const char* args : {"list", "help", "install x", "  "}) {
    EXPECT_EQ(commands::resolve_skill_invocation_with_plugins(cwd_, std::string(args)), Result(std::nullopt)) << args;
  }
  EXPECT_EQ(commands::resolve_skill_invocation_with_plugins(cwd_, std::nullopt), Result(std::nullopt));
  EXPECT_EQ(commands::resolve_skill_invocation_with_plugins(cwd_, std::string("review please")),
            Result("$review please"));
  // Lookup ignores case, but the prompt keeps the name as typed.
  EXPECT_EQ(commands::resolve_skill_invocation_with_plugins(cwd_, std::string(" /REVIEW  now ")),
            Result("$REVIEW  now"));
  EXPECT_EQ(commands::resolve_skill_invocation_with_plugins(cwd_, std::string("$ship it")), Result("$$ship it"));

  const std::string usage = "\n  Usage: /skills [list|install <path>|help|<skill> [args]]";
  // `list all` is read as a skill `list` with an argument. The names offered are the active ones,
  // so `review` appears once although two files define it.
  EXPECT_EQ(commands::resolve_skill_invocation_with_plugins(cwd_, std::string("list all")),
            Result(std::unexpected("Unknown skill: list (unknown skill: list)\n  Available skills: review, plan, ship" +
                                   usage)));
  // The plugin's skill counts only when its plugin is passed in.
  const commands::SkillPlugin plugins[] = {{"plug", true, {base_ / "plug" / "skills"}}};
  EXPECT_EQ(commands::resolve_skill_invocation_with_plugins(cwd_, std::string("lint"), plugins), Result("$lint"));
  EXPECT_FALSE(commands::resolve_skill_invocation_with_plugins(cwd_, std::string("lint")).has_value());
}

TEST_F(SkillsCommand, UnknownSkillWithoutAnySkills) {
  auto result = commands::resolve_skill_invocation_with_plugins(cwd_, std::string("ghost x"));
  ASSERT_FALSE(result.has_value());
  // With no skills to offer, the line of available names is left out.
  EXPECT_EQ(result.error(),
            "Unknown skill: ghost (unknown skill: ghost)\n  Usage: /skills [list|install <path>|help|<skill> [args]]");
}

TEST_F(SkillsCommand, BareSkillName) {
  populate();
  skill(cwd_ / ".agents" / "skills", "r\xC3\xA9sum\xC3\xA9-2_x");  // résumé-2_x
  // A plain line becomes a prompt only if its first word is a known skill name. Here a leading
  // slash is not stripped, and an unknown word gives no value instead of an error. Accented
  // letters, digits, dash and underscore are accepted in a name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"review the last commit", "$review the last commit"},
      {"  ship", "$ship"},
      {"r\xC3\xA9sum\xC3\xA9-2_x now", "$r\xC3\xA9sum\xC3\xA9-2_x now"},
      {"list", std::nullopt},
      {"help", std::nullopt},
      {"/review", std::nullopt},
      {"review.md", std::nullopt},
      {"a/review", std::nullopt},
      {"ghost please", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, expected] : cases) {
    EXPECT_EQ(commands::try_resolve_bare_skill_prompt_with_plugins(cwd_, line), expected) << line;
  }
}

}  // namespace
}  // namespace skills_test
