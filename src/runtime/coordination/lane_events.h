// Lane events: the progress records of one stretch of delegated or shipping
// work (a sub-agent job, a push of the main line), their enumerations, the
// blocker that says why a lane stopped, the metadata every event carries,
// and the provenance records that travel as event data.
//
// JSON form: records are written with their keys in declaration order, an
// absent optional left out (the sub-phase's "test_name" alone is written as
// null). LaneEvent, LaneEventBlocker and LaneCommitProvenance use camelCase
// keys, the others snake_case. As JSON values (to_value) object keys are in
// ascending byte order, as every data payload keeps them.
//
// Reading goes through the shared table reader (json/record.h): unknown keys
// are skipped, a repeated key fails ("duplicate field `k`"), a missing
// required one too ("missing field `k`"), a record may be a positional array,
// an enumeration may be {"name": null}, and type errors name the record
// ("struct LaneEvent", "struct variant BlockedSubphase::TestHang").
//
// This header includes nlohmann/json.hpp: the event's data is a JSON value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace support::time {
class Clock;
}  // namespace support::time

namespace runtime::lane_events {

enum class LaneEventName {
  started,                    // "lane.started"
  ready,                      // "lane.ready"
  prompt_misdelivery,         // "lane.prompt_misdelivery"
  blocked,                    // "lane.blocked"
  red,                        // "lane.red"
  green,                      // "lane.green"
  commit_created,             // "lane.commit.created"
  pr_opened,                  // "lane.pr.opened"
  merge_ready,                // "lane.merge.ready"
  finished,                   // "lane.finished"
  failed,                     // "lane.failed"
  reconciled,                 // "lane.reconciled"
  merged,                     // "lane.merged"
  superseded,                 // "lane.superseded"
  closed,                     // "lane.closed"
  branch_stale_against_main,  // "branch.stale_against_main"
  branch_workspace_mismatch,  // "branch.workspace_mismatch"
  ship_prepared,              // "ship.prepared"
  ship_commits_selected,      // "ship.commits_selected"
  ship_merged,                // "ship.merged"
  ship_pushed_main,           // "ship.pushed_main"
};

enum class LaneEventStatus { running, ready, blocked, red, green, completed, failed, reconciled, merged, superseded, closed };

enum class LaneFailureClass {
  prompt_delivery,
  trust_gate,
  branch_divergence,
  compile,
  test,
  plugin_startup,
  mcp_startup,
  mcp_handshake,
  gateway_routing,
  tool_runtime,
  workspace_mismatch,
  infra,
};

enum class EventProvenance { live_lane, test, healthcheck, replay, transport };
enum class WatcherAction { act, observe, ignore };
enum class ShipMergeMethod { direct_push, fast_forward, merge_commit, squash_merge, rebase_merge };

// The JSON names.
std::string_view to_string(LaneEventName v);
std::string_view to_string(LaneEventStatus v);
std::string_view to_string(LaneFailureClass v);
std::string_view to_string(EventProvenance v);
std::string_view to_string(WatcherAction v);
std::string_view to_string(ShipMergeMethod v);

struct SessionIdentity {
  std::string title;
  std::string workspace;
  std::string purpose;
  std::optional<std::string> placeholder_reason;
  bool operator==(const SessionIdentity&) const = default;
  static const ::json::Table<SessionIdentity>& json_table();
};

struct LaneOwnership {
  std::string owner;
  std::string workflow_scope;
  WatcherAction watcher_action = WatcherAction::observe;
  bool operator==(const LaneOwnership&) const = default;
  static const ::json::Table<LaneOwnership>& json_table();
};

struct LaneEventMetadata {
  std::uint64_t seq = 0;
  EventProvenance provenance = EventProvenance::live_lane;
  std::optional<SessionIdentity> session_identity;
  std::optional<LaneOwnership> ownership;
  std::optional<std::string> nudge_id;
  std::optional<std::string> event_fingerprint;
  std::uint64_t timestamp_ms = 0;  // Unix milliseconds

  // The given sequence number and provenance, timed now (0 before 1970).
  static LaneEventMetadata create(std::uint64_t seq, EventProvenance provenance);
  static LaneEventMetadata create_with(std::uint64_t seq, EventProvenance provenance,
                                       const support::time::Clock& clock);
  bool operator==(const LaneEventMetadata&) const = default;
  static const ::json::Table<LaneEventMetadata>& json_table();
};

// The sub-phases of a blocked lane, written {"<tag>": {fields}}.
namespace subphase {
struct TrustPrompt {  // "blocked.trust_prompt"
  std::string gate_repo;
  bool operator==(const TrustPrompt&) const = default;
  static const ::json::Table<TrustPrompt>& json_table();
};
struct PromptDelivery {  // "blocked.prompt_delivery"
  std::uint32_t attempt = 0;
  bool operator==(const PromptDelivery&) const = default;
  static const ::json::Table<PromptDelivery>& json_table();
};
struct PluginInit {  // "blocked.plugin_init"
  std::string plugin_name;
  bool operator==(const PluginInit&) const = default;
  static const ::json::Table<PluginInit>& json_table();
};
struct McpHandshake {  // "blocked.mcp_handshake"
  std::string server_name;
  std::uint32_t attempt = 0;
  bool operator==(const McpHandshake&) const = default;
  static const ::json::Table<McpHandshake>& json_table();
};
struct BranchFreshness {  // "blocked.branch_freshness"
  std::uint32_t behind_main = 0;
  bool operator==(const BranchFreshness&) const = default;
  static const ::json::Table<BranchFreshness>& json_table();
};
struct TestHang {  // "blocked.test_hang"
  std::uint32_t elapsed_secs = 0;
  std::optional<std::string> test_name;  // written as null when absent
  bool operator==(const TestHang&) const = default;
  static const ::json::Table<TestHang>& json_table();
};
struct ReportPending {  // "blocked.report_pending"
  std::uint32_t since_secs = 0;
  bool operator==(const ReportPending&) const = default;
  static const ::json::Table<ReportPending>& json_table();
};
}  // namespace subphase

using BlockedSubphase = std::variant<subphase::TrustPrompt, subphase::PromptDelivery, subphase::PluginInit,
                                     subphase::McpHandshake, subphase::BranchFreshness, subphase::TestHang,
                                     subphase::ReportPending>;

// Why a lane stopped; the agent manifest's "currentBlocker".
struct LaneEventBlocker {
  LaneFailureClass failure_class = LaneFailureClass::infra;
  std::string detail;  // required, may be empty
  std::optional<BlockedSubphase> subphase;
  bool operator==(const LaneEventBlocker&) const = default;
  static const ::json::Table<LaneEventBlocker>& json_table();
};

// The data of "lane.commit.created"; written only.
struct LaneCommitProvenance {
  std::string commit;
  std::string branch;
  std::optional<std::string> worktree;
  std::optional<std::string> canonical_commit;
  std::optional<std::string> superseded_by;
  std::vector<std::string> lineage;  // left out when empty
};

// The data of "ship.prepared"; written only.
struct ShipProvenance {
  std::string source_branch;
  std::string base_commit;
  std::uint32_t commit_count = 0;
  std::string commit_range;
  ShipMergeMethod merge_method = ShipMergeMethod::direct_push;
  std::string actor;
  std::optional<std::uint32_t> pr_number;
};

struct LaneEvent {
  LaneEventName event = LaneEventName::started;
  LaneEventStatus status = LaneEventStatus::running;
  std::string emitted_at;  // the builder's time stamp text, never parsed here
  std::optional<LaneFailureClass> failure_class;
  std::optional<std::string> detail;
  std::optional<nlohmann::json> data;  // a JSON null is kept and written as null
  LaneEventMetadata metadata;

  // Metadata seq 0, provenance live_lane, timed now; no class, detail or data.
  static LaneEvent create(LaneEventName name, LaneEventStatus status, std::string emitted_at);
  // "lane.commit.created", "completed", the provenance as data.
  static LaneEvent commit_created(std::string emitted_at, std::optional<std::string> detail,
                                  LaneCommitProvenance provenance);
  // "lane.failed" / "lane.blocked" with the blocker's class, detail and
  // sub-phase (as data, when it has one).
  static LaneEvent failed(std::string emitted_at, const LaneEventBlocker& blocker);
  static LaneEvent blocked(std::string emitted_at, const LaneEventBlocker& blocker);
  // "ship.prepared", "ready", the provenance as data.
  static LaneEvent ship_prepared(std::string emitted_at, const ShipProvenance& provenance);

  // The event with its detail replaced (an absent one clears it).
  LaneEvent with_optional_detail(std::optional<std::string> detail) &&;
  // The event with its data replaced.
  LaneEvent with_data(nlohmann::json data) &&;

  bool operator==(const LaneEvent&) const = default;
  static const ::json::Table<LaneEvent>& json_table();
};

// Field-order forms, for documents written whole (the agent manifest).
nlohmann::ordered_json to_ordered_json(const LaneEvent& event);
nlohmann::ordered_json to_ordered_json(const LaneEventMetadata& metadata);
nlohmann::ordered_json to_ordered_json(const SessionIdentity& identity);
nlohmann::ordered_json to_ordered_json(const LaneOwnership& ownership);
nlohmann::ordered_json to_ordered_json(const LaneEventBlocker& blocker);
nlohmann::ordered_json to_ordered_json(const BlockedSubphase& subphase);

// JSON values: the same keys and values, object keys sorted.
nlohmann::json to_value(const LaneEvent& event);
nlohmann::json to_value(const LaneEventMetadata& metadata);
nlohmann::json to_value(const BlockedSubphase& subphase);
nlohmann::json to_value(const LaneCommitProvenance& provenance);
nlohmann::json to_value(const ShipProvenance& provenance);

// Reads a sub-phase from its one-key object form.
std::expected<BlockedSubphase, std::string> read_subphase(const nlohmann::json& value);

// Copies of the events without the commit events a later one replaces: a
// commit event naming a "supersededBy" text is dropped, and of several
// commit events for one key ("canonicalCommit", else "commit") only the last
// stays, at its own place. Every other event is kept.
std::vector<LaneEvent> dedupe_superseded_commit_events(const std::vector<LaneEvent>& events);

}  // namespace runtime::lane_events
