#include "runtime/session/usage.h"

#include <gtest/gtest.h>

namespace runtime::usage {
namespace {

MessageUsage usage(std::uint32_t in, std::optional<std::uint64_t> cost = std::nullopt, bool points = false) {
  return MessageUsage{in, in, in, in, cost, points};
}

TEST(UsageTrackerTest, EmptySessionHasNothing) {
  const UsageTracker t = UsageTracker::from_session(session::Session::create());
  EXPECT_EQ(t.turns(), 0u);
  EXPECT_EQ(t.cumulative(), MessageUsage{});
  EXPECT_FALSE(t.cumulative().cost_units);
}

TEST(UsageTrackerTest, CostIsKnownOnlyWhileEveryUsageIsPricedInPoints) {
  UsageTracker t;
  t.record(usage(1, 5, true));
  t.record(usage(2, 7, true));
  EXPECT_EQ(t.cumulative().cost_units, 12u);
  EXPECT_TRUE(t.cumulative().cost_currency);
  EXPECT_EQ(t.cumulative().input_tokens, 3u);

  t.record(usage(3));  // no cost at all
  EXPECT_FALSE(t.cumulative().cost_units);
  EXPECT_FALSE(t.cumulative().cost_currency);
  EXPECT_EQ(t.total_cost_units(), 12u);
  EXPECT_EQ(t.turns(), 3u);
  EXPECT_EQ(t.latest_turn(), usage(3));

  struct Case {
    MessageUsage u;
    std::uint64_t unpriced;
  };
  for (const Case& c : {Case{usage(1, 5, false), 1}, Case{usage(1, std::nullopt, true), 1}, Case{usage(1), 0}}) {
    UsageTracker other;
    other.record(c.u);
    EXPECT_FALSE(other.cumulative().cost_units);
    EXPECT_EQ(other.unpriced_samples(), c.unpriced);
    EXPECT_EQ(other.priced_samples(), 0u);
  }
}

TEST(UsageTrackerTest, CountsSaturate) {
  UsageTracker t;
  t.record(usage(UINT32_MAX - 1, UINT64_MAX - 1, true));
  t.record(usage(5, 5, true));
  EXPECT_EQ(t.cumulative().output_tokens, UINT32_MAX);
  EXPECT_EQ(t.cumulative().cache_read_input_tokens, UINT32_MAX);
  EXPECT_EQ(t.total_cost_units(), UINT64_MAX);
}

TEST(UsageTrackerTest, RebuiltFromCompactionThenMessages) {
  session::Session s = session::Session::create();
  s.record_compaction_with_usage("sum", 3, usage(100));
  auto with = [](std::uint32_t n) {
    session::ConversationMessage m;
    m.role = session::MessageRole::Assistant;
    m.usage = usage(n);
    return m;
  };
  s.messages = {with(1), session::ConversationMessage::user_text("no usage"), with(2)};
  const UsageTracker t = UsageTracker::from_session(s);
  EXPECT_EQ(t.turns(), 3u);
  EXPECT_EQ(t.latest_turn(), usage(2));
  EXPECT_EQ(t.cumulative().input_tokens, 103u);
}

TEST(PricingTest, BySubstringInTableOrder) {
  const ModelPricing haiku{1.0, 5.0, 1.25, 0.1};
  const ModelPricing opus{15.0, 75.0, 18.75, 1.5};
  EXPECT_EQ(pricing_for_model("Claude-Opus-4-6"), opus);
  EXPECT_EQ(pricing_for_model("anthropic/claude-opus-4-6-20260101"), opus);
  EXPECT_EQ(pricing_for_model("claude-sonnet-4"), opus);  // the same four prices
  EXPECT_EQ(pricing_for_model("opus-haiku-mix"), haiku);
  EXPECT_EQ(pricing_for_model("CLAUDE-HAIKU"), haiku);
  EXPECT_EQ(pricing_for_model("gpt-5"), std::nullopt);
}

TEST(PricingTest, DollarText) {
  EXPECT_EQ(format_usd(0.5), "$0.5000");
  EXPECT_EQ(format_usd(12.34567), "$12.3457");
  EXPECT_EQ(format_usd(0), "$0.0000");
  EXPECT_EQ(format_usd(-0.1), "$-0.1000");
  EXPECT_EQ(format_usd(1234567.0), "$1234567.0000");
}

}  // namespace
}  // namespace runtime::usage
