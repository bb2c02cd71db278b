// One case table per record, run through all three inputs: text, bytes
// and a value parsed from the same text. Errors from a value are the text's
// without the " at line L column C" suffix unless a case says otherwise (a
// parsed value has lost repeated keys and visits keys in byte order).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <vector>

#include "json/parse.h"
#include "runtime/jsonrpc/records.h"
#include "runtime/mcp/records.h"

namespace mcp_test {

template <class R>
using Read = std::expected<R, std::string>;

template <class R>
Read<R> ok(R record) {
  return record;
}
inline std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

template <class R>
struct Case {
  std::string name;
  std::string input;
  Read<R> text;                      // text and bytes
  std::optional<Read<R>> value = {};  // when a parsed value reads otherwise
};

inline nlohmann::json J(const char* text) { return nlohmann::json::parse(text); }

inline std::string without_position(const std::string& message) {
  static const std::regex suffix(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(message, suffix, "");
}

template <class R>
void expect_read(const Read<R>& got, const Read<R>& want, const char* form) {
  SCOPED_TRACE(form);
  if (!want) {
    ASSERT_FALSE(got.has_value()) << "read a record, expected: " << want.error();
    EXPECT_EQ(got.error(), want.error());
  } else {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(*got == *want);
  }
}

template <class R, class ReadText, class ReadBytes, class ReadValue>
void run_cases(const std::vector<Case<R>>& cases, ReadText read_text, ReadBytes read_bytes, ReadValue read_value) {
  for (const Case<R>& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.input);
    expect_read<R>(read_text(c.input), c.text, "text");
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.input.data()), c.input.size());
    expect_read<R>(read_bytes(bytes), c.text, "bytes");
    auto parsed = json::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    Read<R> want = c.value ? *c.value : (c.text ? c.text : Read<R>(fail(without_position(c.text.error()))));
    expect_read<R>(read_value(*parsed), want, "value");
  }
}

template <class R>
void run_cases(const std::vector<Case<R>>& cases) {
  namespace mm = runtime::mcp_server_manager;
  run_cases<R>(
      cases, [](std::string_view t) { return mm::read_text<R>(t); },
      [](std::span<const std::uint8_t> b) { return mm::read_bytes<R>(b); },
      [](const nlohmann::json& v) { return mm::read_value<R>(v); });
}

}  // namespace mcp_test
