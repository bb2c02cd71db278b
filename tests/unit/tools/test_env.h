// Small helpers shared by the tool tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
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

// A file's bytes; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tools::testing
