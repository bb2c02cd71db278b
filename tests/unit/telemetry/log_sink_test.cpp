#include "telemetry/log_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../test_support/temp_dir.h"
#include "telemetry/events.h"

namespace telemetry {
namespace {

namespace fs = std::filesystem;

using velq_test::TempDir;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_file(p));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

void write_size(const fs::path& p, std::uint64_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << std::string(size, 'x');
}

EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(QuennetLogSink, LineHasKeysInOrderAndALocalTimestamp) {
  TempDir dir;
  auto sink = QuennetLogSink::open_at(dir.path() / "velq.log");
  ASSERT_TRUE(sink);
  (*sink)->record(SessionStarted{"sess", "0.1.18", "/w", "prompt", "opus", 5});
  (*sink)->record(TraceRecord{"sess", 0, "turn_started", 6, nlohmann::json::object()});
  auto lines = lines_of(dir.path() / "velq.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(
      R"({"attributes":{"cwd":"/w","mode":"prompt","model":"opus","version":"0.1.18"},"component":"velq",)"
      R"("event":"session_started","level":"info","session_id":"sess","timestamp":")"))
      << lines[0];
  const std::regex ts(R"(.*"timestamp":"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{2}:\d{2}"\}$)");
  EXPECT_TRUE(std::regex_match(lines[0], ts)) << lines[0];
  // A trace record without attributes has no "attributes" key at all.
  EXPECT_TRUE(lines[1].starts_with(R"({"component":"velq","event":"turn_started","level":"info")")) << lines[1];
}

TEST(ExtractEventInfo, NamesLevelsAndAttributes) {
  nlohmann::json caller = {{"path", "caller"}, {"extra", 1}};
  struct Case {
    const char* name;
    TelemetryEvent event;
    std::string level;
    std::string event_name;
    std::string session_id;
    nlohmann::json attributes;
  };
  const Case cases[] = {
      {"analytics", AnalyticsEvent("cli", "started").with_property("k", "v"), "info", "event", "",
       {{"namespace", "cli"}, {"action", "started"}, {"k", "v"}}},
      {"started keeps the event's path", HttpRequestStarted{"s", "r", 2, "POST", "/v1/messages", 9, caller},
       "info", "request_started", "s",
       {{"path", "/v1/messages"}, {"extra", 1}, {"request_id", "r"}, {"attempt", 2}, {"method", "POST"},
        {"timestamp_ms", 9}}},
      {"failed is a warning",
       HttpRequestFailed{"s", "r", 1, "POST", "/p", "boom", true, 1, 3, 2, nlohmann::json::object()}, "warn",
       "request_failed", "s",
       {{"request_id", "r"}, {"attempt", 1}, {"method", "POST"}, {"path", "/p"}, {"error", "boom"},
        {"retryable", true}, {"start_timestamp_ms", 1}, {"end_timestamp_ms", 3}, {"duration_ms", 2}}},
      {"succeeded without provider id",
       HttpRequestSucceeded{"s", "r", 1, "POST", "/p", 200, std::nullopt, 1, 2, 1, nlohmann::json::object()},
       "info", "request_succeeded", "s",
       {{"request_id", "r"}, {"attempt", 1}, {"method", "POST"}, {"path", "/p"}, {"status", 200},
        {"start_timestamp_ms", 1}, {"end_timestamp_ms", 2}, {"duration_ms", 1}}},
      {"usage without cost", ResponseUsage{"s", "r", 1, 2, 3, 4, std::nullopt, std::nullopt, 7}, "info",
       "response_usage", "s",
       {{"request_id", "r"}, {"timestamp_ms", 7}, {"input_tokens", 1}, {"output_tokens", 2},
        {"cache_creation_input_tokens", 3}, {"cache_read_input_tokens", 4}}},
      {"usage with cost", ResponseUsage{"s", "r", 0, 0, 0, 0, 12, "USD", 7}, "info", "response_usage", "s",
       {{"request_id", "r"}, {"timestamp_ms", 7}, {"input_tokens", 0}, {"output_tokens", 0},
        {"cache_creation_input_tokens", 0}, {"cache_read_input_tokens", 0}, {"cost_units", 12},
        {"cost_currency", "USD"}}},
      {"response debug", HttpResponseDebug{"s", "r", 503, nlohmann::json{{"a", "b"}}, nlohmann::json(nullptr), 4}, "debug", "response_debug", "s",
       {{"request_id", "r"}, {"timestamp_ms", 4}, {"status", 503}, {"headers", {{"a", "b"}}}, {"body", nullptr}}},
      {"session ended", SessionEnded{"s", 3, 10, 20, 99, 1}, "info", "session_ended", "s",
       {{"total_turns", 3}, {"total_input_tokens", 10}, {"total_output_tokens", 20}, {"duration_ms", 99}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventInfo info = extract_event_info(c.event);
    EXPECT_EQ(level_of(c.event), c.level);
    EXPECT_EQ(info.event, c.event_name);
    EXPECT_EQ(info.session_id, c.session_id);
    EXPECT_EQ(info.attributes.get(), c.attributes);
  }
}

TEST(MaskSensitiveHeaders, HidesCredentialsOnly) {
  const std::string token40(40, 'a');
  auto masked = mask_sensitive_headers({{"authorization", "Bearer 0123456789" + token40.substr(10)},
                                        {"Authorization", "Bearer abcdef"},
                                        {"X-Api-Key", "  12345678  "},
                                        {"x-api-key", "sk-ant-é0123456789xyz"},
                                        {"content-type", "application/json"}});
  EXPECT_EQ(masked["authorization"], "Bearer ... (hidden)");
  EXPECT_EQ(masked["Authorization"], "Bearer ... (hidden)");
  EXPECT_EQ(masked["X-Api-Key"], "... (hidden)");
  EXPECT_EQ(masked["x-api-key"], "... (hidden)");  // not even a key's first characters
  EXPECT_EQ(masked["content-type"], "application/json");
  EXPECT_EQ(masked.size(), 5u);

  // A later pair with the same name wins.
  auto repeated = mask_sensitive_headers({{"a", "1"}, {"a", "2"}});
  EXPECT_EQ(repeated["a"], "2");
}

TEST(LogPath, ChosenFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  const Case cases[] = {
      {"parent process", {{"HOME", "/h"}}, "/h/.orvane/logs/velq.log"},
      {"child process, empty marker", {{"HOME", "/h"}, {"HALDRAK_CHILD_PROCESS", ""}}, "/h/.orvane/logs/quennet.log"},
      {"explicit path wins", {{"HOME", "/h"}, {"HALDRAK_CHILD_PROCESS", "1"}, {"VELQ_LOG_PATH", "rel/x.log"}},
       "rel/x.log"},
      {"explicit empty path", {{"HOME", "/h"}, {"VELQ_LOG_PATH", ""}}, ""},
  };
  for (const Case& c : cases) {
    auto p = log_path_with(env_of(c.env));
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->string(), c.expected) << c.name;
  }
  auto failed = QuennetLogSink::open_with(env_of({{"VELQ_LOG_PATH", ""}}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, std::errc::no_such_file_or_directory);
}

TEST(QuennetLogSink, CreatesAnOwnerOnlyDirectoryAndFile) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  auto sink = QuennetLogSink::open_with(env_of({{"HOME", home.string()}}));
  ASSERT_TRUE(sink) << sink.error().message;
  EXPECT_EQ((*sink)->path(), home / ".orvane" / "logs" / "velq.log");
  struct stat st {};
  ASSERT_EQ(::stat((home / ".orvane" / "logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((*sink)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One descriptor per log file in a process, however many sessions open it;
// it closes with its last user, and another file gets a sink of its own.
TEST(QuennetLogSink, OpenSharesOneSinkPerFile) {
  TempDir dir;
  const auto env = env_of({{"VELQ_LOG_PATH", (dir.path() / "a.log").string()}});
  auto first = QuennetLogSink::open_with(env);
  auto second = QuennetLogSink::open_with(env);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->get(), second->get());
  auto other = QuennetLogSink::open_with(env_of({{"VELQ_LOG_PATH", (dir.path() / "b.log").string()}}));
  ASSERT_TRUE(other);
  EXPECT_NE(other->get(), first->get());
  std::weak_ptr<QuennetLogSink> gone = *first;
  first->reset();
  second->reset();
  EXPECT_TRUE(gone.expired());
  auto reopened = QuennetLogSink::open_with(env);
  ASSERT_TRUE(reopened);
  (*reopened)->record(TraceRecord{"s", 0, "line", 0, nlohmann::json{{"n", 1}}});
  EXPECT_TRUE((*reopened)->enabled());
}

class Rotation : public ::testing::Test {
 protected:
  void SetUp() override {
    log = dir.path() / "velq.log";
    auto s = QuennetLogSink::open_at(log);
    ASSERT_TRUE(s);
    sink = *s;
    sink->set_error_writer([this](std::string_view m) { errors += m; });
  }
  void write_one() { sink->record(TraceRecord{"s", 0, "line", 0, nlohmann::json{{"n", 1}}}); }
  fs::path backup(int i) const { return fs::path(log.string() + "." + std::to_string(i)); }

  TempDir dir;
  fs::path log;
  std::shared_ptr<QuennetLogSink> sink;
  std::string errors;
};

TEST_F(Rotation, AtTheLimitTheLineStartsANewFile) {
  write_size(log, kLogRotateBytes - 1);
  write_one();
  EXPECT_GT(fs::file_size(log), kLogRotateBytes);
  EXPECT_FALSE(fs::exists(backup(1)));

  write_one();  // now over the limit: rotates first
  EXPECT_EQ(lines_of(log).size(), 1u);
  EXPECT_GT(fs::file_size(backup(1)), kLogRotateBytes);
  EXPECT_TRUE(errors.empty()) << errors;
}

TEST_F(Rotation, ExactlyTheLimitRotatesAndBackupsShift) {
  write_size(log, kLogRotateBytes);
  {
    std::ofstream(backup(1)) << "former one\n";
  }
  write_one();
  EXPECT_EQ(lines_of(log).size(), 1u);
  EXPECT_EQ(fs::file_size(backup(1)), kLogRotateBytes);
  EXPECT_EQ(read_file(backup(2)), "former one\n");
  EXPECT_FALSE(fs::exists(backup(3)));

  // Three backups at most: the oldest is dropped.
  {
    std::ofstream(backup(3)) << "oldest\n";
  }
  write_size(log, kLogRotateBytes);
  write_one();
  EXPECT_EQ(read_file(backup(3)), "former one\n");
  EXPECT_FALSE(fs::exists(log.string() + ".4"));
  EXPECT_TRUE(errors.empty()) << errors;
}

TEST_F(Rotation, UndeletableOldestBackupKeepsWritingToTheLiveFile) {
  fs::create_directories(backup(3) / "occupied");
  write_size(log, kLogRotateBytes);
  write_one();
  EXPECT_TRUE(errors.starts_with("[velq telemetry] Failed to rotate log: ")) << errors;
  EXPECT_GT(fs::file_size(log), kLogRotateBytes);
  EXPECT_FALSE(fs::exists(backup(1)));
}

TEST(QuennetLogSink, ConcurrentWritersNeverInterleave) {
  TempDir dir;
  auto sink = QuennetLogSink::open_at(dir.path() / "velq.log");
  ASSERT_TRUE(sink);
  const std::string payload(3000, 'p');
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) (*sink)->record(TraceRecord{"s", 0, "w", 0, nlohmann::json{{"t", t}, {"p", payload}}});
    });
  }
  for (auto& w : writers) w.join();
  auto lines = lines_of(dir.path() / "velq.log");
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& line : lines) {
    auto v = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v["attributes"]["p"], payload);
  }
}

}  // namespace
}  // namespace telemetry
