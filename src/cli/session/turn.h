// The one-shot result objects of a finished turn (keys in lexicographic
// order, printed compactly on one line).
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/conversation/conversation.h"

namespace velq {

nlohmann::json turn_usage_json(const runtime::session::MessageUsage& usage);
// Keys "compact", "message", "model", "usage".
nlohmann::json compact_turn_json(const std::string& model, const runtime::conversation::TurnSummary& summary);
// Keys "auto_compaction", "estimated_cost", "iterations", "message", "model",
// "prompt_cache_events", "tool_results", "tool_uses", "usage".
nlohmann::json full_turn_json(const std::string& model, const runtime::conversation::TurnSummary& summary);

}  // namespace velq
