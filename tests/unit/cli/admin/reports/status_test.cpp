/*
 * Checks the status, sandbox and version reports in their text and JSON forms. The first tests
 * feed hand-built usage and context values to the formatters, so exact layouts can be compared
 * without touching the disk. Later tests let `status_context_for` gather those facts from a
 * temporary project, sometimes a real git repository, and pass the result to the same formatters.
 * The last ones capture stdout around the snapshot functions. Tests that read the environment
 * create a `StatusFixture` first, so the developer's own home and settings stay out of the
 * results.
 */
#include "cli/admin/status.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/render/reports.h"
#include "fixtures.h"

namespace velq::cli::status {
namespace {

using test::TempDir;

// The argument order is input, output, cache creation, cache read. The reported total is the sum
// of all four, so `tokens(10, 5, 3, 2)` shows up as 20.
runtime::session::MessageUsage tokens(std::uint32_t in, std::uint32_t out, std::uint32_t created, std::uint32_t read) {
  runtime::session::MessageUsage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_creation_input_tokens = created;
  u.cache_read_input_tokens = read;
  return u;
}

// A dirty workspace with no load error and no session path. Tests change single fields of their
// own copy.
StatusContext sample_context() {
  StatusContext c;
  c.cwd = "/work/p";
  c.project_root = "/work/p";
  c.git_branch = "main";
  // The first four numbers are changed, staged, unstaged and untracked files, as the rows of the
  // full report show.
  c.git_summary = git::GitWorkspaceSummary{3, 2, 0, 1, 0};
  c.loaded_config_files = 1;
  c.discovered_config_files = 5;
  c.memory_file_count = 2;
  return c;
}

// The one test that pins the whole text report, so any added, moved or renamed row shows up here.
TEST(FormatStatusReport, LaysOutEveryBlock) {
  StatusUsage usage;
  usage.message_count = 4;
  usage.turns = 2;
  usage.latest = tokens(10, 5, 3, 2);
  // The cumulative total includes cache tokens although no row lists them: 100 + 50 + 0 + 1 = 151.
  usage.cumulative = tokens(100, 50, 0, 1);
  usage.estimated_tokens = 321;
  StatusContext c = sample_context();
  // Labels are padded to 16 characters plus a space. `Cumulative output` has 17, so its value
  // simply follows one space and stands a column further right. The git state line leaves out
  // counts that are zero, while the separate rows still print them. The sandbox part is taken from
  // its own formatter, so its wording is not fixed by this test.
  const std::string expected =
      "Status\n"
      "  Model            claude-sonnet\n"
      "  Permission mode  workspace-write\n"
      "  Messages         4\n"
      "  Turns            2\n"
      "  Estimated tokens 321\n"
      "\n"
      "Usage\n"
      "  Latest total     20\n"
      "  Cumulative input 100\n"
      "  Cumulative output 50\n"
      "  Cumulative total 151\n"
      "\n"
      "Workspace\n"
      "  Cwd              /work/p\n"
      "  Project root     /work/p\n"
      "  Git branch       main\n"
      "  Git state        dirty \u00b7 3 files \u00b7 2 staged, 1 untracked\n"
      "  Changed files    3\n"
      "  Staged           2\n"
      "  Unstaged         0\n"
      "  Untracked        1\n"
      "  Session          live-repl\n"
      "  Lifecycle        saved only\n"
      "  Config files     loaded 1/5\n"
      "  Memory files     2\n"
      "  Suggested flow   /status \u2192 /diff \u2192 /commit\n"
      "\n" +
      format::format_sandbox_report(c.sandbox_status);
  EXPECT_EQ(format_status_report("claude-sonnet", usage, "workspace-write", c), expected);
}

// Missing facts differ between the two forms: the text says `unknown`, while the JSON holds null
// so that a program need not recognize a word.
TEST(FormatStatusReport, UnknownGitFactsAndSessionPath) {
  StatusContext c = sample_context();
  c.project_root.reset();
  c.git_branch.reset();
  c.session_path = "/s/session-1.jsonl";
  std::string text = format_status_report("m", StatusUsage{}, "read-only", c);
  // The newline on both sides of each fragment makes it match a complete row, not part of another
  // one.
  EXPECT_NE(text.find("\n  Project root     unknown\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Git branch       unknown\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Session          /s/session-1.jsonl\n"), std::string::npos);
  EXPECT_NE(text.find("\n  Latest total     0\n"), std::string::npos);

  nlohmann::json j = status_json_value(std::string("m"), StatusUsage{}, "read-only", c);
  EXPECT_EQ(j["workspace"]["session"], "/s/session-1.jsonl");
  // The id is the file name without its directory and extension: `/s/session-1.jsonl` gives
  // `session-1`.
  EXPECT_EQ(j["workspace"]["session_id"], "session-1");
  EXPECT_TRUE(j["workspace"]["project_root"].is_null());
  EXPECT_TRUE(j["workspace"]["git_branch"].is_null());
}

// Runs the same provenance through the text and JSON forms, since they treat the raw name
// differently.
TEST(FormatStatusReport, ModelSourceRow) {
  struct Case {
    std::optional<ModelProvenance> provenance;
    std::optional<std::string> row;  // none: no row at all
    nlohmann::json source;
    nlohmann::json raw;
  };
  // The text adds the raw name only when it differs from the resolved model, so the second case
  // prints a bare `flag`, while the JSON keeps the raw name in both flag cases. The environment
  // case pairs `sonnet` with an opus model on purpose or not, yet the formatter prints both as
  // given: it does no resolving of its own.
  const Case cases[] = {
      {ModelProvenance{"claude-opus-4-6", "opus", ModelSource::Flag}, "flag (raw: opus)", "flag", "opus"},
      {ModelProvenance{"claude-opus-4-6", "claude-opus-4-6", ModelSource::Flag}, "flag", "flag", "claude-opus-4-6"},
      {ModelProvenance{"claude-opus-4-6", std::nullopt, ModelSource::Default}, "default", "default", nullptr},
      {ModelProvenance{"claude-opus-4-6", "sonnet", ModelSource::Env}, "env (raw: sonnet)", "env", "sonnet"},
      {std::nullopt, std::nullopt, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    std::string text = format_status_report("claude-opus-4-6", StatusUsage{}, "allow", sample_context(), c.provenance);
    if (c.row) {
      // The source row must come directly below the model row, so both are searched for as one
      // string.
      EXPECT_NE(text.find("\n  Model            claude-opus-4-6\n  Model source     " + *c.row + "\n"),
                std::string::npos)
          << text;
    } else {
      EXPECT_EQ(text.find("Model source"), std::string::npos);
    }
    nlohmann::json j = status_json_value(std::string("claude-opus-4-6"), StatusUsage{}, "allow", sample_context(),
                                         c.provenance);
    EXPECT_EQ(j["model_source"], c.source);
    EXPECT_EQ(j["model_raw"], c.raw);
  }
}

// A settings file that fails to load does not suppress the report. The error block comes first,
// then a blank line, and the usual heading gains the word `degraded`.
TEST(FormatStatusReport, DegradedReportLeadsWithTheLoadError) {
  StatusContext c = sample_context();
  c.config_load_error = "/p/.velq.json: expected value at line 1 column 1";
  std::string text = format_status_report("m", StatusUsage{}, "prompt", c);
  // Only the beginning is compared, because the rows after the heading are covered by the full
  // layout test.
  EXPECT_TRUE(text.starts_with(
      "Config load error\n"
      "  Status           fail\n"
      "  Summary          runtime config failed to load; reporting partial status\n"
      "  Details          /p/.velq.json: expected value at line 1 column 1\n"
      "  Hint             `velq doctor` classifies config parse errors; fix the listed field and rerun\n"
      "\n"
      "Status (degraded)\n"))
      << text;

  // Without a known model the JSON field is null.
  nlohmann::json j = status_json_value(std::nullopt, StatusUsage{}, "prompt", c);
  EXPECT_EQ(j["status"], "degraded");
  EXPECT_EQ(j["config_load_error"], *c.config_load_error);
  EXPECT_TRUE(j["model"].is_null());
}

// Covers the JSON of a healthy report. Only `latest` is set, so a nonzero value in another usage
// field would mean that the fields were mixed up.
TEST(StatusJsonValue, Shape) {
  StatusUsage usage;
  usage.latest = tokens(10, 5, 3, 2);
  nlohmann::json j = status_json_value(std::string("m"), usage, "read-only", sample_context());
  EXPECT_EQ(j["kind"], "status");
  EXPECT_EQ(j["status"], "ok");
  EXPECT_TRUE(j["config_load_error"].is_null());
  EXPECT_EQ(j["usage"],
            (nlohmann::json{{"messages", 0}, {"turns", 0}, {"latest_total", 20}, {"cumulative_input", 0},
                            {"cumulative_output", 0}, {"cumulative_total", 0}, {"estimated_tokens", 0}}));
  EXPECT_EQ(j["workspace"]["session"], "live-repl");
  EXPECT_TRUE(j["workspace"]["session_id"].is_null());
  EXPECT_EQ(j["workspace"]["git_state"], "dirty \u00b7 3 files \u00b7 2 staged, 1 untracked");
  EXPECT_EQ(j["workspace"]["session_lifecycle"]["kind"], "saved_only");
  // The key counts make an added or dropped field fail here even when no other line mentions it.
  // Update them together with the JSON.
  EXPECT_EQ(j["workspace"].size(), 14u);
  EXPECT_EQ(j["sandbox"].size(), 13u);
  // The nested sandbox object is the standalone one without `kind`: 13 keys here against 14 in the
  // next test.
  EXPECT_FALSE(j["sandbox"].contains("kind"));
}

// Sets a few fields and leaves the others at their defaults, then compares the complete object, so
// a key fed from the wrong field is noticed.
TEST(SandboxJsonValue, ReadsTheStatus) {
  runtime::sandbox::SandboxStatus s;
  s.enabled = true;
  s.requested.namespace_restrictions = true;
  s.filesystem_mode = runtime::sandbox::FilesystemIsolationMode::AllowList;
  s.allowed_mounts = {"/a"};
  s.container_markers = {"/.dockerenv"};
  s.fallback_reason = "no namespaces";
  nlohmann::json j = sandbox_json_value(s);
  EXPECT_EQ(j, (nlohmann::json{{"kind", "sandbox"},
                               {"enabled", true},
                               {"active", false},
                               {"supported", false},
                               {"in_container", false},
                               {"requested_namespace", true},
                               {"active_namespace", false},
                               {"requested_network", false},
                               {"active_network", false},
                               {"filesystem_mode", "allow-list"},
                               {"filesystem_active", false},
                               {"allowed_mounts", {"/a"}},
                               {"markers", {"/.dockerenv"}},
                               {"fallback_reason", "no namespaces"}}));
}

// The JSON version report embeds the text report and takes its version from the same build values.
TEST(VersionReport, JsonCarriesTheTextReport) {
  nlohmann::json j = version_json_value();
  EXPECT_EQ(j["kind"], "version");
  EXPECT_EQ(j["message"], render_version_text());
  EXPECT_TRUE(render_version_text().starts_with("Velloq\n  Version          "));
  EXPECT_EQ(j["version"], format::BuildValues::of_this_build().version);
  ASSERT_TRUE(j["executable_path"].is_string());
  // The path must contain the name of this test binary, so renaming the test target means changing
  // this string.
  EXPECT_NE(j["executable_path"].get<std::string>().find("cli_admin_reports_tests"), std::string::npos);
}

// A project directory with its own config home and HOME.
struct StatusFixture {
  // Members are initialized in declaration order and destroyed in reverse. The directories come
  // first because the variables below take their values from them, and they outlive those
  // variables at the end.
  TempDir home;
  TempDir project;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv config_env{"VELLOQ_CONFIG_HOME", (home.path() / "config").string()};
  // Without a value here, a model set in the developer's shell cannot replace the default that the
  // snapshot test expects.
  test::ScopedEnv model_env{"ANTHROPIC_MODEL", std::nullopt};
  // Git does not look for a repository in a ceiling directory or above it, so a repository that
  // happens to enclose the temporary directory is not taken for the project's.
  test::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", project.path().parent_path().string()};
};

// A directory with neither repository nor settings is a normal state: the call succeeds, the
// report is not degraded, and the git facts stay empty.
TEST(StatusContext, FreshDirectoryWithoutSettings) {
  StatusFixture f;
  auto c = status_context_for(f.project.path(), std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->cwd, f.project.path());
  EXPECT_FALSE(c->degraded());
  EXPECT_EQ(c->loaded_config_files, 0u);
  // Counts the places where settings are looked for, not the files found, which is why it is 5
  // while nothing could be loaded.
  EXPECT_EQ(c->discovered_config_files, 5u);
  EXPECT_EQ(c->project_root, std::nullopt);
  EXPECT_EQ(c->git_branch, std::nullopt);
  EXPECT_EQ(c->git_summary, git::GitWorkspaceSummary{});
  std::string text = format_status_report("m", StatusUsage{}, "read-only", *c);
  EXPECT_NE(text.find("\n  Config files     loaded 0/5\n"), std::string::npos);
  EXPECT_EQ(status_json_value(std::string("m"), StatusUsage{}, "read-only", *c)["status"], "ok");
}

// Builds a real repository with one change of each kind and checks that the counts, settings and
// instruction files reach the context.
TEST(StatusContext, GitSettingsAndInstructionFiles) {
  StatusFixture f;
  const auto& dir = f.project.path();
  test::init_repo(dir);
  test::write_file(dir / "tracked.txt", "one\n");
  test::git(dir, {"add", "tracked.txt"});
  test::git(dir, {"commit", "-q", "-m", "first"});
  // Changing the file after its commit, without adding it again, yields the single unstaged
  // change.
  test::write_file(dir / "tracked.txt", "two\n");
  test::write_file(dir / "staged.txt", "s\n");
  // Added but not committed, this file is the single staged change. With two untracked files the
  // total is 1 + 1 + 2 = 4.
  test::git(dir, {"add", "staged.txt"});
  test::write_file(dir / "AGENTS.md", "Be brief.\n");
  test::write_file(dir / ".velq.json", "{\"model\": \"opus\"}\n");

  // The session path is carried into the context unchanged.
  auto c = status_context_for(dir, std::filesystem::path("/s/abc.jsonl"));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->project_root, dir);
  EXPECT_EQ(c->git_branch, "main");
  // .velq.json and AGENTS.md are untracked.
  EXPECT_EQ(c->git_summary, (git::GitWorkspaceSummary{4, 1, 1, 2, 0}));
  EXPECT_EQ(c->loaded_config_files, 1u);
  EXPECT_EQ(c->memory_file_count, 1u);
  EXPECT_EQ(c->session_path, std::filesystem::path("/s/abc.jsonl"));
  EXPECT_TRUE(c->session_lifecycle.workspace_dirty);
}

// Invalid settings are not an error of the call: it still returns a context, with the message in
// `config_load_error`, and both report forms turn that into a degraded status.
TEST(StatusContext, BrokenSettingsDegradeTheReport) {
  StatusFixture f;
  test::write_file(f.project / ".velq.json", "{not json");
  auto c = status_context_for(f.project.path(), std::nullopt);
  ASSERT_TRUE(c.has_value()) << c.error();
  ASSERT_TRUE(c->degraded());
  EXPECT_EQ(c->loaded_config_files, 0u);
  std::string text = format_status_report("m", StatusUsage{}, "read-only", *c);
  EXPECT_TRUE(text.starts_with("Config load error\n")) << text;
  EXPECT_NE(text.find("\n\nStatus (degraded)\n"), std::string::npos);
  // The message is taken from the context instead of being spelled out, so the test does not
  // depend on the JSON parser's wording.
  EXPECT_NE(text.find("  Details          " + *c->config_load_error + "\n"), std::string::npos);
  nlohmann::json j = status_json_value(std::string("m"), StatusUsage{}, "read-only", *c);
  EXPECT_EQ(j["status"], "degraded");
  EXPECT_EQ(j["config_load_error"], *c->config_load_error);
}

// Checks which model the printed status names, depending on whether an option was given and on
// what the lookup callback returns.
TEST(PrintStatusSnapshot, ModelProvenanceOfTheSubcommand) {
  StatusFixture f;
  // The resolved model argument is the same for each run. `flag` is the raw option text, and
  // `found` is what the callback hands back.
  auto run = [&f](std::optional<std::string> flag, std::optional<ModelProvenance> found, bool json) {
    testing::internal::CaptureStdout();
    auto r = print_status_snapshot_for(f.project.path(), "claude-sonnet-4-6", flag,
                                       runtime::permissions::PermissionMode::ReadOnly, json, [&] { return found; });
    std::string out = testing::internal::GetCapturedStdout();
    // An EXPECT, because ASSERT macros return without a value and so cannot be used in a lambda
    // that returns a string.
    EXPECT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(out.ends_with("\n"));
    return out;
  };
  // With neither option nor lookup result the built-in default is reported, not the
  // `claude-sonnet-4-6` passed as the argument.
  std::string text = run(std::nullopt, std::nullopt, false);
  EXPECT_TRUE(text.starts_with("Status\n  Model            claude-opus-4-6\n  Model source     default\n"
                               "  Permission mode  read-only\n"))
      << text;

  nlohmann::json j = nlohmann::json::parse(run(std::nullopt, std::nullopt, true));
  EXPECT_EQ(j["model"], "claude-opus-4-6");
  EXPECT_EQ(j["model_source"], "default");
  EXPECT_TRUE(j["model_raw"].is_null());

  // With the option, the resolved argument becomes the model and the option text becomes the raw
  // name.
  text = run(std::string("sonnet"), std::nullopt, false);
  EXPECT_NE(text.find("  Model            claude-sonnet-4-6\n  Model source     flag (raw: sonnet)\n"),
            std::string::npos)
      << text;
  // Without the option the resolved argument is not used.
  text = run(std::nullopt, ModelProvenance{"claude-haiku", "haiku", ModelSource::Config}, false);
  EXPECT_NE(text.find("  Model            claude-haiku\n  Model source     config (raw: haiku)\n"),
            std::string::npos)
      << text;
}

// Unlike the status report, the sandbox report has no degraded form: with unreadable settings it
// still succeeds and prints the default filesystem mode.
TEST(PrintSandboxStatusSnapshot, BrokenSettingsFallBackSilently) {
  StatusFixture f;
  test::write_file(f.project / ".velq.json", "{not json");
  testing::internal::CaptureStdout();
  auto r = print_sandbox_status_snapshot_for(f.project.path(), true);
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.has_value()) << r.error();
  nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["kind"], "sandbox");
  EXPECT_EQ(j["filesystem_mode"], "workspace-only");
}

}  // namespace
}  // namespace velq::cli::status
