// Small helpers shared by the tool tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "../test_support/handler_table.h"
#include "../test_support/scoped_env.h"
#include "json/parse.h"

namespace tools::testing {

using velq_test::HandlerTable;
using velq_test::ScopedEnv;

// A JSON value from text the way tool inputs are parsed (keys sorted).
inline nlohmann::json parse(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("bad test JSON: " + text);
  return std::move(*v);
}

}  // namespace tools::testing
