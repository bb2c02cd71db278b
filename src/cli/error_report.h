#pragma once

// How the program ends when a command fails: one report, text on stderr or
// one JSON object on stdout, then status 1.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/admin/cli_error.h"

namespace velq::cli {

// The error kind for a failure message, from a fixed ordered table of
// message fragments ("missing_config", "cli_parse", ..., "unknown"): the
// kind of text that reached the command line without one.
std::string_view classify_error_kind(std::string_view message);

// The report's code for `error`: its own kind's, or the table's for text
// from outside.
std::string_view error_kind_code(const CliError& error);

// (first line, hint): the hint is everything after the first line feed,
// trimmed, and present exactly when the message has a line feed.
std::pair<std::string, std::optional<std::string>> split_error_hint(std::string_view message);

// Whether the raw process arguments ask for JSON: "--output-format" "json"
// adjacent, or "--output-format=json".
bool wants_json_errors(const std::vector<std::string>& argv);

struct RenderedError {
  bool to_stdout = false;  // JSON goes to stdout, text to stderr
  std::string text;
};
RenderedError render_error_report(const CliError& error, const std::vector<std::string>& argv);
// The report for a bare message from outside the command line.
RenderedError render_error_report(std::string_view message, const std::vector<std::string>& argv);

}  // namespace velq::cli
