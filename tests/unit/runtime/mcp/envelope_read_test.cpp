/*
 * These tests read JSON texts into the JSON-RPC envelope records and the progress notification,
 * and check either the record that comes out or the exact error text. Each test is a table whose
 * rows hold a name, a text and an outcome made with ok or fail, and run_cases works through the
 * table. A row with a further outcome marks a text whose reading differs once it has become a JSON
 * value, where repeated keys are gone and errors carry no column. Columns count from 1, so the
 * expected numbers can be checked by counting characters in the row's text. The last test calls
 * the readers directly, for inputs that need their own bytes or a comparison without the position.
 */
#include "read_support.h"

namespace {

using namespace mcp_test;
namespace mm = runtime::mcp_server_manager;
using mm::JsonRpcId;

using InitResponse = mm::JsonRpcResponse<mm::McpInitializeResult>;

// The defaults make a reply with neither result nor error, so a row spells out only the members it
// is about.
InitResponse response(JsonRpcId id, std::optional<mm::McpInitializeResult> result = std::nullopt,
                      std::optional<mm::JsonRpcError> error = std::nullopt, std::string jsonrpc = "2.0") {
  return InitResponse{std::move(jsonrpc), std::move(id), std::move(result), std::move(error)};
}

// The reader's complaint for an id of a wrong shape, without its position; callers wrap it in
// std::string before appending the column.
const char* kUntaggedId = "data did not match any variant of untagged enum JsonRpcId";

// A missing field is noticed at the closing brace: `{"jsonrpc":"2.0"}` has 17 characters, hence
// column 17. A wrong type is reported at the end of the offending value, and a duplicate at the
// end of the second key, before its value is read.
TEST(JsonRpcResponseRead, EnvelopeCases) {
  // The record that the row holding both a result and an error must produce; the two members are
  // not exclusive at this level.
  const mm::McpInitializeResult init{"v", J("{}"), {"n", "1"}};
  // For the repeated id, reading the text fails at column 28, while the parsed value has kept only
  // the last one, 2, and reads well.
  const std::vector<Case<InitResponse>> cases = {
      {"jsonrpc and id alone", R"({"jsonrpc":"2.0","id":1})", ok(response(JsonRpcId::number(1)))},
      {"nulls are absent", R"({"jsonrpc":"2.0","id":null,"result":null,"error":null})",
       ok(response(JsonRpcId::null()))},
      {"any jsonrpc text", R"({"jsonrpc":"1.0","id":"a"})",
       ok(response(JsonRpcId::string("a"), std::nullopt, std::nullopt, "1.0"))},
      {"keys outside the table skipped", R"({"x":[1,{"y":true}],"jsonrpc":"2.0","id":1,"z":null})",
       ok(response(JsonRpcId::number(1)))},
      {"both result and error kept",
       R"({"jsonrpc":"2.0","id":7,"result":{"protocolVersion":"v","capabilities":{},"serverInfo":{"name":"n","version":"1"}},"error":{"code":-32601,"message":"m"}})",
       ok(response(JsonRpcId::number(7), init, mm::JsonRpcError{-32601, "m", std::nullopt}))},
      {"missing id", R"({"jsonrpc":"2.0"})", fail("missing field `id` at line 1 column 17")},
      {"missing both names jsonrpc first", R"({})", fail("missing field `jsonrpc` at line 1 column 2")},
      {"jsonrpc a number", R"({"jsonrpc":2,"id":1})",
       fail("invalid type: integer `2`, expected a string at line 1 column 12")},
      {"id failure before the missing jsonrpc", R"({"id":-1})", fail(std::string(kUntaggedId) + " at line 1 column 9")},
      {"error not a record", R"({"jsonrpc":"2.0","id":1,"error":5})",
       fail("invalid type: integer `5`, expected struct JsonRpcError at line 1 column 33")},
      {"id twice", R"({"jsonrpc":"2.0","id":1,"id":2})", fail("duplicate field `id` at line 1 column 28"),
       ok(response(JsonRpcId::number(2)))},
      // A value visits its keys in byte order, so "error" fails before "result".
      {"first failure by key order", R"({"jsonrpc":"2.0","id":1,"result":5,"error":"x"})",
       fail("invalid type: integer `5`, expected struct McpInitializeResult at line 1 column 34"),
       fail("invalid type: string \"x\", expected struct JsonRpcError")},
      {"array form", R"(["2.0",7,null,null])", ok(response(JsonRpcId::number(7)))},
      {"array form too short", R"(["2.0",1])",
       fail("invalid length 2, expected struct JsonRpcResponse with 4 elements at line 1 column 9")},
      {"array form too long", R"(["2.0",1,null,null,5])", fail("trailing characters at line 1 column 20"),
       fail("invalid length 5, expected fewer elements in array")},
      {"not a record", R"("x")", fail("invalid type: string \"x\", expected struct JsonRpcResponse at line 1 column 3")},
      {"result null with the initialize reader", R"({"jsonrpc":"2.0","id":1,"result":null})",
       ok(response(JsonRpcId::number(1)))},
  };
  run_cases(cases);
}

// An id may be an unsigned 64-bit integer, a string or null. Whatever else is written there gets
// one and the same message, since no variant matched.
TEST(JsonRpcIdRead, UntaggedVariants) {
  struct Row {
    const char* id;
    // Empty when the id must be refused.
    std::optional<JsonRpcId> want;
  };
  // 18446744073709551615 is the largest unsigned 64-bit number, and one more is refused. `1.0` and
  // `1e3` are refused too although their values are whole: the written form counts.
  const Row rows[] = {
      {"0", JsonRpcId::number(0)},
      {"18446744073709551615", JsonRpcId::number(18446744073709551615ULL)},
      {"\"1\"", JsonRpcId::string("1")},
      {"null", JsonRpcId::null()},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const Row& row : rows) {
    // The id is the last member, so the refusal is reported at the closing brace and the expected
    // column equals the length of the text. For `-1` that is 25.
    std::string text = std::string(R"({"jsonrpc":"2.0","id":)") + row.id + "}";
    SCOPED_TRACE(text);
    std::vector<Case<InitResponse>> cases;
    if (row.want)
      cases.push_back({row.id, text, ok(response(*row.want))});
    else
      cases.push_back({row.id, text, fail(std::string(kUntaggedId) + " at line 1 column " + std::to_string(text.size()))});
    run_cases(cases);
  }
  // The variant is part of an id's identity, so a reply with id "1" does not answer request 1.
  EXPECT_NE(JsonRpcId::string("1"), JsonRpcId::number(1));
  EXPECT_EQ(JsonRpcId::null(), JsonRpcId::null());
}

TEST(JsonRpcIdDebugText, NamesTheVariant) {
  EXPECT_EQ(JsonRpcId::number(7).debug_text(), "Number(7)");
  EXPECT_EQ(JsonRpcId::string("a\"b").debug_text(), "String(\"a\\\"b\")");
  EXPECT_EQ(JsonRpcId::null().debug_text(), "Null");
  // The extra parentheses keep the commas inside the braces from splitting the macro's argument.
  EXPECT_EQ((mm::JsonRpcError{-1, "m", std::nullopt}.debug_text()),
            "JsonRpcError { code: -1, message: \"m\", data: None }");
}

TEST(JsonRpcErrorRead, Cases) {
  using E = mm::JsonRpcError;
  // A code must be written as an integer within i64: `1.0` fails as a float, and
  // 9223372036854775808 is one above the maximum. Data compares as parsed JSON, so the order of
  // its keys does not matter.
  const std::vector<Case<E>> cases = {
      {"code and message", R"({"code":-32601,"message":"m"})", ok(E{-32601, "m", std::nullopt})},
      {"data kept", R"({"code":1,"message":"m","data":{"b":1,"a":[null]}})", ok(E{1, "m", J(R"({"a":[null],"b":1})")})},
      {"data null is absent", R"({"code":1,"message":"m","data":null})", ok(E{1, "m", std::nullopt})},
      {"code a float", R"({"code":1.5,"message":"m"})",
       fail("invalid type: floating point `1.5`, expected i64 at line 1 column 11")},
      {"code written 1.0", R"({"code":1.0,"message":"m"})",
       fail("invalid type: floating point `1.0`, expected i64 at line 1 column 11")},
      {"code above i64", R"({"code":9223372036854775808,"message":"m"})",
       fail("invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27")},
      {"no message", R"({"code":-32601})", fail("missing field `message` at line 1 column 15")},
      {"array form", R"([3,"m",null])", ok(E{3, "m", std::nullopt})},
      {"array form short", R"([3])", fail("invalid length 1, expected struct JsonRpcError with 3 elements at line 1 column 3")},
  };
  run_cases(cases);
}

TEST(JsonRpcNotificationRead, Cases) {
  using N = mm::JsonRpcNotification;
  // As an object a notification may leave params out, but the array form needs all three places,
  // with null for absent params.
  const std::vector<Case<N>> cases = {
      {"no params", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       ok(N{"2.0", "notifications/initialized", std::nullopt})},
      {"an id is skipped", R"({"jsonrpc":"2.0","id":5,"method":"m","params":{"k":1}})", ok(N{"2.0", "m", J(R"({"k":1})")})},
      {"no method", R"({"jsonrpc":"2.0"})", fail("missing field `method` at line 1 column 17")},
      {"array form", R"(["2.0","m",null])", ok(N{"2.0", "m", std::nullopt})},
      {"array form short", R"(["2.0","m"])",
       fail("invalid length 2, expected struct JsonRpcNotification with 3 elements at line 1 column 11")},
  };
  run_cases(cases);
}

TEST(McpProgressNotificationRead, Cases) {
  using P = mm::McpProgressNotification;
  // progressToken must be present but may be null, which is kept as the token. A null total, in
  // contrast, reads as absent. An integer progress is widened to a double.
  const std::vector<Case<P>> cases = {
      {"integer progress as float", R"({"progressToken":"t","progress":5})", ok(P{"t", 5.0, std::nullopt, std::nullopt})},
      {"all members", R"({"progressToken":{"k":[1]},"progress":0.5,"total":10,"message":"half"})",
       ok(P{J(R"({"k":[1]})"), 0.5, 10.0, "half"})},
      {"null token is a value", R"({"progressToken":null,"progress":1,"total":null})",
       ok(P{nullptr, 1.0, std::nullopt, std::nullopt})},
      {"progress a string", R"({"progressToken":1,"progress":"5"})",
       fail("invalid type: string \"5\", expected f64 at line 1 column 33")},
      {"progress missing", R"({"progressToken":1})", fail("missing field `progress` at line 1 column 19")},
      {"token missing", R"({"progress":1})", fail("missing field `progressToken` at line 1 column 14")},
      {"message a number", R"({"progressToken":1,"progress":1,"message":2})",
       fail("invalid type: integer `2`, expected a string at line 1 column 43")},
      {"array form short", R"([1,2])",
       fail("invalid length 2, expected struct McpProgressNotification with 4 elements at line 1 column 5")},
  };
  run_cases(cases);
}

TEST(JsonRpcRequestRead, FromValueWithParamsAsValue) {
  using Req = mm::JsonRpcRequest<nlohmann::json>;
  // Params could hold a JSON null here, yet a null member still reads as no params at all.
  const std::vector<Case<Req>> cases = {
      {"params held as a value", R"({"jsonrpc":"2.0","id":"x","method":"tools/call","params":{"name":"a"}})",
       ok(Req{"2.0", JsonRpcId::string("x"), "tools/call", J(R"({"name":"a"})")})},
      {"params null is none", R"({"jsonrpc":"2.0","id":1,"method":"m","params":null})",
       ok(Req{"2.0", JsonRpcId::number(1), "m", std::nullopt})},
      {"method missing", R"({"jsonrpc":"2.0","id":1})", fail("missing field `method` at line 1 column 24")},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":[]})",
       fail("invalid type: sequence, expected a string at line 1 column 33")},
  };
  run_cases(cases);
}

TEST(McpRecordRead, DeepNestingAndBadUtf8AreErrors) {
  // The nesting sits under a key the record does not know, so the depth limit has to hold for
  // skipped values as well.
  std::string deep = R"({"jsonrpc":"2.0","id":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  auto r = mm::read_text<InitResponse>(deep);
  // Stops the test here on success, because error() may not be called on a result that holds a
  // value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(without_position(r.error()), "recursion limit exceeded");

  // The byte 0xff never occurs in valid UTF-8. The array has no terminating zero; its length comes
  // from its type.
  const std::uint8_t bad[] = {'{', '"', 'j', 's', 'o', 'n', 'r', 'p', 'c', '"', ':', '"', 0xff, '"', '}'};
  auto b = mm::read_bytes<InitResponse>(bad);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(without_position(b.error()), "invalid unicode code point");

  // The record ends at column 24 and a blank follows, so the second brace at column 26 is the
  // first one too many. Blanks and line ends after a record are accepted, as the last check shows.
  auto trailing = mm::read_text<InitResponse>(R"({"jsonrpc":"2.0","id":1} {})");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_EQ(trailing.error(), "trailing characters at line 1 column 26");
  EXPECT_TRUE(mm::read_text<InitResponse>("{\"jsonrpc\":\"2.0\",\"id\":1}\r\n").has_value());
}

}  // namespace
