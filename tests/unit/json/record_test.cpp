#include "json/record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"

namespace {

struct ReadFileInput {
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> limit;
  static const json::Table<ReadFileInput>& json_table() {
    static const json::Table<ReadFileInput> t{"ReadFileInput",
                                              json::field("path", &ReadFileInput::path, json::text),
                                              json::field("offset", &ReadFileInput::offset, json::usize),
                                              json::field("limit", &ReadFileInput::limit, json::usize)};
    return t;
  }
};

TEST(Record, Smoke) {
  auto r = json::from_value<ReadFileInput>(nlohmann::json::parse(R"({"path":"a.txt","offset":null})"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->path, "a.txt");
  EXPECT_FALSE(r->offset);
  auto e = json::from_value<ReadFileInput>(nlohmann::json::parse(R"({"offset":2.0})"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), "invalid type: floating point `2.0`, expected usize");
  auto t = json::from_text<ReadFileInput>("{\"path\": \"a\",\n \"path\": \"b\"}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error(), "duplicate field `path` at line 2 column 7");
}

}  // namespace
