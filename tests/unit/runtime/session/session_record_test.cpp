// The in-memory record: clock, ids, fork, compaction, and the JSON forms of
// messages, blocks, usage and fork metadata.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/session/session.h"

namespace runtime::session {
namespace {

// Checks the in-memory session record through its public calls: the millisecond clock, session
// ids, forks, compaction, the message list's stamp, and the JSON reading and writing of messages,
// usage and fork metadata. The clock tests come first because later ones lean on it: a strict
// less-than between two session times holds only if the clock steps even within one millisecond.
// The JSON tests work in both directions, comparing rendered text with exact strings and feeding
// hand-written text through the parse helper into the from_json readers. That helper records a
// failure on malformed text but still returns a default value, so the calling test runs on.
JsonValue parse(const std::string& text) {
  auto v = JsonValue::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(JsonValue());
}

// Readings are passed in by hand, so a clock set back can be tested without sleeping. Each
// expected value builds on the one returned just before it, which makes the order of these calls
// part of the test.
TEST(SessionClockTest, StrictlyIncreasingAndSurvivesAClockSetBack) {
  const std::uint64_t now = current_time_millis();
  EXPECT_EQ(next_timestamp_ms(now + 1000), now + 1000);
  // The wall clock jumps back an hour: the clock steps by one.
  EXPECT_EQ(next_timestamp_ms(now + 1000 - 3'600'000), now + 1001);
  // The same stale reading a second time still moves on by one from the last value given out, not
  // from the reading: now + 1001 becomes now + 1002.
  EXPECT_EQ(next_timestamp_ms(now + 1000 - 3'600'000), now + 1002);
  EXPECT_EQ(next_timestamp_ms(std::nullopt), now + 1003);  // before the epoch: no reading
  // Once the wall clock overtakes it again, it follows the wall clock.
  EXPECT_EQ(next_timestamp_ms(now + 2000), now + 2000);
}

// Strict growth within one thread would not show two threads receiving the same value, so the test
// checks each thread's sequence first and then all 8000 values together.
TEST(SessionClockTest, ConcurrentCallersNeverSeeTheSameValue) {
  constexpr int kThreads = 4, kPerThread = 2000;
  // The outer vector has its full size before any thread starts, so it never reallocates under
  // them. Each thread appends only to its own inner vector, so no lock is needed.
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(current_time_millis());
    });
  }
  // Joining must come before the reads below, since the threads are still appending until then.
  for (auto& th : threads) th.join();
  std::vector<std::uint64_t> all;
  for (const auto& v : seen) {
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(all.end(), v.begin(), v.end());
  }
  // Sorting puts equal values next to each other, so a single pass over neighbours finds a
  // duplicate whichever threads drew it.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
}

TEST(SessionTest, NewSessionsGetDistinctIdsAfterTheirCreationTime) {
  Session a = Session::create();
  Session b = Session::create();
  // Strictly less even when both sessions are created within the same millisecond, because the
  // clock never gives out a value twice.
  EXPECT_LT(a.created_at_ms, b.created_at_ms);
  EXPECT_EQ(a.created_at_ms, a.updated_at_ms);
  EXPECT_EQ(a.version, 1u);
  // session-{ms}-{counter}-{8 hex digits}: the random part keeps processes
  // that start in the same millisecond apart.
  const std::regex shape("session-([0-9]+)-([0-9]+)-([0-9a-f]{8})");
  std::smatch ma, mb;
  ASSERT_TRUE(std::regex_match(a.session_id, ma, shape)) << a.session_id;
  ASSERT_TRUE(std::regex_match(b.session_id, mb, shape)) << b.session_id;
  // The id takes its own clock value after the creation time was taken, so its milliseconds are
  // greater, not equal.
  EXPECT_GT(std::stoull(ma[1]), a.created_at_ms);
  // The counter goes up by exactly one between the two sessions; anything that drew another id
  // between the two create calls would break this.
  EXPECT_EQ(std::stoull(mb[2]), std::stoull(ma[2]) + 1);
  EXPECT_LT(std::stoull(ma[1]), std::stoull(mb[1]));
  EXPECT_NE(ma[3], mb[3]);
}

TEST(SessionTest, ForkNamesItsDirectParentAndTrimsTheBranch) {
  Session parent = Session::create();
  ASSERT_TRUE(parent.push_user_text("hello"));
  parent.model = "m";
  // The parent is itself a fork here, so a child that merely copied its parent's origin would name
  // "grandparent" and fail below.
  parent.fork_origin = SessionFork{"grandparent", "old"};
  const Session before = parent;

  struct Case {
    std::optional<std::string_view> branch;
    std::optional<std::string> recorded;
  };
  // Outer spaces are trimmed, so "  feature  " is recorded as "feature". A name of spaces alone
  // trims to nothing and is recorded as absent, the same as passing no name.
  for (const Case& c : {Case{"  feature  ", "feature"}, Case{"   ", std::nullopt}, Case{std::nullopt, std::nullopt}}) {
    Session child = parent.fork(c.branch);
    ASSERT_TRUE(child.fork_origin);
    EXPECT_EQ(child.fork_origin->parent_session_id, parent.session_id);
    EXPECT_EQ(child.fork_origin->branch_name, c.recorded);
    EXPECT_NE(child.session_id, parent.session_id);
    EXPECT_EQ(child.messages, parent.messages);
    EXPECT_EQ(child.model, parent.model);
    EXPECT_EQ(child.created_at_ms, child.updated_at_ms);
    EXPECT_FALSE(child.persistence);
  }
  // Forking leaves the parent untouched. A copy carries another message generation than its source
  // yet compares equal to it, so record equality does not take the generation into account.
  EXPECT_EQ(parent, before);
}

// Two compactions in a row: the count accumulates from 1 to 2, while the summary, the removed
// count and the usage are those of the latest call. The removed count is 2 afterwards, not 4 + 2.
TEST(SessionTest, CompactionCountsUpAndReplacesTheSummary) {
  Session s = Session::create();
  s.record_compaction_with_usage("first", 4, std::nullopt);
  ASSERT_TRUE(s.compaction);
  EXPECT_EQ(s.compaction->count, 1u);
  // Saved before the second compaction so that the last check can show the update time strictly
  // advancing.
  const std::uint64_t updated = s.updated_at_ms;
  s.record_compaction_with_usage("second", 2, MessageUsage{1, 2, 3, 4, std::nullopt, false});
  EXPECT_EQ(s.compaction->count, 2u);
  EXPECT_EQ(s.compaction->summary, "second");
  EXPECT_EQ(s.compaction->removed_message_count, 2u);
  EXPECT_TRUE(s.compaction->usage);
  EXPECT_GT(s.updated_at_ms, updated);
}

// The message list's stamp: its generation stays through appends and moves
// and is another after any other change and in any copy; a cut names the
// generation before it and the messages it kept. A request writer takes
// the messages it kept text of for unchanged only as the stamp says.
TEST(SessionTest, MessageStampFollowsTheListsChanges) {
  Session s = Session::create();
  const std::uint64_t first = s.messages_stamp().generation;
  // Zero is never a live list's generation here, which leaves it free to mean none.
  EXPECT_NE(first, 0u);
  ASSERT_TRUE(s.push_user_text("one"));
  ASSERT_TRUE(s.push_user_text("two"));
  ASSERT_TRUE(s.push_user_text("three"));
  EXPECT_EQ(s.messages_stamp().generation, first) << "appends";
  // keeps(generation, n) answers whether the first n messages are still those the list held under
  // that generation.
  EXPECT_TRUE(s.messages_stamp().keeps(first, 3));

  Session moved = std::move(s);
  EXPECT_EQ(moved.messages_stamp().generation, first) << "a move hands it over";
  // Asking about zero messages is the weakest question possible, so a false answer means the
  // generation itself is not recognised. The checks below use the same trick.
  EXPECT_FALSE(s.messages_stamp().keeps(first, 0)) << "the moved-from record";  // NOLINT(bugprone-use-after-move)

  const Session copy = moved;
  EXPECT_FALSE(copy.messages_stamp().keeps(first, 0)) << "a copy";
  EXPECT_FALSE(moved.fork().messages_stamp().keeps(first, 0)) << "a fork";
  EXPECT_FALSE(moved.with_messages_copy(moved.messages).messages_stamp().keeps(first, 0)) << "a compaction's copy";
  Session assigned;
  assigned = moved;
  EXPECT_FALSE(assigned.messages_stamp().keeps(first, 0)) << "copy-assigned";
  // Two copies of one source differ from each other as well as from the source, so text kept for
  // one is not mistaken for the other's.
  EXPECT_NE(assigned.messages_stamp().generation, copy.messages_stamp().generation);

  // A cut to two keeps what was written of the first two, not of three;
  // grown back, the third is another message.
  moved.truncate_messages(2);
  // Three messages cut to two and grown back to three: the size matches the old one, but only the
  // first two are the same messages. Comparing sizes alone would miss that the third was replaced.
  ASSERT_EQ(moved.messages.size(), 2u);
  ASSERT_TRUE(moved.push_user_text("three again"));
  const MessageListStamp cut = moved.messages_stamp();
  EXPECT_NE(cut.generation, first);
  EXPECT_TRUE(cut.keeps(first, 2));
  EXPECT_FALSE(cut.keeps(first, 3));
  // The list holds three messages, so a limit of five removes nothing and the generation must
  // stay; a new one would throw away kept text for no reason.
  moved.truncate_messages(5);
  EXPECT_EQ(moved.messages_stamp().generation, cut.generation) << "nothing to cut";
  // A second cut knows only the generation just before it.
  moved.truncate_messages(1);
  // The stamp reaches back one step: after this cut it names the generation of the list that was
  // cut, and the first generation is forgotten even though message one never changed.
  EXPECT_TRUE(moved.messages_stamp().keeps(cut.generation, 1));
  EXPECT_FALSE(moved.messages_stamp().keeps(first, 1));

  // For edits made directly to the messages, which the list cannot notice by itself. Afterwards
  // not even the generation just before is recognised, unlike after a cut.
  moved.note_messages_changed();
  EXPECT_FALSE(moved.messages_stamp().keeps(cut.generation, 0)) << "an edit named";
  const std::uint64_t edited = moved.messages_stamp().generation;
  const Session replaced = std::move(moved).with_messages({ConversationMessage::user_text("summary")});
  EXPECT_FALSE(replaced.messages_stamp().keeps(edited, 0)) << "messages replaced";
}

TEST(SessionJsonTest, EveryBlockTypeRoundTrips) {
  ConversationMessage m;
  m.role = MessageRole::Assistant;
  // The values cover what is easily lost on the way: multi-byte UTF-8, quotes, a newline, control
  // bytes, and optional fields both set and unset. Tool input is a string that holds JSON text,
  // not a nested object.
  m.blocks = {
      TextBlock{"caf\xC3\xA9 \xF0\x9F\x98\x80 \"quoted\"\n"},
      ImageBlock{"iVBORw0KGgo=", "image/png"},
      ThinkingBlock{"hmm", "sig"},
      ThinkingBlock{"no signature", std::nullopt},
      ToolUseBlock{"tu_1", "bash", "{\"command\":\"ls\"}", "ts"},
      ToolUseBlock{"tu_2", "read_file", "{}", std::nullopt},
      ToolResultBlock{"tu_1", "bash", "out\x01\x7f", true},
  };
  m.usage = MessageUsage{10, 20, 30, 40, 99, true};
  m.model = "claude-opus";
  const std::string rendered = m.to_json().render();
  auto back = ConversationMessage::from_json(parse(rendered));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, m);
}

// The expected strings are exact, so they also fix the key order, which is alphabetical and not
// the order of the struct's fields. Absent optionals leave out their key instead of writing null.
TEST(SessionJsonTest, FormsWriteOnlyPresentKeys) {
  EXPECT_EQ(ConversationMessage::user_text("hi").to_json().render(),
            "{\"blocks\":[{\"text\":\"hi\",\"type\":\"text\"}],\"role\":\"user\"}");
  EXPECT_EQ(ContentBlock(ThinkingBlock{"t", std::nullopt}).to_json().render(), "{\"thinking\":\"t\",\"type\":\"thinking\"}");
  // A false is_error is still written, since the reader treats it as required.
  EXPECT_EQ(ConversationMessage::tool_result("id", "bash", "ok", false).to_json().render(),
            "{\"blocks\":[{\"is_error\":false,\"output\":\"ok\",\"tool_name\":\"bash\",\"tool_use_id\":\"id\","
            "\"type\":\"tool_result\"}],\"role\":\"tool\"}");
  EXPECT_EQ(usage_to_json(MessageUsage{1, 2, 3, 4, std::nullopt, false}).render(),
            "{\"cache_creation_input_tokens\":3,\"cache_read_input_tokens\":4,\"input_tokens\":1,\"output_tokens\":2}");
  // Same counts as above, now with a cost of 7 and the currency flag set; each adds its own key.
  EXPECT_EQ(usage_to_json(MessageUsage{1, 2, 3, 4, 7, true}).render(),
            "{\"cache_creation_input_tokens\":3,\"cache_read_input_tokens\":4,\"cost_currency\":\"vask_point\","
            "\"cost_units\":7,\"input_tokens\":1,\"output_tokens\":2}");
  // A cost beyond the JSON number range is left out rather than wrapped.
  EXPECT_EQ(usage_to_json(MessageUsage{0, 0, 0, 0, UINT64_MAX, false}).get("cost_units"), nullptr);
  EXPECT_EQ((SessionFork{"p", std::nullopt}.to_json().render()), "{\"parent_session_id\":\"p\"}");
}

TEST(SessionJsonTest, ToolResultOutputWithBrokenUtf8IsStoredAsItWillBeRead) {
  // FF and FE can never occur in UTF-8 and become one replacement character each, while the
  // cut-off sequence E2 82 becomes a single one, three in all. The literal is split before "b"
  // because b is a hex digit and would otherwise be read as part of the escape.
  auto m = ConversationMessage::tool_result("id", "bash", "a\xFF\xFE" "b\xE2\x82", false);
  const auto& block = std::get<ToolResultBlock>(m.blocks[0]);
  EXPECT_EQ(block.output, "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  auto back = ConversationMessage::from_json(parse(m.to_json().render()));
  ASSERT_TRUE(back);
  // Equality holds because the repair happens when the message is built, not when it is written;
  // otherwise the record in memory would differ from the one read back.
  EXPECT_EQ(*back, m);
}

// One input for the message reader with the exact error text it must give. The name becomes part
// of the test's name, so it must be unique and made of letters and digits.
struct ReadCase {
  const char* name;
  std::string json;
  std::string error;  // empty: reads
};

class MessageReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MessageReadTest, FirstFailureWins) {
  auto result = ConversationMessage::from_json(parse(GetParam().json));
  if (GetParam().error.empty()) {
    EXPECT_TRUE(result) << result.error().to_string();
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, SessionError::Kind::Format);
    EXPECT_EQ(result.error().to_string(), GetParam().error);
  }
}

// Both macros join adjacent string literals, so the argument must itself be a literal. USAGE
// supplies a valid role and an empty block list so that reading gets as far as the usage.
#define BLOCK(b) "{\"role\":\"user\",\"blocks\":[" b "]}"
#define USAGE(u) "{\"role\":\"assistant\",\"blocks\":[],\"usage\":" u "}"

// Several inputs have more than one fault, which pins the order of the checks: an image with
// neither field reports data before mime_type, and a usage with only input_tokens reports
// output_tokens. The value 4294967296 is 2^32, one more than an unsigned 32-bit count can hold. A
// signature of the wrong kind is tolerated, whereas a wrong kind in a required field is reported
// as missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageReadTest,
    ::testing::Values(
        ReadCase{"NotObject", "[]", "message must be an object"},
        ReadCase{"NoRole", "{\"blocks\":[]}", "missing role"},
        ReadCase{"RoleNotString", "{\"role\":1,\"blocks\":[]}", "missing role"},
        ReadCase{"RoleCase", "{\"role\":\"User\",\"blocks\":[]}", "unsupported message role: User"},
        ReadCase{"NoBlocks", "{\"role\":\"user\"}", "missing blocks"},
        ReadCase{"EmptyBlocks", "{\"role\":\"system\",\"blocks\":[]}", ""},
        ReadCase{"BlockNotObject", BLOCK("1"), "block must be an object"},
        ReadCase{"BlockNoType", BLOCK("{}"), "missing block type"},
        ReadCase{"BlockUnknown", BLOCK("{\"type\":\"video\"}"), "unsupported block type: video"},
        ReadCase{"TextMissing", BLOCK("{\"type\":\"text\"}"), "missing text"},
        ReadCase{"ImageOrder", BLOCK("{\"type\":\"image\"}"), "missing data"},
        ReadCase{"ImageMime", BLOCK("{\"type\":\"image\",\"data\":\"x\"}"), "missing mime_type"},
        ReadCase{"ThinkingSignatureNotString", BLOCK("{\"type\":\"thinking\",\"thinking\":\"t\",\"signature\":5}"), ""},
        ReadCase{"ToolUseInputObject",
                 BLOCK("{\"type\":\"tool_use\",\"id\":\"1\",\"name\":\"n\",\"input\":{\"a\":1}}"), "missing input"},
        ReadCase{"ToolUseInputText",
                 BLOCK("{\"type\":\"tool_use\",\"id\":\"1\",\"name\":\"n\",\"input\":\"{\\\"a\\\":1}\"}"), ""},
        ReadCase{"ToolUseOrder", BLOCK("{\"type\":\"tool_use\",\"input\":\"{}\"}"), "missing id"},
        ReadCase{"ToolResultErrorString",
                 BLOCK("{\"type\":\"tool_result\",\"tool_use_id\":\"1\",\"tool_name\":\"n\",\"output\":\"o\","
                       "\"is_error\":\"false\"}"),
                 "missing is_error"},
        ReadCase{"ToolResultOrder", BLOCK("{\"type\":\"tool_result\",\"output\":\"o\"}"), "missing tool_use_id"},
        ReadCase{"UsageNull", USAGE("null"), "usage must be an object"},
        ReadCase{"UsageMissingCount", USAGE("{\"input_tokens\":1}"), "missing output_tokens"},
        ReadCase{"UsageTooLarge",
                 USAGE("{\"input_tokens\":4294967296,\"output_tokens\":0,\"cache_creation_input_tokens\":0,"
                       "\"cache_read_input_tokens\":0}"),
                 "input_tokens out of range"},
        ReadCase{"UsageNegative",
                 USAGE("{\"input_tokens\":0,\"output_tokens\":-1,\"cache_creation_input_tokens\":0,"
                       "\"cache_read_input_tokens\":0}"),
                 "output_tokens out of range"},
        ReadCase{"CostNegative",
                 USAGE("{\"input_tokens\":0,\"output_tokens\":0,\"cache_creation_input_tokens\":0,"
                       "\"cache_read_input_tokens\":0,\"cost_units\":-1}"),
                 "cost_units out of range"},
        ReadCase{"CostText",
                 USAGE("{\"input_tokens\":0,\"output_tokens\":0,\"cache_creation_input_tokens\":0,"
                       "\"cache_read_input_tokens\":0,\"cost_units\":\"3\"}"),
                 "missing cost_units"},
        ReadCase{"CurrencyNotString",
                 USAGE("{\"input_tokens\":0,\"output_tokens\":0,\"cache_creation_input_tokens\":0,"
                       "\"cache_read_input_tokens\":0,\"cost_currency\":1}"),
                 "cost_currency must be a string"}),
    [](const auto& info) { return std::string(info.param.name); });

// Leniency differs by kind: a currency that is a string but not a known one is dropped and the
// message still reads, while a currency that is not a string fails in the cases above.
TEST(SessionJsonTest, UnknownCurrencyIsDroppedAndModelOfOtherKindIgnored) {
  auto m = ConversationMessage::from_json(
      parse("{\"role\":\"assistant\",\"blocks\":[],\"model\":7,\"usage\":{\"input_tokens\":1,\"output_tokens\":2,"
            "\"cache_creation_input_tokens\":3,\"cache_read_input_tokens\":4,\"cost_units\":5,"
            "\"cost_currency\":\"usd\"}}"));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->model);
  ASSERT_TRUE(m->usage);
  // The cost survives without its currency; the two are read independently.
  EXPECT_EQ(m->usage->cost_units, 5u);
  EXPECT_FALSE(m->usage->cost_currency);
  EXPECT_EQ(m->to_json().get("usage")->get("cost_currency"), nullptr);
}

TEST(SessionJsonTest, ForkMetadata) {
  auto ok = SessionFork::from_json(parse("{\"parent_session_id\":\"p\",\"branch_name\":\"\"}"));
  ASSERT_TRUE(ok);
  // Reading keeps the empty name as it stands, unlike fork(), which turns a blank name into an
  // absent one.
  EXPECT_EQ(ok->branch_name, "");  // a loaded file may hold an empty name
  EXPECT_EQ(SessionFork::from_json(parse("[]")).error().to_string(), "fork metadata must be an object");
  EXPECT_EQ(SessionFork::from_json(parse("{}")).error().to_string(), "missing parent_session_id");
}

TEST(SessionErrorTest, DisplayAndDebugForms) {
  // The debug form wraps the quoted message in the error's kind; the display form is the bare
  // message.
  EXPECT_EQ(SessionError::format("missing role").debug_string(), "Format(\"missing role\")");
  const auto io = SessionError::from_io(std::make_error_code(std::errc::no_such_file_or_directory));
  // The display text of an I/O error is the system's own message for the code, so this expectation
  // depends on the platform's wording.
  EXPECT_EQ(io.to_string(), "No such file or directory");
}

}  // namespace
}  // namespace runtime::session
