/*
 * Records how an agent's run ended. The closing block is appended to the agent's output file
 * first, then lane events are built from the error or the result, then everything is written to
 * the manifest in one update, and last the coordinator is notified unless the manifest was already
 * marked. Only a failed manifest update is returned as an error; a failed append or notification
 * gives a warning. The classifiers work on lowercased text by looking for fixed parts of it.
 */
#include "tools/agents/terminal_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/coordination/coordinator_notification.h"
#include "support/git.h"
#include "support/os_error.h"
#include "support/process.h"
#include "support/text.h"
#include "tools/agents/agent_views.h"
#include "tools/agents/lane_summary.h"

namespace tools {

namespace lane = runtime::lane_events;
using lane::LaneFailureClass;
using support::text::to_ascii_lower;
using support::text::trim_unicode_ws;

namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Appends to an existing file only: a task file that is gone is not made
// again with nothing but its closing block.
std::expected<void, std::string> append_existing(const std::string& path, std::string_view text) {
  // O_APPEND puts each write at the current end of the file, even when another writer has added to
  // it since the open.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(support::os_error_text(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      // An interrupted write moved nothing, so `done` is unchanged and the same remainder is tried
      // again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(support::os_error_text(err));
    }
    // A write may take fewer bytes than asked; the loop goes on from the first byte not yet
    // written.
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return std::unexpected(support::os_error_text(errno));
  return {};
}

// A token counts only as the whole item: "roadmap #7" is not in "roadmap #70".
bool holds_item(std::string_view text, std::string_view token) {
  // A rejected hit does not end the search. In "roadmap #70, roadmap #7" the first hit is followed
  // by a 0, and the second, at the end of the text, matches.
  for (std::size_t at = text.find(token); at != std::string_view::npos; at = text.find(token, at + 1)) {
    const std::size_t end = at + token.size();
    if (end == text.size() || text[end] < '0' || text[end] > '9') return true;
  }
  return false;
}

constexpr auto kGitDeadline = std::chrono::seconds(5);

// Gives the output only for a run that started, ended within the deadline and exited with success;
// the callers cannot tell the other outcomes apart. A successful run without output gives an empty
// string, not nullopt.
std::optional<std::string> git_output(const std::filesystem::path& dir, std::vector<std::string> args) {
  support::process::Command command = support::git::command(dir, args);
  support::process::RunOptions options;
  options.deadline = support::process::Clock::now() + kGitDeadline;
  options.max_capture_bytes = 4096;
  auto ran = support::process::run(command, options);
  if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
  return std::move(ran->stdout_bytes);
}

}  // namespace

// The first matching rule wins, so the order of the lines is part of the result: "cargo check
// failed in test crate" is compile, because that rule stands before the one for "test". A text
// that matches no rule is infra.
LaneFailureClass classify_lane_failure(std::string_view error) {
  const std::string e = to_ascii_lower(error);
  if (has(e, "prompt") && has(e, "deliver")) return LaneFailureClass::prompt_delivery;
  if (has(e, "trust")) return LaneFailureClass::trust_gate;
  if (has(e, "branch") && (has(e, "stale") || has(e, "diverg"))) return LaneFailureClass::branch_divergence;
  if (has(e, "gateway") || has(e, "routing")) return LaneFailureClass::gateway_routing;
  if (has(e, "compile") || has(e, "build failed") || has(e, "cargo check")) return LaneFailureClass::compile;
  if (has(e, "test")) return LaneFailureClass::test;
  if (has(e, "tool failed") || has(e, "runtime tool") || has(e, "tool runtime")) return LaneFailureClass::tool_runtime;
  if (has(e, "workspace") && has(e, "mismatch")) return LaneFailureClass::workspace_mismatch;
  if (has(e, "plugin")) return LaneFailureClass::plugin_startup;
  // Has to stand before the bare "mcp" rule, which would otherwise take the handshake failures as
  // well.
  if (has(e, "mcp") && has(e, "handshake")) return LaneFailureClass::mcp_handshake;
  if (has(e, "mcp")) return LaneFailureClass::mcp_startup;
  return LaneFailureClass::infra;
}

// "completed" and "running" are decided by the status alone, whatever the error says. For other
// statuses the error text is searched in order, so "mcp connection lost" gives degraded_mcp and
// not interrupted_transport. No error, or one that matches nothing, gives truly_idle.
std::string derive_agent_state(std::string_view status, const std::optional<std::string>& result,
                               const std::optional<std::string>& error) {
  const std::string s = to_ascii_lower(trim_unicode_ws(status));
  const std::string e = to_ascii_lower(error.value_or(std::string()));
  if (s == "completed") {
    // A result of nothing but whitespace counts as a report still to come.
    return result && !trim_unicode_ws(*result).empty() ? "finished_cleanable" : "finished_pending_report";
  }
  if (s == "running") return "working";
  if (has(e, "background")) return "blocked_background_job";
  if (has(e, "merge conflict") || has(e, "cherry-pick")) return "blocked_merge_conflict";
  if (has(e, "mcp")) return "degraded_mcp";
  if (has(e, "transport") || has(e, "broken pipe") || has(e, "connection") || has(e, "interrupted"))
    return "interrupted_transport";
  return "truly_idle";
}

// The status is written in each case; the blocker, response and error sections follow in that
// order, and a blank response or error gets no heading.
std::string closing_block(std::string_view status, const std::optional<std::string>& result,
                          const std::optional<std::string>& error,
                          const std::optional<lane::LaneEventBlocker>& blocker) {
  std::string out = fmt::format("\n## Result\n\n- status: {}\n", status);
  if (blocker) {
    out += fmt::format("\n### Blocker\n\n- failure_class: {}\n- detail: {}\n", lane::to_string(blocker->failure_class),
                       blocker->detail);
  }
  if (result) {
    const std::string_view text = trim_unicode_ws(*result);
    if (!text.empty()) out += fmt::format("\n### Final response\n\n{}\n", text);
  }
  if (error) {
    const std::string_view text = trim_unicode_ws(*error);
    if (!text.empty()) out += fmt::format("\n### Error\n\n{}\n", text);
  }
  return out;
}

std::vector<std::string> cron_match_tokens(const AgentOutput& manifest, const std::optional<std::string>& result) {
  std::vector<std::string> tokens;
  for (auto& item : extract_roadmap_items(manifest.description)) tokens.push_back(to_ascii_lower(item));
  if (result)
    for (auto& item : extract_roadmap_items(*result)) tokens.push_back(to_ascii_lower(item));
  // Lowercasing came first, so items that differ only in case are now equal. std::unique removes
  // only neighbours, which is why the sort must come before it.
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  return tokens;
}

std::vector<std::string> disable_finished_crons(runtime::cron_registry::CronRegistry& registry,
                                                const std::vector<std::string>& tokens, std::string_view agent_id,
                                                const WarningSink& warn) {
  std::vector<std::string> disabled;
  // Without tokens nothing could match, so the registry is not even listed.
  if (tokens.empty()) return disabled;
  for (const auto& entry : registry.list(true)) {
    // The text is lowercased because the tokens are. The space keeps the two parts from forming a
    // longer number: a prompt ending in "#7" and a description starting with "0" must not read as
    // "#70".
    const std::string text = to_ascii_lower(entry.prompt + " " + entry.description.value_or(std::string()));
    const bool matched =
        std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) { return holds_item(text, token); });
    // An entry that the registry does not disable is neither announced nor returned.
    if (!matched || !registry.disable(entry.cron_id)) continue;
    warn(fmt::format("velloq: disabled cron {} (finished by {})", entry.cron_id, agent_id));
    disabled.push_back(entry.cron_id);
  }
  // Sorted so that the ids in the summary do not depend on the registry's order.
  std::sort(disabled.begin(), disabled.end());
  return disabled;
}

bool is_commit_in_repository(std::string_view hash, const std::filesystem::path& dir) {
  // The hash comes from model text: only hexadecimal digits reach git, so
  // it can never read as an option or a revision expression of its own.
  if (hash.empty() ||
      !std::all_of(hash.begin(), hash.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return false;
  // With -e git prints no content and tells by its exit status whether the object exists. The
  // ^{commit} suffix makes the hash of a tree or a blob fail.
  return git_output(dir, {"cat-file", "-e", std::string(hash) + "^{commit}"}).has_value();
}

std::expected<void, std::string> persist_agent_terminal_state_with_telemetry(const std::filesystem::path& workspace,
                                                                             const AgentOutput& manifest,
                                                                             std::string_view status,
                                                                             const std::optional<std::string>& result,
                                                                             const std::optional<std::string>& error,
                                                                             std::optional<AgentTelemetry> telemetry) {
  // Only the workspace is set here; the other members keep the defaults of TerminalStateEnv.
  TerminalStateEnv env;
  env.workspace = workspace;
  return persist_agent_terminal_state_with(manifest, status, result, error, telemetry, env);
}

std::expected<void, std::string> persist_agent_terminal_state_with(const AgentOutput& manifest, std::string_view status,
                                                                   const std::optional<std::string>& result,
                                                                   const std::optional<std::string>& given_error,
                                                                   std::optional<AgentTelemetry> telemetry,
                                                                   const TerminalStateEnv& env) {
  std::optional<std::string> error = given_error;
  // An agent stopped without an error text gets this one, and so takes the blocked and failed path
  // below instead of being recorded as finished. An error given by the caller is kept.
  if (!error && status == "stopped") error = std::string(kStoppedAgentError);

  std::optional<lane::LaneEventBlocker> blocker;
  // One blocker serves the closing block, both failure events and the manifest, so they agree on
  // class and detail. It is set exactly when `error` is, which the dereferences below rely on.
  if (error) blocker = lane::LaneEventBlocker{classify_lane_failure(*error), std::string(trim_unicode_ws(*error)), {}};

  // A failed append does not end the call: the manifest must still get its final state.
  if (auto appended = append_existing(manifest.output_file, closing_block(status, result, error, blocker)); !appended) {
    env.warn(fmt::format("velloq: failed to append the agent's closing block to {}: {}", manifest.output_file,
                         appended.error()));
  }

  // Events, clean-up and the commit check are worked out before the
  // manifest's lock is taken: git and the cron store may take a while.
  std::vector<lane::LaneEvent> events;
  // No workspace: no commit is looked up.
  const std::optional<std::filesystem::path> cwd =
      env.workspace.empty() ? std::nullopt : std::optional<std::filesystem::path>(env.workspace);
  // The error, not the status, chooses between the finished events and the failure events.
  if (!error) {
    LaneFinishedSummaryData summary = build_lane_finished_summary(manifest, result);
    auto& crons = env.crons != nullptr ? *env.crons : runtime::cron_registry::global_cron_registry();
    // Has to run before the summary is turned into event data, or the disabled ids would be
    // missing from it.
    summary.disabled_cron_ids =
        disable_finished_crons(crons, cron_match_tokens(manifest, result), manifest.agent_id, env.warn);
    events.push_back(
        lane::LaneEvent::create(lane::LaneEventName::finished, lane::LaneEventStatus::completed, iso8601_now())
            .with_optional_detail(summary.detail)
            .with_data(to_value(summary)));
    const std::optional<std::string> sha = result ? extract_commit_sha(*result) : std::nullopt;
    // The hash was only found in the result text, so a commit event is made only when git confirms
    // it in the workspace.
    if (sha && cwd && is_commit_in_repository(*sha, *cwd)) {
      // Stays "unknown" when git fails. On a detached HEAD git answers with the word HEAD, which
      // is then recorded as the branch.
      std::string branch = "unknown";
      if (auto out = git_output(*cwd, {"rev-parse", "--abbrev-ref", "HEAD"})) {
        // Needs a name of its own, because the trimmed view points into it.
        const std::string text = support::text::to_utf8_lossy(*out);
        branch = std::string(trim_unicode_ws(text));
      }
      lane::LaneCommitProvenance provenance{*sha, std::move(branch), cwd->string(), *sha, std::nullopt, {*sha}};
      events.push_back(lane::LaneEvent::commit_created(iso8601_now(), "commit " + *sha, std::move(provenance)));
    }
  } else {
    // Read once, so that both events carry the same time.
    const std::string now = iso8601_now();
    events.push_back(lane::LaneEvent::blocked(now, *blocker));
    events.push_back(lane::LaneEvent::failed(now, *blocker));
  }

  bool was_notified = false;
  AgentOutput recorded;
  auto written = update_manifest(manifest, [&](AgentOutput& m) {
    // Without telemetry the counts already in the manifest are left as they are.
    if (telemetry) {
      m.total_tokens = telemetry->total_tokens;
      m.tool_uses = telemetry->tool_uses;
    }
    m.status = std::string(status);
    m.completed_at = iso8601_now();
    m.current_blocker = blocker;
    m.derived_state = derive_agent_state(status, result, error);
    const std::string_view trimmed = result ? trim_unicode_ws(*result) : std::string_view();
    // A missing result and a blank one are both stored as no result; any other is stored trimmed.
    m.result = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    m.error = error;
    for (const auto& e : events) m.lane_events.push_back(e);
    // The old mark must be read before it is overwritten, as it decides whether a notification
    // goes out below.
    was_notified = m.notified.value_or(false);
    m.notified = true;
    // Copied last, so that the notification shows the final fields, events included.
    recorded = m;
  });
  // A state that could not be recorded is not announced to the coordinator either.
  if (!written) return std::unexpected(std::move(written.error()));

  // The mark is already in the manifest at this point, so a manifest that was marked by an earlier
  // call is not announced twice. Without a workspace emit gets an empty path.
  if (!was_notified) {
    auto emitted = runtime::coordinator_notification::emit(cwd.value_or(std::filesystem::path()), manifest.agent_id,
                                                           render_manifest_task_notification(recorded));
    if (!emitted) env.warn("velloq: failed to emit coordinator task-notification: " + emitted.error());
  }
  return {};
}

}  // namespace tools
