// One table of tool calls at and past the streamed input limit, for every
// stream assembler: each builds a call's arguments from its pieces and must
// refuse a write_file or edit_file past the limit by its length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/tool_input_cap.h"

namespace oversize {

struct Case {
  const char* tool;
  std::size_t bytes;  // the arguments' JSON text
  bool refused;
};

inline std::vector<Case> cases() {
  const std::size_t limit = *api::tool_input_cap::streamed_input_limit("write_file");
  // Which tools have a limit, and its boundary, are StreamedToolInput's own
  // tests (api/tool_input_cap_test.cpp); each assembler shows it uses it.
  return {
      {"write_file", limit + 1, true},
      {"write_file", 4096, false},
  };
}

// `bytes` of arguments naming big.txt, cut in pieces of 1 MiB.
inline std::vector<std::string> argument_pieces(std::size_t bytes) {
  const std::string head = R"({"path":"big.txt","content":")";
  const std::string whole = head + std::string(bytes - head.size() - 2, 'x') + "\"}";
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < whole.size(); at += 1 << 20) pieces.push_back(whole.substr(at, 1 << 20));
  return pieces;
}

// What the assembler emitted as the call's arguments.
inline void expect_assembled(const Case& c, std::string_view arguments) {
  SCOPED_TRACE(std::string(c.tool) + " of " + std::to_string(c.bytes) + " bytes");
  if (!c.refused) {
    EXPECT_EQ(arguments.size(), c.bytes);
    return;
  }
  ASSERT_LT(arguments.size(), 1024u) << "assembled, not refused";
  const auto input = nlohmann::json::parse(arguments);
  EXPECT_EQ(input["input_too_large"]["bytes"], c.bytes);
  EXPECT_EQ(input["path"], "big.txt");
}

}  // namespace oversize
