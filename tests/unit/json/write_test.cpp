/*
 * Pins the exact text that json::dump and json::dump_to give for both nlohmann object types, and
 * which members the object builder leaves out. Expected strings are compared whole, so a change in
 * spacing, key order or escaping fails here.
 */
#include "json/object_builder.h"
#include "json/write.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(Write, CompactAndPrettyInBothKeyOrders) {
  // ordered_json keeps insertion order, so "b" stays ahead of "a".
  nlohmann::ordered_json ordered = json::object().add("b", 1).add("a", nlohmann::ordered_json::array()).take();
  ordered["c"] = nlohmann::ordered_json::object();
  ordered["d"] = {1, "x"};
  EXPECT_EQ(json::dump(ordered), R"({"b":1,"a":[],"c":{},"d":[1,"x"]})");
  EXPECT_EQ(json::dump(ordered, json::Layout::pretty),
            "{\n  \"b\": 1,\n  \"a\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    \"x\"\n  ]\n}");
  // nlohmann::json sorts its keys, and 2.0 stays a float, so it prints with its fraction.
  nlohmann::json sorted = nlohmann::json::parse(R"({"b": 1, "a": 2.0})");
  EXPECT_EQ(json::dump(sorted), R"({"a":2.0,"b":1})");
  std::string out = "x=";
  json::dump_to(out, sorted);
  EXPECT_EQ(out, R"(x={"a":2.0,"b":1})");
}

TEST(Write, InvalidUtf8IsReplacedNotThrown) {
  // The cut-off pair e2 82 becomes one replacement character, not two; the "(" after c3 survives.
  nlohmann::json v = {{"k\xff", "a\xc3(b\xe2\x82"}};
  EXPECT_EQ(json::dump(v), "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd(b\xef\xbf\xbd\"}");
  nlohmann::ordered_json o = json::object().add("text", std::string("\xf0\x9f\x98")).take();
  EXPECT_EQ(json::dump(o, json::Layout::pretty), "{\n  \"text\": \"\xef\xbf\xbd\"\n}");
  // Valid text, controls included, is written escaped and unchanged.
  EXPECT_EQ(json::dump(nlohmann::json("\xc3\xa9\n\x01")), "\"\xc3\xa9\\n\\u0001\"");
}

TEST(Write, BuilderOmitsAbsentMembers) {
  std::optional<std::string> none;
  std::optional<std::string> some = "s";
  auto v = json::object()
               .add("type", "tool_use")
               .add_if("absent", none)
               .add_if("present", some)
               .add_if_true("is_error", false)
               .add_if_true("stream", true)
               .add_or_null("stop_reason", none)
               .take();
  EXPECT_EQ(json::dump(v), R"({"type":"tool_use","present":"s","stream":true,"stop_reason":null})");
  // JSON has no NaN, so null takes its place.
  EXPECT_EQ(json::dump(nlohmann::json(std::nan(""))), "null");
}

}  // namespace
