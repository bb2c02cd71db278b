// Small helpers shared by the tool tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "tools/tool_handlers.h"

namespace tools::testing {

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
