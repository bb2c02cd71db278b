/*
 * Gives each failure kind its report code and exit status, and turns messages and session store
 * errors into CliError values. A message is split at its first line feed into text and hint, and
 * message() joins the two again without loss.
 */
#include "cli/admin/cli_error.h"

#include "runtime/session/session_store.h"

namespace velq::cli {

std::string_view to_string(CliErrorKind kind) {
  switch (kind) {
    case CliErrorKind::MissingConfig: return "missing_config";
    case CliErrorKind::MissingCredentials: return "missing_credentials";
    case CliErrorKind::MissingManifests: return "missing_manifests";
    case CliErrorKind::MissingWorkerState: return "missing_worker_state";
    case CliErrorKind::SessionNotFound: return "session_not_found";
    case CliErrorKind::SessionInUse: return "session_in_use";
    case CliErrorKind::SessionLoadFailed: return "session_load_failed";
    case CliErrorKind::NoManagedSessions: return "no_managed_sessions";
    case CliErrorKind::CliParse: return "cli_parse";
    case CliErrorKind::InvalidModelSyntax: return "invalid_model_syntax";
    case CliErrorKind::UnsupportedCommand: return "unsupported_command";
    case CliErrorKind::UnsupportedResumedCommand: return "unsupported_resumed_command";
    case CliErrorKind::ConfirmationRequired: return "confirmation_required";
    case CliErrorKind::ApiHttpError: return "api_http_error";
    case CliErrorKind::Unknown: return "unknown";
    case CliErrorKind::Outside: return "";
  }
  return "";
}

CliError CliError::of_message(CliErrorKind kind, std::string_view message) {
  // "a\nb\nc" becomes text "a" and hint "b\nc". A message ending in its only line feed gets an
  // empty but present hint, so message() still restores that line feed.
  auto lf = message.find('\n');
  if (lf == std::string_view::npos) return CliError(kind, std::string(message));
  return CliError(kind, std::string(message.substr(0, lf)), std::string(message.substr(lf + 1)));
}

CliError session_error(const runtime::session::SessionControlError& error) {
  using Kind = runtime::session::SessionControlError::Kind;
  switch (error.kind) {
    case Kind::NotFound: return CliError::of_message(CliErrorKind::SessionNotFound, error.to_string());
    case Kind::InUse: return CliError::of_message(CliErrorKind::SessionInUse, error.to_string());
    case Kind::NoManagedSessions: return CliError::of_message(CliErrorKind::NoManagedSessions, error.to_string());
    // Any kind not named above, including one added to the enum later, is passed on as outside
    // text.
    default: return CliError::outside(error.to_string());
  }
}

int exit_status_of(const CliError& error) {
  // The flag is enough on its own: a failure marked by as_usage() exits with 2 whatever its kind.
  if (error.usage) return kUsageExitStatus;
  if (error.kind == CliErrorKind::CliParse || error.kind == CliErrorKind::InvalidModelSyntax) return kUsageExitStatus;
  return 1;
}

std::string CliError::message() const {
  if (!hint) return text;
  return text + "\n" + *hint;
}

}  // namespace velq::cli
