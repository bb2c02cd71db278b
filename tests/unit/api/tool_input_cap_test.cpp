// A streamed tool input against its limit: the exact boundary, what a
// refused input keeps and the record it stands as.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/tool_input_cap.h"

namespace {

using api::tool_input_cap::StreamedToolInput;

// Covers both sides of the boundary: exactly the limit is accepted and given back unchanged, one
// byte more is refused, whatever the piece size. The limit is dereferenced unchecked, so
// write_file must have one.
TEST(StreamedToolInput, RefusedOnlyPastTheLimitAndThenCountedByLength) {
  const std::size_t limit = *api::tool_input_cap::streamed_input_limit("write_file");
  const std::string head = R"({"path":"a.txt","content":")";
  struct Case {
    const char* name;
    std::size_t bytes;
    std::size_t piece;
    bool refused;
  };
  const Case cases[] = {
      {"at the limit", limit, 1 << 20, false},
      {"one byte past, in one piece", limit + 1, limit + 1, true},
      {"one byte past, in pieces", limit + 1, 1 << 20, true},
      {"far past", 3 * limit, 1 << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The head counts towards the size, so the whole text is exactly c.bytes long. Its JSON is
    // never closed.
    const std::string whole = head + std::string(c.bytes - head.size(), 'x');
    // The first four bytes go in through the constructor, so the count must include them as well
    // as the appended pieces.
    StreamedToolInput input(whole.substr(0, 4));
    for (std::size_t at = 4; at < whole.size(); at += c.piece)
      input.append("write_file", std::string_view(whole).substr(at, c.piece));
    EXPECT_EQ(input.refused(), c.refused);
    if (!c.refused) {
      EXPECT_EQ(std::move(input).take("write_file"), whole);
      continue;
    }
    EXPECT_LE(input.text().size(), 4096u);
    const auto record = nlohmann::json::parse(std::move(input).take("write_file"));
    // Pieces arriving after the refusal still count: the last case reports three times the limit,
    // though at most 4096 bytes are kept.
    EXPECT_EQ(record["input_too_large"]["bytes"], c.bytes);
    EXPECT_EQ(record["input_too_large"]["max_bytes"], limit);
    EXPECT_EQ(record["path"], "a.txt");
  }
  // Another tool's input has no limit here.
  StreamedToolInput other;
  other.append("bash", std::string(limit + 1, ' '));
  EXPECT_FALSE(other.refused());
}

}  // namespace
