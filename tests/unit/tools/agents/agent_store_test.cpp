/*
 * Exercises agent manifests on disk: their JSON form, the choice of store folder, reading one,
 * listing them, updating them and judging them by their owner process. Most tests build an
 * AgentOutput in memory, write it, and compare the raw text or the value parsed back; the text
 * pins key order and nulls, the value pins the fields. Updates read the file again before changing
 * it, so writers that hold old copies keep each other's fields. Readers report a running manifest
 * as stopped when its owner is gone but leave the file alone; record_orphaned_manifests is what
 * writes that down.
 */
#include "tools/agents/agent_store.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/temp_dir.h"
#include "../test_env.h"
#include "manifest_fixture.h"
#include "runtime/session/fs_backend.h"

namespace {

using namespace tools;
namespace lane = runtime::lane_events;
namespace fs = std::filesystem;
using tools::testing::ScopedEnv;

// Builds the value only; no file exists until write_agent_manifest is called, and some tests
// depend on that.
AgentOutput manifest_in(const fs::path& store, const std::string& id) {
  return velq_test::sample_manifest(store, id, "running", "working");
}

// With the variable unset, functions given dir.path() settle on its .velloq-agents folder, the
// same path as store. dir must stay declared before store, whose initializer reads it.
struct StoreFixture {
  velq_test::TempDir dir;
  ScopedEnv env{"VELLOQ_AGENT_STORE", std::nullopt};
  fs::path store = dir.path() / ".velloq-agents";
  StoreFixture() { fs::create_directories(store); }
  AgentOutput make(const std::string& id) const { return manifest_in(store, id); }
};

TEST(AgentManifest, WrittenInFieldOrderWithNulls) {
  StoreFixture f;
  const AgentOutput m = f.make("agent-1");
  ASSERT_TRUE(write_agent_manifest(m).has_value());
  const std::string text = f.dir.read(".velloq-agents/agent-1.json");
  // The exact text shows two ways of being unset: subagentType and model are written as null,
  // while fields such as startedAt, error and ownerPid leave no key at all.
  EXPECT_EQ(text, "{\n  \"agentId\": \"agent-1\",\n  \"name\": \"n\",\n  \"description\": \"d\",\n"
                  "  \"subagentType\": null,\n  \"model\": null,\n  \"status\": \"running\",\n"
                  "  \"outputFile\": \"" + m.output_file + "\",\n  \"manifestFile\": \"" + m.manifest_file +
                  "\",\n  \"createdAt\": \"1700000000\",\n  \"derivedState\": \"working\"\n}");
  EXPECT_EQ(parse_manifest(text).value(), m);
}

TEST(AgentManifest, FullRoundTripAndDedupeOnWrite) {
  StoreFixture f;
  AgentOutput m = f.make("agent-2");
  m.subagent_type = "Explore";
  m.model = "m";
  m.started_at = "1700000000";
  m.completed_at = "1700000060";
  m.lane_events.push_back(lane::LaneEvent::create(lane::LaneEventName::started, lane::LaneEventStatus::running, "1"));
  m.lane_events.push_back(lane::LaneEvent::commit_created("2", std::nullopt, {"X", "main", {}, {}, "Y", {}}));
  // The keys are given out of order, z before a and y before b, so the text check below can show
  // that they were sorted.
  m.lane_events.push_back(lane::LaneEvent::create(lane::LaneEventName::finished, lane::LaneEventStatus::completed, "3")
                              .with_data(nlohmann::json::parse(R"({"z": 1, "a": {"y": 2, "b": 3}})")));
  m.current_blocker = lane::LaneEventBlocker{lane::LaneFailureClass::test, "", lane::subphase::TestHang{3, {}}};
  m.error = "e";
  m.result = "r";
  m.result_full_path = "/p";
  m.color = "cyan";
  // Zero is a count that was set, so it must come back as 0 and not as absent.
  m.total_tokens = 0;
  // The largest 64-bit unsigned value; a detour through a signed integer or a double would change
  // it.
  m.tool_uses = 18446744073709551615u;
  m.notified = true;
  ASSERT_TRUE(write_agent_manifest(m).has_value());
  EXPECT_EQ(m.lane_events.size(), 3u);  // the caller's list keeps the superseded commit
  const std::string text = f.dir.read(".velloq-agents/agent-2.json");
  auto back = parse_manifest(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  AgentOutput expected = m;
  // Index 1 is the commit event, which the write leaves out; the started and finished events
  // around it stay.
  expected.lane_events.erase(expected.lane_events.begin() + 1);
  EXPECT_EQ(*back, expected);
  // The stored payload keeps its keys sorted, as generic JSON.
  EXPECT_NE(text.find("\"data\": {\n        \"a\": {\n          \"b\": 3,\n          \"y\": 2\n        },\n"
                      "        \"z\": 1\n      }"),
            std::string::npos)
      << text;
  std::vector<std::string> keys;
  // ordered_json keeps the keys as the file has them; plain json would sort them and hide a wrong
  // order.
  const auto parsed = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "name", "description", "subagentType", "model", "status",
                                            "outputFile", "manifestFile", "createdAt", "startedAt", "completedAt",
                                            "laneEvents", "currentBlocker", "derivedState", "error", "result",
                                            "resultFullPath", "color", "totalTokens", "toolUses", "notified"}));
}

TEST(AgentManifest, ReadingFaults) {
  // The inside of an object, without braces and without derivedState, so that each case can close
  // it in its own way.
  const std::string base = R"("agentId": "a", "name": "n", "description": "d", "status": "s", "outputFile": "o",)"
                           R"( "manifestFile": "m", "createdAt": "1")";
  struct Case {
    std::string text;
    std::string error_start;  // empty: reads
  };
  // Unknown keys are skipped, and null is accepted for subagentType and currentBlocker but not for
  // laneEvents, which may be absent yet must be a list when present. A repeated key is an error
  // instead of the last one winning.
  const Case cases[] = {
      {"{" + base + R"(, "derivedState": "w"})", ""},
      {"{" + base + R"(, "derivedState": "w", "extra": {"x": [1]}, "subagentType": null, "currentBlocker": null})", ""},
      {"{" + base + "}", "missing field `derivedState`"},
      {"{" + base + R"(, "derivedState": "w", "laneEvents": null})", "invalid type: null, expected a sequence"},
      {"{" + base + R"(, "derivedState": "w", "name": "again"})", "duplicate field `name`"},
      {"{" + base + R"(, "derivedState": 3})", "invalid type: integer `3`, expected a string"},
      {"{" + base + R"(, "derivedState": "w", "totalTokens": -1})", "invalid value: integer `-1`"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    if (c.error_start.empty()) {
      ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
      // Neither of the texts that read has laneEvents, so a missing list means an empty one.
      EXPECT_TRUE(m->lane_events.empty());
      continue;
    }
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_TRUE(m.error().starts_with(c.error_start)) << m.error();
    // The position differs from case to case, so just its presence is checked.
    EXPECT_NE(m.error().find(" at line "), std::string::npos) << m.error();
  }
}

TEST(AgentStore, Paths) {
  velq_test::TempDir dir;
  const fs::path here = dir.path();
  struct Case {
    std::optional<std::string> value;
    fs::path store;
  };
  // A relative value is joined to the given folder, an absolute one is used as it stands, and an
  // empty one counts as unset.
  const Case cases[] = {
      {std::nullopt, here / ".velloq-agents"},
      {"agents", here / "agents"},
      {"/abs/store", "/abs/store"},
      {"", here / ".velloq-agents"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("VELLOQ_AGENT_STORE", c.value);
    EXPECT_EQ(agent_store_dir(here).value(), c.store) << c.value.value_or("(unset)");
  }
}

TEST(AgentStore, AgentIds) {
  for (const char* id : {"agent-1", "a_b-C9"}) EXPECT_TRUE(is_valid_agent_id(id)) << id;
  // An id becomes a file name in the store (agent-1.json), so a separator or a dot could make it
  // name another path.
  for (const char* id : {"../x", "a/b", ".", "", "a b", "x.json", "ä"}) EXPECT_FALSE(is_valid_agent_id(id)) << id;
}

TEST(AgentStore, ReadingOneManifest) {
  StoreFixture f;
  struct Case {
    std::string status;
    bool finished;
  };
  // Here the status must match to the letter: " completed" and "Completed" count as unfinished.
  // The running filter of the listing is looser and ignores case and outer spaces.
  for (const Case& c : {Case{"completed", true}, Case{"failed", true}, Case{"running", false},
                        Case{" completed", false}, Case{"Completed", false}}) {
    AgentOutput m = f.make("agent-7");
    m.status = c.status;
    ASSERT_TRUE(write_agent_manifest(m).has_value());
    auto r = read_manifest_from_store(f.dir.path(), "agent-7");
    if (c.finished) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, m);
    } else {
      EXPECT_EQ(r.error(), "agent agent-7 exists on disk but is still '" + c.status + "'");
    }
  }
  EXPECT_EQ(read_manifest_from_store(f.dir.path(), "agent-8").error(),
            "agent agent-8 not found (no in-process record, no manifest file): No such file or directory (os error 2)");
  // The ending "invalid agent id" in place of an os error shows that the id was refused before a
  // file was looked for.
  for (const char* id : {"../x", "a/b", ".", ""}) {
    EXPECT_EQ(read_manifest_from_store(f.dir.path(), id).error(),
              std::string("agent ") + id + " not found (no in-process record, no manifest file): invalid agent id");
  }
  // A file that exists but does not read gives its parse error, not "not found".
  f.dir.write(".velloq-agents/agent-9.json", R"({"agentId": "x"})");
  EXPECT_TRUE(read_manifest_from_store(f.dir.path(), "agent-9").error().starts_with("missing field `name`"));
}

TEST(AgentStore, Listing) {
  StoreFixture f;
  // An empty store folder is an empty list, not an error.
  EXPECT_TRUE(list_agent_snapshots_from_store(f.dir.path(), false).value().empty());
  // The times do not follow the names, so the newest-first order a, c, b can come neither from the
  // ids nor from the order of writing.
  const std::pair<const char*, const char*> agents[] = {
      {"agent-a", "1700000005"}, {"agent-b", "1700000001"}, {"agent-c", "1700000003"}};
  for (auto [id, at] : agents) {
    AgentOutput m = f.make(id);
    m.created_at = at;
    ASSERT_TRUE(write_agent_manifest(m).has_value());
  }
  AgentOutput twin = f.make("agent-d");
  // The same time as agent-c, to make a tie.
  twin.created_at = "1700000003";
  twin.status = " Running ";
  twin.color = "red";
  twin.subagent_type = "Plan";
  ASSERT_TRUE(write_agent_manifest(twin).has_value());
  for (auto [id, status] : {std::pair{"agent-e", "BACKGROUNDED"}, {"agent-f", "pending"}, {"agent-g", "completed"}}) {
    AgentOutput m = f.make(id);
    m.created_at = "1";
    m.status = status;
    ASSERT_TRUE(write_agent_manifest(m).has_value());
  }
  // Left out without a word.
  f.dir.write(".velloq-agents/agent-x.json.tmp", f.dir.read(".velloq-agents/agent-a.json"));
  f.dir.write(".velloq-agents/agent-x.md", "# task");
  f.dir.write(".velloq-agents/agent-y.JSON", f.dir.read(".velloq-agents/agent-a.json"));
  f.dir.write(".velloq-agents/agent-z.json", "{not json");
  f.dir.write(".velloq-agents/sub/agent-s.json", f.dir.read(".velloq-agents/agent-a.json"));

  std::vector<std::string> ids;
  const auto all = list_agent_snapshots_from_store(f.dir.path(), false).value();
  for (const auto& s : all) ids.push_back(s.agent_id);
  // agent-a to agent-g; the five files planted above must not count.
  ASSERT_EQ(ids.size(), 7u);
  EXPECT_EQ(ids[0], "agent-a");
  EXPECT_EQ(ids[3], "agent-b");
  // Equal times keep the directory's order, whatever it is.
  EXPECT_TRUE((ids[1] == "agent-c" && ids[2] == "agent-d") || (ids[1] == "agent-d" && ids[2] == "agent-c"));

  std::vector<std::string> running;
  const auto running_only = list_agent_snapshots_from_store(f.dir.path(), true).value();
  for (const auto& s : running_only) running.push_back(s.agent_id);
  // running, " Running " and BACKGROUNDED; not pending or completed.
  ASSERT_EQ(running.size(), 5u);
  // The five are agent-a, then agent-c and agent-d in either order, then agent-b and agent-e,
  // which is why the fixed positions checked are 0, 3 and 4.
  EXPECT_EQ(running[0], "agent-a");
  EXPECT_EQ(running[3], "agent-b");
  EXPECT_EQ(running[4], "agent-e");  // "1" sorts below "1700000001" as text
  EXPECT_EQ(std::count(running.begin(), running.end(), "agent-f"), 0);
  EXPECT_EQ(std::count(running.begin(), running.end(), "agent-g"), 0);
  EXPECT_EQ(std::count(running.begin(), running.end(), "agent-d"), 1);
  EXPECT_EQ(std::count(running.begin(), running.end(), "agent-e"), 1);

  const auto snaps = list_agent_snapshots_from_store(f.dir.path(), true).value();
  // Looked up by id, because the tie with agent-c leaves its position open.
  const auto d = std::find_if(snaps.begin(), snaps.end(), [](const AgentSnapshot& s) { return s.agent_id == "agent-d"; });
  ASSERT_NE(d, snaps.end());
  // The status comes out as stored, spaces included; trimming and lowering serve the running
  // filter alone.
  EXPECT_EQ(to_value(*d).dump(), R"({"agent_id":"agent-d","color":"red","created_at":"1700000003","description":"d",)"
                                 R"("name":"n","status":" Running ","subagent_type":"Plan"})");

  // Points the store at a regular file, so opening it as a folder fails; unlike an empty store,
  // this must surface as an error.
  ScopedEnv file_store("VELLOQ_AGENT_STORE", (f.store / "agent-a.json").string());
  EXPECT_EQ(list_agent_snapshots_from_store(f.dir.path(), false).error(),
            "read agent store " + (f.store / "agent-a.json").string() + ": Not a directory (os error 20)");
}

TEST(AgentStore, UpdatesReReadTheFileFirst) {
  StoreFixture f;
  const AgentOutput mine = f.make("agent-u");
  ASSERT_TRUE(write_agent_manifest(mine).has_value());
  // From here on mine is stale: it says running while the file says backgrounded. An update that
  // wrote mine back would undo that status.
  AgentOutput theirs = mine;
  theirs.status = "backgrounded";
  ASSERT_TRUE(write_agent_manifest(theirs).has_value());

  ASSERT_TRUE(record_agent_telemetry(mine, 0, 0).has_value());
  // mine has no token counts either, so the zeros checked below survive only if this call too
  // starts from the file.
  ASSERT_TRUE(record_full_result_path(mine, f.store / "agent-u.full.md").has_value());
  const AgentOutput disk = parse_manifest(f.dir.read(".velloq-agents/agent-u.json")).value();
  EXPECT_EQ(disk.status, "backgrounded");
  EXPECT_EQ(disk.total_tokens, std::optional<std::uint64_t>(0));
  EXPECT_EQ(disk.tool_uses, std::optional<std::uint64_t>(0));
  EXPECT_EQ(disk.result_full_path, (f.store / "agent-u.full.md").string());

  // No file yet: the in-memory manifest is written with the counts.
  const AgentOutput fresh = f.make("agent-v");
  ASSERT_TRUE(record_agent_telemetry(fresh, 12, 3).has_value());
  AgentOutput expected = fresh;
  expected.total_tokens = 12;
  expected.tool_uses = 3;
  EXPECT_EQ(parse_manifest(f.dir.read(".velloq-agents/agent-v.json")).value(), expected);
}

TEST(AgentStore, FullResultFile) {
  StoreFixture f;
  AgentOutput m = f.make("agent-r");
  const auto path = write_full_result_and_update_manifest(m, "all\nof it");
  ASSERT_TRUE(path.has_value()) << path.error();
  // The name comes from output_file: agent-r.md gives agent-r.full.md beside it.
  EXPECT_EQ(*path, f.store / "agent-r.full.md");
  // An unset subagent_type is shown as general-purpose.
  EXPECT_EQ(f.dir.read(".velloq-agents/agent-r.full.md"),
            "# Agent Task \u2014 full unabridged final response\n\n- agent_id: agent-r\n"
            "- subagent_type: general-purpose\n\n## Final response (verbatim)\n\nall\nof it\n");
  m.subagent_type = "Explore";
  ASSERT_TRUE(write_full_result_and_update_manifest(m, "x").has_value());
  EXPECT_NE(f.dir.read(".velloq-agents/agent-r.full.md").find("- subagent_type: Explore\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(f.store / "agent-r.json"));  // the manifest is not touched
  // The target follows output_file even when the manifest file lies elsewhere, and a missing
  // folder is reported, not created.
  m.output_file = (f.store / "missing" / "agent-r.md").string();
  const auto failed = write_full_result_and_update_manifest(m, "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "write full-result sibling " + (f.store / "missing" / "agent-r.full.md").string() +
                                ": No such file or directory (os error 2)");
}

// Two writers alternate on one manifest while a reader reads it: every read
// parses, and both writers' last values are on disk.
TEST(AgentStore, ConcurrentWritersLoseNothing) {
  StoreFixture f;
  const AgentOutput base = f.make("agent-c");
  ASSERT_TRUE(write_agent_manifest(base).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::atomic<int> reads{0};
  // Reads without a pause, so that it is likely to meet a write halfway; a half-written file would
  // fail to parse and be counted.
  std::thread reader([&] {
    while (!done) {
      auto text = runtime::fs_backend::StdFsBackend().read(base.manifest_file);
      if (!text || !parse_manifest(*text)) ++bad_reads;
      ++reads;
    }
  });
  // Both writers pass the same old base, which has neither the counts nor the new status. Keeping
  // both depends on reading and writing the file as one step that the other writer cannot enter.
  std::thread telemetry([&] {
    // A failed ASSERT in a lambda returns from the lambda alone, so it ends this thread's loop and
    // not the test.
    for (std::uint64_t i = 1; i <= 1000; ++i) ASSERT_TRUE(record_agent_telemetry(base, i, i * 2).has_value());
  });
  std::thread status([&] {
    for (int i = 1; i <= 1000; ++i)
      ASSERT_TRUE(update_manifest(base, [i](AgentOutput& m) { m.status = "step-" + std::to_string(i); }).has_value());
  });
  telemetry.join();
  status.join();
  // Set after both writers are joined, so the reader runs alongside them to the end; it is joined
  // before its counters are read.
  done = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(reads.load(), 0);
  const AgentOutput disk = parse_manifest(f.dir.read(".velloq-agents/agent-c.json")).value();
  // The last pass has i = 1000, which records 1000 tokens and 2000 tool uses.
  EXPECT_EQ(disk.total_tokens, std::optional<std::uint64_t>(1000));
  EXPECT_EQ(disk.tool_uses, std::optional<std::uint64_t>(2000));
  EXPECT_EQ(disk.status, "step-1000");
  for (const auto& e : fs::directory_iterator(f.store))
    EXPECT_EQ(e.path().filename(), "agent-c.json") << "left behind: " << e.path();
}

// ---- the owner of a running manifest ----

// A real owner that is gone: a child that has exited and been reaped.
support::process_owner::Owner gone_owner() {
  const pid_t pid = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers the child
  // inherited from the test process.
  if (pid == 0) ::_exit(0);
  // Must come before waitpid: an exited child keeps its process entry until it is reaped, and the
  // start time is read from that.
  const auto info = support::process_owner::read_process(pid);
  ::waitpid(pid, nullptr, 0);
  return {pid, info ? info->start_time : 1};
}

TEST(AgentOwner, ARunningManifestWhoseOwnerIsGoneReadsAsStopped) {
  const auto self = support::process_owner::current();
  const auto gone = gone_owner();
  struct Case {
    std::string name;
    std::string status;
    std::optional<support::process_owner::Owner> owner;
    bool stopped;
  };
  // Reading as stopped takes a running or backgrounded status, a recorded owner, and no live
  // process with both that pid and that start time. The start time is what tells a reused pid
  // apart: self.pid with start_time + 7 names a process that is not this one, so its owner counts
  // as gone. Without an owner nothing can be concluded, and the status stands.
  const Case cases[] = {
      {"running, owner alive", "running", self, false},
      {"running, owner gone", "running", gone, true},
      {"backgrounded, owner gone", " Backgrounded ", gone, true},
      {"running, pid now another process's", "running", support::process_owner::Owner{self.pid, self.start_time + 7},
       true},
      {"running, no owner recorded", "running", std::nullopt, false},
      {"completed, owner gone", "completed", gone, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreFixture f;
    AgentOutput m = f.make("agent-7");
    m.status = c.status;
    if (c.owner) {
      m.owner_pid = c.owner->pid;
      m.owner_start_time = c.owner->start_time;
    }
    ASSERT_TRUE(write_agent_manifest(m).has_value());
    // Kept as raw text, so that even a rewrite with equal values but another layout would show.
    const std::string before = f.dir.read(".velloq-agents/agent-7.json");

    auto read = read_manifest_from_store(f.dir.path(), "agent-7");
    auto listed = list_agent_snapshots_from_store(f.dir.path(), false);
    auto running = list_agent_snapshots_from_store(f.dir.path(), true);
    ASSERT_TRUE(listed.has_value() && running.has_value());
    ASSERT_EQ(listed->size(), 1u);
    if (c.stopped) {
      // A stopped agent reads as a value, like a finished one. A running one gives an error, so
      // the other branch, which holds both running and completed cases, looks at the listing
      // alone.
      ASSERT_TRUE(read.has_value()) << read.error();
      EXPECT_EQ(read->status, "stopped");
      EXPECT_EQ(read->error, "owner exited");
      EXPECT_EQ((*listed)[0].status, "stopped");
      EXPECT_TRUE(running->empty());
    } else {
      EXPECT_EQ((*listed)[0].status, c.status);
    }
    // Readers change nothing on disk.
    EXPECT_EQ(f.dir.read(".velloq-agents/agent-7.json"), before);
    // The next writer records it.
    EXPECT_EQ(record_orphaned_manifests(f.store), c.stopped ? 1u : 0u);
    const auto stored = parse_manifest(f.dir.read(".velloq-agents/agent-7.json")).value();
    EXPECT_EQ(stored.status, c.stopped ? "stopped" : c.status);
    if (c.stopped) {
      EXPECT_EQ(stored.error, "owner exited");
    }
  }
}

TEST(AgentOwner, TheOwnerIsWrittenAndReadBack) {
  StoreFixture f;
  AgentOutput m = f.make("agent-8");
  set_manifest_owner(m);
  EXPECT_EQ(m.owner_pid, ::getpid());
  ASSERT_TRUE(write_agent_manifest(m).has_value());
  const auto text = f.dir.read(".velloq-agents/agent-8.json");
  // Parsed as generic JSON to check the key names on disk; a round trip alone would also pass if
  // writer and reader shared a wrong name.
  const auto value = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(value["ownerPid"], ::getpid());
  EXPECT_EQ(value["ownerStartTime"], support::process_owner::current().start_time);
  EXPECT_EQ(parse_manifest(text).value(), m);
}

}  // namespace
