/*
 * Judges the last text of a finished sub-agent, fills a record about it and writes that record as
 * JSON. build_lane_finished_summary trims the text, looks for a review verdict and a recovery
 * hand-off, then applies the word tests; each failed test adds a reason. The verdict must be known
 * before the word tests, because it lifts them, and all reasons must be in before the detail is
 * chosen: the compressed text when there are none, a composed sentence otherwise. Artifacts and
 * selections are scanned from the same trimmed text whatever the reasons, so a rejected report
 * still yields them.
 */
#include "tools/agents/lane_summary.h"

#include <algorithm>
#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/session/summary_compression.h"
#include "support/text.h"

namespace tools {

using support::text::to_ascii_lower;
using support::text::trim_unicode_ws;

namespace {

// Matched against whole lower-cased words. A text made only of these gives the reason
// "control_only"; one word outside the list is enough to prevent it.
constexpr std::array<std::string_view, 16> kControlWords{
    "ack",   "run",   "keep",   "next",   "push",     "stop",     "team",      "ralph",
    "retry", "sweep", "commit", "resume", "continue", "sweeping", "everyting", "everything"};

// One of these words lets a short text pass the length test. They match exactly, so "Fixed" counts
// after lower-casing while "fixes" does not.
constexpr std::array<std::string_view, 18> kEvidenceWords{
    "added",    "fixed",    "audited",    "blocked",    "removed",     "updated",
    "failed",   "merged",   "pushed",     "tested",     "completed",   "finished",
    "reviewed", "verified", "documented", "refactored", "implemented", "investigated"};

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_hex(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Maximal runs of ASCII letters, digits, "#" and "-", lower-cased.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  for (char c : text) {
    if (ascii_alnum(c) || c == '#' || c == '-') {
      word += support::text::to_ascii_lower(c);
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered in it.
      word.clear();
    }
  }
  // A word that runs to the end of the text has no separator after it to push it.
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

// Lines at line feeds, a carriage return before one dropped, each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : support::text::split_lines(text, support::text::CarriageReturn::drop_in_crlf))
    out.push_back(trim_unicode_ws(line));
  return out;
}

// std::unique drops only neighbouring duplicates, hence the sort first. The order is by bytes:
// "ROADMAP #10" comes before "ROADMAP #9".
void sort_unique(std::vector<std::string>& items) {
  std::stable_sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Decides first whether the text is a hand-off at all, then its cause, then the lane. "Team alpha:
// 2 pane(s) active. Next: read messages" starts with "team " and holds " next:", so it is one; its
// cause is "tmux_reinject_after_idle" and its target lane "alpha".
std::optional<RecoveryOutcome> recovery_handoff(std::string_view raw) {
  const std::string low = to_ascii_lower(raw);
  const bool handoff = low.contains("continue from current mode state") || low.contains("omx_tmux_inject") ||
                       (low.starts_with("team ") && low.contains(" next:"));
  if (!handoff) return std::nullopt;
  RecoveryOutcome out;
  // The first matching cause wins, so a text that names both the mode state and a tool failure is
  // "resume_after_stop".
  if (low.contains("current mode state")) {
    out.cause = "resume_after_stop";
  } else if (low.contains("tool failure")) {
    out.cause = "retry_after_tool_failure";
  } else if (low.contains("worker panes stalled") || low.contains("no progress") || low.contains("leader stale") ||
             low.contains("all workers idle") || low.contains("all 1 worker idle") || low.contains("pane(s) active")) {
    out.cause = "tmux_reinject_after_idle";
  } else {
    out.cause = "manual_recovery";
  }
  // The prefix is tested on a lower-cased copy but the name is cut from the line itself, so the
  // lane keeps its capitals. Lines without a colon or with nothing before it are passed over, and
  // the first usable line ends the search.
  for (std::string_view line : trimmed_lines(raw)) {
    if (!to_ascii_lower(line).starts_with("team ")) continue;
    const std::string_view rest = line.substr(5);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view lane = trim_unicode_ws(rest.substr(0, colon));
    if (lane.empty()) continue;
    out.target_lane = std::string(lane);
    break;
  }
  if (low.contains("current mode state")) out.preserved_state = "current mode state";
  return out;
}

// Reads the text line by line and gathers items over all lines, so several "Chosen:" lines add up.
// "Chosen: #12" followed by "Skipped: #9" gives one item in each list and, without an action line,
// the action "execute".
std::optional<SelectionOutcome> selection_outcome(std::string_view raw) {
  SelectionOutcome out;
  std::optional<std::string> action;
  for (std::string_view line : trimmed_lines(raw)) {
    if (line.empty()) continue;
    const std::vector<std::string> items = extract_roadmap_items(line);
    const std::string low = to_ascii_lower(line);
    auto join = [&](std::vector<std::string>& into) { into.insert(into.end(), items.begin(), items.end()); };
    // A line feeds one list at most, the first branch that matches. The prefixes need no item on
    // the line, while the looser word matches do, so that ordinary prose with "selected" in it is
    // not taken for a choice.
    if (low.starts_with("chosen:") || low.starts_with("picked:") || low.starts_with("selected:")) {
      join(out.chosen_items);
    } else if ((low.contains("picked") || low.contains("selected")) && !items.empty()) {
      join(out.chosen_items);
    } else if (low.starts_with("skipped:") || low.starts_with("skip:")) {
      join(out.skipped_items);
    } else if (low.contains("skipped") && !items.empty()) {
      join(out.skipped_items);
    }
    // The groups are tried in order, so "Action: review and fix" is "execute". A later recognised
    // action line replaces an earlier one; an unrecognised one leaves it as it was.
    if (low.starts_with("action:")) {
      const std::string_view rest = std::string_view(low).substr(7);
      if (rest.contains("execute") || rest.contains("implement") || rest.contains("fix")) {
        action = "execute";
      } else if (rest.contains("review") || rest.contains("audit")) {
        action = "review";
      } else if (rest.contains("no-op") || rest.contains("noop")) {
        action = "no-op";
      }
    }
    // Unlike the other prefixes this one is compared with its capital letter, on the line as
    // written. A later rationale replaces an earlier one.
    if (line.starts_with("Rationale:")) {
      const std::string_view rest = trim_unicode_ws(line.substr(10));
      if (!rest.empty()) out.rationale = runtime::summary_compression::compress_summary_text(rest);
    }
  }
  sort_unique(out.chosen_items);
  sort_unique(out.skipped_items);
  // A rationale alone does not make a selection: an item or a recognised action is needed.
  if (out.chosen_items.empty() && out.skipped_items.empty() && !action) return std::nullopt;
  // Without a stated action, chosen items imply "execute", and a list of skipped items alone
  // implies "no-op".
  out.action = action.value_or(out.chosen_items.empty() ? "no-op" : "execute");
  return out;
}

// The markers form the outer loop, so a "Diff stat:" line anywhere in the text is preferred to a
// "Diff:" line above it.
std::optional<std::string> diff_stat_of(std::string_view raw) {
  for (std::string_view marker : {std::string_view("Diff stat:"), std::string_view("Diff:")}) {
    for (std::string_view line : support::text::split_lines(raw, support::text::CarriageReturn::drop_in_crlf)) {
      const std::size_t at = line.find(marker);
      if (at != std::string_view::npos) return normalize_diff_stat(line.substr(at + marker.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> extract_roadmap_items(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '#') continue;
    std::size_t end = i + 1;
    while (end < text.size() && ascii_digit(text[end])) ++end;
    if (end > i + 1) out.push_back("ROADMAP #" + std::string(text.substr(i + 1, end - i - 1)));
    // The loop's own increment then lands on the first character after the digits. For "##12" the
    // first "#" has no digits and adds nothing, and the second gives "ROADMAP #12".
    i = end - 1;
  }
  return out;
}

std::optional<std::string> extract_commit_sha(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (!ascii_hex(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && ascii_hex(text[end])) ++end;
    const std::size_t length = end - i;
    // The whole run is measured before it is judged, so a run of 41 or more digits is skipped
    // entirely instead of giving its first 40. In "see 1a2b3c4d" the two "e" make a run of 2,
    // which is too short, and the next run of 8 is returned.
    if (length >= 7 && length <= 40) return std::string(text.substr(i, length));
    i = end;
  }
  return std::nullopt;
}

std::vector<std::string> extract_file_paths(std::string_view text) {
  auto separator = [](char c) {
    return ascii_space(c) || c == '(' || c == ')' || c == ',' || c == ';' || c == '[' || c == ']';
  };
  auto trim_char = [](std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
  };
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (separator(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !separator(text[end])) ++end;
    // Quotes must go before the full stops are stripped, and each call removes just one kind of
    // character from both ends.
    std::string_view piece = trim_char(trim_char(trim_char(text.substr(i, end - i), '`'), '"'), '\'');
    while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
    // Keeps version numbers and amounts out: "1.2.3" and "+0.5" have no other character and are
    // dropped, while "src/a.cpp" stays.
    const bool has_name_char = std::any_of(
        piece.begin(), piece.end(), [](char c) { return !(ascii_digit(c) || c == '+' || c == '-' || c == '.'); });
    if (piece.contains(".") && !piece.starts_with("http") && has_name_char) out.emplace_back(piece);
    i = end;
  }
  return out;
}

// The markers begin with a space, so a text that itself starts with "Tested" is not cut at that
// word. "2 files, +10 -3 Tested locally" becomes "2 files, +10 -3".
std::string normalize_diff_stat(std::string_view text) {
  text = trim_unicode_ws(text);
  for (std::string_view marker : {" Tested", " Committed", " committed", " pushed", " merged"}) {
    const std::size_t at = text.find(marker);
    if (at != std::string_view::npos) return std::string(trim_unicode_ws(text.substr(0, at)));
  }
  return std::string(text);
}

std::string compose_lane_summary_fallback(const AgentOutput& manifest, const std::optional<std::string>& raw_summary,
                                          const std::optional<RecoveryOutcome>& recovery) {
  const std::string_view description = trim_unicode_ws(manifest.description);
  std::string out = "Completed lane `" + manifest.name + "` for target: " +
                    std::string(description.empty() ? std::string_view("unspecified task") : description) +
                    ". Status: completed.";
  // A recovery takes precedence over the raw summary: when both are given, the hand-off is
  // described and the text is not quoted.
  if (recovery) {
    out += " Recovery handoff observed via tmux reinjection (cause: `" + recovery->cause + "`).";
    if (recovery->target_lane) out += " Target lane: `" + *recovery->target_lane + "`.";
    if (recovery->preserved_state) out += " Preserved state: " + *recovery->preserved_state + ".";
  } else if (raw_summary) {
    out += " Original stop summary was too vague to keep as the lane result: \"" +
           std::string(trim_unicode_ws(*raw_summary)) + "\".";
  } else {
    out += " No usable stop summary was produced by the lane.";
  }
  return out;
}

LaneFinishedSummaryData build_lane_finished_summary(const AgentOutput& manifest,
                                                    const std::optional<std::string>& final_text) {
  LaneFinishedSummaryData out;
  const std::string raw(trim_unicode_ws(final_text.value_or(std::string())));
  const std::vector<std::string> words = words_of(raw);
  // An empty text ends up with two reasons, this one and "too_short_without_context", since it has
  // no words and no verdict either.
  if (raw.empty()) out.reasons.push_back("empty");

  const std::vector<std::string_view> lines = trimmed_lines(raw);
  auto first = std::find_if(lines.begin(), lines.end(), [](std::string_view l) { return !l.empty(); });
  if (first != lines.end()) {
    for (std::string_view verdict : {"approve", "reject", "blocked"}) {
      // The entire first non-empty line must be the verdict: "APPROVE" counts and is stored in
      // lower case, "Approve, with notes" does not count.
      if (!support::text::eq_ignore_ascii_case(*first, verdict)) continue;
      out.review_verdict = std::string(verdict);
      std::string rationale;
      // The non-empty lines after the verdict are joined by single spaces into one rationale;
      // without such lines it stays unset.
      for (auto it = first + 1; it != lines.end(); ++it) {
        if (it->empty()) continue;
        if (!rationale.empty()) rationale += ' ';
        rationale += *it;
      }
      if (!rationale.empty()) out.review_rationale = runtime::summary_compression::compress_summary_text(rationale);
      const std::string_view target = trim_unicode_ws(manifest.description);
      if (!target.empty()) out.review_target = std::string(target);
      break;
    }
  }

  if (!raw.empty()) out.recovery_outcome = recovery_handoff(raw);
  if (out.recovery_outcome) out.reasons.push_back("recovery_control_prose");

  // A verdict is a complete report in one word, so neither word test applies to it. A recovery
  // hand-off found above still counts as a reason.
  if (!out.review_verdict) {
    // std::all_of is true for an empty list, so a text without words, such as "...", must be
    // excluded here.
    if (!words.empty() &&
        std::all_of(words.begin(), words.end(), [](const std::string& w) { return listed(kControlWords, w); }))
      out.reasons.push_back("control_only");
    // A path, a code quote, a label, an item number or an evidence word makes a short text
    // acceptable. "Fixed parser" passes with 2 words; "Looks good now" has 3 words and no
    // evidence, so it fails; 7 words pass without evidence.
    const bool evidence =
        raw.find_first_of("`/:#") != std::string::npos ||
        std::any_of(words.begin(), words.end(), [](const std::string& w) { return listed(kEvidenceWords, w); });
    if (!evidence && words.size() < 7) out.reasons.push_back("too_short_without_context");
  }

  if (raw.empty()) {
    out.detail = compose_lane_summary_fallback(manifest, std::nullopt, std::nullopt);
  } else if (!out.reasons.empty()) {
    // Passes the hand-off too, which decides whether the composed sentence describes it or quotes
    // the text.
    out.detail = compose_lane_summary_fallback(manifest, raw, out.recovery_outcome);
  } else {
    out.detail = runtime::summary_compression::compress_summary_text(raw);
  }

  ArtifactProvenance artifacts;
  artifacts.roadmap_ids = extract_roadmap_items(raw);
  // Items named in the job's description count as well, so the list is sorted and made unique only
  // after both sources are in.
  for (auto& item : extract_roadmap_items(manifest.description)) artifacts.roadmap_ids.push_back(std::move(item));
  sort_unique(artifacts.roadmap_ids);
  artifacts.files = extract_file_paths(raw);
  sort_unique(artifacts.files);
  const std::string low = to_ascii_lower(raw);
  // The words are recorded in this fixed order, not in the order the text has them.
  for (std::string_view word : {"tested", "committed", "pushed", "merged"})
    if (low.contains(word)) artifacts.verification.emplace_back(word);
  artifacts.commit_sha = extract_commit_sha(raw);
  artifacts.diff_stat = diff_stat_of(raw);
  // The lane's name alone is no artifact: it is added only once something was found, otherwise the
  // member stays unset.
  if (!artifacts.roadmap_ids.empty() || !artifacts.files.empty() || !artifacts.verification.empty() ||
      artifacts.commit_sha || artifacts.diff_stat) {
    artifacts.source_lanes = {manifest.name};
    out.artifact_provenance = std::move(artifacts);
  }

  out.selection_outcome = selection_outcome(raw);
  // Derived from the reasons, so the flag and the list cannot disagree.
  out.quality_floor_applied = !out.reasons.empty();
  // The trimmed text is kept even where the detail was replaced by a composed sentence.
  if (!raw.empty()) out.raw_summary = raw;
  out.word_count = words.size();
  return out;
}

// ---- JSON ----

namespace {

void put_list(nlohmann::json& out, const char* key, const std::vector<std::string>& items) {
  if (!items.empty()) out[key] = items;
}
void put_opt(nlohmann::json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

}  // namespace

nlohmann::json to_value(const SelectionOutcome& outcome) {
  nlohmann::json out = nlohmann::json::object();
  put_list(out, "chosenItems", outcome.chosen_items);
  put_list(out, "skippedItems", outcome.skipped_items);
  out["action"] = outcome.action;
  put_opt(out, "rationale", outcome.rationale);
  return out;
}

nlohmann::json to_value(const RecoveryOutcome& outcome) {
  nlohmann::json out = nlohmann::json::object();
  out["cause"] = outcome.cause;
  put_opt(out, "targetLane", outcome.target_lane);
  put_opt(out, "preservedState", outcome.preserved_state);
  return out;
}

nlohmann::json to_value(const ArtifactProvenance& provenance) {
  // Starting from an object makes a record with nothing set come out as {} and not as null.
  nlohmann::json out = nlohmann::json::object();
  put_list(out, "sourceLanes", provenance.source_lanes);
  put_list(out, "roadmapIds", provenance.roadmap_ids);
  put_list(out, "files", provenance.files);
  put_opt(out, "diffStat", provenance.diff_stat);
  put_list(out, "verification", provenance.verification);
  put_opt(out, "commitSha", provenance.commit_sha);
  return out;
}

nlohmann::json to_value(const LaneFinishedSummaryData& summary) {
  // The flag, the reasons and the word count are written in every case, the reasons as an empty
  // array when the text passed.
  nlohmann::json out = nlohmann::json::object();
  out["qualityFloorApplied"] = summary.quality_floor_applied;
  out["reasons"] = summary.reasons;
  put_opt(out, "rawSummary", summary.raw_summary);
  out["wordCount"] = summary.word_count;
  put_opt(out, "reviewVerdict", summary.review_verdict);
  put_opt(out, "reviewTarget", summary.review_target);
  put_opt(out, "reviewRationale", summary.review_rationale);
  if (summary.selection_outcome) out["selectionOutcome"] = to_value(*summary.selection_outcome);
  if (summary.recovery_outcome) out["recoveryOutcome"] = to_value(*summary.recovery_outcome);
  if (summary.artifact_provenance) out["artifactProvenance"] = to_value(*summary.artifact_provenance);
  put_list(out, "disabledCronIds", summary.disabled_cron_ids);
  return out;
}

}  // namespace tools
