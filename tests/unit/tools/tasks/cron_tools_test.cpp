/*
 * Runs the cron tools by name through an empty handler table, against a real store file in a
 * temporary folder. The folder is made and published in the environment during static
 * initialization, and the fixture empties it before each test, so a test starts with no crons.json
 * at all. Tests go through two wrappers, one for an expected success and one for an expected
 * error. They then compare the answer with the file on disk or with a later CronList, which shows
 * whether a failed call left an entry behind.
 */
#include "tools/tasks/cron_tools.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/dispatch_context.h"
#include "../test_env.h"
#include "tools/dispatch.h"

namespace {

namespace fs = std::filesystem;
using tools::testing::parse;
using tools::testing::ScopedEnv;

// The process-wide registry reads its path once: point it at a folder of
// this test binary's own before any test runs.
const fs::path& store_dir() {
  // The lambda runs on the first call only; later calls return the same path, so the folder and
  // the variable cannot drift apart.
  static const fs::path dir = [] {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "velq-cron-tools-XXXXXX").string();
    fs::path made = ::mkdtemp(tmpl.data());
    ::setenv("VELLOQ_CRON_STORE", (made / "crons.json").c_str(), 1);
    return made;
  }();
  return dir;
}
// This initializer is what forces the first store_dir() call before main; SetUp reads the flag as
// a check that it happened.
const bool kStoreSet = !store_dir().empty();

class CronTools : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kStoreSet);
    // Takes away everything the last test left, including a directory planted as crons.json.tmp. A
    // folder that is already gone is no error here.
    fs::remove_all(store_dir());
    fs::create_directories(store_dir());
  }
  static void TearDownTestSuite() { fs::remove_all(store_dir()); }

  // The cron tools have no handler slot: an empty table runs them.
  static tools::ToolResult call_through(const std::string& tool, const std::string& input) {
    const tools::testing::HandlerTable handlers;
    return handlers.run(tool, parse(input));
  }
  // ASSERT macros cannot be used in a function that returns a value, so a refusal is recorded as a
  // failure and null JSON is returned.
  static nlohmann::json call(const std::string& tool, const std::string& input) {
    auto r = call_through(tool, input);
    EXPECT_TRUE(r.has_value()) << tool << ": " << (r ? "" : r.error());
    return r ? nlohmann::json::parse(*r) : nlohmann::json();
  }
  static std::string refusal(const std::string& tool, const std::string& input) {
    auto r = call_through(tool, input);
    EXPECT_FALSE(r.has_value()) << tool << ": " << (r ? *r : "");
    return r ? "" : r.error();
  }
  // Needs a store file that has been written: parsing the empty stream of a missing file throws.
  static nlohmann::json stored() {
    std::ifstream in(store_dir() / "crons.json");
    return nlohmann::json::parse(in);
  }

  // gtest builds a new fixture object for each test, so both variables are set before its SetUp
  // runs. UTC makes the schedule fields match the epoch arithmetic below.
  ScopedEnv tz_{"TZ", "UTC"};
  ScopedEnv switch_{"VELLOQ_DISABLE_CRON_TOOLS", std::nullopt};
};

TEST_F(CronTools, CreateAnswersTheEntryAndItsFirstDueTime) {
  auto r = call_through("CronCreate", R"({"schedule": "*/5 * * * *", "prompt": "check the build"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->find('\n') != std::string::npos, true);  // pretty
  const auto out = nlohmann::json::parse(*r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : out.items()) keys.push_back(k);
  // nlohmann::json iterates its keys in sorted order, so this checks which keys exist and not the
  // order they were printed in.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "cron_id", "description", "enabled", "next_run_at",
                                            "prompt", "schedule"}));
  EXPECT_TRUE(std::regex_match(out["cron_id"].get<std::string>(), std::regex("cron_[0-9a-f]{8,}_1")));
  EXPECT_TRUE(out["description"].is_null());
  EXPECT_EQ(out["enabled"], true);
  const auto created = out["created_at"].get<std::uint64_t>();
  const auto next = out["next_run_at"].get<std::uint64_t>();
  // Every fifth minute in UTC falls on an epoch second divisible by 300.
  EXPECT_EQ(next % 300, 0u);
  EXPECT_GT(next, created);
  // The gap is at most 300 seconds; the extra one covers a clock tick between the two readings.
  // Created at 599 but computed at 600, the next run is 900, which is 599 + 301.
  EXPECT_LE(next, created + 301);
  EXPECT_EQ(out["schedule"], "*/5 * * * *");
  const auto entry = stored()["crons"][0];
  EXPECT_EQ(entry["next_run_at"], next);
  EXPECT_EQ(entry["kind"], "cron");
  EXPECT_TRUE(entry["tz"].is_null());
}

TEST_F(CronTools, CreateCases) {
  struct Case {
    const char* input;
    nlohmann::json description;
    bool has_next;
  };
  // Six fields are accepted as well as five. 31 February never comes, yet the entry is made, with
  // a null next_run_at. An empty description stays an empty string, while an absent one becomes
  // null.
  const Case cases[] = {
      {R"({"schedule": "30 0 9 * * *", "prompt": "p"})", nullptr, true},
      {R"({"schedule": "0 0 31 2 *", "prompt": "p"})", nullptr, false},
      {R"({"schedule": "0 9 * * 1-5", "prompt": "p", "description": ""})", "", true},
      {R"({"schedule": "0 9 * * 1-5", "prompt": "p", "description": "weekdays"})", "weekdays", true},
  };
  std::set<std::string> ids;
  for (const Case& c : cases) {
    const auto out = call("CronCreate", c.input);
    EXPECT_EQ(out["description"], c.description) << c.input;
    EXPECT_EQ(!out["next_run_at"].is_null(), c.has_next) << c.input;
    ids.insert(out["cron_id"].get<std::string>());
  }
  // A set drops duplicates, so four members mean four distinct ids.
  EXPECT_EQ(ids.size(), 4u);
  EXPECT_EQ(stored()["crons"].size(), 4u);
}

TEST_F(CronTools, CreateRefusesBadSchedulesAndMakesNothing) {
  EXPECT_EQ(refusal("CronCreate", R"({"schedule": "* * *", "prompt": "p"})"),
            "cron schedule must have 5 fields, got: \"* * *\"");
  EXPECT_EQ(refusal("CronCreate", R"({"schedule": "60 * * * *", "prompt": "p"})"),
            "invalid cron expression \"60 * * * *\": minute: 60 is out of range 0-59");
  EXPECT_EQ(call("CronList", "{}")["count"], 0);
  // Neither the two refusals nor the listing may create the file.
  EXPECT_FALSE(fs::exists(store_dir() / "crons.json"));
}

TEST_F(CronTools, ListAndDelete) {
  const auto a = call("CronCreate", R"({"schedule": "0 9 * * *", "prompt": "a", "description": "d"})");
  const auto b = call("CronCreate", R"({"schedule": "0 10 * * *", "prompt": "b"})");
  const auto list = call("CronList", "[1, 2]");  // the input is not looked at
  ASSERT_EQ(list["count"], 2);
  const auto first = list["crons"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  // A listed entry carries last_run_at and run_count, where the answer to CronCreate has
  // next_run_at.
  EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "cron_id", "description", "enabled", "last_run_at",
                                            "prompt", "run_count", "schedule"}));
  EXPECT_EQ(first["cron_id"], a["cron_id"]);
  EXPECT_EQ(first["description"], "d");
  EXPECT_TRUE(first["last_run_at"].is_null());
  EXPECT_EQ(first["run_count"], 0);
  EXPECT_EQ(list["crons"][1]["cron_id"], b["cron_id"]);

  const auto removed = call("CronDelete", nlohmann::json{{"cron_id", a["cron_id"]}}.dump());
  EXPECT_EQ(removed, (nlohmann::json{{"cron_id", a["cron_id"]},
                                     {"message", "Cron entry removed"},
                                     {"schedule", "0 9 * * *"},
                                     {"status", "deleted"}}));
  call("CronDelete", nlohmann::json{{"cron_id", b["cron_id"]}}.dump());
  EXPECT_EQ(call("CronList", "{}"), (nlohmann::json{{"count", 0}, {"crons", nlohmann::json::array()}}));
  EXPECT_EQ(refusal("CronDelete", R"({"cron_id": "cron_never"})"), "cron not found: cron_never");
}

TEST_F(CronTools, AFailedStoreWriteFailsTheCall) {
  // A directory sitting at the temporary file's path makes the write fail for any user, root
  // included.
  fs::create_directory(store_dir() / "crons.json.tmp");
  EXPECT_EQ(refusal("CronCreate", R"({"schedule": "* * * * *", "prompt": "p"})"),
            "write crons.json: Is a directory (os error 21)");
  // The entry must not survive in the listing when its write failed.
  EXPECT_EQ(call("CronList", "{}")["count"], 0);
}

TEST_F(CronTools, AStoreInAReadOnlyFolderFailsTheCall) {
  // Root passes over the permission bits, so the expected error would not occur. Mode 0555 still
  // allows the folder to be read and searched, which the listing below relies on.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  ::chmod(store_dir().c_str(), 0555);
  EXPECT_EQ(refusal("CronCreate", R"({"schedule": "* * * * *", "prompt": "p"})"),
            "write crons.json: Permission denied (os error 13)");
  EXPECT_EQ(call("CronList", "{}")["count"], 0);
  ::chmod(store_dir().c_str(), 0755);
}

}  // namespace
