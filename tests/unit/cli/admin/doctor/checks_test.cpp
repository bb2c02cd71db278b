// The six doctor checks and the `doctor` command.
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../reports/fixtures.h"
#include "cli/admin/doctor.h"
#include "support/build_info.h"

namespace velq::cli::doctor {
namespace {

using test::TempDir;
using runtime::oauth::IoError;
using runtime::oauth::IoResult;
using runtime::oauth::OAuthTokenSet;
using LoginResult = IoResult<std::optional<OAuthTokenSet>>;

runtime::config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string env_line(std::string_view api, std::string_view auth, std::string_view proxy, std::string_view oauth) {
  return fmt::format(
      "Environment       ANTHROPIC_API_KEY={} ANTHROPIC_AUTH_TOKEN={} PROXY_AUTH_TOKEN={} CLAUDE_CODE_OAUTH_TOKEN={}",
      api, auth, proxy, oauth);
}

std::set<std::string> keys_of(const nlohmann::json& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.insert(key);
  return keys;
}

OAuthTokenSet login(std::optional<std::uint64_t> expires_at, std::optional<std::string> refresh,
                    std::vector<std::string> scopes) {
  OAuthTokenSet t;
  t.access_token = "secret-access-token";
  t.refresh_token = std::move(refresh);
  t.expires_at = expires_at;
  t.scopes = std::move(scopes);
  return t;
}

TEST(AuthCheck, EnvironmentAndStoredLoginTable) {
  const std::string oauth_line = "Legacy OAuth      expires_at=1700000000 refresh_token=present scopes=user:inference,org:create_api_key";
  const std::string suggestion = "Suggested action  run `velq login` to refresh, or set ANTHROPIC_API_KEY";
  const OAuthTokenSet full = login(1700000000u, "refresh", {"user:inference", "org:create_api_key"});
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    LoginResult stored;
    DiagnosticLevel level;
    std::string summary;
    std::vector<std::string> details;
    bool api_key_present;
  };
  const std::vector<Case> cases = {
      {"nothing at all", {}, std::optional<OAuthTokenSet>{}, DiagnosticLevel::Warn,
       "no supported auth env vars were found", {env_line("absent", "absent", "absent", "absent")}, false},
      {"API key", {{"ANTHROPIC_API_KEY", "sk-ant-1"}}, std::optional<OAuthTokenSet>{}, DiagnosticLevel::Ok,
       "supported auth env vars are configured", {env_line("present", "absent", "absent", "absent")}, true},
      {"auth token alone counts as an API key", {{"ANTHROPIC_AUTH_TOKEN", "tok"}}, std::optional<OAuthTokenSet>{},
       DiagnosticLevel::Ok, "supported auth env vars are configured",
       {env_line("absent", "present", "absent", "absent")}, true},
      {"blank and non-UTF-8 values are absent",
       {{"ANTHROPIC_API_KEY", " \t\n"}, {"PROXY_AUTH_TOKEN", "\xff\xfe"}, {"CLAUDE_CODE_OAUTH_TOKEN", ""}},
       std::optional<OAuthTokenSet>{}, DiagnosticLevel::Warn, "no supported auth env vars were found",
       {env_line("absent", "absent", "absent", "absent")}, false},
      {"Claude Code token", {{"CLAUDE_CODE_OAUTH_TOKEN", "t"}}, std::optional<OAuthTokenSet>{}, DiagnosticLevel::Ok,
       "supported auth env vars are configured", {env_line("absent", "absent", "absent", "present")}, false},
      {"stored login beside a proxy token", {{"PROXY_AUTH_TOKEN", "p"}}, std::optional<OAuthTokenSet>(full),
       DiagnosticLevel::Ok, "supported auth env vars are configured; legacy saved OAuth is ignored",
       {env_line("absent", "absent", "present", "absent"), oauth_line, suggestion}, false},
      {"stored login alone never passes", {}, std::optional<OAuthTokenSet>(full), DiagnosticLevel::Warn,
       "legacy saved OAuth credentials are present but unsupported",
       {env_line("absent", "absent", "absent", "absent"), oauth_line, suggestion}, false},
      {"stored login with nothing but a token", {}, std::optional<OAuthTokenSet>(login(std::nullopt, std::nullopt, {})),
       DiagnosticLevel::Warn, "legacy saved OAuth credentials are present but unsupported",
       {env_line("absent", "absent", "absent", "absent"),
        "Legacy OAuth      expires_at=<none> refresh_token=absent scopes=<none>", suggestion},
       false},
      {"unreadable stored login fails", {{"ANTHROPIC_API_KEY", "k"}},
       std::unexpected(IoError{runtime::oauth::IoErrorKind::InvalidData, "expected value at line 1 column 1", {}}),
       DiagnosticLevel::Fail, "failed to inspect legacy saved credentials: expected value at line 1 column 1", {},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiagnosticCheck check = check_auth_health(env_of(c.env), c.stored);
    EXPECT_EQ(check.name, "Auth");
    EXPECT_EQ(check.level, c.level);
    EXPECT_EQ(check.summary, c.summary);
    EXPECT_EQ(check.details, c.details);
    EXPECT_EQ(check.data["api_key_present"], c.api_key_present);
    // The access token never reaches the report.
    EXPECT_EQ(check.json_value().dump().find("secret-access-token"), std::string::npos);
  }
}

TEST(AuthCheck, EachVariableHasItsOwnFact) {
  nlohmann::json data = check_auth_health(env_of({{"ANTHROPIC_AUTH_TOKEN", "t"}, {"PROXY_AUTH_TOKEN", " "}}),
                                          std::optional<OAuthTokenSet>{})
                            .data;
  EXPECT_EQ(data["api_key_present"], true);
  EXPECT_EQ(data["anthropic_api_key_present"], false);
  EXPECT_EQ(data["anthropic_auth_token_present"], true);
  EXPECT_EQ(data["proxy_token_present"], false);
  EXPECT_EQ(data["claude_code_oauth_token_present"], false);
}

TEST(AuthCheck, LegacyFactsPerOutcome) {
  const auto env = env_of({});
  nlohmann::json none = check_auth_health(env, std::optional<OAuthTokenSet>{}).data;
  EXPECT_EQ(none["legacy_saved_oauth_present"], false);
  EXPECT_EQ(none["legacy_saved_oauth_expires_at"], nullptr);
  EXPECT_EQ(none["legacy_refresh_token_present"], false);
  EXPECT_EQ(none["legacy_scopes"], nlohmann::json::array());
  EXPECT_FALSE(none.contains("legacy_saved_oauth_error"));

  // Expiry is reported as stored, whether it lies in the past or not.
  nlohmann::json stored =
      check_auth_health(env, std::optional<OAuthTokenSet>(login(18446744073709551615u, std::nullopt, {"a"}))).data;
  EXPECT_EQ(stored["legacy_saved_oauth_present"], true);
  EXPECT_EQ(stored["legacy_saved_oauth_expires_at"], 18446744073709551615u);
  EXPECT_EQ(stored["legacy_refresh_token_present"], false);
  EXPECT_EQ(stored["legacy_scopes"], nlohmann::json::array({"a"}));

  nlohmann::json failed =
      check_auth_health(env, std::unexpected(IoError{runtime::oauth::IoErrorKind::Other, "denied", {}})).data;
  for (const char* key : {"legacy_saved_oauth_present", "legacy_saved_oauth_expires_at",
                          "legacy_refresh_token_present", "legacy_scopes"}) {
    EXPECT_EQ(failed[key], nullptr) << key;
  }
  EXPECT_EQ(failed["legacy_saved_oauth_error"], "denied");
  std::set<std::string> expected = keys_of(none);
  expected.insert("legacy_saved_oauth_error");
  EXPECT_EQ(keys_of(failed), expected);
  EXPECT_EQ(keys_of(none),
            (std::set<std::string>{"api_key_present", "anthropic_api_key_present", "anthropic_auth_token_present",
                                   "proxy_token_present", "claude_code_oauth_token_present",
                                   "legacy_saved_oauth_present", "legacy_saved_oauth_expires_at",
                                   "legacy_refresh_token_present", "legacy_scopes"}));
}

TEST(SandboxCheck, LevelAndSummaryFollowTheStatus) {
  runtime::sandbox::SandboxStatus s;
  s.enabled = true;
  DiagnosticCheck requested = check_sandbox_health(s);
  EXPECT_EQ(requested.level, DiagnosticLevel::Warn);
  EXPECT_EQ(requested.summary, "sandbox was requested but is not currently active");
  EXPECT_EQ(requested.details,
            (std::vector<std::string>{"Enabled          true", "Active           false", "Supported        false",
                                      "Filesystem mode  workspace-only", "Filesystem live  false"}));

  s.enabled = false;
  s.fallback_reason = "namespace isolation unavailable";
  DiagnosticCheck off = check_sandbox_health(s);
  EXPECT_EQ(off.level, DiagnosticLevel::Ok);
  EXPECT_EQ(off.summary, "sandbox is not active for this session");
  EXPECT_EQ(off.details.back(), "Fallback reason  namespace isolation unavailable");

  s.enabled = true;
  s.active = true;
  s.filesystem_active = true;
  s.filesystem_mode = runtime::sandbox::FilesystemIsolationMode::AllowList;
  s.allowed_mounts = {"/data"};
  DiagnosticCheck active = check_sandbox_health(s);
  EXPECT_EQ(active.level, DiagnosticLevel::Ok);
  EXPECT_EQ(active.summary, "sandbox protections are active");
  EXPECT_EQ(active.data["filesystem_mode"], "allow-list");
  EXPECT_EQ(active.data["allowed_mounts"], nlohmann::json::array({"/data"}));
  EXPECT_EQ(active.data["fallback_reason"], "namespace isolation unavailable");
  EXPECT_EQ(keys_of(active.data),
            (std::set<std::string>{"enabled", "active", "supported", "namespace_supported", "namespace_active",
                                   "network_supported", "network_active", "filesystem_mode", "filesystem_active",
                                   "allowed_mounts", "in_container", "container_markers", "fallback_reason"}));
}

TEST(WorkspaceCheck, RootBranchAndCounts) {
  WorkspaceFacts facts;
  facts.cwd = "/work/p";
  facts.git.project_root = std::filesystem::path("/work/p");
  facts.summary = git::GitWorkspaceSummary{3, 2, 0, 1, 0};
  facts.memory_file_count = 2;
  facts.loaded_config_files = 1;
  facts.discovered_config_files = 5;

  // A repository whose branch is unknown is still a project.
  DiagnosticCheck no_branch = check_workspace_health(facts);
  EXPECT_EQ(no_branch.level, DiagnosticLevel::Ok);
  EXPECT_EQ(no_branch.summary, "project root detected on branch unknown");
  EXPECT_EQ(no_branch.details, (std::vector<std::string>{
                                   "Cwd              /work/p",
                                   "Project root     /work/p",
                                   "Git branch       unknown",
                                   "Git state        dirty \u00b7 3 files \u00b7 2 staged, 1 untracked",
                                   "Changed files    3",
                                   "Memory files     2 \u00b7 config files loaded 1/5",
                               }));
  EXPECT_EQ(no_branch.data["git_branch"], nullptr);
  EXPECT_EQ(no_branch.data["in_git_repo"], true);

  facts.git.branch = "feature/\x1b[2Jx";
  DiagnosticCheck escaped = check_workspace_health(facts);
  // Control characters of outside text are made visible in the text form;
  // the JSON fact keeps the name as git gave it.
  EXPECT_EQ(escaped.summary.find('\x1b'), std::string::npos);
  EXPECT_EQ(escaped.data["git_branch"], "feature/\x1b[2Jx");

  facts.git = {};
  DiagnosticCheck outside = check_workspace_health(facts);
  EXPECT_EQ(outside.level, DiagnosticLevel::Warn);
  EXPECT_EQ(outside.summary, "current directory is not inside a git project");
  EXPECT_EQ(outside.details[1], "Project root     <none>");
  EXPECT_EQ(outside.data["project_root"], nullptr);
  EXPECT_EQ(outside.data["in_git_repo"], false);
}

TEST(SystemAndInstallChecks, BuildConstants) {
  namespace build = support::build_info;
  DiagnosticCheck system = check_system_health("/work/p", std::nullopt);
  EXPECT_EQ(system.level, DiagnosticLevel::Ok);
  EXPECT_EQ(system.summary, "captured local runtime metadata");
  ASSERT_EQ(system.details.size(), 5u);
  EXPECT_EQ(system.details[0], fmt::format("OS               {} {}", build::kOs, system.data["arch"].get<std::string>()));
  EXPECT_TRUE(std::string_view(build::kTarget).starts_with(system.data["arch"].get<std::string>() + "-"));
  EXPECT_EQ(system.details[1], "Working dir      /work/p");
  EXPECT_EQ(system.details[2], fmt::format("Version          {}", build::kVersion));
  EXPECT_EQ(system.details[3], fmt::format("Build target     {}", build::kTarget));
  EXPECT_EQ(system.details[4], fmt::format("Git SHA          {}", build::kGitSha));
  EXPECT_EQ(system.data["default_model"], nullptr);
  EXPECT_EQ(keys_of(system.data), (std::set<std::string>{"os", "arch", "working_dir", "version", "build_target",
                                                         "git_sha", "default_model"}));

  DiagnosticCheck with_model = check_system_health("/work/p", std::string("opus"));
  EXPECT_EQ(with_model.details.back(), "Default model    opus");
  EXPECT_EQ(with_model.data["default_model"], "opus");

  DiagnosticCheck install = check_install_source();
  EXPECT_EQ(install.level, DiagnosticLevel::Ok);
  EXPECT_TRUE(install.summary.starts_with("official source of truth is "));
  ASSERT_EQ(install.details.size(), 3u);
  EXPECT_EQ(install.details[0], "Official repo     " + install.data["official_repo"].get<std::string>());
  EXPECT_EQ(install.details[1],
            "Recommended path  build from this repo or use the upstream binary documented in README.md");
  EXPECT_EQ(install.details[2].substr(18),
            "`" + install.data["deprecated_install"].get<std::string>() +
                "` installs a deprecated stub and does not provide the `velq` binary");
  EXPECT_EQ(install.data["recommended_install"],
            "build from source or follow the upstream binary instructions in README.md");
}

// A project directory with its own HOME and config home, and none of the
// auth variables set.
struct DoctorFixture {
  TempDir home;
  TempDir project;
  test::ScopedEnv home_env{"HOME", home.path().string()};
  test::ScopedEnv config_env{"VELLOQ_CONFIG_HOME", (home.path() / "config").string()};
  test::ScopedEnv ceiling{"GIT_CEILING_DIRECTORIES", project.path().parent_path().string()};
  test::ScopedEnv api_key{"ANTHROPIC_API_KEY", std::nullopt};
  test::ScopedEnv auth_token{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  test::ScopedEnv proxy_token{"PROXY_AUTH_TOKEN", std::nullopt};
  test::ScopedEnv oauth_token{"CLAUDE_CODE_OAUTH_TOKEN", std::nullopt};

  std::filesystem::path config_home() const { return home.path() / "config"; }
  // A velloq.json that configures the default model (alias "opus") with its key.
  void configure_model() const {
    test::write_file(config_home() / "velloq.json",
                     R"({"auth_modes": {"api-key": {"anthropic": {"baseUrl": "http://127.0.0.1:1", "apiKey": "k"}}},)"
                     R"( "models": {"claude-opus-4-6": {"alias": "opus", "providers": {"api-key":)"
                     R"( {"provider": "anthropic", "model": "claude-opus-4-6"}}}}})");
  }
};

// A probe whose endpoint always answers, so no test reaches the network.
const EndpointProbe kAnswers = [](const std::string&) { return std::optional<std::string>(); };

const DiagnosticCheck& check_named(const DoctorReport& report, std::string_view name) {
  for (const DiagnosticCheck& c : report.checks) {
    if (c.name == name) return c;
  }
  static const DiagnosticCheck missing;
  ADD_FAILURE() << "no check " << name;
  return missing;
}

TEST(RenderDoctorReport, PlainDirectoryWithoutSettings) {
  DoctorFixture f;
  auto report = render_doctor_report_for(f.project.path());
  ASSERT_TRUE(report.has_value()) << report.error();
  std::vector<std::string_view> names;
  for (const DiagnosticCheck& c : report->checks) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Auth", "Config", "Model", "Install source", "Workspace", "Sandbox",
                                                  "System"}));

  const DiagnosticCheck& auth = check_named(*report, "Auth");
  EXPECT_EQ(auth.level, DiagnosticLevel::Warn);
  EXPECT_EQ(auth.summary, "no supported auth env vars were found");

  const DiagnosticCheck& config = check_named(*report, "Config");
  EXPECT_EQ(config.level, DiagnosticLevel::Ok);
  EXPECT_EQ(config.summary, "no config files present; defaults are active");
  EXPECT_EQ(config.details, (std::vector<std::string>{"Config files      loaded 0/0", "MCP servers       0",
                                                      "Discovered files  <none> (defaults active)"}));
  EXPECT_EQ(config.data["discovered_files"], nlohmann::json::array());
  EXPECT_EQ(config.data["resolved_model"], nullptr);

  const DiagnosticCheck& workspace = check_named(*report, "Workspace");
  EXPECT_EQ(workspace.level, DiagnosticLevel::Warn);
  EXPECT_EQ(workspace.summary, "current directory is not inside a git project");
  EXPECT_EQ(workspace.details[0], "Cwd              " + f.project.path().string());
  EXPECT_EQ(workspace.details[3], "Git state        clean");
  EXPECT_EQ(workspace.details[5], "Memory files     0 \u00b7 config files loaded 0/5");
  EXPECT_EQ(workspace.data["discovered_config_files"], 5);

  // Enabled by default, and this build enforces no isolation of its own.
  EXPECT_EQ(check_named(*report, "Sandbox").level, DiagnosticLevel::Warn);
  EXPECT_EQ(check_named(*report, "System").data["working_dir"], f.project.path().string());
  // Without velloq.json no model can run: that is a failure, naming the file.
  const DiagnosticCheck& model = check_named(*report, "Model");
  EXPECT_EQ(model.level, DiagnosticLevel::Fail);
  EXPECT_EQ(model.summary, "velloq.json does not load");
  EXPECT_EQ(model.data["velloq_json"], (f.config_home() / "velloq.json").string());
  EXPECT_TRUE(report->has_failures());

  // Every check's JSON holds its four common members and its facts.
  const std::map<std::string, std::size_t> fact_count = {{"auth", 9},           {"config", 5},    {"model", 6},
                                                         {"install source", 3}, {"workspace", 9}, {"sandbox", 13},
                                                         {"system", 7}};
  const nlohmann::json report_json = report->json_value();
  for (const nlohmann::json& check : report_json["checks"]) {
    const std::string name = check["name"];
    ASSERT_TRUE(fact_count.contains(name)) << name;
    EXPECT_EQ(check.size(), 4 + fact_count.at(name)) << check.dump();
    for (const char* key : {"name", "status", "summary", "details"}) EXPECT_TRUE(check.contains(key)) << key;
  }
}

TEST(RenderDoctorReport, GitRepositorySettingsAndStoredLogin) {
  DoctorFixture f;
  const auto& dir = f.project.path();
  test::init_repo(dir);
  test::write_file(dir / "AGENTS.md", "Be brief.\n");
  test::write_file(dir / ".velq.json", "{\"model\": \"opus\", \"sandbox\": {\"enabled\": false}}\n");
  test::write_file(f.config_home() / "credentials.json",
                   "{\"oauth\": {\"accessToken\": \"secret-access-token\", \"expiresAt\": 1,"
                   " \"refreshToken\": \"r\", \"scopes\": [\"user:inference\"]}}\n");
  test::ScopedEnv proxy{"PROXY_AUTH_TOKEN", "proxy"};
  f.configure_model();

  auto report = render_doctor_report_for(f.project.path(), kAnswers);
  ASSERT_TRUE(report.has_value()) << report.error();

  const DiagnosticCheck& auth = check_named(*report, "Auth");
  EXPECT_EQ(auth.level, DiagnosticLevel::Ok);
  EXPECT_EQ(auth.summary, "supported auth env vars are configured; legacy saved OAuth is ignored");
  ASSERT_EQ(auth.details.size(), 3u);
  EXPECT_EQ(auth.details[1], "Legacy OAuth      expires_at=1 refresh_token=present scopes=user:inference");

  const DiagnosticCheck& config = check_named(*report, "Config");
  EXPECT_EQ(config.summary, "runtime config loaded successfully");
  EXPECT_EQ(config.details,
            (std::vector<std::string>{"Config files      loaded 1/1", "Resolved model    opus", "MCP servers       0",
                                      "Discovered file   " + (dir / ".velq.json").string()}));
  EXPECT_EQ(config.data["discovered_files_count"], 1);
  EXPECT_EQ(config.data["resolved_model"], "opus");

  const DiagnosticCheck& workspace = check_named(*report, "Workspace");
  EXPECT_EQ(workspace.level, DiagnosticLevel::Ok);
  EXPECT_EQ(workspace.summary, "project root detected on branch main");
  EXPECT_EQ(workspace.details[1], "Project root     " + dir.string());
  EXPECT_EQ(workspace.details[2], "Git branch       main");
  // AGENTS.md and .velq.json are untracked.
  EXPECT_EQ(workspace.details[3], "Git state        dirty \u00b7 2 files \u00b7 2 untracked");
  EXPECT_EQ(workspace.details[5], "Memory files     1 \u00b7 config files loaded 1/5");
  EXPECT_EQ(workspace.data["project_root"], dir.string());
  EXPECT_EQ(workspace.data["git_branch"], "main");

  const DiagnosticCheck& sandbox = check_named(*report, "Sandbox");
  EXPECT_EQ(sandbox.level, DiagnosticLevel::Ok);
  EXPECT_EQ(sandbox.summary, "sandbox is not active for this session");
  EXPECT_EQ(check_named(*report, "System").details.back(), "Default model    opus");
  EXPECT_TRUE(report->healthy()) << report->render();
  EXPECT_EQ(report->json_value().dump().find("secret-access-token"), std::string::npos);
}

// The model check: each missing piece fails and names itself.
TEST(ModelCheck, NamesWhatIsMissing) {
  auto parse = [](std::string_view text) {
    return runtime::config::parse_velloq_json_str_with_label(text, "/c/velloq.json");
  };
  const std::string provider =
      R"({"auth_modes": {"api-key": {"p": {"baseUrl": "http://h:1", "apiKeyEnv": "DOCTOR_KEY"}}},)"
      R"( "models": {"m": {"providers": {"api-key": {"provider": "p", "model": "m"}}}}})";
  test::ScopedEnv key{"DOCTOR_KEY", std::nullopt};
  const EndpointProbe refused = [](const std::string& url) { return std::optional<std::string>("refused " + url); };
  struct Case {
    const char* name;
    std::string text;
    std::string model;
    EndpointProbe probe;
    DiagnosticLevel level;
    std::string_view in_json;
  };
  const Case cases[] = {
      {"not an object", "[]", "m", kAnswers, DiagnosticLevel::Fail, "expected JSON object at top level"},
      {"model not configured", provider, "other", kAnswers, DiagnosticLevel::Fail, "not found in velloq.json"},
      {"key missing", provider, "m", kAnswers, DiagnosticLevel::Fail, "DOCTOR_KEY"},
  };
  for (const Case& c : cases) {
    const DiagnosticCheck check = check_model_health(ModelFacts{"/c/velloq.json", parse(c.text), c.model, c.probe});
    EXPECT_EQ(check.level, c.level) << c.name;
    EXPECT_NE(check.json_value().dump().find(c.in_json), std::string::npos) << c.name << check.json_value().dump();
  }
  test::ScopedEnv set{"DOCTOR_KEY", "k"};
  const DiagnosticCheck down = check_model_health(ModelFacts{"/c/velloq.json", parse(provider), "m", refused});
  EXPECT_EQ(down.level, DiagnosticLevel::Fail);
  EXPECT_EQ(down.data["error"], "refused http://h:1");
  const DiagnosticCheck up = check_model_health(ModelFacts{"/c/velloq.json", parse(provider), "m", kAnswers});
  EXPECT_EQ(up.level, DiagnosticLevel::Ok);
  EXPECT_EQ(up.data["endpoint_answers"], true);
}

TEST(RenderDoctorReport, BrokenSettingsFailOnlyTheConfigCheck) {
  DoctorFixture f;
  test::write_file(f.project / ".velq.json", "{not json");
  auto report = render_doctor_report_for(f.project.path());
  ASSERT_TRUE(report.has_value()) << report.error();

  const DiagnosticCheck& config = check_named(*report, "Config");
  EXPECT_EQ(config.level, DiagnosticLevel::Fail);
  EXPECT_TRUE(config.summary.starts_with("runtime config failed to load: ")) << config.summary;
  ASSERT_EQ(config.details.size(), 5u);
  for (const std::string& line : config.details) EXPECT_TRUE(line.starts_with("Discovered file   ")) << line;
  EXPECT_EQ(config.details[2], "Discovered file   " + (f.project / ".velq.json").string());
  EXPECT_EQ(config.data["loaded_config_files"], 0);
  EXPECT_EQ(config.data["mcp_servers"], nullptr);
  EXPECT_EQ(config.data["discovered_files_count"], 5);
  ASSERT_TRUE(config.data["load_error"].is_string());
  EXPECT_NE(config.data["load_error"].get<std::string>(), "");

  EXPECT_EQ(check_named(*report, "Workspace").details[5], "Memory files     0 \u00b7 config files loaded 0/5");
  EXPECT_EQ(check_named(*report, "System").data["default_model"], nullptr);
  EXPECT_EQ(check_named(*report, "Auth").level, DiagnosticLevel::Warn);
  EXPECT_TRUE(report->has_failures());
}

TEST(RenderDoctorReport, UnreadableStoredLoginFailsAuth) {
  DoctorFixture f;
  test::write_file(f.config_home() / "credentials.json", "{\"oauth\": 42}");
  auto report = render_doctor_report_for(f.project.path());
  ASSERT_TRUE(report.has_value()) << report.error();
  const DiagnosticCheck& auth = check_named(*report, "Auth");
  EXPECT_EQ(auth.level, DiagnosticLevel::Fail);
  EXPECT_TRUE(auth.summary.starts_with("failed to inspect legacy saved credentials: ")) << auth.summary;
  EXPECT_TRUE(auth.details.empty());
  EXPECT_EQ(auth.data["legacy_saved_oauth_present"], nullptr);
  EXPECT_EQ(check_named(*report, "Config").level, DiagnosticLevel::Ok);
}

TEST(RunDoctor, TextModePrintsTheReportThenFailsOnAFailingCheck) {
  DoctorFixture f;
  test::write_file(f.project / ".velq.json", "{not json");
  testing::internal::CaptureStdout();
  auto result = run_doctor_in(f.project.path(), false);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "doctor found failing checks");
  EXPECT_TRUE(out.starts_with("Doctor\n\nSummary\n")) << out;
  EXPECT_TRUE(out.ends_with("\n"));
  EXPECT_NE(out.find("\nConfig\n  Status           fail\n"), std::string::npos) << out;
}

TEST(RunDoctor, WarningsNeverFailTheCommand) {
  DoctorFixture f;  // Auth, Workspace and Sandbox warn
  f.configure_model();
  for (bool json_output : {false, true}) {
    testing::internal::CaptureStdout();
    auto result = run_doctor_in(f.project.path(), json_output, kAnswers);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(*result, 0);
    if (json_output) {
      nlohmann::json j = nlohmann::json::parse(out);
      EXPECT_EQ(j["kind"], "doctor");
      EXPECT_EQ(j["healthy"], false);
      EXPECT_EQ(j["has_failures"], false);
      EXPECT_GT(j["summary"]["warnings"].get<int>(), 0);
    } else {
      EXPECT_EQ(out.find("Velloq is healthy."), std::string::npos);
    }
  }
}

TEST(RunDoctor, JsonModeWithAFailingCheckPrintsOnlyTheDocumentAndGivesStatusOne) {
  DoctorFixture f;
  test::write_file(f.project / ".velq.json", "{not json");
  testing::internal::CaptureStdout();
  auto result = run_doctor_in(f.project.path(), true);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result, 1);
  const nlohmann::json j = nlohmann::json::parse(out);
  EXPECT_EQ(j["kind"], "doctor");
  EXPECT_EQ(j["has_failures"], true);
}

}  // namespace
}  // namespace velq::cli::doctor
