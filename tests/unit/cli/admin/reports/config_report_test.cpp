/*
 * Pins the text and JSON forms of the config, memory and diff reports against real files and real
 * git repositories in scratch directories. Most tests build a Workspace, write the files they
 * need, then render the same state in both forms, so a change to one form that leaves the other
 * behind shows up. Situations such as an unknown section or a directory outside git are ordinary
 * reports with a value; the error side is kept for a settings file that does not parse or a git
 * command that fails. The last test covers line colouring alone, without git.
 */
#include "cli/admin/config_report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures.h"

namespace velq::cli::help {
namespace {

using test::TempDir;

// A project directory with its own config home and HOME.
struct Workspace {
  // The two directories come first because the environment members below build their values from
  // these paths, and members are initialised in declaration order. They are also destroyed last,
  // after the environment members.
  TempDir home;
  TempDir project;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv config_env{"VELLOQ_CONFIG_HOME", (home.path() / "cfg").string()};
  // Keeps git from searching above the project directory, so a repository that happens to enclose
  // the scratch area cannot make the project look like part of it.
  test::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", project.path().parent_path().string()};

  std::string cfg(const std::string& name) const { return (home.path() / "cfg" / name).string(); }
  std::string local(const std::string& name) const { return (project.path() / name).string(); }
};

TEST(ConfigReport, NoSettingsFiles) {
  Workspace w;
  auto text = render_config_report_for(w.project.path(), std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error();
  // All five candidate paths are listed even though none exists, in the order user, project,
  // local. The status words are padded to one width, so the paths line up in a column.
  EXPECT_EQ(*text, "Config\n  Working directory " + w.project.path().string() +
                       "\n  Loaded files      0\n  Merged keys       0\n"
                       "Discovered files\n"
                       "  user    missing " + w.cfg("velq.json") + "\n"
                       "  user    missing " + w.cfg("settings.json") + "\n"
                       "  project missing " + w.local(".velq.json") + "\n"
                       "  project missing " + w.local(".orvane/velloq/settings.json") + "\n"
                       "  local   missing " + w.local(".orvane/velloq/settings.local.json") + "\n"
                       "Merged JSON\n  {}");

  auto j = render_config_json_for(w.project.path(), std::nullopt);
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ((*j)["kind"], "config");
  EXPECT_EQ((*j)["loaded_files"], 0);
  EXPECT_EQ((*j)["merged_keys"], 0);
  ASSERT_EQ((*j)["files"].size(), 5u);
  // Index 2 is the first project file, after the two user files, so this also pins the order of
  // the JSON list.
  EXPECT_EQ((*j)["files"][2], (nlohmann::json{{"path", w.local(".velq.json")}, {"source", "project"}, {"loaded", false}}));
  // The section key is absent, not null, when no section was asked for.
  EXPECT_FALSE(j->contains("section"));
}

TEST(ConfigReport, LoadedFilesAndSections) {
  Workspace w;
  test::write_file(w.project / ".velq.json", R"({"model": "opus", "enabledPlugins": {"a@m": true}})");
  test::write_file(w.project / ".orvane/velloq/settings.local.json", R"({"env": {"K": "v"}})");

  auto text = render_config_report_for(w.project.path(), std::nullopt);
  ASSERT_TRUE(text.has_value()) << text.error();
  // Merged keys counts top-level keys across the files: model and enabledPlugins from one and env
  // from the other make 3. The nested "a@m" and "K" do not count.
  EXPECT_NE(text->find("\n  Loaded files      2\n  Merged keys       3\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n  project loaded  " + w.local(".velq.json") + "\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\n  local   loaded  " + w.local(".orvane/velloq/settings.local.json") + "\n"),
            std::string::npos);
  // The merged object prints its keys in sorted order, not in file order, because nlohmann::json
  // keeps object keys sorted by default.
  EXPECT_TRUE(text->ends_with("\nMerged JSON\n  {\"enabledPlugins\":{\"a@m\":true},\"env\":{\"K\":\"v\"},"
                              "\"model\":\"opus\"}"))
      << *text;

  struct Case {
    std::string section;
    std::string text_tail;
    nlohmann::json value;
  };
  // An unset but supported section is shown as <unset> in the text and as null in the JSON.
  const Case cases[] = {
      {"env", "\nMerged section: env\n  {\"K\":\"v\"}", {{"K", "v"}}},
      {"model", "\nMerged section: model\n  \"opus\"", "opus"},
      {"hooks", "\nMerged section: hooks\n  <unset>", nullptr},
      // Only the older key is set.
      {"plugins", "\nMerged section: plugins\n  {\"a@m\":true}", {{"a@m", true}}},
  };
  for (const Case& c : cases) {
    auto t = render_config_report_for(w.project.path(), c.section);
    ASSERT_TRUE(t.has_value()) << t.error();
    EXPECT_TRUE(t->ends_with(c.text_tail)) << *t;
    auto j = render_config_json_for(w.project.path(), c.section);
    ASSERT_TRUE(j.has_value()) << j.error();
    EXPECT_EQ((*j)["section"], c.section);
    EXPECT_EQ((*j)["section_value"], c.value) << c.section;
    // Choosing a section does not narrow the count, which still covers the whole merged object.
    EXPECT_EQ((*j)["merged_keys"], 3);
  }
}

TEST(ConfigReport, PluginsKeyWinsOverTheOlderOne) {
  Workspace w;
  test::write_file(w.project / ".velq.json",
                   R"({"plugins": {"enabled": {"new@m": true}}, "enabledPlugins": {"old@m": true}})");
  auto j = render_config_json_for(w.project.path(), std::string("plugins"));
  ASSERT_TRUE(j.has_value()) << j.error();
  // The plugins value is returned whole, and nothing from enabledPlugins is mixed in, so old@m
  // must not appear.
  EXPECT_EQ((*j)["section_value"], (nlohmann::json{{"enabled", {{"new@m", true}}}}));
}

TEST(ConfigReport, UnsupportedSectionIsReportedNotFailed) {
  Workspace w;
  // Section names are matched with their case, so "Env" is not taken for env.
  auto text = render_config_report_for(w.project.path(), std::string("Env"));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->ends_with(
      "\nMerged section: Env\n  Unsupported config section 'Env'. Use env, hooks, model, or plugins."))
      << *text;
  auto j = render_config_json_for(w.project.path(), std::string("Env"));
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ((*j)["ok"], false);
  EXPECT_EQ((*j)["section"], "Env");
  EXPECT_EQ((*j)["error"], "Unsupported config section 'Env'. Use env, hooks, model, or plugins.");
  // The files are still listed for an unsupported section, but merged_keys is left out, so a
  // reader of this JSON must check ok before using the count.
  EXPECT_EQ((*j)["files"].size(), 5u);
  EXPECT_FALSE(j->contains("merged_keys"));
}

TEST(ConfigReport, BrokenSettingsFileIsTheError) {
  Workspace w;
  test::write_file(w.project / ".velq.json", "{oops");
  auto text = render_config_report_for(w.project.path(), std::nullopt);
  ASSERT_FALSE(text.has_value());
  // The message has to name the file, since up to five of them may take part in the merge.
  EXPECT_NE(text.error().find(".velq.json"), std::string::npos) << text.error();
  EXPECT_FALSE(render_config_json_for(w.project.path(), std::nullopt).has_value());
}

TEST(MemoryReport, ListsInstructionFiles) {
  Workspace w;
  // The preview comes from the first line with its surrounding white space removed, not from the
  // first line with text. This file therefore counts 3 lines and has an empty preview although
  // "rest" follows. The other file loses both its spaces and its carriage return, leaving "Title
  // line".
  test::write_file(w.project / "AGENTS.md", "\n  \nrest\n");
  test::write_file(w.project / ".orvane/velloq/AGENTS.md", "  Title line  \r\nb");
  auto text = render_memory_report_for(w.project.path());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "Memory\n  Working directory " + w.project.path().string() +
                       "\n  Instruction files 2\nDiscovered files\n"
                       "  1. " + w.local("AGENTS.md") + "\n     lines=3 preview=<empty>\n"
                       "  2. " + w.local(".orvane/velloq/AGENTS.md") + "\n     lines=2 preview=Title line");
  auto j = render_memory_json_for(w.project.path());
  ASSERT_TRUE(j.has_value()) << j.error();
  // An empty preview stays an empty string here; the <empty> marker belongs to the text form
  // alone.
  EXPECT_EQ(*j, (nlohmann::json{{"kind", "memory"},
                                {"cwd", w.project.path().string()},
                                {"instruction_files", 2},
                                {"files",
                                 {{{"path", w.local("AGENTS.md")}, {"lines", 3}, {"preview", ""}},
                                  {{"path", w.local(".orvane/velloq/AGENTS.md")},
                                   {"lines", 2},
                                   {"preview", "Title line"}}}}}));
}

TEST(MemoryReport, NoInstructionFiles) {
  Workspace w;
  auto text = render_memory_report_for(w.project.path());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_TRUE(text->ends_with("\n  Instruction files 0\nDiscovered files\n"
                              "  No CLAUDE instruction files discovered in the current directory ancestry."))
      << *text;
  // The list is an empty array, not null, so callers can loop over it without a special case.
  EXPECT_EQ((*render_memory_json_for(w.project.path()))["files"], nlohmann::json::array());
}

TEST(DiffReport, OutsideARepository) {
  Workspace w;
  // The ceiling set by Workspace makes this outcome independent of where the scratch directory
  // lies.
  auto text = render_diff_report_for(w.project.path());
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(*text, "Diff\n  Result           no git repository\n  Detail           " + w.project.path().string() +
                       " is not inside a git project");
  auto j = render_diff_json_for(w.project.path());
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ(*j, (nlohmann::json{{"kind", "diff"},
                                {"result", "no_git_repo"},
                                {"detail", w.project.path().string() + " is not inside a git project"}}));
}

TEST(DiffReport, CleanStagedAndUnstaged) {
  Workspace w;
  const auto& dir = w.project.path();
  test::init_repo(dir);
  test::write_file(dir / "f.txt", "one\n");
  test::git(dir, {"add", "f.txt"});
  // The commit gives the later edits a base to differ from and leaves the tree clean for the first
  // check.
  test::git(dir, {"commit", "-q", "-m", "first"});

  auto clean = render_diff_report_for(dir);
  ASSERT_TRUE(clean.has_value()) << clean.error();
  EXPECT_EQ(*clean, "Diff\n  Result           clean working tree\n  Detail           no current changes");
  EXPECT_EQ((*render_diff_json_for(dir))["result"], "clean");

  test::write_file(dir / "f.txt", "two\n");
  test::git(dir, {"add", "f.txt"});
  auto staged = render_diff_report_for(dir);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  // The text form carries bold headings and coloured diff lines, while the JSON below holds the
  // plain diff. Both drop the final line feed of git's output.
  EXPECT_TRUE(staged->starts_with("\x1b[1mDiff\x1b[0m\n\n\x1b[1mStaged changes:\x1b[0m\n\x1b[1mdiff --git "))
      << *staged;
  EXPECT_TRUE(staged->ends_with("\n\x1b[31m-one\x1b[0m\n\x1b[32m+two\x1b[0m")) << *staged;
  EXPECT_EQ(staged->find("Unstaged changes:"), std::string::npos);
  auto j = render_diff_json_for(dir);
  ASSERT_TRUE(j.has_value()) << j.error();
  EXPECT_EQ((*j)["result"], "changes");
  // A side without changes is an empty string in the JSON, whereas the text form omits its heading
  // altogether.
  EXPECT_EQ((*j)["unstaged"], "");
  EXPECT_TRUE((*j)["staged"].get<std::string>().ends_with("-one\n+two"));

  // A terminal escape in the file is shown, not sent.
  test::write_file(dir / "f.txt", "two\n\x1b]0;owned\x07\n");
  auto both = render_diff_report_for(dir);
  ASSERT_TRUE(both.has_value()) << both.error();
  // The index still holds "two", so the staged part stays and the new line is unstaged. The
  // expected match starts at the colour reset that closes the staged part, followed by one blank
  // line.
  EXPECT_NE(both->find("\x1b[0m\n\n\x1b[1mUnstaged changes:\x1b[0m\n"), std::string::npos) << *both;
  // Control bytes become their visible Unicode symbols, at 0x2400 plus the byte value: 0x1b turns
  // into U+241B and 0x07 into U+2407. The colour codes around the line must be added after this
  // step, or they would be replaced too.
  EXPECT_NE(both->find("\x1b[32m+\u241b]0;owned\u2407\x1b[0m"), std::string::npos) << *both;
}

TEST(DiffReport, FailingDiffAfterTheProbeIsTheError) {
  Workspace w;
  test::init_repo(w.project.path());
  // Inside .git the probe succeeds (it prints false) but the unstaged diff refuses.
  auto r = render_diff_report_for(w.project / ".git");
  ASSERT_FALSE(r.has_value());
  // The error joins the failed command with git's own message, without its trailing line feed.
  EXPECT_EQ(r.error(), "git diff failed: fatal: this operation must be run in a work tree");
}

TEST(ColorizeUnifiedDiff, ClassifiesLines) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The file headers "--- " and "+++ " must be recognised before the single "-" and "+", or they
  // would come out red and green. The word index counts only with a space after it, so "indexes"
  // stays plain. The reset goes before the line feed but after a carriage return, and a last line
  // without a line feed gains none.
  const Case cases[] = {
      {"--- a/file\n", "\x1b[1m--- a/file\x1b[0m\n"},
      {"+++ b/file\n", "\x1b[1m+++ b/file\x1b[0m\n"},
      {"diff --git a/x b/x\n", "\x1b[1mdiff --git a/x b/x\x1b[0m\n"},
      {"index 1..2 100644\n", "\x1b[1mindex 1..2 100644\x1b[0m\n"},
      {"@@ -1 +1 @@\n", "\x1b[36m@@ -1 +1 @@\x1b[0m\n"},
      {"-x\n", "\x1b[31m-x\x1b[0m\n"},
      {"+y", "\x1b[32m+y\x1b[0m"},
      {" context\n\n", " context\n\n"},
      {"-r\r\n", "\x1b[31m-r\r\x1b[0m\n"},
      {"indexes\n", "indexes\n"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(colorize_unified_diff(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velq::cli::help
