// Small pieces the tool handlers share: checking inputs, building results.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/text.h"
#include "tools/dispatch.h"
#include "tools/tool_handlers.h"

namespace tools {

// A failed call with the text the model reads.
inline ToolResult tool_failure(std::string text) { return std::unexpected(std::move(text)); }

// `value` written pretty as the call's output.
inline ToolResult pretty_result(const nlohmann::json& value) {
  auto text = to_pretty_json(value);
  if (!text) return tool_failure(std::move(text.error()));
  return std::move(*text);
}

// The value, or JSON null when absent.
template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Empty or only Unicode white space.
inline bool is_blank(std::string_view text) { return support::text::trim_unicode_ws(text).empty(); }

}  // namespace tools
