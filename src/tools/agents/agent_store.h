// The agent store: one manifest per sub-agent job (`<agent id>.json`, pretty
// JSON with camelCase keys), its task file (`<agent id>.md`) and, for a long
// result, the full final response (`<agent id>.full.md`), in
// `.velloq-agents` of the current directory or in VELLOQ_AGENT_STORE.
//
// Writers of one manifest (the Agent tool, the job thread, the terminal
// state) are serialised by a process-wide lock per manifest path; updates go
// through update_manifest, which re-reads the file under that lock, so no
// update is lost. Every file is written to a temporary sibling unique to the
// writer, flushed and renamed, so a reader, or a process killed at any
// moment, sees the old or the new complete file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "runtime/coordination/lane_events.h"
#include "support/process_owner.h"

namespace tools {

// The manifest. Keys are written in field order; of the absent optionals
// only subagentType and model are written (as null); laneEvents is left out
// when empty and may not be null.
struct AgentOutput {
  std::string agent_id;
  std::string name;
  std::string description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> model;
  std::string status;  // free text: "running", "backgrounded", "completed", "failed", "stopped"
  std::string output_file;
  std::string manifest_file;
  std::string created_at;  // Unix seconds as text
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::vector<runtime::lane_events::LaneEvent> lane_events;
  std::optional<runtime::lane_events::LaneEventBlocker> current_blocker;
  std::string derived_state;
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::optional<std::string> result_full_path;
  std::optional<std::string> color;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> tool_uses;
  std::optional<bool> notified;
  // The process whose job thread runs the agent (written when present):
  // once it is gone, no one will ever finish a "running" manifest.
  std::optional<std::int64_t> owner_pid;
  std::optional<std::uint64_t> owner_start_time;

  bool operator==(const AgentOutput&) const = default;
  static const ::json::Table<AgentOutput>& json_table();
};

// The manifest's text: pretty, no line feed after the last brace, the
// superseded commit events left out (the caller's copy keeps them).
std::string render_manifest(const AgentOutput& manifest);
// The shared reader's rules; errors carry its text and position.
std::expected<AgentOutput, std::string> parse_manifest(std::string_view text);

// The reason given for a manifest whose owner ended while it ran.
inline constexpr std::string_view kOwnerExited = "owner exited";

// Records this process as the manifest's owner.
void set_manifest_owner(AgentOutput& manifest);
// A manifest still "running" or "backgrounded" (trimmed, any case) whose
// recorded owner is gone (no such process, or its pid taken by another)
// reads as "stopped" with the error "owner exited". Gives whether it
// changed. A manifest without an owner, or whose owner lives, is left.
bool settle_orphaned_manifest(AgentOutput& manifest);
bool settle_orphaned_manifest_with(AgentOutput& manifest,
                                   const std::function<bool(const support::process_owner::Owner&)>& owner_gone);
// Every manifest of `store` settled that way is written back (under its
// lock, re-read first): the next writer records what readers only see.
// Gives how many were written.
std::size_t record_orphaned_manifests(const std::filesystem::path& store);

// The current Unix time in whole seconds as decimal text ("0" before 1970).
// Not an ISO-8601 date, whatever the older name says.
std::string unix_seconds_text();
inline std::string iso8601_now() { return unix_seconds_text(); }

// Agent ids are [A-Za-z0-9_-]+ (real ones are "agent-<digits>"). An id from
// model input is checked with this before any path is built from it.
bool is_valid_agent_id(std::string_view id);

// VELLOQ_AGENT_STORE when set and not empty (a relative value joined to
// `workspace`), else `.velloq-agents` in `workspace`, the session's
// directory. Creates nothing.
std::expected<std::filesystem::path, std::string> agent_store_dir(const std::filesystem::path& workspace);

// Writes the manifest to its own "manifestFile".
std::expected<void, std::string> write_agent_manifest(const AgentOutput& manifest);

// Under the manifest's lock: the file as it is on disk (or, when it is
// missing or unreadable, `fallback`), changed by `change`, then written.
std::expected<void, std::string> update_manifest(const AgentOutput& fallback,
                                                 const std::function<void(AgentOutput&)>& change);

// The finished manifest ("completed", "failed" or "stopped", exactly; an
// orphaned one reads as stopped) of an agent, or
// "agent {id} not found (no in-process record, no manifest file): {error}",
// the reader's text, or "agent {id} exists on disk but is still '{status}'".
std::expected<AgentOutput, std::string> read_manifest_from_store(const std::filesystem::path& workspace,
                                                                 std::string_view agent_id);

struct AgentSnapshot {
  std::string agent_id;
  std::string status;
  std::string name;
  std::string description;
  std::optional<std::string> subagent_type;
  std::optional<std::string> color;
  std::string created_at;
  bool operator==(const AgentSnapshot&) const = default;
};
// snake_case keys, sorted; absent optionals left out.
nlohmann::json to_value(const AgentSnapshot& snapshot);

// Every readable manifest of the store (files ending exactly in ".json",
// subfolders not entered, anything unreadable skipped), newest "created_at"
// first by text, stable. Running only: status "running" or "backgrounded"
// after trimming and lower-casing. A missing store is empty; one that cannot
// be listed gives "read agent store {path}: {error}".
std::expected<std::vector<AgentSnapshot>, std::string> list_agent_snapshots_from_store(
    const std::filesystem::path& workspace, bool running_only);

// Update totalTokens and toolUses / resultFullPath on disk.
std::expected<void, std::string> record_agent_telemetry(const AgentOutput& manifest, std::uint64_t total_tokens,
                                                        std::uint64_t tool_uses);
std::expected<void, std::string> record_full_result_path(const AgentOutput& manifest,
                                                         const std::filesystem::path& path);

// Writes `<agent id>.full.md` beside the task file and gives its path; the
// manifest is not changed. "write full-result sibling {path}: {error}".
std::expected<std::filesystem::path, std::string> write_full_result_and_update_manifest(const AgentOutput& manifest,
                                                                                        std::string_view full_text);

}  // namespace tools
