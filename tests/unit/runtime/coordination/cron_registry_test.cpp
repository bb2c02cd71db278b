#include "runtime/coordination/cron_registry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/time.h"
#include "test_support.h"

namespace {

using runtime::cron_registry::CronEntry;
using runtime::cron_registry::CronKind;
using runtime::cron_registry::CronRegistry;
namespace fs = std::filesystem;

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point{std::chrono::seconds{seconds}};
}

// The members are initialised in the order they are declared, and `store` is built from `dir`, so
// `dir` has to stay above it. Copies of the fixture's clock pointer go to the registries, which is
// why a test can open a registry first and move the time afterwards.
struct Fixture {
  velq_test::TempDir dir;
  // 1700000000 is 6553f100 in hex, the middle part of the ids that are made while a test leaves
  // the clock alone.
  std::shared_ptr<support::time::ManualClock> clock = std::make_shared<support::time::ManualClock>(at(1700000000));
  fs::path store = dir.path() / "crons.json";
  // Each call gives a new registry on the same file, so calling it twice stands for two users of
  // one store.
  CronRegistry open() const { return CronRegistry::open_with(store, clock); }
  std::string file() const { return dir.read("crons.json"); }
  void write(std::string_view text) const { dir.write("crons.json", text); }
};

// Takes the text after the last underscore, so "cron_6553f100_12" gives "12". With no underscore,
// rfind returns npos, adding 1 wraps to 0 and the whole id comes back.
std::string counter_part(const std::string& id) { return id.substr(id.rfind('_') + 1); }

// One stored entry with every field given, for the bookkeeping cases.
constexpr std::string_view kStoredEntry = R"({"counter": 3, "crons": [{
  "cron_id": "cron_00000001_3", "schedule": "0 9 * * *", "prompt": "p", "description": "d",
  "enabled": false, "created_at": 10, "updated_at": 11, "last_run_at": 12, "run_count": 4,
  "name": "n", "kind": "every", "tz": "UTC", "cwd": "/w", "next_run_at": 13,
  "last_status": "error", "last_error": "old", "retry_count": 2, "max_retries": 5}]})";

// Opening alone must not create the file; the first successful create does.
TEST(CronRegistry, AMissingStoreStartsEmptyAndIsWrittenWithTheFirstEntry) {
  Fixture f;
  auto registry = f.open();
  EXPECT_EQ(registry.len(), 0u);
  EXPECT_FALSE(fs::exists(f.store));
  auto e = registry.create("*/5 * * * *", "p", std::nullopt);
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->cron_id, "cron_6553f100_1");
  // Comparing the whole text fixes the key order, the two-space indent, the nulls written for
  // unset fields and the missing newline at the end. A new stored field has to be added here and
  // to the key list in AbsentKeysTakeTheirDefaultsAndAreWrittenBack.
  EXPECT_EQ(f.file(), R"({
  "version": 1,
  "counter": 1,
  "crons": [
    {
      "cron_id": "cron_6553f100_1",
      "schedule": "*/5 * * * *",
      "prompt": "p",
      "description": null,
      "enabled": true,
      "created_at": 1700000000,
      "updated_at": 1700000000,
      "last_run_at": null,
      "run_count": 0,
      "name": null,
      "kind": "cron",
      "tz": null,
      "cwd": null,
      "next_run_at": null,
      "last_status": null,
      "last_error": null,
      "retry_count": 0,
      "max_retries": 3,
      "claim": null
    }
  ]
})");
  // The counter stays at 1 although the list is empty again, so the next entry gets number 2 and
  // the removed id is not handed out a second time.
  ASSERT_TRUE(registry.remove(e->cron_id).has_value());
  EXPECT_EQ(f.file(), "{\n  \"version\": 1,\n  \"counter\": 1,\n  \"crons\": []\n}");
}

// Each store is read, then one entry is created, because the number in the new id shows which
// counter the registry took from the text.
TEST(CronRegistry, ReadsStoresAndTheirCounter) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t entries;  // 0 for a store read as empty
    std::string next_counter;
  };
  // The next number is one above the larger of the stored counter and the numbers that end the
  // ids: counter 2 with an id ending in _7 gives 8. An ending of "+4" counts as 4, while "abc"
  // adds nothing. In a store that reads as empty the ids do not count either, so a_5 there is
  // followed by 1 and not 6.
  const Case cases[] = {
      {"empty object", "{}", 0, "1"},
      {"counter below an id", R"({"counter": 2, "crons": [)"
                              R"({"cron_id": "cron_00000000_7", "schedule": "s", "prompt": "p", "enabled": true,)"
                              R"( "created_at": 1, "updated_at": 1, "run_count": 0}]})",
       1, "8"},
      {"id ending in letters", R"({"crons": [{"cron_id": "cron_x_abc", "schedule": "s", "prompt": "p",)"
                               R"( "enabled": true, "created_at": 1, "updated_at": 1, "run_count": 0}]})",
       1, "1"},
      {"id with a plus", R"({"crons": [{"cron_id": "job_+4", "schedule": "s", "prompt": "p",)"
                         R"( "enabled": true, "created_at": 1, "updated_at": 1, "run_count": 0}]})",
       1, "5"},
      {"unknown keys", R"({"version": 9, "extra": [1], "crons": [{"cron_id": "a_1", "schedule": "s",)"
                       R"( "prompt": "p", "enabled": true, "created_at": 1, "updated_at": 1, "run_count": 0, "x": 1}]})",
       1, "2"},
      // Unreadable stores read as empty.
      {"missing enabled", R"({"crons": [{"cron_id": "a_5", "schedule": "s", "prompt": "p",)"
                          R"( "created_at": 1, "updated_at": 1, "run_count": 0}]})",
       0, "1"},
      {"kind Cron", R"({"crons": [{"cron_id": "a_5", "schedule": "s", "prompt": "p", "enabled": true,)"
                    R"( "created_at": 1, "updated_at": 1, "run_count": 0, "kind": "Cron"}]})",
       0, "1"},
      {"repeated key", R"({"counter": 1, "counter": 2})", 0, "1"},
      {"negative time", R"({"crons": [{"cron_id": "a_5", "schedule": "s", "prompt": "p", "enabled": true,)"
                        R"( "created_at": -1, "updated_at": 1, "run_count": 0}]})",
       0, "1"},
      {"retry_count past 32 bits", R"({"crons": [{"cron_id": "a_5", "schedule": "s", "prompt": "p",)"
                                   R"( "enabled": true, "created_at": 1, "updated_at": 1, "run_count": 0,)"
                                   R"( "retry_count": 4294967296}]})",
       0, "1"},
      {"not JSON", "{crons", 0, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.write(c.text);
    auto registry = f.open();
    EXPECT_EQ(registry.len(), c.entries);
    // Creating over an unreadable store prints a notice, which would clutter the test output.
    // GoogleTest allows one stderr capture at a time, so it is ended before the ASSERT below,
    // which may leave the function early.
    testing::internal::CaptureStderr();
    auto e = registry.create("s", "p", std::nullopt);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(counter_part(e->cron_id), c.next_counter);
    EXPECT_EQ(registry.len(), c.entries + 1);
  }
}

// The stored entry holds the required keys and an explicit null description. A null and an absent
// key must both read as no value.
TEST(CronRegistry, AbsentKeysTakeTheirDefaultsAndAreWrittenBack) {
  Fixture f;
  f.write(R"({"crons": [{"cron_id": "cron_1_1", "schedule": " s ", "prompt": "p", "enabled": true,)"
          R"( "created_at": 5, "updated_at": 6, "run_count": 0, "description": null}]})");
  auto registry = f.open();
  auto e = registry.get("cron_1_1");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, CronKind::cron);
  EXPECT_EQ(e->retry_count, 0u);
  EXPECT_EQ(e->max_retries, 3u);
  // The spaces around the schedule survive reading; the registry hands the text back as it was
  // stored.
  EXPECT_EQ(e->schedule, " s ");
  EXPECT_FALSE(e->description || e->tz || e->next_run_at || e->last_run_at || e->name || e->cwd);
  // Setting an empty next run on an entry that has none changes no value but makes the registry
  // save, which is how the defaults get into the file.
  ASSERT_TRUE(registry.set_next_run("cron_1_1", std::nullopt).has_value());
  // ordered_json keeps the keys as they stand in the file. Plain json would sort them by name and
  // the order check below would compare the wrong thing.
  const auto written = nlohmann::ordered_json::parse(f.file())["crons"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"cron_id", "schedule", "prompt", "description", "enabled", "created_at",
                                            "updated_at", "last_run_at", "run_count", "name", "kind", "tz", "cwd",
                                            "next_run_at", "last_status", "last_error", "retry_count", "max_retries",
                                            "claim"}));
  EXPECT_TRUE(written["description"].is_null());
  EXPECT_TRUE(written["tz"].is_null());
  EXPECT_EQ(written["kind"], "cron");
  EXPECT_EQ(written["max_retries"], 3);
}

// The middle part of an id is the clock's seconds in hex, padded to at least eight digits, and the
// last part is the counter, which keeps two ids made in the same second apart.
TEST(CronRegistry, IdsCarryTheClockAndTheCounter) {
  Fixture f;
  // Times are stored unsigned, so a clock before 1970 is taken as 0 and does not wrap to a huge
  // number.
  f.clock->set(at(-5));  // before 1970
  auto registry = f.open();
  auto first = registry.create("s", "p", std::nullopt);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cron_id, "cron_00000000_1");
  EXPECT_EQ(first->created_at, 0u);
  EXPECT_EQ(first->updated_at, 0u);

  f.clock->set(at(1700000000));
  auto a = registry.create("s", "p", std::nullopt);
  auto b = registry.create("s", "p", std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cron_id, "cron_6553f100_2");
  EXPECT_EQ(b->cron_id, "cron_6553f100_3");
  // Eight digits is a minimum width and not a limit: nine digits are written in full.
  f.clock->set(at(0x1'2345'6789));  // more than eight hex digits
  EXPECT_EQ(registry.create("s", "p", std::nullopt)->cron_id, "cron_123456789_4");
}

// The entry created first gets the latest creation time, so a list in order of insertion or of
// counter would fail here. Seconds 100 and 200 are 64 and c8 in hex.
TEST(CronRegistry, ListsByCreationThenIdInByteOrder) {
  Fixture f;
  auto registry = f.open();
  f.clock->set(at(200));
  ASSERT_TRUE(registry.create("late", "p", std::nullopt));
  f.clock->set(at(100));
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(registry.create("early", "p", std::nullopt)->cron_id);
  // ids[2] carries counter 4, since "late" took 1. Disabling it must drop it from list(true) and
  // leave it in list(false).
  ASSERT_TRUE(registry.disable(ids[2]).has_value());

  std::vector<std::string> listed;
  for (const CronEntry& e : registry.list(false)) listed.push_back(e.cron_id);
  // Counters 2..11 at second 100 sort as text: _10 and _11 before _2.
  EXPECT_EQ(listed, (std::vector<std::string>{"cron_00000064_10", "cron_00000064_11", "cron_00000064_2",
                                              "cron_00000064_3", "cron_00000064_4", "cron_00000064_5",
                                              "cron_00000064_6", "cron_00000064_7", "cron_00000064_8",
                                              "cron_00000064_9", "cron_000000c8_1"}));
  std::vector<std::string> enabled;
  for (const CronEntry& e : registry.list(true)) enabled.push_back(e.cron_id);
  EXPECT_EQ(enabled.size(), 10u);
  EXPECT_EQ(std::count(enabled.begin(), enabled.end(), ids[2]), 0);
  // The store holds them in list order too.
  const auto stored = nlohmann::json::parse(f.file())["crons"];
  ASSERT_EQ(stored.size(), 11u);
  EXPECT_EQ(stored[0]["cron_id"], "cron_00000064_10");
  EXPECT_EQ(stored[10]["cron_id"], "cron_000000c8_1");
}

// Each status starts from the same stored entry, with 4 runs, last run at 12 and 2 retries. "ok"
// and "error" move these to 5, 500 and 0. Other texts, "OK" in capitals among them, leave the
// three as they were, yet the status, error, next run and update time are still written.
TEST(CronRegistry, RecordResultCountsOnlyOkAndError) {
  struct Case {
    std::string status;
    bool counted;
  };
  for (const Case& c : {Case{"ok", true}, Case{"error", true}, Case{"skipped", false}, Case{"OK", false}}) {
    SCOPED_TRACE(c.status);
    Fixture f;
    f.write(kStoredEntry);
    auto registry = f.open();
    f.clock->set(at(500));
    ASSERT_TRUE(registry.record_result("cron_00000001_3", c.status, std::nullopt, 900).has_value());
    const CronEntry e = *registry.get("cron_00000001_3");
    EXPECT_EQ(e.run_count, c.counted ? 5u : 4u);
    EXPECT_EQ(e.last_run_at, c.counted ? std::optional<std::uint64_t>(500) : std::optional<std::uint64_t>(12));
    EXPECT_EQ(e.retry_count, c.counted ? 0u : 2u);
    EXPECT_EQ(e.last_status, c.status);
    EXPECT_EQ(e.last_error, std::nullopt);  // no error given clears the old one
    EXPECT_EQ(e.next_run_at, std::optional<std::uint64_t>(900));
    EXPECT_EQ(e.updated_at, 500u);
    EXPECT_EQ(e.max_retries, 5u);
  }
  // With the arguments the other way round, a given error is stored and an empty next run clears
  // the stored 13.
  Fixture f;
  f.write(kStoredEntry);
  auto registry = f.open();
  ASSERT_TRUE(registry.record_result("cron_00000001_3", "error", "boom", std::nullopt).has_value());
  EXPECT_EQ(registry.get("cron_00000001_3")->last_error, "boom");
  EXPECT_EQ(registry.get("cron_00000001_3")->next_run_at, std::nullopt);
}

// The stored entry is disabled, has 2 retries and was updated at 11, so each call below shows
// which of these it touches.
TEST(CronRegistry, EnablingClearsRetriesAndNextRunLeavesUpdatedAt) {
  Fixture f;
  f.write(kStoredEntry);
  auto registry = f.open();
  const std::string id = "cron_00000001_3";

  f.clock->set(at(600));
  // Planning the next run is not counted as an edit: the clock says 600 but updated_at stays 11.
  ASSERT_TRUE(registry.set_next_run(id, 1234).has_value());
  EXPECT_EQ(registry.get(id)->next_run_at, std::optional<std::uint64_t>(1234));
  EXPECT_EQ(registry.get(id)->updated_at, 11u);

  // The entry is already disabled, and the call still stamps updated_at. The retries are cleared
  // by enabling, not by each call of set_enabled.
  ASSERT_TRUE(registry.set_enabled(id, false).has_value());
  EXPECT_EQ(registry.get(id)->retry_count, 2u);
  EXPECT_EQ(registry.get(id)->updated_at, 600u);

  f.clock->set(at(700));
  ASSERT_TRUE(registry.set_enabled(id, true).has_value());
  EXPECT_TRUE(registry.get(id)->enabled);
  EXPECT_EQ(registry.get(id)->retry_count, 0u);
  EXPECT_EQ(registry.get(id)->updated_at, 700u);
}

TEST(CronRegistry, UnknownIdsChangeNothing) {
  Fixture f;
  f.write(kStoredEntry);
  auto registry = f.open();
  // The stored text is laid out differently from what the registry writes and lacks some of its
  // keys, so any save, even one with equal values, would show up as a difference at the end.
  const std::string before = f.file();
  const std::string text = "cron not found: cron_nope";
  EXPECT_EQ(registry.remove("cron_nope").error(), text);
  EXPECT_EQ(registry.set_enabled("cron_nope", true).error(), text);
  EXPECT_EQ(registry.disable("cron_nope").error(), text);
  EXPECT_EQ(registry.set_next_run("cron_nope", 1).error(), text);
  EXPECT_EQ(registry.record_result("cron_nope", "ok", std::nullopt, std::nullopt).error(), text);
  EXPECT_FALSE(registry.get("cron_nope").has_value());
  EXPECT_EQ(f.file(), before);
}

// The registry writes to a temporary file beside the store. A folder under that name makes the
// write fail while the store itself stays readable. The second store has no extension, and its
// temporary name still ends in .json.tmp.
TEST(CronRegistry, AFailedWriteIsReportedAndChangesNothing) {
  struct Case {
    const char* store;
    const char* temporary;  // made a folder, so the write fails
  };
  for (const Case& c : {Case{"crons.json", "crons.json.tmp"}, Case{"jobs", "jobs.json.tmp"}}) {
    SCOPED_TRACE(c.store);
    Fixture f;
    auto registry = CronRegistry::open_with(f.dir.path() / c.store, f.clock);
    ASSERT_TRUE(registry.create("s", "p", std::nullopt).has_value());
    const std::string before = f.dir.read(c.store);
    // Made after the first create, which needs the temporary name free, so there is a stored entry
    // that the failed calls could damage.
    fs::create_directory(f.dir.path() / c.temporary);
    auto failed = registry.create("s2", "p", std::nullopt);
    ASSERT_FALSE(failed.has_value());
    // The text says crons.json for the store called jobs as well: it is fixed and does not follow
    // the path.
    EXPECT_EQ(failed.error(), "write crons.json: Is a directory (os error 21)");
    EXPECT_EQ(registry.len(), 1u);
    EXPECT_EQ(f.dir.read(c.store), before);
    // Removing goes through the same write, so it fails too and the entry must still be listed.
    EXPECT_FALSE(registry.remove(registry.list(false)[0].cron_id).has_value());
    EXPECT_EQ(registry.len(), 1u);
  }
}

TEST(CronRegistry, AStoreInAReadOnlyFolderFailsWithTheWriteError) {
  // Root is not held back by the folder's mode, so the create would succeed and the case would
  // prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  Fixture f;
  // Mode 0555 keeps reading and entering the folder possible but not adding files. The registry
  // can therefore find that no store exists, and the failure comes from the write.
  const fs::path locked = f.dir.path() / "locked";
  fs::create_directory(locked);
  ::chmod(locked.c_str(), 0555);
  auto registry = CronRegistry::open_with(locked / "crons.json", f.clock);
  auto failed = registry.create("s", "p", std::nullopt);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "write crons.json: Permission denied (os error 13)");
  EXPECT_EQ(registry.list(false).size(), 0u);
}

TEST(CronRegistry, AnUnreadableStoreIsKeptByteForByteBeforeTheFirstWrite) {
  // The first text is broken JSON; the second is well formed apart from a byte that is not valid
  // UTF-8. Both must come back byte for byte, so the copy cannot go through a parse and a dump.
  for (std::string_view bytes : {std::string_view("{\"crons\": [oops"), std::string_view("{\"counter\": \"\xff\"}")}) {
    Fixture f;
    f.write(bytes);
    auto registry = f.open();
    EXPECT_EQ(registry.list(false).size(), 0u);
    EXPECT_EQ(f.file(), bytes);  // reading sets nothing aside
    testing::internal::CaptureStderr();
    ASSERT_TRUE(registry.create("s", "p", std::nullopt).has_value());
    const std::string err = testing::internal::GetCapturedStderr();
    // The suffix is the clock's time in seconds. The clock does not move in this test, so the
    // second bad store meets a name already taken and gets .1 added.
    const fs::path kept = f.dir.path() / "crons.json.corrupt-1700000000";
    EXPECT_EQ(f.dir.read("crons.json.corrupt-1700000000"), bytes);
    EXPECT_EQ(err, "velq: the cron store " + f.store.string() + " could not be read; it was kept as " +
                       kept.string() + "\n");
    EXPECT_EQ(registry.len(), 1u);
    // A second bad store in the same second keeps the first one too.
    f.write(bytes);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(registry.create("s", "p", std::nullopt).has_value());
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.dir.read("crons.json.corrupt-1700000000.1"), bytes);
    EXPECT_EQ(f.dir.read("crons.json.corrupt-1700000000"), bytes);
  }
}

// Unlike create, a claim does not move the bad store away and start afresh. It returns an error
// and leaves the file in place.
TEST(CronRegistry, ClaimingFromAnUnreadableStoreFailsNamingItAndWritesNothing) {
  Fixture f;
  const std::string bytes = "{\"crons\": [oops";
  f.write(bytes);
  auto registry = f.open();
  // Two ticks show that the first failure leaves nothing behind that would let the second one pass
  // as an empty store.
  for (int tick = 0; tick < 2; ++tick) {
    auto claimed = registry.claim_next_due(2'000'000'000, [](const CronEntry&) { return std::nullopt; });
    ASSERT_FALSE(claimed.has_value());
    // Looks for the part with the path and not for equality, as the message may carry more text
    // around it.
    EXPECT_NE(claimed.error().find("cannot read the cron store " + f.store.string()), std::string::npos)
        << claimed.error();
  }
  EXPECT_EQ(f.file(), bytes);
  EXPECT_FALSE(fs::exists(f.dir.path() / "crons.json.corrupt-1700000000"));
}

// Both registries are opened before there is any entry. If one kept a copy from opening, its next
// write would drop the other's entries or hand out a number twice.
TEST(CronRegistry, RegistriesOnOneStoreKeepEachOthersEntries) {
  Fixture f;
  auto a = f.open();
  auto b = f.open();
  std::set<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    ids.insert(a.create("a", "p", std::nullopt)->cron_id);
    ids.insert(b.create("b", "p", std::nullopt)->cron_id);
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(nlohmann::json::parse(f.file())["crons"].size(), 20u);
  EXPECT_EQ(a.len(), 20u);
  // The first id in the set ends in _1 and was made by `a`, so `b` removes an entry that is not
  // its own and `a` must notice.
  ASSERT_TRUE(b.remove(*ids.begin()).has_value());
  EXPECT_EQ(a.len(), 19u);

  // At the same time, from threads with registries of their own.
  Fixture g;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    // One registry for each thread, so a lock held inside a single object would not be enough.
    // Reading the store, taking the number and writing must be one step across registries.
    // Otherwise fewer than 100 entries or a counter below 100 would remain after 4 times 25
    // creates.
    writers.emplace_back([&g] {
      auto r = g.open();
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(r.create("s", "p", std::nullopt).has_value());
    });
  }
  for (auto& w : writers) w.join();
  const auto stored = nlohmann::json::parse(g.file());
  EXPECT_EQ(stored["crons"].size(), 100u);
  EXPECT_EQ(stored["counter"], 100);
}

TEST(CronRegistry, StorePathFollowsTheVariableUnlessEmpty) {
  // Sets the folder of the default path, so the result does not depend on the environment the
  // tests run in.
  velq_test::ScopedEnvVar home("VELLOQ_CONFIG_HOME", "/cfg");
  {
    velq_test::ScopedEnvVar store("VELLOQ_CRON_STORE", "/elsewhere/jobs.json");
    EXPECT_EQ(runtime::cron_registry::cron_store_path(), fs::path("/elsewhere/jobs.json"));
  }
  {
    // An empty value counts as not set and gives the default, not an empty path.
    velq_test::ScopedEnvVar store("VELLOQ_CRON_STORE", "");
    EXPECT_EQ(runtime::cron_registry::cron_store_path(), fs::path("/cfg/crons.json"));
  }
  velq_test::ScopedEnvVar store("VELLOQ_CRON_STORE", std::nullopt);
  EXPECT_EQ(runtime::cron_registry::cron_store_path(), fs::path("/cfg/crons.json"));
}

// ---- claims of firings ----

using support::process_owner::Owner;

// Owners by pid: 100 is this registry's process, 200 another live one,
// 300 a process that is gone and 400 a pid taken over by a process started
// later (another start time).
struct ClaimFixture : Fixture {
  const Owner self{100, 1000};
  // Opens the store on behalf of a given process. The callback answers whether an owner is gone,
  // and the start time is compared along with the pid: owner {400, 4000} is gone because pid 400
  // now belongs to a process started at 4001.
  CronRegistry as(Owner owner) const {
    return CronRegistry::open_with(store, clock, owner, [](const Owner& o) {
      if (o.pid == 100) return o.start_time != 1000;
      if (o.pid == 200) return o.start_time != 2000;
      if (o.pid == 400) return o.start_time != 4001;
      return true;
    });
  }
  // Hides Fixture::open, which passes no owner. It is not virtual, so calling through a Fixture
  // reference would get the other one.
  CronRegistry open() const { return as(self); }
};

// Plans the following occurrence for claim_next_due by counting from the planned time and not from
// the clock: 1700000000 gives 1700000060 however late the tick is.
std::optional<std::uint64_t> plus_60(const CronEntry& e) {
  return e.next_run_at ? std::optional<std::uint64_t>(*e.next_run_at + 60) : std::nullopt;
}

TEST(CronClaims, AClaimRecordsWhoFiredAndWhen) {
  ClaimFixture f;
  auto registry = f.open();
  auto e = registry.create_full({"60", "p", std::nullopt, std::nullopt, std::nullopt, std::nullopt, CronKind::every});
  ASSERT_TRUE(e.has_value());
  ASSERT_TRUE(registry.set_next_run(e->cron_id, 1700000000).has_value());
  auto claimed = registry.claim_next_due(1700000000, plus_60);
  // There are two layers: the outer one holds an error, the inner one is empty when no entry was
  // fired. Both are checked before the claim counts as made.
  ASSERT_TRUE(claimed.has_value() && *claimed) << (claimed ? "" : claimed.error());
  const auto stored = nlohmann::json::parse(f.file())["crons"][0];
  // The start time is stored beside the pid, since a pid alone could later belong to another
  // process. The next run has already moved on by 60 at this point, before any outcome is
  // recorded.
  EXPECT_EQ(stored["claim"], (nlohmann::json{{"pid", 100}, {"start_time", 1000}, {"claimed_at", 1700000000}}));
  EXPECT_EQ(stored["next_run_at"], 1700000060);
  // The outcome takes the claim away.
  ASSERT_TRUE(registry.record_result(e->cron_id, "ok", std::nullopt, 1700000060).has_value());
  EXPECT_FALSE(registry.get(e->cron_id)->claim.has_value());
}

// What a later tick does with a claim, by its owner's state and the kind of entry.
TEST(CronClaims, ALaterTickSettlesClaimsByTheirOwner) {
  // The owner's state decides whether the old firing is recorded as interrupted. The kind then
  // decides whether the entry may fire again, which a one-shot must not do even when its run was
  // cut off.
  struct Case {
    std::string_view name;
    Owner owner;
    CronKind kind;
    bool interrupted;  // recorded as interrupted
    bool fires;        // the tick then fires the entry again
  };
  const Case cases[] = {
      {"owner alive, recurring", {200, 2000}, CronKind::every, false, false},
      {"owner alive, one-shot", {200, 2000}, CronKind::at, false, false},
      {"owner gone, recurring", {300, 3000}, CronKind::every, true, true},
      {"owner gone, one-shot", {300, 3000}, CronKind::at, true, false},
      {"pid recycled, recurring", {400, 4000}, CronKind::every, true, true},
      {"pid recycled, one-shot", {400, 4000}, CronKind::at, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    ClaimFixture f;
    f.clock->set(at(1699999000));
    const std::string schedule = c.kind == CronKind::at ? "1699999000" : "60";
    auto made = f.as(c.owner).create_full({schedule, "p", std::nullopt, std::nullopt, std::nullopt, std::nullopt, c.kind});
    ASSERT_TRUE(made.has_value());
    // Each call to `as` opens another registry, so the claim reaches the later tick through the
    // file alone.
    ASSERT_TRUE(f.as(c.owner).set_next_run(made->cron_id, 1699999000).has_value());
    // The owner's firing claims the occurrence at 1699999000...
    auto first = f.as(c.owner).claim_next_due(1699999000, plus_60);
    ASSERT_TRUE(first.has_value() && *first);
    // ...and a tick of this process comes later, when the next one is due too.
    f.clock->set(at(1700000000));
    auto second = f.open().claim_next_due(1700000000, plus_60);
    ASSERT_TRUE(second.has_value()) << second.error();
    // A tick that fires nothing is still a success, with an empty inner value.
    EXPECT_EQ(second->has_value(), c.fires);
    const CronEntry e = *f.open().get(made->cron_id);
    if (c.interrupted) {
      EXPECT_EQ(e.last_status, "interrupted");
      // The interrupted run is dated by its claim, 1699999000, and not by the tick that found it
      // at 1700000000. It also counts as a run.
      EXPECT_EQ(e.last_run_at, 1699999000u);
      EXPECT_EQ(e.run_count, 1u);
      ASSERT_TRUE(e.last_error.has_value());
      EXPECT_NE(e.last_error->find(std::to_string(c.owner.pid)), std::string::npos) << *e.last_error;
    } else {
      EXPECT_FALSE(e.last_status.has_value());
      EXPECT_EQ(e.run_count, 0u);
      // A live owner keeps its claim even though the next occurrence, 1699999060, is long due.
      // This holds the entry back from running twice at once.
      EXPECT_EQ(e.claim->owner(), c.owner);
    }
    if (c.kind == CronKind::at) {
      // A one-shot entry stays disabled with its status: the user decides.
      EXPECT_FALSE(e.enabled);
      if (c.interrupted) {
        EXPECT_FALSE(e.claim.has_value());
      }
    } else {
      EXPECT_TRUE(e.enabled);
      // Its next occurrence is the one the claim planned; a fired one moves on.
      EXPECT_EQ(e.next_run_at, c.fires ? 1699999120u : 1699999060u);
      // The first claim moved the next run from 1699999000 to 1699999060. When this tick fires
      // that one, it moves on to 1699999120 and the claim passes to this process.
      if (c.fires) {
        EXPECT_EQ(e.claim->owner(), f.self);
      }
    }
  }
}

// No next run is set here: claiming by id does not wait for a due time. It does follow the same
// owner check as a tick.
TEST(CronClaims, RunByIdTakesOverAGoneClaimAndRefusesALiveOne) {
  ClaimFixture f;
  auto made = f.open().create_full({"60", "p", std::nullopt, std::nullopt, std::nullopt, std::nullopt, CronKind::every});
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(f.as({300, 3000}).claim(made->cron_id).has_value());
  auto taken = f.open().claim(made->cron_id);
  ASSERT_TRUE(taken.has_value()) << taken.error();
  CronEntry e = *f.open().get(made->cron_id);
  EXPECT_EQ(e.last_status, "interrupted");
  EXPECT_EQ(e.claim->owner(), f.self);
  // Process 200 is alive too, but what counts is the holder: pid 100 with start time 1000 is still
  // running, so the claim is refused and stays as it was.
  auto refused = f.as({200, 2000}).claim(made->cron_id);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "cron " + made->cron_id + " is already being fired by pid 100");
  EXPECT_EQ(f.open().get(made->cron_id)->claim->owner(), f.self);
  EXPECT_EQ(f.open().claim("cron_nope").error(), "cron not found: cron_nope");
}

// A missing store is an empty list and no error, while a file that cannot be parsed is an error.
// Plain list gives an empty list in both cases, so a caller that must tell them apart needs
// list_checked.
TEST(CronStore, AnUnreadableStoreIsAnErrorThatNamesIt) {
  Fixture f;
  auto registry = f.open();
  auto empty = registry.list_checked(false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  f.write("{ not json");
  auto broken = registry.list_checked(false);
  ASSERT_FALSE(broken.has_value());
  // The path is followed by a colon and the reason, which the test leaves open.
  EXPECT_TRUE(broken.error().starts_with("cannot read the cron store " + f.store.string() + ": ")) << broken.error();
  EXPECT_TRUE(registry.list(false).empty());
}

}  // namespace
