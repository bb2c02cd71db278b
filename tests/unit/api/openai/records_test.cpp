// The chunk, reply, usage and error records and the usage conversion.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/providers/openai_compat_records.h"
#include "json/record.h"

namespace {

using namespace api::providers::openai_compat;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Folds a read result into one string, so a single matcher covers both outcomes. A success becomes
// "(read)", which makes a case that wrongly parses fail with readable output instead of calling
// error() on a result that holds a value.
template <class R>
std::string error_of(const std::expected<R, std::string>& r) {
  return r ? std::string("(read)") : r.error();
}

TEST(OpenAiChunkRecord, ReadsAndRefuses) {
  auto c = read_chunk(R"({"id":"c1"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->id, "c1");
  EXPECT_FALSE(c->model);
  EXPECT_TRUE(c->choices.empty());
  EXPECT_FALSE(c->usage);

  // A null for an optional member reads as absent, and members the record does not know, here
  // object and created, are skipped whatever their shape.
  ASSERT_TRUE(read_chunk(R"({"id":"c1","model":null,"usage":null,"object":{"x":[1]},"created":5})"));
  auto d = read_chunk(R"({"id":"c","choices":[{"delta":{"content":"","tool_calls":null},"index":3}]})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->choices[0].delta.content, "");  // present, not absent
  EXPECT_FALSE(d->choices[0].delta.tool_calls.has_value());

  // No member of a tool call fragment is required, so an empty object equals a default
  // DeltaToolCall. Later fragments of a call rely on this, as they carry little more than
  // arguments.
  auto t = read_chunk(R"({"id":"c","choices":[{"delta":{"tool_calls":[{}]}}]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ((*t->choices[0].delta.tool_calls)[0], DeltaToolCall{});

  // Records also read from arrays, by position. The id comes first and the elements left out at
  // the end take their defaults; an empty array is likewise enough for a delta.
  auto arr = read_chunk(R"(["c1"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->id, "c1");
  ASSERT_TRUE(read_chunk(R"({"id":"c","choices":[{"delta":[]}]})"));

  // The id is optional: compatible servers end with a usage chunk without one.
  for (const char* text : {R"({"choices":[],"usage":{"prompt_tokens":3}})", R"({"id":null})", "[]"}) {
    auto u = read_chunk(text);
    ASSERT_TRUE(u) << text << ": " << u.error();
    EXPECT_FALSE(u->id) << text;
  }

  struct Case {
    const char* text;
    const char* error;
  };
  // Each error is matched as a substring, so the position in the text is left open. 4294967296 is
  // 2^32, one past what a 32-bit index holds. The five-element array has one element more than the
  // chunk record, hence "trailing characters". An empty array is refused as a choice because delta
  // is required there, though a whole chunk may be "[]".
  const Case cases[] = {
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"c1","choices":null})", "invalid type: null, expected a sequence"},
      {R"({"id":"c","choices":[{}]})", "missing field `delta`"},
      {R"({"id":"c","choices":[{"delta":"x"}]})", "expected struct ChunkDelta"},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":{}}}]})", "expected a sequence"},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"function":null}]}}]})", "expected struct DeltaFunction"},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":-1}]}}]})", "invalid value: integer `-1`"},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":1.5}]}}]})", "floating point `1.5`"},
      {R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":4294967296}]}}]})", "integer `4294967296`"},
      {R"({"id":"c1","id":"c2"})", "duplicate field `id`"},
      {R"(["c",null,[],null,1])", "trailing characters"},
      {R"({"id":"c","choices":[[]]})", "invalid length 0, expected struct ChunkChoice with 2 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_of(read_chunk(c.text)), HasSubstr(c.error)) << c.text;
  }
  // Text after the closing brace is an error even though the chunk itself was complete.
  EXPECT_THAT(error_of(read_chunk(R"({"id":"c1"} x)")), StartsWith("trailing characters at line 1"));
}

// The chunk reader takes the usual payloads in one pass and the rest through
// the general record reader: both must give the same chunk or the same error.
TEST(OpenAiChunkRecord, TheFastReaderAgreesWithTheGeneralOne) {
  // The table mixes payloads that read with ones that fail, since the errors have to agree as
  // well. Adjacent literals form one payload. The third entry, cases[2], is used again by index
  // below the loop, so new entries belong after it.
  const char* cases[] = {
      R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1741570283,"model":"gpt-4o",)"
      R"("system_fingerprint":"fp_1","choices":[{"index":0,"delta":{"role":"assistant","content":"Hi"},)"
      R"("logprobs":null,"finish_reason":null}],"usage":null})",
      R"( { "choices" : [ { "finish_reason" : "stop" , "delta" : { } } ] , "id" : "c" } )",
      R"({"id":"c","choices":[{"delta":{"content":"a\n\"b\"\\ \/ \t\u00e9\ud83d\ude00\u0000"}}]})",
      R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":4294967295,"id":"t","type":"function",)"
      R"("function":{"name":"read_file","arguments":"{\"p\":1}"}}]}}]})",
      R"({"id":"c","choices":[{"delta":{"tool_calls":null,"reasoning_content":"","content":null}}]})",
      R"({"id":"c","x":{"a":[1,-2,3.5,true,false,null,{"b":"\u2192"}],"a":0},"y":[]})",
      R"({"id":"café","model":null,"choices":[]})",
      R"({"id":"c","usage":{"prompt_tokens":1}})",
      R"(["c",null,[],null])",
      R"({"id":"c","big":1e400})",
      R"({"id":"c","id":"d"})",
      R"({"id":"c","choices":[{"delta":{},"delta":{}}]})",
      R"({"id":"c","choices":[{"delta":null}]})",
      R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":4294967296}]}}]})",
      R"({"id":"c","choices":[{"delta":{"tool_calls":[{"index":1.0}]}}]})",
      R"({"id":"c","choices":[{"delta":{"content":"\ud800"}}]})",
      R"({"id":"c","choices":[{"delta":{"content":"\x"}}]})",
      R"({"id":"c","n":01})",
      R"({"id":"c",})",
      R"({"id":"c"} {})",
      R"({"id":"c","choices":[{"delta":{"content":"a)" "\t" R"(b"}}]})",
      "{\"id\":\"c\",\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",
      "{\"id\":\"\xff\"}",
      R"({"choices":[]})",
  };
  for (const char* text : cases) {
    auto fast = read_chunk(text);
    // Reads straight into the record type with the general reader, which serves as the reference
    // for read_chunk.
    auto general = ::json::from_text<ChatCompletionChunk>(text);
    // This has to stop the test on a mismatch: the branches below read the value or the error of
    // both results on the strength of this check.
    ASSERT_EQ(fast.has_value(), general.has_value()) << text;
    if (fast) {
      EXPECT_EQ(*fast, *general) << text;
    } else {
      EXPECT_EQ(fast.error(), general.error()) << text;
    }
  }
  auto escaped = read_chunk(cases[2]);
  ASSERT_TRUE(escaped);
  // The length is given because the text ends in a NUL, which a plain literal would lose. The 17
  // bytes are ten ASCII ones up to the tab, two for the accented letter, four for the emoji that
  // came as a surrogate pair, and the NUL.
  EXPECT_EQ(*escaped->choices[0].delta.content, std::string("a\n\"b\"\\ / \t\u00e9\U0001F600\0", 17));
}

TEST(OpenAiReplyRecord, ReadsAndRefuses) {
  auto r = read_chat_completion(R"({"id":"r1","model":"m","choices":[],"object":"chat.completion"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->choices.empty());
  EXPECT_FALSE(r->usage);

  // Member names are case-sensitive: "Content" is an unknown member and does not fill content,
  // which stays absent because of the null.
  auto m = read_chat_completion(
      R"({"id":"r","model":"m","choices":[{"message":{"role":"assistant","content":null,"Content":"x"}}]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_FALSE(m->choices[0].message.content);
  EXPECT_TRUE(m->choices[0].message.tool_calls.empty());

  // The pattern goes to snprintf, so it may hold no percent sign but the one for the message. A
  // message too long for the 512-byte buffer would be cut, and the case would then report a syntax
  // error instead of the one it is about.
  const char* wrap = R"({"id":"r","model":"m","choices":[{"message":%s}]})";
  auto with_message = [&](const char* message) {
    char buf[512];
    std::snprintf(buf, sizeof buf, wrap, message);
    return error_of(read_chat_completion(buf));
  };
  // Unlike a stream chunk, a whole reply must name its model.
  EXPECT_THAT(error_of(read_chat_completion(R"({"id":"r","choices":[]})")), HasSubstr("missing field `model`"));
  EXPECT_THAT(error_of(read_chat_completion(R"({"id":"r","model":"m","choices":null})")),
              HasSubstr("expected a sequence"));
  // A null list of tool calls is refused here, whereas the delta of a chunk takes it as absent.
  EXPECT_THAT(with_message(R"({"role":"assistant","tool_calls":null})"), HasSubstr("expected a sequence"));
  EXPECT_THAT(with_message(R"({"role":"assistant","content":[{"type":"text"}]})"), HasSubstr("expected a string"));
  EXPECT_THAT(with_message(R"({"role":"a","tool_calls":[{"id":"t","function":{"name":"n","arguments":{}}}]})"),
              HasSubstr("invalid type: map, expected a string"));
  EXPECT_THAT(with_message(R"({"role":"a","tool_calls":[{"id":"t","id":"u"}]})"), HasSubstr("duplicate field `id`"));
  // By position, a lone role is enough for a message. The empty array further down fails because
  // the role itself is required.
  EXPECT_THAT(with_message(R"(["assistant"])"), HasSubstr("(read)"));
  EXPECT_THAT(error_of(read_chat_completion(R"(["r","m"])")),
              HasSubstr("invalid length 2, expected struct ChatCompletionResponse with 4 elements"));
  EXPECT_THAT(with_message(R"([])"), HasSubstr("expected struct ChatMessage with 4 elements"));
}

TEST(OpenAiUsageRecord, ReadsAndConverts) {
  EXPECT_THAT(error_of(read_usage(R"({"prompt_tokens":-1})")), HasSubstr("integer `-1`"));
  EXPECT_THAT(error_of(read_usage(R"({"prompt_tokens":4294967296})")), HasSubstr("integer `4294967296`"));
  EXPECT_THAT(error_of(read_usage(R"({"prompt_tokens":12.5})")), HasSubstr("floating point"));
  // Digits in a string are not converted to a number.
  EXPECT_THAT(error_of(read_usage(R"({"quota":"12"})")), HasSubstr("invalid type: string \"12\""));
  ASSERT_TRUE(read_usage(R"({"prompt_tokens_details":null,"total_tokens":9})"));
  // Two elements fill the first two members and the rest stay absent. Seven are one too many, as
  // the record has six.
  ASSERT_TRUE(read_usage(R"([1,2])"));
  EXPECT_THAT(error_of(read_usage(R"([1,2,null,null,null,null,7])")), HasSubstr("trailing characters"));

  struct Case {
    const char* usage;
    std::uint32_t input, cache_read, output;
    std::optional<std::uint64_t> units;
    std::optional<std::string> currency;
  };
  // A quota alone gives the units and the currency "vask_point". cost_units wins over quota and
  // then brings no default currency, while a stated currency is kept in either case. With 100
  // prompt tokens of which 40 are cached, input is 60; with 10 prompt and 40 cached the difference
  // stops at 0 instead of wrapping around.
  const Case cases[] = {
      {R"({})", 0, 0, 0, std::nullopt, std::nullopt},
      {R"({"quota":250})", 0, 0, 0, 250, "vask_point"},
      {R"({"quota":250,"cost_units":7})", 0, 0, 0, 7, std::nullopt},
      {R"({"quota":250,"cost_currency":"usd"})", 0, 0, 0, 250, "usd"},
      {R"({"cost_currency":"usd"})", 0, 0, 0, std::nullopt, "usd"},
      // Cached tokens are cache reads, not input a second time.
      {R"({"prompt_tokens":100,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":40}})", 60, 40, 3,
       std::nullopt, std::nullopt},
      {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":40}})", 0, 40, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto u = read_usage(c.usage);
    ASSERT_TRUE(u) << u.error();
    const auto got = to_usage(*u);
    EXPECT_EQ(got.input_tokens, c.input) << c.usage;
    EXPECT_EQ(got.cache_read_input_tokens, c.cache_read) << c.usage;
    EXPECT_EQ(got.cache_creation_input_tokens, 0u);
    EXPECT_EQ(got.output_tokens, c.output) << c.usage;
    EXPECT_EQ(got.cost_units, c.units) << c.usage;
    EXPECT_EQ(got.cost_currency, c.currency) << c.usage;
  }
}

TEST(OpenAiErrorRecord, Envelopes) {
  // In object form both members of the error body may be missing.
  auto empty = read_error_envelope(R"({"error":{}})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_FALSE(empty->error.type);
  EXPECT_FALSE(empty->error.message);
  // The body record has two members, type and message, so code and param are skipped as unknown.
  auto full = read_error_envelope(R"({"error":{"type":"t","message":"m","code":"c","param":null}})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->error.type, "t");
  EXPECT_EQ(full->error.message, "m");
  EXPECT_THAT(error_of(read_error_envelope(R"({"error":"x"})")), HasSubstr("expected struct ErrorBody"));
  auto arr = read_error_envelope(R"([["x","y"]])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->error.type, "x");
  EXPECT_EQ(arr->error.message, "y");
  // By position both members are needed, unlike in object form: one element is too short.
  EXPECT_THAT(error_of(read_error_envelope(R"([["x"]])")),
              HasSubstr("invalid length 1, expected struct ErrorBody with 2 elements"));
  EXPECT_THAT(error_of(read_error_envelope(R"([])")),
              HasSubstr("invalid length 0, expected struct ErrorEnvelope with 1 element"));
}

}  // namespace
