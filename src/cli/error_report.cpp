/*
 * Turns a failed command into the text of its report and the choice of output stream, leaving the
 * printing to the caller. render_error_report gets the code from error_kind_code, which falls back
 * on the fragment table only for errors from outside, then looks in the raw arguments for a
 * request for JSON. JSON splits the message into first line and hint; plain text depends on the
 * exit status.
 */
#include "cli/error_report.h"

#include <nlohmann/json.hpp>

#include <array>

#include "support/text.h"

namespace velq::cli {

std::string_view classify_error_kind(std::string_view message) {
  struct Row {
    std::string_view fragment;
    std::string_view kind;
  };
  // Order matters where fragments overlap.
  static constexpr std::array<Row, 18> rows = {{
      {"missing velloq.json", "missing_config"},
      {"is in use by another velq process", "session_in_use"},
      {"missing Anthropic credentials", "missing_credentials"},
      {"Manifest source files are missing", "missing_manifests"},
      {"no worker state file found", "missing_worker_state"},
      {"session not found", "session_not_found"},
      {"failed to restore session", "session_load_failed"},
      {"no managed sessions found", "no_managed_sessions"},
      {"unrecognized argument", "cli_parse"},
      {"unknown option", "cli_parse"},
      // A first word or skills action one slip from a known one.
      {"unknown subcommand '", "cli_parse"},
      {"unknown skills action '", "cli_parse"},
      {"invalid model syntax", "invalid_model_syntax"},
      {"is not yet implemented", "unsupported_command"},
      {"unsupported resumed command", "unsupported_resumed_command"},
      {"confirmation required", "confirmation_required"},
      {"api failed", "api_http_error"},
      {"api returned", "api_http_error"},
  }};
  // The first row whose fragment occurs anywhere in the message wins, with case respected:
  // "session not found: api failed" gives session_not_found. The array size must match the number
  // of rows, because a spare row has an empty fragment, which is found in every message.
  for (const auto& row : rows) {
    if (message.find(row.fragment) != std::string_view::npos) return row.kind;
  }
  return "unknown";
}

std::pair<std::string, std::optional<std::string>> split_error_hint(std::string_view message) {
  auto lf = message.find('\n');
  if (lf == std::string_view::npos) return {std::string(message), std::nullopt};
  // "bad value\n  try again \n" gives "bad value" and "try again". A message that ends at its
  // first line feed gives an empty hint, not an absent one.
  return {std::string(message.substr(0, lf)), std::string(support::text::trim_unicode_ws(message.substr(lf + 1)))};
}

bool wants_json_errors(const std::vector<std::string>& argv) {
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--output-format=json") return true;
    // The bound check covers "--output-format" as the last argument. Scanning raw arguments means
    // the answer does not depend on the command line having parsed.
    if (argv[i] == "--output-format" && i + 1 < argv.size() && argv[i + 1] == "json") return true;
  }
  return false;
}

std::string_view error_kind_code(const CliError& error) {
  switch (error.kind) {
    case CliErrorKind::Outside:
      return classify_error_kind(error.message());
    default:
      return to_string(error.kind);
  }
}

RenderedError render_error_report(const CliError& error, const std::vector<std::string>& argv) {
  const std::string_view kind = error_kind_code(error);
  const std::string message = error.message();
  if (wants_json_errors(argv)) {
    // Split the whole message, so a text that itself spans lines still
    // gives one first line.
    auto [first, hint] = split_error_hint(message);
    nlohmann::json object = {{"type", "error"}, {"error", first}, {"kind", kind}};
    // The key is present even without a hint, as null, so a reader can count on it.
    object["hint"] = hint ? nlohmann::json(*hint) : nlohmann::json(nullptr);
    // The replace handler puts U+FFFD in place of invalid UTF-8; the default handler would throw
    // while the error is being reported.
    return {true, object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n"};
  }
  // The kind and the pointer to the help are for a command line that was
  // wrong; a failed action says what failed and nothing else.
  if (exit_status_of(error) != kUsageExitStatus) return {false, "error: " + message + "\n"};
  std::string text = "[error-kind: " + std::string(kind) + "]\nerror: " + message + "\n";
  // The pointer is left out when the message already carries it, so it does not appear twice.
  if (message.find("`velq --help`") == std::string::npos) text += "\nRun `velq --help` for usage.\n";
  return {false, text};
}

RenderedError render_error_report(std::string_view message, const std::vector<std::string>& argv) {
  return render_error_report(CliError::outside(message), argv);
}

}  // namespace velq::cli
