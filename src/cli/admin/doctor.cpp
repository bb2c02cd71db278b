/*
 * Gathers facts about the velq setup and one directory, turns them into a list of checks and
 * prints these as text or JSON. render_doctor_report_for loads settings, git status and sandbox
 * state first, then passes them to the check functions, which build one DiagnosticCheck each. A
 * check holds two forms of its facts: detail lines, with paths and errors made fit for display,
 * and a JSON object with the raw values. A problem a check can describe becomes its level, so the
 * other checks still run. The order matters once: the .mcp.json note changes the last check in the
 * list, which must be Config.
 */
#include "cli/admin/doctor.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "api/http_transport.h"
#include "api/providers/registry.h"
#include "cli/admin/shown_text.h"
#include "cli/render/neutralize.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/config/mcp_config.h"
#include "runtime/prompt/local_date.h"
#include "runtime/prompt/project_context.h"
#include "runtime/session/fs_backend.h"
#include "support/build_info.h"
#include "support/http_client.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::doctor {

namespace {

namespace fs = std::filesystem;

// Where velq officially comes from, and the package under its name that
// installs something else.
constexpr std::string_view kSourceRepo = "orvane/velq";
constexpr std::string_view kSourceRepoUrl = "https://github.com/orvane/velq";
constexpr std::string_view kDeprecatedInstall = "cargo install velq";
constexpr std::string_view kDeprecatedPackageLabel = "Deprecated crate";

// Auth, Config and Install source pad their detail labels to 18 columns;
// Workspace, Sandbox and System to 17.
constexpr std::size_t kWideLabel = 18;
constexpr std::size_t kNarrowLabel = 17;

// Pads the label with spaces to `width` and puts the value right after it: "Cwd" at width 17 gets
// 14 spaces. A label longer than the width is not cut, so a new label has to stay shorter than its
// column to keep a gap before the value.
std::string row(std::string_view label, std::size_t width, std::string_view value) {
  return fmt::format("{:<{}}{}", label, width, value);
}

// A value from outside velq (a path, a branch, a file's error text) shown
// inside one line: control characters made visible so it cannot steer the
// terminal.

std::string_view present(bool flag) { return flag ? "present" : "absent"; }
std::string_view boolean(bool flag) { return flag ? "true" : "false"; }

// An absent text becomes JSON null instead of a left-out key, so a reader of the JSON finds the
// same keys whether or not the value is known.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// Set to something other than blanks, as valid UTF-8.
bool env_present(const runtime::config::EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  // The UTF-8 test comes first, so the Unicode trim runs on valid text only. A variable set to two
  // spaces trims to nothing and counts as absent, like one that is not set.
  return value && support::text::is_valid_utf8(*value) && !support::text::trim_unicode_ws(*value).empty();
}

// The build target's processor part ("x86_64" of "x86_64-unknown-linux-gnu").
std::string_view build_arch() {
  std::string_view target = support::build_info::kTarget;
  // Without a "-" in the target, find gives npos and substr returns the whole string.
  return target.substr(0, target.find('-'));
}

// Uses the error_code form so that nothing is thrown: a path that cannot be examined, for example
// for lack of permission, counts as missing. Symbolic links are followed, so a dangling one is
// missing too, while a directory counts as existing.
bool file_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// The flush is part of the test because stdout is buffered: fwrite can accept all the bytes and
// the real write fail only later, when the exit status could no longer show it.
std::expected<void, std::string> write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return std::unexpected(std::string("failed to write to standard output"));
  }
  return {};
}

// The model a session started here would use: ANTHROPIC_MODEL, the
// settings' model, else the built-in default.
std::string session_model(const std::expected<runtime::config::RuntimeConfig, runtime::config::ConfigError>& config) {
  // A variable that is blank or not valid UTF-8 is passed over without an error, and the settings
  // decide instead.
  if (auto env = runtime::config::process_env("ANTHROPIC_MODEL"); env && support::text::is_valid_utf8(*env)) {
    // `trimmed` points into `env`, which lives only inside this block, so the result is copied
    // into a string before returning.
    std::string_view trimmed = support::text::trim_unicode_ws(*env);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  // `config` is tested first because settings that failed to load have no model to ask for; the
  // built-in name then applies.
  if (config && config->model()) return *config->model();
  return "claude-opus-4-6";
}

// Collects what check_model_health looks at, so that the check itself reads no files or
// environment. The settings come already loaded from the caller; velloq.json is loaded here, and a
// failed load is kept in the facts for the check to report.
ModelFacts model_facts(const fs::path& cwd,
                       const std::expected<runtime::config::RuntimeConfig, runtime::config::ConfigError>& config,
                       const EndpointProbe& probe) {
  const runtime::config::ConfigLoader loader = runtime::config::ConfigLoader::default_for(cwd);
  return ModelFacts{support::text::path_text(runtime::config::default_config_home() / "velloq.json"),
                    loader.load_velloq_config(), session_model(config), probe};
}

}  // namespace

// Any HTTP answer counts: the point is whether something listens there.
std::optional<std::string> probe_endpoint(const std::string& url) {
  support::http::Request request;
  request.url = url;
  // Bounds the whole request, so an address that accepts the connection but stays silent cannot
  // hold up the report for longer than four seconds.
  request.total_timeout = std::chrono::seconds(4);
  auto response = api::http_transport::build_http_client_or_default().send(std::move(request));
  // The result is the reason for a failure, so nullopt means success. The response's status is not
  // looked at: a 401 or 404 also gives nullopt, and only a send that brought no response gives a
  // message.
  if (!response) return response.error().message;
  return std::nullopt;
}

std::string_view label(DiagnosticLevel level) {
  switch (level) {
    case DiagnosticLevel::Ok:
      return "ok";
    case DiagnosticLevel::Warn:
      return "warn";
    case DiagnosticLevel::Fail:
      return "fail";
  }
  // Reached only by a value outside the enumerators, which then reads as the worst level.
  return "fail";
}

// The four common members are written first and the check's own facts after them, so a fact named
// "name", "status", "summary" or "details" would replace the common one. New keys in `data` must
// avoid these names.
nlohmann::json DiagnosticCheck::json_value() const {
  nlohmann::json value = nlohmann::json::object();
  value["name"] = support::text::to_ascii_lower(name);
  value["status"] = label(level);
  value["summary"] = summary;
  value["details"] = details;
  // Iterating by key needs an object; if `data` were set to another kind of JSON value, the check
  // would still give its four common members.
  if (data.is_object()) {
    for (const auto& [key, fact] : data.items()) value[key] = fact;
  }
  return value;
}

// Ends without a line feed, because render() puts the empty line between blocks itself. The
// "Details" heading is left out when there are no lines to go under it.
std::string render_diagnostic_check(const DiagnosticCheck& check) {
  std::string out = fmt::format("{}\n  Status           {}\n  Summary          {}", check.name, label(check.level),
                                check.summary);
  if (!check.details.empty()) {
    out += "\n  Details";
    for (const std::string& line : check.details) {
      out += "\n    - ";
      out += line;
    }
  }
  return out;
}

// Counts afresh on each call, so the totals follow `checks` while it is still being filled and no
// stored counter can go out of step.
std::uint64_t DoctorReport::count(DiagnosticLevel level) const {
  std::uint64_t n = 0;
  for (const DiagnosticCheck& check : checks) n += check.level == level ? 1 : 0;
  return n;
}

std::string DoctorReport::render() const {
  std::string out = "Doctor";
  out += fmt::format("\n\nSummary\n  OK               {}\n  Warnings         {}\n  Failures         {}", ok(),
                     warnings(), failures());
  for (const DiagnosticCheck& check : checks) {
    out += "\n\n";
    out += render_diagnostic_check(check);
  }
  // One warning is enough to drop this line although has_failures() stays false: six ok and one
  // warn is neither healthy nor failing.
  if (healthy()) out += "\n\nVelloq is healthy.";
  return out;
}

nlohmann::json DoctorReport::json_value() const {
  nlohmann::json checks_json = nlohmann::json::array();
  for (const DiagnosticCheck& check : checks) checks_json.push_back(check.json_value());
  // Rendered once and stored under two keys, so "message" and "report" are the same text.
  const std::string text = render();
  return nlohmann::json{
      {"kind", "doctor"},
      {"message", text},
      {"report", text},
      {"has_failures", has_failures()},
      {"healthy", healthy()},
      {"summary",
       {{"failures", failures()}, {"ok", ok()}, {"total", total()}, {"warnings", warnings()}}},
      {"checks", std::move(checks_json)},
  };
}

// The level comes from the environment variables alone; a stored login changes the summary and
// details but cannot lift the check to ok. The only way to fail is a login store that cannot be
// read. The environment is a parameter, so a caller can supply its own lookup.
DiagnosticCheck check_auth_health(const runtime::config::EnvLookup& env,
                                  const runtime::oauth::IoResult<std::optional<runtime::oauth::OAuthTokenSet>>& login) {
  const bool api_key = env_present(env, "ANTHROPIC_API_KEY");
  const bool auth_token = env_present(env, "ANTHROPIC_AUTH_TOKEN");
  const bool proxy_token = env_present(env, "PROXY_AUTH_TOKEN");
  const bool oauth_token = env_present(env, "CLAUDE_CODE_OAUTH_TOKEN");
  // Either Anthropic variable sets this, and it feeds the JSON key "api_key_present". With only
  // ANTHROPIC_AUTH_TOKEN set, that key is true while "anthropic_api_key_present" is false.
  const bool anthropic = api_key || auth_token;
  const bool any = anthropic || proxy_token || oauth_token;

  DiagnosticCheck check;
  check.name = "Auth";
  check.data = {
      {"api_key_present", anthropic},
      {"anthropic_api_key_present", api_key},
      {"anthropic_auth_token_present", auth_token},
      {"proxy_token_present", proxy_token},
      {"claude_code_oauth_token_present", oauth_token},
  };

  // An unreadable store fails the check even when the variables are set. The legacy facts become
  // null, meaning unknown, where a store that was read and held no login gives false and an empty
  // list.
  if (!login) {
    check.level = DiagnosticLevel::Fail;
    check.summary =
        fmt::format("failed to inspect legacy saved credentials: {}", admin_text::shown(login.error().message));
    check.data["legacy_saved_oauth_present"] = nullptr;
    check.data["legacy_saved_oauth_expires_at"] = nullptr;
    check.data["legacy_refresh_token_present"] = nullptr;
    check.data["legacy_scopes"] = nullptr;
    check.data["legacy_saved_oauth_error"] = login.error().message;
    return check;
  }

  check.level = any ? DiagnosticLevel::Ok : DiagnosticLevel::Warn;
  // Names each variable with "present" or "absent" only; the values must not reach the report,
  // which people may paste elsewhere.
  check.details.push_back(row(
      "Environment", kWideLabel,
      fmt::format("ANTHROPIC_API_KEY={} ANTHROPIC_AUTH_TOKEN={} PROXY_AUTH_TOKEN={} CLAUDE_CODE_OAUTH_TOKEN={}",
                  present(api_key), present(auth_token), present(proxy_token), present(oauth_token))));

  const std::optional<runtime::oauth::OAuthTokenSet>& stored = *login;
  // The read worked but there is no login, so the summary speaks of the environment alone and no
  // legacy lines are added.
  if (!stored) {
    check.summary = any ? "supported auth env vars are configured" : "no supported auth env vars were found";
    check.data["legacy_saved_oauth_present"] = false;
    check.data["legacy_saved_oauth_expires_at"] = nullptr;
    check.data["legacy_refresh_token_present"] = false;
    check.data["legacy_scopes"] = nlohmann::json::array();
    return check;
  }

  // The stored login is a legacy mechanism: reported, never counted as auth.
  // Its access token is not read.
  check.summary = any ? "supported auth env vars are configured; legacy saved OAuth is ignored"
                      : "legacy saved OAuth credentials are present but unsupported";
  std::string scopes;
  for (const std::string& scope : stored->scopes) {
    if (!scopes.empty()) scopes += ',';
    scopes += scope;
  }
  check.details.push_back(row("Legacy OAuth", kWideLabel,
                              fmt::format("expires_at={} refresh_token={} scopes={}",
                                          stored->expires_at ? fmt::format("{}", *stored->expires_at) : "<none>",
                                          present(stored->refresh_token.has_value()),
                                          scopes.empty() ? std::string("<none>") : admin_text::shown(scopes))));
  check.details.push_back(
      row("Suggested action", kWideLabel, "run `velq login` to refresh, or set ANTHROPIC_API_KEY"));
  check.data["legacy_saved_oauth_present"] = true;
  check.data["legacy_saved_oauth_expires_at"] =
      stored->expires_at ? nlohmann::json(*stored->expires_at) : nlohmann::json(nullptr);
  check.data["legacy_refresh_token_present"] = stored->refresh_token.has_value();
  check.data["legacy_scopes"] = stored->scopes;
  return check;
}

// Compares the load result with the candidate files. Both path lists are needed: a failed load
// shows each candidate, since any of them may matter to the search for the cause, while a good
// load shows only those that exist.
DiagnosticCheck check_config_health(const std::expected<runtime::config::RuntimeConfig, runtime::config::ConfigError>& config,
                                    const std::vector<runtime::config::ConfigEntry>& discovered) {
  std::vector<std::string> all_paths;
  std::vector<std::string> existing_paths;
  for (const runtime::config::ConfigEntry& entry : discovered) {
    all_paths.push_back(support::text::path_text(entry.path));
    // Reuses the text pushed on the line before, so both lists hold the same spelling of a path.
    if (file_exists(entry.path)) existing_paths.push_back(all_paths.back());
  }

  DiagnosticCheck check;
  check.name = "Config";

  if (!config) {
    // The raw error goes into the JSON as "load_error"; the summary gets the display form.
    const std::string& error = config.error().display();
    check.level = DiagnosticLevel::Fail;
    check.summary = fmt::format("runtime config failed to load: {}", admin_text::shown(error));
    for (const std::string& path : all_paths)
      check.details.push_back(row("Discovered file", kWideLabel, admin_text::shown(path)));
    if (all_paths.empty()) check.details.push_back(row("Discovered files", kWideLabel, "<none>"));
    // Model and server count are null here because without loaded settings they are unknown, which
    // a count of 0 would hide.
    check.data = {
        {"discovered_files", all_paths},
        {"discovered_files_count", all_paths.size()},
        {"loaded_config_files", 0},
        {"resolved_model", nullptr},
        {"mcp_servers", nullptr},
        {"load_error", error},
    };
    return check;
  }

  const std::size_t loaded = config->loaded_entries().size();
  const std::size_t mcp_servers = config->mcp_servers().size();
  check.level = DiagnosticLevel::Ok;
  check.summary = existing_paths.empty() ? "no config files present; defaults are active"
                                         : "runtime config loaded successfully";
  // The second number counts existing files, not candidates: with three candidates, one of them
  // present and loaded, the line reads "loaded 1/1".
  check.details.push_back(
      row("Config files", kWideLabel, fmt::format("loaded {}/{}", loaded, existing_paths.size())));
  if (config->model()) check.details.push_back(row("Resolved model", kWideLabel, admin_text::shown(*config->model())));
  check.details.push_back(row("MCP servers", kWideLabel, fmt::format("{}", mcp_servers)));
  for (const std::string& path : existing_paths) {
    check.details.push_back(row("Discovered file", kWideLabel, admin_text::shown(path)));
  }
  if (existing_paths.empty()) check.details.push_back(row("Discovered files", kWideLabel, "<none> (defaults active)"));
  check.data = {
      {"discovered_files", existing_paths},
      {"discovered_files_count", existing_paths.size()},
      {"loaded_config_files", loaded},
      {"resolved_model", optional_text(config->model())},
      {"mcp_servers", mcp_servers},
  };
  return check;
}

// Overwrites the level and summary of a finished Config check but only adds to its details and
// data, so what the check found before stays readable, including a "load_error".
void note_mcp_file_error(DiagnosticCheck& check, const fs::path& mcp_json, const std::string& error) {
  check.level = DiagnosticLevel::Fail;
  check.summary = fmt::format("{} does not load; its MCP servers are left out", admin_text::shown_path(mcp_json));
  check.details.push_back(row("MCP file error", kWideLabel, admin_text::shown(error)));
  check.data["mcp_json_error"] = error;
}

DiagnosticCheck check_model_health(const ModelFacts& facts) {
  DiagnosticCheck check;
  check.name = "Model";
  // Starts as a failure and becomes ok only at the end, so each early return is a failing check
  // without having to set the level.
  check.level = DiagnosticLevel::Fail;
  check.details.push_back(row("Provider file", kWideLabel, admin_text::shown(facts.velloq_path)));
  check.details.push_back(row("Model", kWideLabel, admin_text::shown(facts.model)));
  // Filled in as the steps succeed, so the nulls show how far the check got: no "provider" means
  // the model was not resolved, while a "base_url" with "endpoint_answers" false means the address
  // was found but the probe failed.
  check.data = {{"velloq_json", facts.velloq_path},
                {"model", facts.model},
                {"provider", nullptr},
                {"base_url", nullptr},
                {"endpoint_answers", nullptr}};
  // Works on the `check` built so far and returns a copy of it, so the lines and facts gathered
  // before the failure are kept.
  auto fail = [&](std::string summary, std::string error) {
    check.summary = std::move(summary);
    // The first line only: the rest of a missing-file error is its hint.
    check.details.push_back(row("Error", kWideLabel, admin_text::shown(error.substr(0, error.find('\n')))));
    // The JSON keeps the whole error with its hint. The move has to come after the detail line,
    // which still reads `error`.
    check.data["error"] = std::move(error);
    return check;
  };
  if (!facts.velloq) return fail("velloq.json does not load", facts.velloq.error().display());
  // Runs only after velloq.json has loaded, since it reads through `facts.velloq`.
  auto resolved = api::providers::registry::resolve_provider_from_config(facts.model, std::nullopt, *facts.velloq);
  if (!resolved)
    return fail(fmt::format("model {} cannot be used", admin_text::shown(facts.model)), resolved.error().message());
  check.details.push_back(row("Endpoint", kWideLabel, admin_text::shown(resolved->base_url)));
  check.data["provider"] = api::providers::api_format_label(resolved->api_format);
  check.data["base_url"] = resolved->base_url;
  // An empty probe is skipped, because calling an empty std::function throws; "endpoint_answers"
  // then stays null.
  if (facts.probe) {
    // A value here is the reason why nothing answered, so entering the branch means failure.
    if (auto refused = facts.probe(resolved->base_url)) {
      check.data["endpoint_answers"] = false;
      return fail(fmt::format("the endpoint of {} does not answer", admin_text::shown(facts.model)), *refused);
    }
    check.data["endpoint_answers"] = true;
  }
  check.level = DiagnosticLevel::Ok;
  check.summary =
      fmt::format("{} is configured, has its credentials and its endpoint answers", admin_text::shown(facts.model));
  return check;
}

// Takes no input and is always ok: the text is fixed advice, so this check cannot turn a report
// unhealthy.
DiagnosticCheck check_install_source() {
  DiagnosticCheck check;
  check.name = "Install source";
  check.level = DiagnosticLevel::Ok;
  check.summary = fmt::format("official source of truth is {}; avoid `{}`", kSourceRepo, kDeprecatedInstall);
  check.details = {
      row("Official repo", kWideLabel, kSourceRepoUrl),
      row("Recommended path", kWideLabel, "build from this repo or use the upstream binary documented in README.md"),
      row(kDeprecatedPackageLabel, kWideLabel,
          fmt::format("`{}` installs a deprecated stub and does not provide the `velq` binary", kDeprecatedInstall)),
  };
  check.data = {
      {"official_repo", kSourceRepoUrl},
      {"deprecated_install", kDeprecatedInstall},
      {"recommended_install", "build from source or follow the upstream binary instructions in README.md"},
  };
  return check;
}

DiagnosticCheck check_workspace_health(const WorkspaceFacts& facts) {
  const std::optional<fs::path>& root = facts.git.project_root;
  const std::optional<std::string>& branch = facts.git.branch;
  // A missing branch reads "unknown" in the text but is null in the JSON, so a tool can tell it
  // from a branch that really has that name.
  const std::string branch_shown = branch ? admin_text::shown(*branch) : std::string("unknown");
  const std::string headline = facts.summary.headline();

  DiagnosticCheck check;
  check.name = "Workspace";
  // Working outside a git project is allowed, so it only warns and the command still exits with 0.
  check.level = root ? DiagnosticLevel::Ok : DiagnosticLevel::Warn;
  check.summary = root ? fmt::format("project root detected on branch {}", branch_shown)
                       : std::string("current directory is not inside a git project");
  check.details = {
      row("Cwd", kNarrowLabel, admin_text::shown_path(facts.cwd)),
      row("Project root", kNarrowLabel, root ? admin_text::shown_path(*root) : std::string("<none>")),
      row("Git branch", kNarrowLabel, branch_shown),
      row("Git state", kNarrowLabel, headline),
      row("Changed files", kNarrowLabel, fmt::format("{}", facts.summary.changed_files)),
      row("Memory files", kNarrowLabel,
          fmt::format("{} \u00b7 config files loaded {}/{}", facts.memory_file_count, facts.loaded_config_files,
                      facts.discovered_config_files)),
  };
  check.data = {
      {"cwd", support::text::path_text(facts.cwd)},
      {"project_root", root ? nlohmann::json(support::text::path_text(*root)) : nlohmann::json(nullptr)},
      {"in_git_repo", root.has_value()},
      {"git_branch", optional_text(branch)},
      {"git_state", headline},
      {"changed_files", facts.summary.changed_files},
      {"memory_file_count", facts.memory_file_count},
      {"loaded_config_files", facts.loaded_config_files},
      {"discovered_config_files", facts.discovered_config_files},
  };
  return check;
}

DiagnosticCheck check_sandbox_health(const runtime::sandbox::SandboxStatus& s) {
  const std::string_view mode = runtime::sandbox::to_string(s.filesystem_mode);

  DiagnosticCheck check;
  check.name = "Sandbox";
  // Warns only when the sandbox was asked for and is not running. Enabled and inactive gives warn;
  // disabled and inactive gives ok, since nothing was requested.
  check.level = s.enabled && !s.active ? DiagnosticLevel::Warn : DiagnosticLevel::Ok;
  // `active` is tested first, so the "requested" text appears only for a sandbox that is enabled
  // but inactive.
  check.summary = s.active    ? "sandbox protections are active"
                  : s.enabled ? "sandbox was requested but is not currently active"
                              : "sandbox is not active for this session";
  check.details = {
      row("Enabled", kNarrowLabel, boolean(s.enabled)),
      row("Active", kNarrowLabel, boolean(s.active)),
      row("Supported", kNarrowLabel, boolean(s.supported)),
      row("Filesystem mode", kNarrowLabel, mode),
      row("Filesystem live", kNarrowLabel, boolean(s.filesystem_active)),
  };
  // The text form shows this line only when there is a reason; the JSON has the key either way,
  // with null for none.
  if (s.fallback_reason)
    check.details.push_back(row("Fallback reason", kNarrowLabel, admin_text::shown(*s.fallback_reason)));
  check.data = {
      {"enabled", s.enabled},
      {"active", s.active},
      {"supported", s.supported},
      {"namespace_supported", s.namespace_supported},
      {"namespace_active", s.namespace_active},
      {"network_supported", s.network_supported},
      {"network_active", s.network_active},
      {"filesystem_mode", mode},
      {"filesystem_active", s.filesystem_active},
      {"allowed_mounts", s.allowed_mounts},
      {"in_container", s.in_container},
      {"container_markers", s.container_markers},
      {"fallback_reason", optional_text(s.fallback_reason)},
  };
  return check;
}

// Records the build and the directory for reference and judges nothing, so its level is always ok.
// The default model is the one from the settings and can differ from the Model check's, which lets
// ANTHROPIC_MODEL win.
DiagnosticCheck check_system_health(const fs::path& cwd, const std::optional<std::string>& default_model) {
  namespace build = support::build_info;
  DiagnosticCheck check;
  check.name = "System";
  check.level = DiagnosticLevel::Ok;
  check.summary = "captured local runtime metadata";
  check.details = {
      row("OS", kNarrowLabel, fmt::format("{} {}", build::kOs, build_arch())),
      row("Working dir", kNarrowLabel, admin_text::shown_path(cwd)),
      row("Version", kNarrowLabel, build::kVersion),
      row("Build target", kNarrowLabel, build::kTarget),
      row("Git SHA", kNarrowLabel, build::kGitSha),
  };
  if (default_model) check.details.push_back(row("Default model", kNarrowLabel, admin_text::shown(*default_model)));
  check.data = {
      {"os", build::kOs},
      {"arch", build_arch()},
      {"working_dir", support::text::path_text(cwd)},
      {"version", build::kVersion},
      {"build_target", build::kTarget},
      {"git_sha", build::kGitSha},
      {"default_model", optional_text(default_model)},
  };
  return check;
}

std::expected<DoctorReport, std::string> render_doctor_report() { return render_doctor_report_for(support::start_directory()); }

std::expected<DoctorReport, std::string> render_doctor_report_for(const fs::path& cwd, const EndpointProbe& probe) {
  const runtime::config::ConfigLoader loader = runtime::config::ConfigLoader::default_for(cwd);
  // The result is kept as it is, error included: a failed load becomes a failing Config check, and
  // the uses below fall back to a value of their own.
  const auto config = loader.load();
  const std::vector<runtime::config::ConfigEntry> discovered = loader.discover();
  const std::string today = runtime::time::today_local();

  // Only the instruction files and the short status are read, so the
  // project context is gathered without its diff and commit probes.
  runtime::fs_backend::StdFsBackend fs_backend;
  auto project = runtime::prompt::ProjectContext::discover_with_fs(cwd, today, fs_backend);
  // The only early exit: without the project context there is no report at all.
  if (!project) return std::unexpected(project.error().message());
  // Must be filled before the workspace facts, because both the git metadata and the change
  // summary are parsed from this one status.
  project->git_status = runtime::prompt::read_git_status(cwd);

  WorkspaceFacts workspace;
  workspace.cwd = cwd;
  workspace.git = git::parse_git_status_metadata(cwd, project->git_status);
  workspace.summary = git::parse_git_workspace_summary(project->git_status);
  workspace.memory_file_count = project->instruction_files.size();
  // A failed load counts as 0 loaded files, while the discovered count next to it still tells how
  // many candidates there were.
  workspace.loaded_config_files = config ? config->loaded_entries().size() : 0;
  workspace.discovered_config_files = discovered.size();

  // With no settings to read, the status is worked out from a default SandboxConfig, so the
  // Sandbox check appears in the report even then.
  const runtime::sandbox::SandboxStatus sandbox =
      runtime::sandbox::resolve_sandbox_status(config ? config->sandbox() : runtime::sandbox::SandboxConfig{}, cwd);

  DoctorReport report;
  report.checks.push_back(check_auth_health(runtime::config::process_env, runtime::oauth::load_oauth_credentials()));
  report.checks.push_back(check_config_health(config, discovered));
  const fs::path mcp_json = cwd / ".mcp.json";
  // Has to stay between the Config and Model checks: `report.checks.back()` must still be Config.
  // A missing .mcp.json is normal and leaves that check as it was.
  if (file_exists(mcp_json)) {
    // Loaded only to see whether it works; the servers are dropped and do not enter the Config
    // check's server count.
    if (auto servers = runtime::config::load_plugin_mcp_servers(mcp_json); !servers)
      note_mcp_file_error(report.checks.back(), mcp_json, servers.error().display());
  }
  // May wait for the network through `probe`; a caller can pass another probe to avoid that.
  report.checks.push_back(check_model_health(model_facts(cwd, config, probe)));
  report.checks.push_back(check_install_source());
  report.checks.push_back(check_workspace_health(workspace));
  report.checks.push_back(check_sandbox_health(sandbox));
  report.checks.push_back(check_system_health(cwd, config ? config->model() : std::nullopt));
  return report;
}

// Neither form ends in a line feed of its own, so the one added here is the only one.
std::string doctor_output(const DoctorReport& report, bool json_output) {
  std::string out = json_output ? json::dump(report.json_value(), json::Layout::pretty) : report.render();
  out += '\n';
  return out;
}

CliResult<int> run_doctor(bool json_output) { return run_doctor_in(support::start_directory(), json_output); }

// Prints first and judges afterwards, so the user sees the full report even when the command
// fails. A report that cannot be built or written is an error in both modes.
CliResult<int> run_doctor_in(const fs::path& directory, bool json_output, const EndpointProbe& probe) {
  auto report = render_doctor_report_for(directory, probe);
  if (!report) return std::unexpected(CliError::outside(report.error()));
  if (auto written = write_stdout(doctor_output(*report, json_output)); !written) {
    return std::unexpected(CliError(CliErrorKind::Unknown, written.error()));
  }
  // Looks at failures only, so a report with warnings exits with 0.
  if (!report->has_failures()) return 0;
  // The JSON document must stay the only output, so the command line's own
  // error report is skipped.
  if (json_output) return 1;
  return std::unexpected(CliError(CliErrorKind::Unknown, std::string(kFailingChecksError)));
}

}  // namespace velq::cli::doctor
