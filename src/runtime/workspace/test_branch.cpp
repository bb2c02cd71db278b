/*
 * Holds back a whole-workspace cargo test run when the checked-out branch lacks commits of its
 * main reference. The preflight matches the normalised command text, asks git for the branch,
 * picks main or origin/main to compare it with, and passes both to
 * stale_branch::check_freshness_in. A Stale or Diverged answer becomes a refusal record through
 * branch_divergence_output. Any other outcome, a failed git or a detached HEAD included, returns
 * nullopt, which lets the command run.
 */
#include "runtime/workspace/test_branch.h"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/coordination/lane_events.h"
#include "runtime/workspace/git_context.h"
#include "support/text.h"
#include "support/time.h"

namespace runtime::test_branch {

namespace {

// Sought in normalised text, so an entry must be lower case with single spaces or it can never
// match. Matching is by substring: "cargo test --all" is also found in "cargo test
// --all-features", while "cargo test -p x --workspace" contains none of these.
constexpr std::array<std::string_view, 4> kTriggers{"cargo test --workspace", "cargo test --all",
                                                    "cargo nextest run --workspace", "cargo nextest run --all"};

// White-space runs (Unicode) collapsed to one space, ends dropped, ASCII
// lower-cased.
std::string normalize_command(std::string_view command) {
  std::string out;
  bool pending_space = false;
  while (!command.empty()) {
    // The loop relies on a length of at least 1 to make progress. A unit without a scalar is never
    // taken for white space and is kept in the output.
    const auto d = support::text::decode_utf8(command);
    const std::string_view unit = command.substr(0, d.length);
    command.remove_prefix(d.length);
    if (d.scalar && support::text::is_unicode_whitespace(*d.scalar)) {
      // The space is only noted here and written before the next visible unit. A leading run
      // therefore vanishes, because out is still empty, and a trailing one is never written: "
      // Cargo \t TEST " becomes "cargo test".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out += support::text::to_ascii_lower(unit);
  }
  return out;
}

}  // namespace

bool is_workspace_test_command(std::string_view command) {
  const std::string normalized = normalize_command(command);
  for (auto trigger : kTriggers) {
    if (normalized.find(trigger) != std::string::npos) return true;
  }
  return false;
}

bool git_ref_exists_in(const std::filesystem::path& dir, std::string_view ref) {
  auto run = git_context::run_git(dir, {"rev-parse", "--verify", "--quiet", std::string(ref)});
  // A git that could not be run counts as a missing reference, just like a non-zero exit.
  return run && run->success;
}

bash::BashCommandOutput branch_divergence_output(std::string_view command, std::string_view branch,
                                                 std::string_view main_ref, std::uint64_t behind,
                                                 std::optional<std::uint64_t> ahead,
                                                 const std::vector<std::string>& missing) {
  // The presence of ahead picks the wording, not its value: ahead 2 and behind 3 give "has
  // diverged (2 ahead, 3 behind)", no ahead and behind 3 give "is 3 commit(s) behind".
  const std::string state = ahead ? fmt::format("has diverged ({} ahead, {} behind)", *ahead, behind)
                                  : fmt::format("is {} commit(s) behind", behind);
  const std::string missing_text = missing.empty() ? std::string("(none surfaced)") : fmt::format("{}", fmt::join(missing, "; "));
  const std::string message = fmt::format(
      "branch divergence detected before workspace tests: `{0}` {1} `{2}`. Missing commits: {3}. Merge or rebase "
      "`{2}` before re-running `{4}`.",
      branch, state, main_ref, missing_text, command);

  nlohmann::json data = nlohmann::json::object();
  data["blockedCommand"] = std::string(command);
  data["branch"] = std::string(branch);
  // null says that no ahead count was given, which a reader can tell from a real 0.
  data["commitsAhead"] = ahead ? nlohmann::json(*ahead) : nlohmann::json(nullptr);
  data["commitsBehind"] = behind;
  data["mainRef"] = std::string(main_ref);
  data["missingCommits"] = missing;
  data["recommendedAction"] = fmt::format("merge or rebase {} before workspace tests", main_ref);
  auto event = lane_events::LaneEvent::create(lane_events::LaneEventName::branch_stale_against_main,
                                              lane_events::LaneEventStatus::blocked,
                                              std::to_string(std::max<std::int64_t>(0, support::time::unix_seconds())));
  event.failure_class = lane_events::LaneFailureClass::branch_divergence;
  // message is not moved, because stderr_text takes the same text below.
  event = std::move(event).with_optional_detail(message).with_data(std::move(data));

  bash::BashCommandOutput out;
  out.stderr_text = message;
  // The command was never started, so nothing was interrupted; the interpretation string below
  // marks the refusal.
  out.interrupted = false;
  out.return_code_interpretation = "preflight_blocked:branch_divergence";
  // An ordered value built from the sorted one keeps the sorted order.
  out.structured_content = std::vector<nlohmann::ordered_json>{nlohmann::ordered_json(lane_events::to_value(event))};
  out.no_output_expected = false;
  return out;
}

std::optional<bash::BashCommandOutput> workspace_test_branch_preflight_in(std::string_view command,
                                                                          const std::filesystem::path& dir) {
  if (!is_workspace_test_command(command)) return std::nullopt;
  auto current = git_context::run_git(dir, {"branch", "--show-current"});
  if (!current || !current->success) return std::nullopt;
  const std::string branch(support::text::trim_unicode_ws(support::text::to_utf8_lossy(current->stdout_bytes)));
  // On a detached HEAD git succeeds but prints nothing, so there is no branch to compare.
  if (branch.empty()) return std::nullopt;

  const bool has_main = git_ref_exists_in(dir, "main");
  const bool has_origin = git_ref_exists_in(dir, "origin/main");
  std::string main_ref;
  // main prefers origin/main, since comparing main with itself could never show it behind; other
  // branches prefer the local main. With both references present, "main" is compared with
  // origin/main and "feature" with main. Each falls back to the other reference, and an empty
  // result means neither exists.
  if (branch == "main") {
    main_ref = has_origin ? "origin/main" : has_main ? "main" : "";
  } else {
    main_ref = has_main ? "main" : has_origin ? "origin/main" : "";
  }
  if (main_ref.empty()) return std::nullopt;

  const auto state = stale_branch::check_freshness_in(dir, branch, main_ref);
  // Stale is passed on without an ahead count, which selects the "behind" wording.
  if (const auto* s = std::get_if<stale_branch::Stale>(&state)) {
    return branch_divergence_output(command, branch, main_ref, s->commits_behind, std::nullopt, s->missing_fixes);
  }
  if (const auto* d = std::get_if<stale_branch::Diverged>(&state)) {
    return branch_divergence_output(command, branch, main_ref, d->behind, d->ahead, d->missing_fixes);
  }
  return std::nullopt;
}

std::optional<bash::BashCommandOutput> workspace_test_branch_preflight(std::string_view command) {
  return workspace_test_branch_preflight_in(command, ".");
}

}  // namespace runtime::test_branch
