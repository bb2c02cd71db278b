/*
 * Checks how the closing text of a finished lane becomes a structured summary.
 * build_lane_finished_summary takes the agent record and the optional raw text, judges whether the
 * text says enough, and either keeps it as the detail or writes a replacement from the record's
 * name, description and status. The same text is also searched for a review verdict, a recovery
 * hand-off, a selection of roadmap items and traces of work such as files and commits. The last
 * test calls the small extractors directly on edge cases.
 */
#include "tools/agents/lane_summary.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using namespace tools;
using Strings = std::vector<std::string>;

// The name and description are parameters because they feed the results: the name appears in the
// detail and as source lane, the description as the target and as a further source of roadmap ids.
AgentOutput lane_output(std::string name = "rev", std::string description = "Review the parser") {
  AgentOutput m;
  m.agent_id = "agent-1";
  m.name = std::move(name);
  m.description = std::move(description);
  m.status = "completed";
  return m;
}

TEST(LaneSummary, QualityFloor) {
  struct Case {
    const char* text;
    Strings reasons;
    std::uint64_t words;
  };
  // Seven words pass on length alone. Shorter text needs some context: at six words, "fixed" or a
  // path such as src/parser is enough, while "changed the parser" is not. Reasons are compared in
  // order, and blank text counts as both empty and too short.
  const std::vector<Case> cases = {
      {"done", {"too_short_without_context"}, 1},
      {"continue sweeping everything", {"control_only", "too_short_without_context"}, 3},
      {"fixed the parser for long lines", {}, 6},
      {"changed the parser for long lines", {"too_short_without_context"}, 6},
      {"changed src/parser for long lines", {}, 6},
      {"changed the parser for long input lines", {}, 7},
      {"  ", {"empty", "too_short_without_context"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = build_lane_finished_summary(lane_output(), std::string(c.text));
    EXPECT_EQ(s.reasons, c.reasons);
    // The flag must agree with the list: it is set exactly when at least one reason was recorded.
    EXPECT_EQ(s.quality_floor_applied, !c.reasons.empty());
    EXPECT_EQ(s.word_count, c.words);
  }
}

TEST(LaneSummary, DetailTexts) {
  // No text at all leaves raw_summary unset and gives its own wording, separate from text that
  // exists but is too vague.
  const auto empty = build_lane_finished_summary(lane_output(), std::nullopt);
  EXPECT_FALSE(empty.raw_summary.has_value());
  EXPECT_EQ(empty.detail,
            "Completed lane `rev` for target: Review the parser. Status: completed. No usable stop summary was "
            "produced by the lane.");
  // A blank description falls back to "unspecified task", and the rejected text is quoted after
  // trimming, so " done " appears as "done".
  EXPECT_EQ(build_lane_finished_summary(lane_output("x", "  "), std::string(" done ")).detail,
            "Completed lane `x` for target: unspecified task. Status: completed. Original stop summary was too vague "
            "to keep as the lane result: \"done\".");
  // Text that passes is used as the detail itself, with only the outer whitespace removed.
  const auto good = build_lane_finished_summary(lane_output(), std::string("fixed the parser for long lines\n"));
  EXPECT_EQ(good.detail, "fixed the parser for long lines");
  EXPECT_EQ(good.raw_summary, "fixed the parser for long lines");
}

TEST(LaneSummary, ReviewVerdict) {
  // The verdict is read from the first non-blank line and lower-cased. The remaining non-blank
  // lines are trimmed and joined with single spaces to form the rationale.
  const auto s = build_lane_finished_summary(lane_output(),
                                             std::string("\nAPPROVE\nThe change is sound.\n\n  Tests cover it.  \n"));
  EXPECT_EQ(s.review_verdict, "approve");
  EXPECT_EQ(s.review_target, "Review the parser");
  EXPECT_EQ(s.review_rationale, "The change is sound. Tests cover it.");
  EXPECT_TRUE(s.reasons.empty());
  // An empty description gives no target and a lone verdict gives no rationale; both stay unset
  // rather than holding empty strings.
  const auto bare = build_lane_finished_summary(lane_output("r", ""), std::string("Reject"));
  EXPECT_EQ(bare.review_verdict, "reject");
  EXPECT_FALSE(bare.review_target || bare.review_rationale);
  // The verdict has to be the whole line, so "approved it" does not count.
  EXPECT_FALSE(build_lane_finished_summary(lane_output(), std::string("approved it")).review_verdict);
}

TEST(LaneSummary, RecoveryHandOff) {
  struct Case {
    const char* text;
    std::optional<RecoveryOutcome> recovery;
  };
  // Expected values are the cause, the target lane and the preserved state. In the idle case "team
  // : x" has no name before the colon, so the search moves on to "Team beta". The last text
  // mentions a team mid-line and gives no hand-off at all.
  const std::vector<Case> cases = {
      {"Team alpha-lane: resume, next: rerun tests", RecoveryOutcome{"manual_recovery", "alpha-lane", std::nullopt}},
      {"Please continue from current mode state",
       RecoveryOutcome{"resume_after_stop", std::nullopt, "current mode state"}},
      // The target lane is whatever stands before the line's first colon.
      {"team ops next: retry after tool failure",
       RecoveryOutcome{"retry_after_tool_failure", "ops next", std::nullopt}},
      {"OMX_TMUX_INJECT: all workers idle\nteam : x\nTeam beta: go",
       RecoveryOutcome{"tmux_reinject_after_idle", "beta", std::nullopt}},
      {"the team will go next: later", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = build_lane_finished_summary(lane_output(), std::string(c.text));
    EXPECT_EQ(s.recovery_outcome, c.recovery);
    const bool flagged = std::find(s.reasons.begin(), s.reasons.end(), "recovery_control_prose") != s.reasons.end();
    // The reason and the outcome go together: the text is flagged exactly when a hand-off was
    // recognized.
    EXPECT_EQ(flagged, c.recovery.has_value());
  }
  const auto s = build_lane_finished_summary(lane_output(), std::string("Team alpha-lane: resume, next: rerun tests"));
  // A recognized hand-off gets its own wording in place of the vague-summary sentence, and names
  // the lane only because one was found.
  EXPECT_EQ(s.detail,
            "Completed lane `rev` for target: Review the parser. Status: completed. Recovery handoff observed via tmux "
            "reinjection (cause: `manual_recovery`). Target lane: `alpha-lane`.");
}

TEST(LaneSummary, SelectionWalk) {
  struct Case {
    const char* text;
    std::optional<SelectionOutcome> selection;
  };
  // Ids come out sorted and without repeats: "#3 #1" gives 1 then 3, and "#4 and #4" gives one
  // entry. Skipped items without an action mean "no-op", and an action alone is enough for an
  // outcome. A second Action line does not replace the "review" already found. Selection words
  // without any id give no outcome.
  const std::vector<Case> cases = {
      {"Picked: #3 #1\nSkipped: #2\nAction: implement the fix",
       SelectionOutcome{{"ROADMAP #1", "ROADMAP #3"}, {"ROADMAP #2"}, "execute", std::nullopt}},
      {"Skipped: #2", SelectionOutcome{{}, {"ROADMAP #2"}, "no-op", std::nullopt}},
      {"We selected #4 and #4\nRationale: smallest first\nAction: review it\nAction: nothing here",
       SelectionOutcome{{"ROADMAP #4"}, {}, "review", "smallest first"}},
      {"picked the best one\nChosen:", std::nullopt},
      {"Action: noop", SelectionOutcome{{}, {}, "no-op", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(build_lane_finished_summary(lane_output(), std::string(c.text)).selection_outcome, c.selection);
  }
}

TEST(LaneSummary, Artifacts) {
  // Text and description without any trace of work leave the whole record unset, even though a
  // lane name is available.
  EXPECT_FALSE(build_lane_finished_summary(lane_output("r", "d"), std::string("all good here")).artifact_provenance);

  const auto s = build_lane_finished_summary(
      lane_output("rev", "Fix #9"),
      std::string("Fixed #12 in `src/a.cpp` and README.md (see docs/b.md).\nDiff stat: 2 files changed Tested ok\n"
                  "commit deadbeef; tested and pushed"));
  ASSERT_TRUE(s.artifact_provenance.has_value());
  const ArtifactProvenance& a = *s.artifact_provenance;
  EXPECT_EQ(a.source_lanes, Strings{"rev"});
  // ROADMAP #9 appears only in the description, so both sources are searched.
  EXPECT_EQ(a.roadmap_ids, (Strings{"ROADMAP #12", "ROADMAP #9"}));
  // Backticks and parentheses are stripped, and the paths are sorted rather than kept in text
  // order.
  EXPECT_EQ(a.files, (Strings{"README.md", "docs/b.md", "src/a.cpp"}));
  // The stat ends where "Tested" begins, although both stand on the same line.
  EXPECT_EQ(a.diff_stat, "2 files changed");
  // "Tested" and "tested" give a single entry.
  EXPECT_EQ(a.verification, (Strings{"tested", "pushed"}));
  EXPECT_EQ(a.commit_sha, "deadbeef");

  const nlohmann::json v = to_value(s);
  // Parsing the expected text makes key order irrelevant, while the order inside the arrays still
  // counts.
  EXPECT_EQ(v.at("artifactProvenance"), nlohmann::json::parse(R"({"commitSha":"deadbeef","diffStat":"2 files changed",
              "files":["README.md","docs/b.md","src/a.cpp"],"roadmapIds":["ROADMAP #12","ROADMAP #9"],
              "sourceLanes":["rev"],"verification":["tested","pushed"]})"));
  for (const char* key : {"qualityFloorApplied", "reasons", "rawSummary", "wordCount"})
    EXPECT_TRUE(v.contains(key)) << key;
  // Unset optional parts are left out of the JSON entirely, not written as null.
  for (const char* key : {"reviewVerdict", "selectionOutcome", "recoveryOutcome", "disabledCronIds"})
    EXPECT_FALSE(v.contains(key)) << key;
}

TEST(LaneSummary, Extractors) {
  // The extractor keeps text order and leading zeros, splits ids that touch, and ignores a "#"
  // with no digit after it.
  EXPECT_EQ(extract_roadmap_items("#12#13, # and #x then #007"),
            (Strings{"ROADMAP #12", "ROADMAP #13", "ROADMAP #007"}));
  struct Sha {
    const char* text;
    std::optional<std::string> sha;
  };
  // A commit id is a run of 7 to 40 hex digits. Six are too few, and a run of 41 is rejected whole
  // rather than cut to 40. A hyphen ends a word, so the digits in "agent-1234567" qualify on their
  // own.
  for (const Sha& c :
       std::vector<Sha>{{"deadbeef", "deadbeef"},
                        {"abc123 only", std::nullopt},
                        {"x 0123456789abcdef0123456789abcdef01234567 y", "0123456789abcdef0123456789abcdef01234567"},
                        {"0123456789abcdef0123456789abcdef012345678 then cafe", std::nullopt},
                        {"agent-1234567", "1234567"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_commit_sha(c.text), c.sha);
  }
  // Plain numbers, signed numbers and web addresses are rejected although they contain dots, while
  // "v1.2" is accepted. Surrounding quotes, brackets and backticks are removed, as are the
  // trailing dots of "e.txt...".
  EXPECT_EQ(extract_file_paths("README.md 1.2.3 +1.5 https://x.io/a.html \"a.txt\" [b.h],'c.md' `d.cpp` e.txt... v1.2"),
            (Strings{"README.md", "a.txt", "b.h", "c.md", "d.cpp", "e.txt", "v1.2"}));
  // Quotes are trimmed before the trailing full stops.
  EXPECT_EQ(extract_file_paths("\"a.txt\"."), Strings{"a.txt\""});
  // The stat is cut before "Committed", which starts the next remark, and then trimmed.
  EXPECT_EQ(normalize_diff_stat("  3 files changed, 9 insertions Committed and pushed"),
            "3 files changed, 9 insertions");
  // With no following remark to cut at, only the outer spaces go.
  EXPECT_EQ(normalize_diff_stat(" 1 file  "), "1 file");
}

}  // namespace
