// The lane.finished summary of a sub-agent that ended without error: whether
// its final text is a usable report (the quality floor), a composed
// sentence in place of one that is not, and what the text says of a review
// verdict, a recovery hand-off, a selection of roadmap items and the
// artifacts (roadmap items, files, diff stat, verification words, commit).
//
// Every scan here is written out by hand over ASCII classes; no regular
// expressions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/agents/agent_store.h"

namespace tools {

struct SelectionOutcome {
  std::vector<std::string> chosen_items;   // "chosenItems", left out when empty
  std::vector<std::string> skipped_items;  // "skippedItems", left out when empty
  std::string action;                      // "execute", "review" or "no-op"
  std::optional<std::string> rationale;
  bool operator==(const SelectionOutcome&) const = default;
};

struct RecoveryOutcome {
  std::string cause;
  std::optional<std::string> target_lane;
  std::optional<std::string> preserved_state;
  bool operator==(const RecoveryOutcome&) const = default;
};

struct ArtifactProvenance {
  std::vector<std::string> source_lanes;
  std::vector<std::string> roadmap_ids;
  std::vector<std::string> files;
  std::optional<std::string> diff_stat;
  std::vector<std::string> verification;
  std::optional<std::string> commit_sha;
  bool operator==(const ArtifactProvenance&) const = default;
};

struct LaneFinishedSummaryData {
  bool quality_floor_applied = false;
  std::vector<std::string> reasons;  // "empty", "control_only", "too_short_without_context", "recovery_control_prose"
  std::optional<std::string> raw_summary;
  std::uint64_t word_count = 0;
  std::optional<std::string> review_verdict;  // "approve", "reject", "blocked"
  std::optional<std::string> review_target;
  std::optional<std::string> review_rationale;
  std::optional<SelectionOutcome> selection_outcome;
  std::optional<RecoveryOutcome> recovery_outcome;
  std::optional<ArtifactProvenance> artifact_provenance;
  std::vector<std::string> disabled_cron_ids;  // left out when empty
  // The lane.finished event's detail; not part of the JSON form.
  std::string detail;
  bool operator==(const LaneFinishedSummaryData&) const = default;
};

// camelCase keys (sorted, as every event payload keeps them); absent and
// empty members left out as the record says.
nlohmann::json to_value(const SelectionOutcome& outcome);
nlohmann::json to_value(const RecoveryOutcome& outcome);
nlohmann::json to_value(const ArtifactProvenance& provenance);
nlohmann::json to_value(const LaneFinishedSummaryData& summary);

LaneFinishedSummaryData build_lane_finished_summary(const AgentOutput& manifest,
                                                    const std::optional<std::string>& final_text);

// "ROADMAP #N" for each "#" directly followed by ASCII digits, in order.
std::vector<std::string> extract_roadmap_items(std::string_view text);
// The first run of 7 to 40 ASCII hexadecimal digits between other
// characters, as written.
std::optional<std::string> extract_commit_sha(std::string_view text);
// The pieces (split at white space and "(),;[]", trimmed of backticks, then
// double quotes, then single quotes, then trailing full stops) that hold a
// full stop, do not begin with "http" and are not only digits, "+", "-"
// and full stops.
std::vector<std::string> extract_file_paths(std::string_view text);
// Trimmed, and cut before the first of " Tested", " Committed",
// " committed", " pushed", " merged" (tried in that order) that occurs.
std::string normalize_diff_stat(std::string_view text);
// "Completed lane `{name}` for target: {description or "unspecified task"}.
// Status: completed." and a sentence on the recovery, the vague summary or
// its absence.
std::string compose_lane_summary_fallback(const AgentOutput& manifest, const std::optional<std::string>& raw_summary,
                                          const std::optional<RecoveryOutcome>& recovery);

}  // namespace tools
