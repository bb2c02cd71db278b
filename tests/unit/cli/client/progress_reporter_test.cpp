/*
 * Checks how phase marks become status lines and a snapshot, with the lines captured through the
 * callback that `Lines` supplies.
 */
#include "cli/client/progress_reporter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velq {
namespace {

struct Lines {
  std::vector<std::string> lines;
  // The callback captures `this`, so the `Lines` object must outlive the reporter and its copies.
  InternalPromptProgressReporter reporter() {
    return InternalPromptProgressReporter("L", "T", "", std::nullopt,
                                          [this](std::string_view l) { lines.emplace_back(l); });
  }
};

TEST(InternalPromptProgressReporter, PhasesAndSteps) {
  Lines out;
  auto r = out.reporter();
  r.mark_model_phase();
  EXPECT_EQ(out.lines.back(), "\u2026 L status \u00b7 current step 1 \u00b7 phase analyzing request \u00b7 task: T");
  r.mark_tool_phase("bash", R"({"command":"ls"})");
  EXPECT_EQ(r.snapshot().step_count, 2u);
  EXPECT_EQ(r.snapshot().phase, "running bash");
  r.mark_model_phase();
  r.mark_model_phase();
  // A repeated phase still counts: model, tool, model, model makes 4 steps and 4 lines.
  EXPECT_EQ(r.snapshot().step_count, 4u);
  EXPECT_EQ(r.snapshot().phase, "reviewing findings");
  EXPECT_EQ(out.lines.size(), 4u);
}

TEST(InternalPromptProgressReporter, TextPhaseOnceAcrossCopies) {
  Lines out;
  auto r = out.reporter();
  auto copy = r;
  // Blank text neither writes a line nor uses up the single text phase, which the copies share.
  r.mark_text_phase("   \n ");
  EXPECT_TRUE(out.lines.empty());
  copy.mark_text_phase("\nPlan ready\nmore");
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(r.snapshot().phase, "drafting final plan");
  EXPECT_EQ(r.snapshot().detail, "Plan ready");
  r.mark_text_phase("Second reply");
  EXPECT_EQ(out.lines.size(), 1u);
}

}  // namespace
}  // namespace velq
