// Small helpers shared by the tool tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "../test_support/scoped_env.h"
#include "json/parse.h"
#include "tools/tool_handlers.h"

namespace tools::testing {

using velq_test::ScopedEnv;

// Replaces the process's handler table for one scope.
class ScopedHandlers {
 public:
  ScopedHandlers() : saved_(tool_handlers()) { tool_handlers() = ToolHandlers{}; }
  ~ScopedHandlers() { tool_handlers() = saved_; }
  ScopedHandlers(const ScopedHandlers&) = delete;
  ScopedHandlers& operator=(const ScopedHandlers&) = delete;
  ToolHandlers& operator*() { return tool_handlers(); }
  ToolHandlers* operator->() { return &tool_handlers(); }

 private:
  ToolHandlers saved_;
};

// A JSON value from text the way tool inputs are parsed (keys sorted).
inline nlohmann::json parse(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + text);
  return std::move(*v);
}

}  // namespace tools::testing
