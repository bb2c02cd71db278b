/*
 * Recognises a command that mentions pushing main or master, gathers branch, commit and user name
 * with three separate git runs, and turns them into one line of text.
 * detect_and_emit_ship_prepared follows the whole path to standard error, while ship_prepared_line
 * stops at the text and writes nothing. Both test the command text first, so a command that does
 * not match starts no git process.
 */
#include "runtime/workspace/ship_prepared.h"

#include <cstdio>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/git.h"
#include "support/process.h"
#include "support/text.h"
#include "support/time.h"

namespace runtime::bash {

namespace {

// git's trimmed standard output when it exits with status 0.
std::optional<std::string> git_output(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto command = support::git::command(dir, args);
  auto run = support::process::run(command);
  // A success that printed nothing yields an empty string, not nullopt, so the callers' value_or
  // defaults apply to failures alone.
  if (!run || !run->status.success()) return std::nullopt;
  return std::string(support::text::trim_unicode_ws(support::text::to_utf8_lossy(run->stdout_bytes)));
}

}  // namespace

bool is_ship_push(std::string_view command) {
  const std::string_view text = support::text::trim_unicode_ws(command);
  if (text.find("git push") == std::string_view::npos) return false;
  // A name inside a longer word counts too: "git push origin maintenance" matches through "main".
  return text.find("main") != std::string_view::npos || text.find("master") != std::string_view::npos;
}

ShipFacts read_ship_facts(const std::filesystem::path& dir) {
  ShipFacts facts;
  facts.branch = git_output(dir, {"branch", "--show-current"}).value_or("unknown");
  facts.short_commit = git_output(dir, {"rev-parse", "--short", "HEAD"}).value_or("");
  facts.actor = git_output(dir, {"config", "user.name"}).value_or("unknown");
  return facts;
}

std::string format_ship_prepared_line(const ShipFacts& facts) {
  return fmt::format("[ship.prepared] branch={} -> main, commits={}, actor={}\n", facts.branch, 0, facts.actor);
}

lane_events::LaneEvent ship_prepared_event(const ShipFacts& facts) {
  lane_events::ShipProvenance provenance;
  provenance.source_branch = facts.branch;
  provenance.base_commit = facts.short_commit;
  provenance.commit_count = 0;
  provenance.commit_range = "unknown..HEAD";
  provenance.merge_method = lane_events::ShipMergeMethod::direct_push;
  provenance.actor = facts.actor;
  const std::int64_t ms = support::time::unix_millis();
  // A clock set before 1970 gives negative milliseconds; the clamp turns them into "0".
  return lane_events::LaneEvent::ship_prepared(std::to_string(ms < 0 ? 0 : ms), provenance);
}

std::optional<std::string> ship_prepared_line(std::string_view command, const std::filesystem::path& dir) {
  if (!is_ship_push(command)) return std::nullopt;
  return format_ship_prepared_line(read_ship_facts(dir));
}

void detect_and_emit_ship_prepared(std::string_view command, const std::filesystem::path& dir) {
  if (!is_ship_push(command)) return;
  // Read once and shared, so the line and the event agree even if the repository changes
  // meanwhile.
  const ShipFacts facts = read_ship_facts(dir);
  const std::string line = format_ship_prepared_line(facts);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // No lane receives the event yet: built and dropped.
  (void)ship_prepared_event(facts);
}

}  // namespace runtime::bash
