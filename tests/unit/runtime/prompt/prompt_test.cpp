/*
 * Checks how a system prompt is put together from static sections and dynamic ones. The first
 * tests feed a builder hand-made contexts and compare exact text, above all how instruction files
 * share a limited number of characters. The Assembly fixture then runs the full loading path over
 * copied directory trees, with an injected environment, date and platform, so that results do not
 * depend on the host. Sections are addressed by index, so a section that is left out shifts the
 * ones after it.
 */
#include "runtime/prompt/prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/prompt/local_date.h"
#include "runtime/session/fs_backend.h"
#include "support/text.h"
#include "test_util.h"

namespace runtime::prompt {
namespace {

using runtime::fs_backend::StdFsBackend;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace runtime::prompt::test;

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// The dynamic section that starts with `heading`, or nothing.
std::optional<std::string> section(const SystemPrompt& p, std::string_view heading) {
  for (const auto& s : p.dynamic_sections) {
    if (s.starts_with(heading)) return s;
  }
  return std::nullopt;
}

// The git fields stay unset, so the sections built from this context depend on the files alone.
ProjectContext context_with(std::vector<ContextFile> files) {
  ProjectContext ctx;
  ctx.cwd = "/w/p";
  ctx.current_date = "2026-03-05";
  ctx.instruction_files = std::move(files);
  return ctx;
}

TEST(SystemPrompt, InstructionFilesShareOneBudget) {
  struct Case {
    std::string_view name;
    std::vector<std::string> texts;
    // Per file: the characters of its text that reach the prompt and whether it is cut.
    std::vector<std::pair<std::size_t, bool>> shown;
    bool omitted;
  };
  // Each file shows at most 4000 characters, and the 13 characters of "\n\n[truncated]" are
  // charged too. Two cut files use 2 * 4013 = 8026 of 12000, which leaves 3974 for the third and
  // nothing for a fourth. The omission note appears only if a file is left over, so three files
  // that just use up the budget do not get it. The last case has 4001 characters but 4003 bytes,
  // and its first accented letter must survive.
  const Case cases[] = {
      {"one long file", {repeat('a', 5000)}, {{4000, true}}, false},
      {"blank lines around", {"\n\n" + repeat('a', 3000) + "\n\n\n"}, {{3000, false}}, false},
      {"four long files",
       {repeat('a', 4100), repeat('b', 4100), repeat('c', 4100), repeat('d', 4100)},
       {{4000, true}, {4000, true}, {3974, true}},
       true},
      {"budget ends at the last file",
       {repeat('a', 4100), repeat('b', 4100), repeat('c', 4100)},
       {{4000, true}, {4000, true}, {3974, true}},
       false},
      {"characters, not bytes", {std::string(3999, 'x') + "\u00e9\u00e9"}, {{4000, true}}, false},
  };
  for (const Case& c : cases) {
    std::vector<ContextFile> files;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      // The paths become /w/p/AGENTS.md, /w/p/d/AGENTS.md and /w/p/dd/AGENTS.md, so each file has
      // a path of its own.
      files.push_back({fs::path("/w/p") / std::string(i, 'd') / "AGENTS.md", c.texts[i]});
    }
    SystemPromptBuilder b;
    b.with_project_context(context_with(files));
    // build() is called on an rvalue and may use up the builder, which is why each case makes a
    // new one.
    SystemPrompt p = std::move(b).build();
    auto instr = section(p, "# Project instructions");
    ASSERT_TRUE(instr) << c.name;

    std::string want = "# Project instructions";
    for (std::size_t i = 0; i < c.shown.size(); ++i) {
      auto [chars, cut] = c.shown[i];
      std::string text(support::text::trim_unicode_ws(c.texts[i]));
      want += "\n\n## AGENTS.md (scope: /w/p)\n\n" + support::text::truncate_chars(text, chars);
      if (cut) want += "\n\n[truncated]";
    }
    if (c.omitted) want += "\n\n_Additional instruction content omitted after reaching the prompt budget._";
    EXPECT_EQ(*instr, want) << c.name;
  }
}

TEST(SystemPrompt, TruncationCountsTheMarkerAgainstTheBudget) {
  // The second argument is what is left of the budget. The text is cut to the smaller of that and
  // 4000, and the marker is added on top: 4000 + 13 = 4013. The next two calls use the remainders
  // after one and two such files, 12000 - 4013 = 7987 and 7987 - 4013 = 3974.
  EXPECT_EQ(truncate_instruction_content(repeat('a', 5000), 12000).size(), 4013u);
  EXPECT_EQ(truncate_instruction_content(repeat('a', 5000), 7987), repeat('a', 4000) + "\n\n[truncated]");
  EXPECT_EQ(truncate_instruction_content(repeat('a', 5000), 3974), repeat('a', 3974) + "\n\n[truncated]");
  // White space around the text is removed before counting, so "short" has 5 characters: a limit
  // of 3 cuts it, while a limit of 5 leaves it whole and without a marker.
  EXPECT_EQ(truncate_instruction_content("  \nshort\n ", 3), "sho\n\n[truncated]");
  EXPECT_EQ(truncate_instruction_content("  \nshort\n ", 5), "short");
}

// A git probe stopped at its deadline is named, so the model knows the
// repository's facts may be short.
TEST(SystemPrompt, NamesAGitProbeThatDidNotFinish) {
  ProjectContext ctx;
  ctx.cwd = "/w";
  ctx.current_date = "2026-03-05";
  // An empty GitContext is enough for the "yes" line, because the presence of the optional is what
  // counts, not its contents.
  ctx.git_context = GitContext{};
  ctx.unfinished_git_probes = {"git --no-optional-locks status --short --branch"};
  SystemPromptBuilder b;
  b.with_project_context(ctx);
  SystemPrompt p = std::move(b).build();
  EXPECT_THAT(p.dynamic_sections[1],
              HasSubstr("\n - Is a git repository: yes\n - `git --no-optional-locks status --short --branch` did not "
                        "finish in time; its facts are left out."));
}

TEST(SystemPrompt, SectionsWithoutContextOrSettings) {
  SystemPromptBuilder b;
  // Replaces the model name in the environment section with "an AI assistant". No project context
  // is given, so the other facts there fall back to "unknown".
  b.generic_model_identity = true;
  b.append_sections = {"# extra"};
  SystemPrompt p = std::move(b).build();
  ASSERT_EQ(p.static_sections.size(), 7u);
  const char* headings[] = {"You are Velloq, an interactive AI coding agent.\n", "# System\n", "# Doing tasks\n",
                            "# Executing actions with care\n", "# Using your tools\n", "# Tone and style\n",
                            "# Output efficiency\n"};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_THAT(p.static_sections[i], StartsWith(headings[i]));
  // The commit and pull request instructions are part of the tools section, which is why the count
  // above stays at seven.
  EXPECT_THAT(p.static_sections[4], HasSubstr("\n# Committing changes with git\n"));
  EXPECT_THAT(p.static_sections[4], HasSubstr("\n# Creating pull requests\n"));

  ASSERT_EQ(p.dynamic_sections.size(), 2u);
  EXPECT_EQ(p.dynamic_sections[0],
            "# Environment context\n - Model family: an AI assistant\n - Working directory: unknown\n"
            " - Date: unknown\n - Platform: unknown unknown");
  EXPECT_EQ(p.dynamic_sections[1], "# extra");
  EXPECT_EQ(p.render(), p.static_text() + "\n\n" + p.dynamic_text());
  // With nothing on either side the separator must go as well; joining the two empty halves with
  // it would give two newlines.
  EXPECT_EQ(SystemPrompt{}.render(), "");
}

TEST(SystemPrompt, HostPlatformAndDate) {
  HostPlatform host = host_platform();
  EXPECT_EQ(host.os_name, "linux");
  EXPECT_FALSE(host.os_version.empty());
  EXPECT_NE(host.os_version, "unknown");
  std::string today = runtime::time::today_local();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
}

// The whole assembly over a copied fixture tree: instruction files at three
// levels, a settings file, a memory directory; outside and inside git.
class Assembly : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are initialised from it in declaration order, and
  // it is destroyed last, when it removes the whole tree.
  TempDir tmp;
  StdFsBackend disk;
  fs::path root = copy_fixture(tmp, "layers");
  fs::path cwd = root / "proj" / "pkg" / "blank";
  fs::path home = tmp.path() / "home";
  fs::path memory = copy_fixture(tmp, "memory");

  // Points the home, settings and memory lookups into the temporary tree, so that a developer's
  // own files do not leak into the expected text. The home directory itself is not created.
  runtime::config::EnvLookup env() const {
    return env_of({{"VELLOQ_CONFIG_HOME", (home / "cfg").string()},
                   {"HOME", home.string()},
                   {"VELLOQ_MEMORY_DIR", memory.string()}});
  }
  // Reads cwd when called, so a test can move it or change the files beneath it before loading.
  std::expected<SystemPrompt, PromptBuildError> load(std::optional<std::string> agent = std::nullopt) const {
    return load_system_prompt_with(cwd, "2026-03-05", "linux", "6.1.0", false, disk, std::move(agent), env());
  }
};

TEST_F(Assembly, SectionOrderAndContents) {
  auto p = load();
  // The streamed part is evaluated only when the assertion fails, so error() is not called on a
  // result that holds a value.
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->dynamic_sections.size(), 5u);
  EXPECT_EQ(p->dynamic_sections[0],
            "# Environment context\n - Model family: Claude Opus 4.6\n - Working directory: " + cwd.string() +
                "\n - Date: 2026-03-05\n - Platform: linux 6.1.0");
  EXPECT_EQ(p->dynamic_sections[1], "# Project context\n - Today's date is 2026-03-05.\n - Working directory: " +
                                        cwd.string() +
                                        "\n - Is a git repository: no\n - Project instruction files discovered: 3.");
  // The copy in pkg/ repeats the outer file and the one in blank/ is blank.
  EXPECT_EQ(p->dynamic_sections[2],
            "# Project instructions\n\n"
            "## AGENTS.md (scope: " + root.string() + ")\n\n# Outer rules\n\nUse tabs.\nRun the tests before committing.\n\n"
            "## AGENTS.md (scope: " + root.string() + ")\n\n# Project rules\n\nThe build is `ninja -C build`.\n\n"
            "## AGENTS.md (scope: " + root.string() + ")\n\n# Agent-specific rules\n\nNever edit generated files.");
  EXPECT_EQ(p->dynamic_sections[3], "# Runtime config\n - Loaded Project: " + (cwd / ".velq.json").string());
  const std::string& mem = p->dynamic_sections[4];
  EXPECT_THAT(mem, StartsWith("# auto memory\n"));
  EXPECT_THAT(mem, HasSubstr("`" + memory.string() + "`"));
  EXPECT_THAT(mem, HasSubstr("\n\n# Memory index\n\n- [User role](user_role.md)"));
  EXPECT_THAT(mem, HasSubstr("## Loaded memory files\n\n- name: notes  type: project"));
  EXPECT_EQ(p->render(), p->static_text() + "\n\n" + p->dynamic_text());
}

TEST_F(Assembly, InsideAGitRepository) {
  // The repository starts three levels above cwd and has no commits yet; both must still count as
  // being inside git.
  git(root, {"init", "-q"});
  auto p = load();
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_THAT(p->dynamic_sections[1], HasSubstr("\n - Is a git repository: yes\n"));
}

TEST_F(Assembly, NoInstructionFilesNoSettingsAndAnEmptyAgentMemory) {
  // This directory lies beside the copied tree, not in it, so the walk up no longer meets the
  // fixture's files. The instructions section drops out and runtime config moves from index 3 to
  // 2.
  cwd = tmp.path() / "plain";
  fs::create_directories(cwd);
  // The blanks around the agent name must be trimmed before it becomes a directory name under
  // agent-memory.
  auto p = load("  tester ");
  ASSERT_TRUE(p) << p.error().display();
  ASSERT_EQ(p->dynamic_sections.size(), 4u);
  EXPECT_EQ(p->dynamic_sections[1], "# Project context\n - Today's date is 2026-03-05.\n - Working directory: " +
                                        cwd.string() + "\n - Is a git repository: no");
  EXPECT_EQ(p->dynamic_sections[2], "# Runtime config\n - No Velloq settings files loaded.");
  EXPECT_THAT(p->dynamic_sections[3], HasSubstr("`" + (memory / "agent-memory" / "tester").string() + "`"));
  EXPECT_THAT(p->dynamic_sections[3], ::testing::EndsWith("## Loaded memory files\n\n(no memory entries loaded)\n"));
  EXPECT_TRUE(fs::is_directory(memory / "agent-memory" / "tester"));
}

TEST_F(Assembly, FailuresOfDiscoveryAndSettings) {
  // Valid JSON with a number where the model name belongs, so loading fails on the type of the
  // value and not on the syntax. The error must name the file.
  write_file(cwd / ".orvane/velloq/settings.json", R"({"model": 3})");
  auto bad_settings = load();
  ASSERT_FALSE(bad_settings);
  EXPECT_EQ(bad_settings.error().kind, PromptBuildError::Kind::Config);
  EXPECT_THAT(bad_settings.error().display(), HasSubstr((cwd / ".orvane/velloq/settings.json").string()));
  EXPECT_THAT(bad_settings.error().debug(), StartsWith("Config("));

  // An unreadable instruction file is a warning, never the prompt's failure.
  fs::remove(cwd / ".orvane/velloq/settings.json");
  // The regular file has to go before a directory can take its name. The bad settings file is
  // removed first, since it would still fail the load.
  fs::remove(cwd / "AGENTS.md");
  fs::create_directories(cwd / "AGENTS.md");
  testing::internal::CaptureStderr();
  auto bad_file = load();
  // Capturing ends before the assertion, so a failed load cannot return from the test with stderr
  // still redirected.
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bad_file) << bad_file.error().display();
  EXPECT_THAT(warned, HasSubstr("warning: skipping instruction file " + (cwd / "AGENTS.md").string()));
}

}  // namespace
}  // namespace runtime::prompt
