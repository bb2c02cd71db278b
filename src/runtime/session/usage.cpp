/*
 * Sums the token usage of a conversation and looks up model prices by name. from_session replays
 * stored usage through record, so a rebuilt tracker follows the same rules as one fed turn by
 * turn. The price table is not applied to the totals: the running cost comes from the costs the
 * records carry.
 */
#include "runtime/session/usage.h"

#include <fmt/format.h>

#include "support/text.h"

namespace runtime::usage {
namespace {

// The room left is compared before adding, so a sum that would wrap stays at the maximum.
std::uint32_t add_u32(std::uint32_t a, std::uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }
std::uint64_t add_u64(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

UsageTracker UsageTracker::from_session(const session::Session& session) {
  UsageTracker tracker;
  if (session.compaction && session.compaction->usage) tracker.record(*session.compaction->usage);
  for (const session::ConversationMessage& message : session.messages) {
    if (message.usage) tracker.record(*message.usage);
  }
  return tracker;
}

void UsageTracker::record(const MessageUsage& u) {
  latest_turn_ = u;
  cumulative_.input_tokens = add_u32(cumulative_.input_tokens, u.input_tokens);
  cumulative_.output_tokens = add_u32(cumulative_.output_tokens, u.output_tokens);
  cumulative_.cache_creation_input_tokens = add_u32(cumulative_.cache_creation_input_tokens, u.cache_creation_input_tokens);
  cumulative_.cache_read_input_tokens = add_u32(cumulative_.cache_read_input_tokens, u.cache_read_input_tokens);
  ++cost_samples_;
  // A record with just one of cost and currency counts as unpriced; one with neither raises
  // cost_samples_ alone. Either way priced_samples_ falls behind for good, so one such record
  // among ten hides the cumulative cost from then on, though total_cost_units_ keeps adding.
  if (u.cost_units) {
    if (u.cost_currency) {
      ++priced_samples_;
      total_cost_units_ = add_u64(total_cost_units_, *u.cost_units);
    } else {
      ++unpriced_samples_;
    }
  } else if (u.cost_currency) {
    ++unpriced_samples_;
  }
  if (cost_samples_ != 0 && priced_samples_ == cost_samples_ && unpriced_samples_ == 0) {
    cumulative_.cost_units = total_cost_units_;
    cumulative_.cost_currency = true;
  } else {
    cumulative_.cost_units.reset();
    cumulative_.cost_currency = false;
  }
  turns_ = add_u32(turns_, 1);
}

std::optional<ModelPricing> pricing_for_model(std::string_view model) {
  const std::string name = support::text::to_ascii_lower(model);
  // The first match wins, so a name holding both "haiku" and "opus" gets the haiku price.
  if (name.find("haiku") != std::string::npos) return ModelPricing{1.0, 5.0, 1.25, 0.1};
  if (name.find("opus") != std::string::npos) return kDefaultModelPricing;
  if (name.find("sonnet") != std::string::npos) return kDefaultModelPricing;
  return std::nullopt;
}

ModelPricing pricing_for_model_or_default(std::string_view model) {
  return pricing_for_model(model).value_or(kDefaultModelPricing);
}

std::string format_usd(double amount) { return fmt::format("${:.4f}", amount); }

}  // namespace runtime::usage
