/*
 * Pins down the JSON form of lane events to the byte, in both directions. Valid texts go through
 * read_event and back out through to_ordered_json; invalid ones are parsed directly so the start
 * of the error message can be compared. Further tests build events in code and check the status,
 * detail and data each constructor fills in, then which commit events survive deduplication. The
 * last test ties the events to the branch-divergence output, whose bytes must match an event
 * assembled by hand.
 */
#include "runtime/coordination/lane_events.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/workspace/test_branch.h"
#include "support/time.h"

namespace {

using namespace runtime::lane_events;

std::string dump(const nlohmann::ordered_json& v) { return ::json::dump(v); }

// The check must not be a fatal one, since gtest's ASSERT macros cannot be used in a function that
// returns a value. After a failure the caller gets a default event and goes on to a failed
// comparison instead of reading an empty result.
LaneEvent read_event(std::string_view text) {
  auto e = ::json::from_text<LaneEvent>(text);
  EXPECT_TRUE(e.has_value()) << text << ": " << (e ? "" : e.error());
  return e.value_or(LaneEvent{});
}

// Leaves out the four optional metadata fields, which the positional row in RoundTrips spells out
// as null.
constexpr std::string_view kMetadata = R"({"seq": 1, "provenance": "test", "timestamp_ms": 5})";

// The extra text goes right behind emittedAt, so it must be empty or begin with a comma. Doubled
// braces are fmt's way to write a literal one.
std::string event_with(std::string_view extra) {
  return fmt::format(R"({{"event": "lane.started", "status": "running", "emittedAt": "7"{}, "metadata": {}}})", extra,
                     kMetadata);
}

TEST(LaneEvents, RoundTrips) {
  struct Case {
    std::string in;
    std::string out;  // compact, field order
  };
  const std::string meta_out = R"({"seq":1,"provenance":"test","timestamp_ms":5})";
  // An optional field given as null is left out again, but an empty detail is kept. Unknown keys
  // are dropped. Event fields come out in a fixed order whatever the input order, while keys
  // inside data are sorted, so {"b", "a"} returns as a, b. Enum values are accepted as a string or
  // as an object with one key and null, and written as a string. The seq of 18446744073709551615
  // is the largest 64-bit value and must not pass through a floating point number.
  const Case cases[] = {
      {event_with(""), R"({"event":"lane.started","status":"running","emittedAt":"7","metadata":)" + meta_out + "}"},
      {event_with(R"(, "data": null, "detail": null, "failureClass": null)"),
       R"({"event":"lane.started","status":"running","emittedAt":"7","metadata":)" + meta_out + "}"},
      {event_with(R"(, "unknown": [1, {"x": 2}], "data": {"b": 1, "a": [true]}, "detail": "", "failureClass": "infra")"),
       R"({"event":"lane.started","status":"running","emittedAt":"7","failureClass":"infra","detail":"",)"
       R"("data":{"a":[true],"b":1},"metadata":)" +
           meta_out + "}"},
      {R"({"event": {"lane.commit.created": null}, "status": {"completed": null}, "emittedAt": "1",)"
       R"( "metadata": {"seq": 18446744073709551615, "provenance": {"live_lane": null}, "timestamp_ms": 0,)"
       R"( "nudge_id": "n", "event_fingerprint": "f", "session_identity": {"title": "t", "workspace": "w",)"
       R"( "purpose": "p", "placeholder_reason": null}, "ownership": {"owner": "o", "workflow_scope": "s",)"
       R"( "watcher_action": "act", "x": 1}}})",
       R"({"event":"lane.commit.created","status":"completed","emittedAt":"1","metadata":{"seq":18446744073709551615,)"
       R"("provenance":"live_lane","session_identity":{"title":"t","workspace":"w","purpose":"p"},)"
       R"("ownership":{"owner":"o","workflow_scope":"s","watcher_action":"act"},"nudge_id":"n",)"
       R"("event_fingerprint":"f","timestamp_ms":0}})"},
      // The positional form: every field present, optional ones as null.
      {R"(["ship.prepared", "ready", "9", null, "d", null, [3, "test", null, null, null, null, 5000]])",
       R"({"event":"ship.prepared","status":"ready","emittedAt":"9","detail":"d",)"
       R"("metadata":{"seq":3,"provenance":"test","timestamp_ms":5000}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(to_ordered_json(read_event(c.in))), c.out) << c.in;

  // A JSON null set as data is written, and reads back as no data.
  LaneEvent e = read_event(event_with(""));
  // with_data is called on an rvalue, so the event is moved through it and assigned back. The
  // field then holds a JSON null, which is not the same as holding nothing: only the latter is
  // left out when written.
  e = std::move(e).with_data(nlohmann::json(nullptr));
  const std::string written = dump(to_ordered_json(e));
  EXPECT_NE(written.find(R"("data":null)"), std::string::npos);
  EXPECT_FALSE(read_event(written).data.has_value());
}

TEST(LaneEvents, BadInputs) {
  struct Case {
    std::string in;
    // Only the start is compared, so whatever follows in a message may change freely.
    std::string error_start;
  };
  // The first problem in reading order is the one reported: LANE.STARTED is refused before the
  // empty metadata behind it is looked at. A negative seq is a bad value of the right type, while
  // 1.5 is already the wrong type, so their messages differ. The positional metadata must have
  // exactly 7 elements, nulls included.
  const Case cases[] = {
      {event_with(R"(, "detail": "a", "detail": "b")"), "duplicate field `detail`"},
      {R"({"status": "running", "emittedAt": "7", "metadata": {"seq": 1, "provenance": "test", "timestamp_ms": 5}})",
       "missing field `event`"},
      {event_with(R"(, "event": "lane.started")"), "duplicate field `event`"},
      {R"({"event": "LANE.STARTED", "status": "running", "emittedAt": "7", "metadata": {}})", "unknown variant `LANE.STARTED`"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": 7, "metadata": {}})",
       "invalid type: integer `7`, expected a string"},
      {R"("lane.started")", "invalid type: string \"lane.started\", expected struct LaneEvent"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": "7", "metadata": {"seq": 1, "provenance": "test"}})",
       "missing field `timestamp_ms`"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": "7", "metadata": {"seq": -1, "provenance": "test", "timestamp_ms": 1}})",
       "invalid value: integer `-1`"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": "7", "metadata": {"seq": 1.5, "provenance": "test", "timestamp_ms": 1}})",
       "invalid type: floating point `1.5`"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": "7", "metadata": [3, "test", null, null, null, null]})",
       "invalid length 6, expected struct LaneEventMetadata with 7 elements"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": "7", "metadata": "m"})",
       "invalid type: string \"m\", expected struct LaneEventMetadata"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": "7", "metadata": {"seq": 1, "provenance": "test", "timestamp_ms": 1, "ownership": {"owner": "o", "workflow_scope": "s"}}})",
       "missing field `watcher_action`"},
      {R"({"event": "lane.started", "status": "running", "emittedAt": "7", "metadata": {"seq": 1, "provenance": "test", "timestamp_ms": 1, "session_identity": 4}})",
       "invalid type: integer `4`, expected struct SessionIdentity"},
  };
  for (const Case& c : cases) {
    auto e = ::json::from_text<LaneEvent>(c.in);
    ASSERT_FALSE(e.has_value()) << c.in;
    EXPECT_TRUE(e.error().starts_with(c.error_start)) << c.in << "\n  gave: " << e.error();
  }
}

TEST(LaneEvents, BlockersAndEverySubphase) {
  struct Case {
    std::string subphase_in;
    // An empty string marks an input that must be refused.
    std::string subphase_out;  // compact
  };
  // A subphase is an object with exactly one key, so a bare name or two keys are refused. Its
  // content may be an object or a positional list. The attempt count is 32 bits wide: 4294967295
  // passes and 4294967296 does not. An absent test_name is written as null, unlike the optional
  // fields of an event, which are left out.
  const Case cases[] = {
      {R"({"blocked.trust_prompt": {"gate_repo": "r"}})", R"({"blocked.trust_prompt":{"gate_repo":"r"}})"},
      {R"({"blocked.prompt_delivery": {"attempt": 4294967295}})", R"({"blocked.prompt_delivery":{"attempt":4294967295}})"},
      {R"({"blocked.plugin_init": {"plugin_name": "p"}})", R"({"blocked.plugin_init":{"plugin_name":"p"}})"},
      {R"({"blocked.mcp_handshake": {"attempt": 2, "server_name": "s"}})",
       R"({"blocked.mcp_handshake":{"server_name":"s","attempt":2}})"},
      {R"({"blocked.branch_freshness": {"behind_main": 4}})", R"({"blocked.branch_freshness":{"behind_main":4}})"},
      {R"({"blocked.test_hang": {"elapsed_secs": 5}})", R"({"blocked.test_hang":{"elapsed_secs":5,"test_name":null}})"},
      {R"({"blocked.test_hang": ["9", "t"]})", ""},  // wrong type inside
      {R"({"blocked.test_hang": [9, "t"]})", R"({"blocked.test_hang":{"elapsed_secs":9,"test_name":"t"}})"},
      {R"({"blocked.report_pending": {"since_secs": 1}})", R"({"blocked.report_pending":{"since_secs":1}})"},
      {R"("blocked.test_hang")", ""},
      {R"({"blocked.mcp_handshake": {"server_name": "s"}})", ""},
      {R"({"blocked.prompt_delivery": {"attempt": 4294967296}})", ""},
      {R"({"blocked.test_hang": {"elapsed_secs": 1}, "blocked.report_pending": {"since_secs": 1}})", ""},
      {R"({"blocked.nope": {}})", ""},
      {R"({"blocked.test_hang": {"elapsed_secs": 1, "elapsed_secs": 2}})", ""},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"failureClass": "test", "detail": "", "subphase": )" + c.subphase_in + "}";
    auto b = ::json::from_text<LaneEventBlocker>(text);
    if (c.subphase_out.empty()) {
      EXPECT_FALSE(b.has_value()) << text;
      continue;
    }
    ASSERT_TRUE(b.has_value()) << text << ": " << b.error();
    EXPECT_EQ(dump(to_ordered_json(*b)), R"({"failureClass":"test","detail":"","subphase":)" + c.subphase_out + "}");
  }
  // The class and the subphase both go by mcp_handshake here, and the error must come from deep
  // inside, naming the type of the one bad field.
  auto mcp = ::json::from_text<LaneEventBlocker>(
      R"({"failureClass": "mcp_handshake", "detail": "x", "subphase": {"blocked.mcp_handshake": {"server_name": "s", "attempt": "2"}}})");
  ASSERT_FALSE(mcp.has_value());
  EXPECT_TRUE(mcp.error().starts_with("invalid type: string \"2\", expected u32")) << mcp.error();
  // A blocker needs its detail even though the detail may be empty, as in the table above; the
  // subphase may be absent.
  auto no_detail = ::json::from_text<LaneEventBlocker>(R"({"failureClass": "infra"})");
  ASSERT_FALSE(no_detail.has_value());
  EXPECT_TRUE(no_detail.error().starts_with("missing field `detail`")) << no_detail.error();
  // When the content has the wrong shape altogether, the message names the variant and not a
  // field.
  auto shape = ::json::from_text<LaneEventBlocker>(R"({"failureClass": "infra", "detail": "", "subphase": {"blocked.test_hang": 5}})");
  ASSERT_FALSE(shape.has_value());
  EXPECT_TRUE(shape.error().starts_with("invalid type: integer `5`, expected struct variant BlockedSubphase::TestHang"))
      << shape.error();
}

TEST(LaneEvents, Constructors) {
  LaneEventBlocker blocker{LaneFailureClass::test, "", subphase::TestHang{12, std::nullopt}};
  // The blocker is taken apart: its class and detail go to the event's own fields, and its
  // subphase becomes the data. An empty detail is still a detail and stays set.
  const LaneEvent blocked = LaneEvent::blocked("5", blocker);
  EXPECT_EQ(blocked.event, LaneEventName::blocked);
  EXPECT_EQ(blocked.status, LaneEventStatus::blocked);
  EXPECT_EQ(blocked.failure_class, LaneFailureClass::test);
  EXPECT_EQ(blocked.detail, std::optional<std::string>(""));
  EXPECT_EQ(blocked.data->dump(), R"({"blocked.test_hang":{"elapsed_secs":12,"test_name":null}})");
  // Events built without explicit metadata start at seq 0 with the live_lane provenance.
  EXPECT_EQ(blocked.metadata.seq, 0u);
  EXPECT_EQ(blocked.metadata.provenance, EventProvenance::live_lane);
  // The blocker was passed as an lvalue and must come out of the call unchanged.
  EXPECT_EQ(blocker.subphase, (std::optional<BlockedSubphase>(subphase::TestHang{12, std::nullopt})));

  // Without a subphase there is nothing to put into data, so it stays unset.
  const LaneEvent failed = LaneEvent::failed("6", LaneEventBlocker{LaneFailureClass::compile, "no", std::nullopt});
  EXPECT_EQ(failed.event, LaneEventName::failed);
  EXPECT_EQ(failed.status, LaneEventStatus::failed);
  EXPECT_FALSE(failed.data.has_value());
  // The expected text is exactly 82 characters long and ends before the detail and the metadata.
  // Changing it means changing the count as well.
  EXPECT_EQ(dump(to_ordered_json(failed)).substr(0, 82),
            R"({"event":"lane.failed","status":"failed","emittedAt":"6","failureClass":"compile",)");

  // Optional parts of the provenance that are empty, the lineage among them, get no key at all.
  // The keys appear in alphabetical order, not in the order of the struct.
  const LaneEvent commit = LaneEvent::commit_created("7", std::nullopt, LaneCommitProvenance{"abc", "main", {}, {}, {}, {}});
  EXPECT_EQ(commit.status, LaneEventStatus::completed);
  EXPECT_FALSE(commit.detail.has_value());
  EXPECT_EQ(commit.data->dump(), R"({"branch":"main","commit":"abc"})");
  EXPECT_EQ(to_value(LaneCommitProvenance{"c", "b", "w", "k", "s", {"l1", "l2"}}).dump(),
            R"({"branch":"b","canonicalCommit":"k","commit":"c","lineage":["l1","l2"],"supersededBy":"s","worktree":"w"})");

  // A count of 0 is a real value and is written, whereas the absent pull request number gets no
  // key. These keys use underscores, unlike canonicalCommit and supersededBy in the commit data.
  const LaneEvent ship = LaneEvent::ship_prepared(
      "8", ShipProvenance{"feat", "abc1234", 0, "unknown..HEAD", ShipMergeMethod::direct_push, "me", std::nullopt});
  EXPECT_EQ(ship.event, LaneEventName::ship_prepared);
  EXPECT_EQ(ship.status, LaneEventStatus::ready);
  EXPECT_EQ(ship.data->dump(),
            R"({"actor":"me","base_commit":"abc1234","commit_count":0,"commit_range":"unknown..HEAD",)"
            R"("merge_method":"direct_push","source_branch":"feat"})");
  EXPECT_EQ(to_value(ShipProvenance{"f", "b", 2, "r", ShipMergeMethod::squash_merge, "a", 17})["pr_number"], 17);

  LaneEvent detailed = LaneEvent::create(LaneEventName::finished, LaneEventStatus::completed, "9");
  detailed = std::move(detailed).with_optional_detail("d");
  EXPECT_EQ(detailed.detail, "d");
  // Passing nullopt clears a detail set earlier; it does not mean "leave as is".
  detailed = std::move(detailed).with_optional_detail(std::nullopt);
  EXPECT_FALSE(detailed.detail.has_value());

  // Ten seconds before 1970 would be -10000 milliseconds. The field is unsigned, so the time is
  // held at 0 instead of wrapping to a huge number.
  support::time::ManualClock before_1970(std::chrono::system_clock::time_point{std::chrono::seconds{-10}});
  EXPECT_EQ(LaneEventMetadata::create_with(4, EventProvenance::replay, before_1970).timestamp_ms, 0u);
  support::time::ManualClock later(std::chrono::system_clock::time_point{std::chrono::milliseconds{1700000000123}});
  EXPECT_EQ(LaneEventMetadata::create_with(4, EventProvenance::replay, later).timestamp_ms, 1700000000123u);
}

TEST(LaneEvents, CommitDedupe) {
  auto commit = [](nlohmann::json data) {
    return LaneEvent::create(LaneEventName::commit_created, LaneEventStatus::completed, "1").with_data(std::move(data));
  };
  auto other = [](LaneEventName name, nlohmann::json data) {
    return LaneEvent::create(name, LaneEventStatus::completed, "1").with_data(std::move(data));
  };
  // Has no data at all, unlike events whose data is present but of an unusable shape.
  const LaneEvent bare = LaneEvent::create(LaneEventName::commit_created, LaneEventStatus::completed, "1");
  struct Case {
    const char* name;
    std::vector<LaneEvent> in;
    // Indexes into in, listed in the order the survivors must come out.
    std::vector<std::size_t> kept;
  };
  // An event's key is its canonicalCommit, or its commit when there is none, and the last event
  // with a key wins: X with canonical C and a later plain C share the key C, so only index 1
  // stays. An event with a string in supersededBy is dropped and does not push out an earlier one.
  // Events with no usable key are all kept; a canonicalCommit that is not a string does not fall
  // back to commit. Other event kinds pass through whatever their data says.
  const Case cases[] = {
      {"empty", {}, {}},
      {"same commit twice", {commit({{"commit", "X"}}), commit({{"commit", "X"}})}, {1}},
      {"superseded does not displace", {commit({{"commit", "X"}}), commit({{"commit", "X"}, {"supersededBy", "Y"}})}, {0}},
      {"canonical key", {commit({{"commit", "X"}, {"canonicalCommit", "C"}}), commit({{"commit", "C"}})}, {1}},
      {"order kept",
       {commit({{"commit", "X"}}), other(LaneEventName::finished, {{"a", 1}}), commit({{"commit", "X"}})},
       {1, 2}},
      {"odd data", {bare, commit("text"), commit({1, 2}), commit({{"commit", 5}})}, {0, 1, 2, 3}},
      {"non-string canonical", {commit({{"commit", "X"}, {"canonicalCommit", 1}}), commit({{"commit", "X"}})}, {0, 1}},
      {"only commit events", {other(LaneEventName::failed, {{"supersededBy", "Y"}, {"commit", "X"}})}, {0}},
      {"successor not a string",
       {commit({{"commit", "A"}, {"supersededBy", nullptr}}), commit({{"commit", "B"}, {"supersededBy", 3}})},
       {0, 1}},
  };
  for (const Case& c : cases) {
    // The copy shows that the call leaves its input as it was.
    const std::vector<LaneEvent> before = c.in;
    const auto out = dedupe_superseded_commit_events(c.in);
    std::vector<LaneEvent> expected;
    for (std::size_t i : c.kept) expected.push_back(c.in[i]);
    EXPECT_EQ(out, expected) << c.name;
    EXPECT_EQ(c.in, before) << c.name;
  }
}

// The branch-divergence refusal, built through LaneEvent, gives the bytes
// the hand-built event gave.
TEST(LaneEvents, BranchDivergenceEventBytes) {
  const std::string command = "cargo test --workspace";
  // The counts are passed as behind, then ahead: 3 ends up in commitsBehind and 1 in commitsAhead.
  auto out = runtime::test_branch::branch_divergence_output(command, "feature", "main", 3, 1, {"abc fix"});
  ASSERT_TRUE(out.structured_content.has_value());
  // The event is the first element of the structured content, not the content itself.
  nlohmann::ordered_json got = (*out.structured_content)[0];
  // The hand-built form, with the same two clock readings.
  nlohmann::json data = nlohmann::json::object();
  data["blockedCommand"] = command;
  data["branch"] = "feature";
  data["commitsAhead"] = 1;
  data["commitsBehind"] = 3;
  data["mainRef"] = "main";
  data["missingCommits"] = std::vector<std::string>{"abc fix"};
  data["recommendedAction"] = "merge or rebase main before workspace tests";
  nlohmann::json event = nlohmann::json::object();
  event["event"] = "branch.stale_against_main";
  event["status"] = "blocked";
  // The time is copied from the event under test because it differs from run to run; so is
  // timestamp_ms below. These two values are therefore not checked themselves.
  event["emittedAt"] = got["emittedAt"];
  event["failureClass"] = "branch_divergence";
  event["detail"] = out.stderr_text;
  event["data"] = std::move(data);
  event["metadata"] = {{"seq", 0}, {"provenance", "live_lane"}, {"timestamp_ms", got["metadata"]["timestamp_ms"]}};
  // The hand-built event sits in a sorted object, and parsing its dump into an ordered one keeps
  // that order. The comparison thus also demands alphabetical keys from the output, data before
  // detail before event, unlike the field order that to_ordered_json gives.
  EXPECT_EQ(::json::dump(got, ::json::Layout::pretty), ::json::dump(nlohmann::ordered_json::parse(event.dump()), ::json::Layout::pretty));
}

}  // namespace
