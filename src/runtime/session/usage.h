// Running token totals of a conversation and the built-in model price table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/session.h"

namespace runtime::usage {

using session::MessageUsage;

class UsageTracker {
 public:
  UsageTracker() = default;

  // Records the session's compaction usage (when any), then the usage of
  // every message that carries one, in order.
  static UsageTracker from_session(const session::Session& session);

  void record(const MessageUsage& usage);

  const MessageUsage& latest_turn() const { return latest_turn_; }
  // The four counts summed (saturating). The cost is known only while every
  // recorded usage carried a cost in the point currency.
  const MessageUsage& cumulative() const { return cumulative_; }
  std::uint32_t turns() const { return turns_; }
  std::uint64_t cost_samples() const { return cost_samples_; }
  std::uint64_t priced_samples() const { return priced_samples_; }
  std::uint64_t unpriced_samples() const { return unpriced_samples_; }
  std::uint64_t total_cost_units() const { return total_cost_units_; }

 private:
  MessageUsage latest_turn_;
  MessageUsage cumulative_;
  std::uint64_t cost_samples_ = 0;
  std::uint64_t priced_samples_ = 0;
  std::uint64_t unpriced_samples_ = 0;
  std::uint64_t total_cost_units_ = 0;
  std::uint32_t turns_ = 0;
};

// US dollars per million tokens.
struct ModelPricing {
  double input_cost_per_million = 0;
  double output_cost_per_million = 0;
  double cache_creation_cost_per_million = 0;
  double cache_read_cost_per_million = 0;

  bool operator==(const ModelPricing&) const = default;
};

// The opus and sonnet tier: the price of a model the table does not know.
inline constexpr ModelPricing kDefaultModelPricing{15.0, 75.0, 18.75, 1.5};

// By substring of the ASCII-lower-cased name: "haiku", then "opus", then "sonnet".
std::optional<ModelPricing> pricing_for_model(std::string_view model);
// The table's price, else kDefaultModelPricing.
ModelPricing pricing_for_model_or_default(std::string_view model);

// "$" and the amount with exactly four decimals: 0.5 gives "$0.5000".
std::string format_usd(double amount);

}  // namespace runtime::usage
