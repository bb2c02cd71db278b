// Announces a push of the main line before a foreground shell command runs:
// when the command text contains "git push" and "main" or "master" (plain,
// case-sensitive substring tests, nothing parsed), one line goes to
// standard error:
//
//   [ship.prepared] branch=<current branch> -> main, commits=0, actor=<git user.name>
//
// The target always reads main and the count 0. It also builds the
// "ship.prepared" lane event of the push, which nothing receives yet. Every git failure is
// absorbed ("unknown" branch or actor); the command runs afterwards in every
// case. The git calls are not bounded by the command's time-out or abort.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/coordination/lane_events.h"

namespace runtime::bash {

// Whether the command (trimmed) looks like a push of main or master.
bool is_ship_push(std::string_view command);

// What the line reports, read with git in `dir`.
struct ShipFacts {
  std::string branch;        // empty on a detached HEAD; "unknown" when git fails
  std::string short_commit;  // empty when git fails
  std::string actor;         // "unknown" when git fails or no user name is set
};
ShipFacts read_ship_facts(const std::filesystem::path& dir);

// The lane event: emitted at the current Unix milliseconds, a direct push of
// "unknown..HEAD" with no commits counted and no pull request.
lane_events::LaneEvent ship_prepared_event(const ShipFacts& facts);

// "[ship.prepared] branch={} -> main, commits=0, actor={}" with a newline.
std::string format_ship_prepared_line(const ShipFacts& facts);

// The line for `command` run in `dir`, or nothing when it does not match.
std::optional<std::string> ship_prepared_line(std::string_view command, const std::filesystem::path& dir);

// Writes ship_prepared_line(command, dir) to standard error, if any.
void detect_and_emit_ship_prepared(std::string_view command, const std::filesystem::path& dir);

}  // namespace runtime::bash
