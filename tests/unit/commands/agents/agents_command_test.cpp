/*
 * Checks how agent definitions are found, read and reported, by writing small TOML files into a
 * scratch tree and calling the command with an explicit working folder and environment. Discovery
 * yields an ordered list of roots, loading turns their files into agents, and that order decides
 * which of two equal names stays active. Several tests ask for both the text and the JSON form of
 * the same tree, so the two have to agree. The last test differs: it changes the real process
 * environment and has to put HOME back.
 */
#include "commands/agents_command.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace commands {
namespace {

namespace fs = std::filesystem;

// Ends without a newline, because the expected text for a bad argument appends its own line break
// and the "Unexpected" line.
constexpr const char* kUsage =
    "Agents\n"
    "  Usage            /agents [list|help]\n"
    "  Direct CLI       velq agents\n"
    "  Sources          .orvane/velloq/agents, .velloq/agents, .claude/agents,\n"
    "                   ~/.orvane/velloq/agents, $VELLOQ_CONFIG_HOME/agents";

// A scratch tree with a home directory and a project below a work folder;
// the environment handed to discovery names only what a test sets.
class AgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests that run at the same time in separate
    // trees.
    base_ = fs::temp_directory_path() /
            ("velq-agents-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a tree left by a run that died before TearDown could otherwise
    // add stray definitions.
    fs::remove_all(base_);
    fs::create_directories(cwd());
    fs::create_directories(home());
  }
  void TearDown() override { fs::remove_all(base_); }

  // Two levels below base_, which leaves room for tests that put a definition folder in an
  // ancestor of the project.
  fs::path cwd() const { return base_ / "work" / "proj"; }
  fs::path home() const { return base_ / "home"; }

  static void write(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    // Binary mode keeps the bytes exactly as given, including invalid UTF-8. The temporary stream
    // closes at the end of the statement, so the contents are written out before the command reads
    // the file.
    std::ofstream(path, std::ios::binary) << contents;
  }

  DefinitionEnv env_with_home() const {
    DefinitionEnv env;
    env.home = home().string();
    return env;
  }

  fs::path base_;
};

TEST(ParseTomlString, ReadsOnlyExactKeyLines) {
  struct Case {
    const char* contents;
    const char* key;
    std::optional<std::string> expected;
  };
  // A line matches after trimming only if the key is followed by exactly one space and an equals
  // sign, and the value both opens and closes with its own quote; a trailing note breaks that. An
  // empty value does not count, so the search goes on: name = "" followed by name = "second" gives
  // second. Table headers are ignored, and escapes come back undecoded, with the backslash still
  // there. The model rows show that a key never matches a longer key that starts with it.
  const Case cases[] = {
      {"name = \"x\"", "name", "x"},
      {"name =   \"x\"  \r\n", "name", "x"},
      {"  name = \"x y\"", "name", "x y"},
      {"name=\"x\"", "name", std::nullopt},
      {"name  = \"x\"", "name", std::nullopt},
      {"name = \"\"\nname = \"second\"", "name", "second"},
      {"name = \"x\" # note", "name", std::nullopt},
      {"name = x", "name", std::nullopt},
      {"name = \"", "name", std::nullopt},
      {"# name = \"commented\"\nname = \"real\"", "name", "real"},
      {"[agent]\nname = \"in table\"\n[other]\nname = \"later\"", "name", "in table"},
      {"name = \"a\\\"b\"", "name", "a\\\"b"},
      {"model_reasoning_effort = \"high\"", "model", std::nullopt},
      {"model = \"m\"", "model_reasoning_effort", std::nullopt},
      {"model = \"m\"\nmodel_reasoning_effort = \"high\"", "model_reasoning_effort", "high"},
      {"", "name", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_toml_string(c.contents, c.key), c.expected) << c.contents;
  }
}

// Names are compared without regard to case, so "Reviewer" in the project hides "reviewer" under
// home. The hidden one is still listed, marked with the roots that won.
TEST_F(AgentsTest, ProjectDefinitionShadowsHomeOneOfTheSameName) {
  write(cwd() / ".claude" / "agents" / "reviewer.toml", "name = \"Reviewer\"\ndescription = \"Reviews diffs\"\n");
  write(home() / ".orvane" / "velloq" / "agents" / "reviewer.toml",
        "name = \"reviewer\"\nmodel = \"sonnet\"\nmodel_reasoning_effort = \"high\"\n");

  auto text = handle_agents_slash_command_with(std::nullopt, cwd(), env_with_home());
  ASSERT_TRUE(text) << text.error().message;
  // Fields a file does not set are left out of the text line together with their separator; the
  // JSON form below gives them as null.
  EXPECT_EQ(*text,
            "Agents\n"
            "  1 active agents\n"
            "\n"
            "Project roots:\n"
            "  Reviewer \u00b7 Reviews diffs\n"
            "\n"
            "User home roots:\n"
            "  (shadowed by Project roots) reviewer \u00b7 sonnet \u00b7 high");

  auto json = handle_agents_slash_command_json_with(std::string("list"), cwd(), env_with_home());
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ((*json)["kind"], "agents");
  EXPECT_EQ((*json)["action"], "list");
  EXPECT_EQ((*json)["working_directory"], cwd().string());
  // Counts shadowed agents too, 1 active plus 1 shadowed, whereas the text header gives only the
  // active number.
  EXPECT_EQ((*json)["count"], 2);
  // The parentheses around the JSON value keep the commas inside its braces from splitting the
  // macro's arguments.
  EXPECT_EQ((*json)["summary"], (nlohmann::json{{"total", 2}, {"active", 1}, {"shadowed", 1}}));
  const nlohmann::json project = {{"id", "project_velq"}, {"label", "Project roots"}};
  const nlohmann::json home_source = {{"id", "user_velq"}, {"label", "User home roots"}};
  // shadowed_by holds the source of the winning agent, not its name, so it equals the project
  // object here.
  EXPECT_EQ((*json)["agents"], (nlohmann::json::array({
                                   {{"name", "Reviewer"},
                                    {"description", "Reviews diffs"},
                                    {"model", nullptr},
                                    {"reasoning_effort", nullptr},
                                    {"source", project},
                                    {"active", true},
                                    {"shadowed_by", nullptr}},
                                   {{"name", "reviewer"},
                                    {"description", nullptr},
                                    {"model", "sonnet"},
                                    {"reasoning_effort", "high"},
                                    {"source", home_source},
                                    {"active", false},
                                    {"shadowed_by", project}},
                               })));
  // Keys come out in byte order.
  EXPECT_TRUE(json->dump().starts_with("{\"action\":\"list\",\"agents\":["));
}

TEST_F(AgentsTest, FileNamesExtensionsAndOrderWithinARoot) {
  const fs::path folder = cwd() / ".orvane" / "velloq" / "agents";
  // With no name line the agent takes its file name without the extension.
  write(folder / "zeta.toml", "description = \"no name line\"\n");
  // The extension check is case-sensitive, so this file is skipped and its name must not appear.
  write(folder / "loud.TOML", "name = \"ignored\"\n");
  write(folder / "notes.md", "name = \"ignored too\"\n");
  // Written before a.toml although it is expected after it: the winner between "Alpha" and "alpha"
  // must not depend on the order in which files were created.
  write(folder / "b.toml", "name = \"alpha\"\n");
  write(folder / "a.toml", "name = \"Alpha\"\nmodel = \"opus\"\n");
  // Even an empty file defines an agent. Only the last extension is removed, which leaves
  // "two.parts".
  write(folder / "two.parts.toml", "");

  auto agents = load_agents_from_roots(discover_definition_roots_with(cwd(), {}));
  ASSERT_TRUE(agents) << agents.error().message;
  std::vector<std::string> names;
  for (const auto& agent : *agents) names.push_back(agent.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha", "two.parts", "zeta"}));
  // The same name in the same root: the later one is shadowed by the first.
  EXPECT_FALSE((*agents)[0].shadowed_by);
  // The winner sits in the same root, so an agent can be shadowed by its own source.
  EXPECT_EQ((*agents)[1].shadowed_by, DefinitionSource::ProjectVelq);
  EXPECT_EQ((*agents)[3].description, "no name line");

  // Spaces around the argument are trimmed, so this still lists. Four agents less the shadowed
  // "alpha" make 3 active.
  auto text = handle_agents_slash_command_with(std::string(" list "), cwd(), {});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Agents\n"
            "  3 active agents\n"
            "\n"
            "Project roots:\n"
            "  Alpha \u00b7 opus\n"
            "  (shadowed by Project roots) alpha\n"
            "  two.parts\n"
            "  zeta \u00b7 no name line");
}

TEST_F(AgentsTest, RootsFollowAncestorsThenEnvironmentThenHome) {
  const fs::path sub = cwd() / "src";
  fs::create_directories(sub);
  const fs::path config_home = base_ / "config";
  const fs::path codex_home = base_ / "codexhome";
  // The folders stay empty, since discovery only needs them to exist, and they are created in a
  // different order from the expected one.
  for (const auto& dir : {sub / ".codex" / "agents", cwd() / ".claude" / "agents",
                          cwd() / ".orvane" / "velloq" / "agents", base_ / "work" / ".codex" / "agents",
                          config_home / "agents", codex_home / "agents", home() / ".orvane" / "velloq" / "agents",
                          home() / ".codex" / "agents", home() / ".claude" / "agents"}) {
    fs::create_directories(dir);
  }
  DefinitionEnv env = env_with_home();
  env.velloq_config_home = config_home.string();
  env.codex_home = codex_home.string();
  // The same folder as $HOME/.claude: listed once, from the earlier step.
  env.claude_config_dir = (home() / ".claude").string() + "/";

  const auto roots = discover_definition_roots_with(sub, env);
  // The walk goes upwards from the working folder: src, then proj, then work, with .orvane ahead
  // of .claude inside proj. The folders named by environment variables follow, and those under
  // home come last. Order matters here because an earlier root wins when names clash. Candidates
  // that do not exist, such as src/.claude/agents, are absent.
  const std::vector<DefinitionRoot> expected = {
      {DefinitionSource::ProjectCodex, sub / ".codex" / "agents"},
      {DefinitionSource::ProjectVelq, cwd() / ".orvane" / "velloq" / "agents"},
      {DefinitionSource::ProjectClaude, cwd() / ".claude" / "agents"},
      {DefinitionSource::ProjectCodex, base_ / "work" / ".codex" / "agents"},
      {DefinitionSource::UserConfigHome, config_home / "agents"},
      {DefinitionSource::UserCodexHome, codex_home / "agents"},
      {DefinitionSource::UserClaude, fs::path(env.claude_config_dir.value()) / "agents"},
      {DefinitionSource::UserHome, home() / ".orvane" / "velloq" / "agents"},
      {DefinitionSource::UserCodex, home() / ".codex" / "agents"},
  };
  EXPECT_EQ(roots, expected);
}

TEST_F(AgentsTest, HomeAboveTheWorkingDirectoryIsListedAsAProjectRoot) {
  write(base_ / ".codex" / "agents" / "helper.toml", "name = \"helper\"\n");
  DefinitionEnv env;
  // Makes home an ancestor of the working folder, so the upward walk and the home step both reach
  // the same .codex/agents. The walk comes first and its source is kept, hence a single root.
  env.home = base_.string();

  const auto roots = discover_definition_roots_with(cwd(), env);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].source, DefinitionSource::ProjectCodex);

  auto text = handle_agents_slash_command_with(std::nullopt, cwd(), env);
  ASSERT_TRUE(text);
  // Headings appear only for groups that have agents, and the report has no final newline.
  EXPECT_EQ(*text, "Agents\n  1 active agents\n\nProject roots:\n  helper");
}

TEST_F(AgentsTest, ConfigHomesAreReportedAsUserConfigRoots) {
  const fs::path config_home = base_ / "config";
  write(config_home / "agents" / "planner.toml", "name = \"planner\"\n");
  DefinitionEnv env;
  env.velloq_config_home = config_home.string();

  auto text = handle_agents_slash_command_with(std::nullopt, cwd(), env);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Agents\n  1 active agents\n\nUser config roots:\n  planner");
  auto json = handle_agents_slash_command_json_with(std::nullopt, cwd(), env);
  ASSERT_TRUE(json);
  // The id names the exact origin, while the label is the heading used in the text form.
  EXPECT_EQ((*json)["agents"][0]["source"],
            (nlohmann::json{{"id", "user_velloq_config_home"}, {"label", "User config roots"}}));
}

TEST_F(AgentsTest, NoAgentsFolders) {
  auto text = handle_agents_slash_command_with(std::nullopt, cwd(), env_with_home());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "No agents found.");

  // An argument of nothing but spaces counts as no argument and lists.
  auto json = handle_agents_slash_command_json_with(std::string("   "), cwd(), env_with_home());
  ASSERT_TRUE(json);
  // With nothing found, the JSON keeps its full shape with zero counts, unlike the single sentence
  // of the text form. The explicit array() is needed because empty braces would make a null.
  EXPECT_EQ(*json, (nlohmann::json{{"kind", "agents"},
                                   {"action", "list"},
                                   {"working_directory", cwd().string()},
                                   {"count", 0},
                                   {"summary", {{"total", 0}, {"active", 0}, {"shadowed", 0}}},
                                   {"agents", nlohmann::json::array()}}));
}

TEST_F(AgentsTest, AnUnreadableDefinitionIsOneWarningAndTheRestAreListed) {
  const fs::path folder = cwd() / ".claude" / "agents";
  write(folder / "good.toml", "name = \"good\"\n");
  // A folder with a definition's name cannot be read as a file whichever user runs the test;
  // taking away read permission would not stop root.
  fs::create_directories(folder / "nested.toml");
  // The bytes 0xFF and 0xFE never occur in valid UTF-8.
  write(folder / "bad.toml", std::string("name = \"\xff\xfe\"\n"));
  testing::internal::CaptureStderr();
  auto json = handle_agents_slash_command_json_with(std::nullopt, cwd(), {});
  // Collected before the first assertion, since an ASSERT that returned earlier would leave stderr
  // captured for later tests.
  const std::string warned = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(json) << json.error().message;
  // dump() throws on invalid UTF-8 by default, so this call also shows that nothing from bad.toml
  // reached the result.
  EXPECT_NE(json->dump().find("\"good\""), std::string::npos) << json->dump();
  EXPECT_NE(warned.find("warning: skipping agent definition " + (folder / "nested.toml").string()), std::string::npos)
      << warned;
  EXPECT_NE(warned.find((folder / "bad.toml").string() + ": stream did not contain valid UTF-8"), std::string::npos)
      << warned;
}

TEST_F(AgentsTest, HelpAndUnexpectedArgumentsGiveTheUsageReport) {
  // A definition that would show if any of these listed agents.
  write(cwd() / ".codex" / "agents" / "x.toml", "name = \"x\"\n");
  struct Case {
    const char* args;
    std::optional<std::string> unexpected;
  };
  // A help word in last place asks for usage, and the words before it are reported joined by
  // single spaces: "a  b -h" gives "a b". Without a help word the trimmed argument is reported as
  // typed, so "list  extra" keeps both spaces. Matching is case-sensitive, which makes "LIST"
  // unexpected.
  const Case cases[] = {
      {"help", std::nullopt},  {"--help", std::nullopt}, {" -h ", std::nullopt},
      {"foo help", "foo"},     {"bogus", "bogus"},       {"LIST", "LIST"},
      {"list  extra", "list  extra"}, {"a  b -h", "a b"},
  };
  for (const auto& c : cases) {
    const std::string expected_text =
        c.unexpected ? std::string(kUsage) + "\n  Unexpected       " + *c.unexpected : std::string(kUsage);
    auto text = handle_agents_slash_command_with(std::string(c.args), cwd(), {});
    // An unknown argument still yields a successful result; the report itself carries the
    // complaint.
    ASSERT_TRUE(text) << c.args;
    EXPECT_EQ(*text, expected_text) << c.args;
    EXPECT_EQ(render_agents_usage(c.unexpected), expected_text);

    auto json = handle_agents_slash_command_json_with(std::string(c.args), cwd(), {});
    ASSERT_TRUE(json) << c.args;
    // The action is "help" for unknown arguments too, so "unexpected" is what tells the two apart:
    // null for a plain help request, otherwise the reported words.
    EXPECT_EQ(*json, (nlohmann::json{{"kind", "agents"},
                                     {"action", "help"},
                                     {"usage",
                                      {{"slash_command", "/agents [list|help]"},
                                       {"direct_cli", "velq agents [list|help]"},
                                       // The folders the text form names, in its order.
                                       {"sources",
                                        {".orvane/velloq/agents", ".velloq/agents", ".claude/agents",
                                         "~/.orvane/velloq/agents", "$VELLOQ_CONFIG_HOME/agents"}}}},
                                     {"unexpected", c.unexpected ? nlohmann::json(*c.unexpected) : nullptr}}))
        << c.args;
  }
}

TEST(DefinitionEnvFromProcess, SkipsVariablesThatAreNotUtf8ButKeepsAnyHome) {
  ::setenv("VELLOQ_CONFIG_HOME", "", 1);
  ::setenv("CODEX_HOME", "/bad/\xff", 1);
  ::unsetenv("CLAUDE_CONFIG_DIR");
  const char* saved_home = std::getenv("HOME");
  // Copied because the setenv call below may invalidate the pointer from getenv. After that,
  // saved_home serves only to tell whether HOME was set.
  const std::string home_copy = saved_home ? saved_home : "";
  ::setenv("HOME", "/home/\xff", 1);

  const DefinitionEnv env = DefinitionEnv::from_process();
  // A variable that is set but empty stays an empty string, distinct from an unset one, which
  // gives nullopt.
  EXPECT_EQ(env.velloq_config_home, "");
  EXPECT_EQ(env.codex_home, std::nullopt);
  EXPECT_EQ(env.claude_config_dir, std::nullopt);
  // HOME keeps its raw bytes, while the same invalid byte in CODEX_HOME makes that value count as
  // unset. These checks are EXPECTs, so a failure still reaches the restoring code below.
  EXPECT_EQ(env.home, "/home/\xff");

  ::unsetenv("VELLOQ_CONFIG_HOME");
  ::unsetenv("CODEX_HOME");
  // Unsetting is not the same as setting an empty value, so a HOME that was missing at the start
  // is removed again.
  if (saved_home)
    ::setenv("HOME", home_copy.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace commands
