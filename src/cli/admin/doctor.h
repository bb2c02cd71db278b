// The doctor: a local health report of the installation and the working
// directory. Seven checks (Auth, Config, Model, Install source, Workspace,
// Sandbox, System), each ending ok, warn or fail with a one-line summary,
// detail lines and machine-readable facts; a text form for terminals and a
// JSON form for tools. Building the report reads environment variables,
// settings files, velloq.json, the stored login, git state and build
// constants; its one network request asks the model's endpoint whether it
// answers (a few seconds at most), and it needs no session.
//
// This header includes nlohmann/json.hpp because a check holds its facts as
// a JSON object; it is included only by the few entry points of the doctor.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/admin/cli_error.h"
#include "cli/admin/git.h"
#include "runtime/config/config.h"
#include "runtime/config/oauth.h"
#include "runtime/config/sandbox_status.h"

namespace velq::cli::doctor {

enum class DiagnosticLevel { Ok, Warn, Fail };

// "ok", "warn", "fail": the text status and the JSON "status".
std::string_view label(DiagnosticLevel level);

struct DiagnosticCheck {
  std::string_view name;  // a constant of the program: "Auth", "Config", ...
  DiagnosticLevel level = DiagnosticLevel::Ok;
  std::string summary;               // one line
  std::vector<std::string> details;  // in display order
  nlohmann::json data = nlohmann::json::object();  // facts; keys in byte order

  // {"name" (lower-cased), "status", "summary", "details"} with every entry
  // of `data` merged in as a top-level member.
  nlohmann::json json_value() const;
};

// "{name}\n  Status           {level}\n  Summary          {summary}", then
// "  Details" and one "    - {line}" per detail when there are any.
std::string render_diagnostic_check(const DiagnosticCheck& check);

struct DoctorReport {
  std::vector<DiagnosticCheck> checks;  // in check order

  std::uint64_t total() const { return checks.size(); }
  std::uint64_t ok() const { return count(DiagnosticLevel::Ok); }
  std::uint64_t warnings() const { return count(DiagnosticLevel::Warn); }
  std::uint64_t failures() const { return count(DiagnosticLevel::Fail); }
  bool healthy() const { return warnings() == 0 && failures() == 0; }
  bool has_failures() const { return failures() > 0; }

  // "Doctor", the summary counts, each check's block, and "Velloq is
  // healthy." when nothing warned or failed; blocks separated by one empty
  // line, no trailing line feed.
  std::string render() const;
  // {"kind": "doctor", "checks", "has_failures", "healthy", "message",
  // "report", "summary": {"failures", "ok", "total", "warnings"}}; "message"
  // and "report" both hold `render()`.
  nlohmann::json json_value() const;

 private:
  std::uint64_t count(DiagnosticLevel level) const;
};

// The checks one by one, over facts gathered by the caller.

// ANTHROPIC_API_KEY, ANTHROPIC_AUTH_TOKEN, PROXY_AUTH_TOKEN and
// CLAUDE_CODE_OAUTH_TOKEN (present when set to non-blank UTF-8; values are
// never shown) and the outcome of reading the stored OAuth login, which never
// makes the check pass on its own.
DiagnosticCheck check_auth_health(const runtime::config::EnvLookup& env,
                                  const runtime::oauth::IoResult<std::optional<runtime::oauth::OAuthTokenSet>>& login);

// The settings load result against the discovered candidate files.
DiagnosticCheck check_config_health(const std::expected<runtime::config::RuntimeConfig, runtime::config::ConfigError>& config,
                                    const std::vector<runtime::config::ConfigEntry>& discovered);

// The workspace's .mcp.json when it does not load: the check fails with
// its error.
void note_mcp_file_error(DiagnosticCheck& config_check, const std::filesystem::path& mcp_json,
                         const std::string& error);

// What the model check looks at: velloq.json (the path and how it loaded),
// the model a session would start with, and a probe that asks the resolved
// provider's address whether anything answers there (nothing: it did; else
// why not).
using EndpointProbe = std::function<std::optional<std::string>(const std::string& url)>;
struct ModelFacts {
  std::string velloq_path;
  std::expected<runtime::config::VelloqConfig, runtime::config::ConfigError> velloq;
  std::string model;
  EndpointProbe probe;
};
// The real probe: a GET of the address, a few seconds at most; any HTTP
// answer counts.
std::optional<std::string> probe_endpoint(const std::string& url);
// velloq.json loads, configures the model, its credentials are there and
// its endpoint answers; each missing piece is a failure naming it.
DiagnosticCheck check_model_health(const ModelFacts& facts);

// Where the program officially comes from; build constants only.
DiagnosticCheck check_install_source();

struct WorkspaceFacts {
  std::filesystem::path cwd;
  git::GitMetadata git;  // root and branch
  git::GitWorkspaceSummary summary;
  std::size_t memory_file_count = 0;
  std::size_t loaded_config_files = 0;  // 0 when the settings failed to load
  std::size_t discovered_config_files = 0;
};
DiagnosticCheck check_workspace_health(const WorkspaceFacts& facts);

DiagnosticCheck check_sandbox_health(const runtime::sandbox::SandboxStatus& status);

// `default_model` is the model the loaded settings name, if any.
DiagnosticCheck check_system_health(const std::filesystem::path& cwd, const std::optional<std::string>& default_model);

// Runs the seven checks for the current directory. Fails only when the
// directory cannot be read or instruction-file discovery fails; every other
// problem is the outcome of a check.
std::expected<DoctorReport, std::string> render_doctor_report();
// The same for `directory` (an ACP session's) instead of the start directory.
std::expected<DoctorReport, std::string> render_doctor_report_for(const std::filesystem::path& directory,
                                                                  const EndpointProbe& probe = probe_endpoint);

// What `velq doctor` writes to standard output for `report`: the text form,
// or the pretty-printed JSON form, with one trailing line feed.
std::string doctor_output(const DoctorReport& report, bool json_output);

inline constexpr std::string_view kFailingChecksError = "doctor found failing checks";

// `velq doctor`: builds the report and prints it. Warnings never fail the
// command. In text mode a failing check returns kFailingChecksError for the
// caller to report; in JSON mode the document is the only output, so a
// failing check gives exit status 1 with no report of its own. Otherwise 0.
CliResult<int> run_doctor(bool json_output);
// The same for `directory` instead of the start directory.
CliResult<int> run_doctor_in(const std::filesystem::path& directory, bool json_output,
                             const EndpointProbe& probe = probe_endpoint);

}  // namespace velq::cli::doctor
