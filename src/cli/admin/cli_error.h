// The command line's failures, typed where they happen. The top-level report
// (cli/error_report.h) names a failure by its kind; text that reaches the
// command line from a layer that only hands a message up is wrapped as
// `outside` and classified there by its fragments.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::session {
struct SessionControlError;
}  // namespace runtime::session

namespace velq::cli {

enum class CliErrorKind {
  MissingConfig,
  MissingCredentials,
  MissingManifests,
  MissingWorkerState,
  SessionNotFound,
  SessionInUse,
  SessionLoadFailed,
  NoManagedSessions,
  CliParse,
  InvalidModelSyntax,
  UnsupportedCommand,
  UnsupportedResumedCommand,
  ConfirmationRequired,
  ApiHttpError,
  Unknown,
  // Text from outside the command line: the report finds its kind.
  Outside,
};

// The report's code for a kind ("missing_config", ..., "unknown"); empty for
// Outside, which has no code of its own.
std::string_view to_string(CliErrorKind kind);

struct CliError {
  CliErrorKind kind = CliErrorKind::Unknown;
  std::string text;                 // the failure itself, one line
  std::optional<std::string> hint;  // the lines after it, as the text report shows them
  // The command line itself was wrong (exit status 2), not the action it
  // asked for (status 1).
  bool usage = false;

  CliError() = default;
  CliError(CliErrorKind kind, std::string text, std::optional<std::string> hint = std::nullopt)
      : kind(kind), text(std::move(text)), hint(std::move(hint)) {}

  // A whole message with its hint lines: split at the first line feed.
  static CliError of_message(CliErrorKind kind, std::string_view message);
  // A message handed up as text by a layer below the command line.
  static CliError outside(std::string_view message) { return of_message(CliErrorKind::Outside, message); }

  // The text, then the hint after one line feed: the message as written.
  std::string message() const;

  // The same failure, marked as a wrong command line.
  CliError as_usage() && {
    usage = true;
    return std::move(*this);
  }
};

// The process's status for a failure: 2 for a wrong command line (a parse
// error, a bad option value, an unknown subcommand or action), 1 for an
// action that failed.
int exit_status_of(const CliError& error);
inline constexpr int kUsageExitStatus = 2;

// A session store failure with its kind: not found, in use and no sessions
// are named; any other is outside text.
CliError session_error(const runtime::session::SessionControlError& error);

template <class T>
using CliResult = std::expected<T, CliError>;

}  // namespace velq::cli
