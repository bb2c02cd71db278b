// The errors a turn and a tool call fail with.
#pragma once

#include <string>
#include <utility>

namespace runtime::conversation {

// The one error a turn fails with. Its display form is the message alone.
struct RuntimeError {
  std::string message;

  RuntimeError() = default;
  explicit RuntimeError(std::string text) : message(std::move(text)) {}

  const std::string& to_string() const { return message; }
  // `RuntimeError { message: "..." }`
  std::string debug_string() const;

  bool operator==(const RuntimeError&) const = default;
};

struct ToolError {
  std::string message;

  const std::string& to_string() const { return message; }
  bool operator==(const ToolError&) const = default;
};

}  // namespace runtime::conversation
