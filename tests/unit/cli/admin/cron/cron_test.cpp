#include "cli/admin/cron.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace cli::cron;
using runtime::cron_registry::CronKind;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velq-cron-XXXXXX").string();
    path_ = std::filesystem::canonical(::mkdtemp(tmpl.data()));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A command environment over a scratch store, its output kept, its turns
// counted.
struct Fixture {
  TempDir dir;
  std::string out;
  std::vector<std::pair<std::string, std::filesystem::path>> turns;  // prompt, cwd
  std::expected<void, std::string> turn_result;
  CronEnv env;

  Fixture() {
    env.store = dir.path() / "crons.json";
    env.out = [this](std::string_view t) { out += t; };
    env.run_turn = [this](const std::string& prompt, const std::filesystem::path& directory) {
      turns.emplace_back(prompt, directory);
      return turn_result;
    };
  }
  std::expected<int, std::string> cron(std::vector<std::string> args, bool json = false) {
    out.clear();
    return run(args, json, env);
  }
  CronRegistry registry() const { return CronRegistry::open(env.store); }
};

TEST(CronFlags, Parse) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> values;
  };
  const Case cases[] = {
      {{"--prompt=hello"}, {{"prompt", "hello"}}},
      {{"--prompt=a=b"}, {{"prompt", "a=b"}}},
      {{"--prompt", "-x"}, {{"prompt", "-x"}}},
      {{"--prompt", "--every", "60"}, {{"prompt", ""}, {"every", "60"}}},
      {{"--"}, {{"", ""}}},
      {{"-"}, {}},
      {{"stray", "--name", "a", "--name", "b"}, {{"name", "b"}}},
      {{"--every=", "--at"}, {{"every", ""}, {"at", ""}}},
  };
  for (const Case& c : cases) {
    const FlagMap map = FlagMap::parse(c.args);
    EXPECT_EQ(map.values.size(), c.values.size()) << c.args.front();
    for (const auto& [k, v] : c.values) {
      ASSERT_TRUE(map.values.contains(k)) << k;
      EXPECT_EQ(map.values.at(k), v);
      EXPECT_EQ(map.get(k).has_value(), !v.empty());
    }
  }
}

TEST(CronFlags, EntryId) {
  EXPECT_EQ(entry_id({"-f", "cron_1"}), "cron_1");
  EXPECT_EQ(entry_id({"--x", ""}), "");
  EXPECT_EQ(entry_id({"-f", "--g"}), std::nullopt);
  EXPECT_EQ(entry_id({}), std::nullopt);
}

TEST(CronCommand, Errors) {
  Fixture f;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"LIST"},
       "unknown cron subcommand \"LIST\"; expected: add | list | remove | enable | disable | run | tick | daemon"},
      {{"add"}, "`cron add` requires --prompt <text>"},
      {{"add", "--every", "60"}, "`cron add` requires --prompt <text>"},
      {{"add", "--prompt", "--every", "60"}, "`cron add` requires --prompt <text>"},
      {{"add", "--prompt", "p"}, "`cron add` requires one of --schedule <cron> | --every <secs> | --at <unix_ts>"},
      {{"add", "--prompt", "p", "--every="},
       "`cron add` requires one of --schedule <cron> | --every <secs> | --at <unix_ts>"},
      {{"add", "--prompt", "p", "--every", "60", "--at", "5"},
       "`cron add` accepts exactly one of --schedule | --every | --at"},
      {{"add", "--prompt", "p", "--every", "0"}, "`every` interval must be > 0 seconds"},
      {{"add", "--prompt", "p", "--schedule", "0 9 * * *", "--tz", "Mars/Base"}, "unknown timezone: \"Mars/Base\""},
      {{"rm", "-x"}, "`cron remove` requires a <cron_id>"},
      {{"delete"}, "`cron remove` requires a <cron_id>"},
      {{"enable"}, "`cron enable` requires a <cron_id>"},
      {{"run", "--id"}, "`cron run` requires a <cron_id>"},
      {{"remove", "nope"}, "cron not found: nope"},
      {{"disable", "nope"}, "cron not found: nope"},
      {{"run", "nope"}, "cron not found: nope"},
  };
  for (const Case& c : cases) {
    auto r = f.cron(c.args);
    ASSERT_FALSE(r) << c.args.front();
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(f.registry().list(false).empty());
  EXPECT_TRUE(f.turns.empty());
}

TEST(CronCommand, StoreThatCannotBeWrittenFailsTheChange) {
  Fixture f;
  f.env.store = f.dir.path() / "file" / "crons.json";
  // A file where the folder should be.
  {
    std::FILE* fp = std::fopen((f.dir.path() / "file").c_str(), "w");
    std::fclose(fp);
  }
  auto r = f.cron({"add", "--every", "60", "--prompt", "p"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("crons.json"), std::string::npos) << r.error();
}

TEST(CronCommand, AddListEnableDisableRemove) {
  Fixture f;
  ASSERT_TRUE(f.cron({}));
  EXPECT_EQ(f.out, "No scheduled tasks. Add one with: velq cron add --schedule \"0 9 * * *\" --prompt \"…\"\n");
  ASSERT_TRUE(f.cron({"list"}, true));
  EXPECT_EQ(f.out, "{\n  \"count\": 0,\n  \"crons\": []\n}\n");

  const auto unix_now = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = unix_now();
  ASSERT_TRUE(f.cron({"add", "--every", "60", "--prompt", "hello", "stray", "--unknown", "v", "--name", "n"}));
  const std::uint64_t after = unix_now();
  auto entries = f.registry().list(false);
  ASSERT_EQ(entries.size(), 1u);
  const auto e = entries[0];
  EXPECT_EQ(e.kind, CronKind::every);
  ASSERT_TRUE(e.next_run_at);
  // A minute from the moment the first run was worked out, which may be a
  // second later than the creation.
  EXPECT_GE(*e.next_run_at, std::max(before, e.created_at) + 60);
  EXPECT_LE(*e.next_run_at, after + 60);
  EXPECT_EQ(f.out, "created: " + format_entry_line(e) + "\n");

  ASSERT_TRUE(f.cron({"disable", e.cron_id}));
  EXPECT_FALSE(f.registry().get(e.cron_id)->enabled);
  EXPECT_EQ(f.registry().get(e.cron_id)->next_run_at, e.next_run_at);
  EXPECT_TRUE(f.out.starts_with("disabled: " + e.cron_id + "  [disabled]")) << f.out;

  ASSERT_TRUE(f.cron({"enable", e.cron_id}, true));
  EXPECT_TRUE(f.registry().get(e.cron_id)->enabled);
  EXPECT_NE(f.out.find("\"action\": \"enabled\""), std::string::npos) << f.out;

  ASSERT_TRUE(f.cron({"rm", e.cron_id}));
  EXPECT_TRUE(f.out.starts_with("removed: " + e.cron_id)) << f.out;
  EXPECT_TRUE(f.registry().list(false).empty());
}

TEST(CronCommand, EntryLine) {
  runtime::cron_registry::CronEntry e;
  e.cron_id = "cron_1_1";
  e.kind = CronKind::every;
  e.schedule = "60";
  e.prompt = std::string(60, 'a');
  EXPECT_EQ(format_entry_line(e),
            "cron_1_1  [enabled] every(60) next=- runs=0 last=-  name=-  prompt=\"" + std::string(60, 'a') + "\"");
  e.prompt = std::string(59, 'a') + "é\"";
  e.enabled = false;
  e.next_run_at = 99;
  e.run_count = 2;
  e.last_status = "ok";
  e.name = "nm";
  EXPECT_EQ(format_entry_line(e), "cron_1_1  [disabled] every(60) next=99 runs=2 last=ok  name=nm  prompt=\"" +
                                      std::string(59, 'a') + "é…\"");
}

TEST(CronCommand, EntryPlaceNamesDirectoryZoneAndALocalTime) {
  // The next run in this process's zone, named, never the raw seconds.
  const char* saved = std::getenv("TZ");
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  runtime::cron_registry::CronEntry e;
  e.cron_id = "cron_1_1";
  EXPECT_EQ(format_entry_place(e), "    dir=(where velq cron runs)  tz=local  next run -");
  e.cwd = "/srv/my app";
  e.tz = "Europe/Paris";
  e.next_run_at = 1797506429;
  EXPECT_EQ(format_entry_place(e), "    dir=\"/srv/my app\"  tz=Europe/Paris  next run 2026-12-17 11:20 UTC");
  if (before) {
    ::setenv("TZ", before->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(CronFiring, AtEntryFiresOnceInItsDirectoryAndIsDisabled) {
  Fixture f;
  const auto before = std::filesystem::current_path();
  TempDir work;
  ASSERT_TRUE(f.cron({"add", "--at", "1", "--prompt", "ping", "--cwd", work.path().string()}));
  const auto id = f.registry().list(false)[0].cron_id;
  EXPECT_EQ(f.registry().get(id)->next_run_at, 1u);

  ASSERT_TRUE(f.cron({"tick"}));
  EXPECT_EQ(f.out, "[cron] fired " + id + ": ok\n");
  ASSERT_EQ(f.turns.size(), 1u);
  EXPECT_EQ(f.turns[0].first, "ping");
  EXPECT_EQ(f.turns[0].second, work.path());
  EXPECT_EQ(std::filesystem::current_path(), before);
  auto e = *f.registry().get(id);
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.run_count, 1u);
  EXPECT_EQ(e.last_status, "ok");
  EXPECT_FALSE(e.next_run_at);

  ASSERT_TRUE(f.cron({"tick"}));
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.turns.size(), 1u);

  // run fires a disabled entry and leaves it disabled.
  f.turn_result = std::unexpected(std::string("model down"));
  ASSERT_TRUE(f.cron({"run", id}));
  EXPECT_EQ(f.out, "run " + id + ": error: model down\n");
  e = *f.registry().get(id);
  EXPECT_FALSE(e.enabled);
  EXPECT_EQ(e.run_count, 2u);
  EXPECT_EQ(e.last_status, "error");
  EXPECT_EQ(e.last_error, "model down");
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(CronFiring, MissingDirectoryRunsNoTurn) {
  Fixture f;
  const std::string missing = (f.dir.path() / "gone").string();
  ASSERT_TRUE(f.cron({"add", "--at", "1", "--prompt", "p", "--cwd", missing}));
  ASSERT_TRUE(f.cron({"tick"}));
  EXPECT_TRUE(f.turns.empty());
  const std::string want = "error: cwd \"" + missing + "\": ";
  EXPECT_NE(f.out.find(want), std::string::npos) << f.out;
  auto e = f.registry().list(false)[0];
  EXPECT_EQ(e.last_status, "error");
  ASSERT_TRUE(e.last_error);
  EXPECT_TRUE(e.last_error->starts_with("cwd \"" + missing + "\": ")) << *e.last_error;
}

TEST(CronFiring, TickOrderAndWhatIsLeftAlone) {
  Fixture f;
  auto reg = f.registry();
  auto add = [&](CronKind kind, std::string schedule, std::string prompt) {
    runtime::cron_registry::CronCreateRequest r;
    r.kind = kind;
    r.schedule = std::move(schedule);
    r.prompt = std::move(prompt);
    return reg.create_full(r)->cron_id;
  };
  const auto a = add(CronKind::every, "3600", "first");
  const auto b = add(CronKind::every, "3600", "second");
  const auto later = add(CronKind::every, "3600", "later");
  const auto never = add(CronKind::every, "3600", "none");
  const auto off = add(CronKind::every, "3600", "off");
  ASSERT_TRUE(reg.set_next_run(a, 1));
  ASSERT_TRUE(reg.set_next_run(b, 2));
  ASSERT_TRUE(reg.set_next_run(later, 1ull << 40));
  ASSERT_TRUE(reg.set_next_run(off, 1));
  ASSERT_TRUE(reg.disable(off));
  (void)never;
  ASSERT_TRUE(f.cron({"tick"}));
  EXPECT_EQ(f.out, "[cron] fired " + a + ": ok\n[cron] fired " + b + ": ok\n");
  ASSERT_EQ(f.turns.size(), 2u);
  EXPECT_EQ(f.turns[0].first, "first");
  EXPECT_EQ(f.turns[1].first, "second");
  EXPECT_GT(*f.registry().get(a)->next_run_at, 1000u);
}

TEST(CronFiring, AStopBetweenFiringsLeavesTheRestDue) {
  Fixture f;
  ASSERT_TRUE(f.cron({"add", "--at", "1", "--prompt", "one"}));
  ASSERT_TRUE(f.cron({"add", "--at", "2", "--prompt", "two"}));
  f.env.stop_requested = [&] { return !f.turns.empty(); };
  ASSERT_TRUE(f.cron({"tick"}));
  ASSERT_EQ(f.turns.size(), 1u);
  const auto entries = f.registry().list(false);
  EXPECT_EQ(entries[0].run_count, 1u);
  EXPECT_TRUE(entries[1].enabled);
  EXPECT_EQ(entries[1].next_run_at, 2u);
}

TEST(CronFiring, TwoRegistriesRacingFireAnOccurrenceOnce) {
  for (int round = 0; round < 20; ++round) {
    Fixture f;
    ASSERT_TRUE(f.cron({"add", "--at", "1", "--prompt", "once"}));
    std::atomic<int> fired{0};
    CronEnv env = f.env;
    env.out = [](std::string_view) {};
    env.run_turn = [&](const std::string&, const std::filesystem::path&) -> std::expected<void, std::string> {
      ++fired;
      return {};
    };
    auto racer = [&] {
      CronRegistry mine = CronRegistry::open(env.store);
      tick(mine, env);
    };
    std::thread t1(racer), t2(racer);
    t1.join();
    t2.join();
    EXPECT_EQ(fired.load(), 1);
    EXPECT_EQ(f.registry().list(false)[0].run_count, 1u);
  }
}

TEST(CronDaemon, TicksUntilThePauseSaysStop) {
  Fixture f;
  ASSERT_TRUE(f.cron({"add", "--every", "3600", "--prompt", "p"}));
  int pauses = 0;
  f.env.pause = [&] {
    ++pauses;
    // Make the entry due again for the second cycle.
    auto reg = CronRegistry::open(f.env.store);
    (void)reg.set_next_run(reg.list(false)[0].cron_id, 1);
    return pauses < 2;
  };
  ASSERT_TRUE(f.cron({"daemon"}));
  EXPECT_EQ(pauses, 2);
  EXPECT_TRUE(f.out.starts_with("[cron] daemon started (tick every 60s); Ctrl-C to stop\n")) << f.out;
  EXPECT_EQ(f.turns.size(), 1u);  // the first cycle fired nothing: next run is an hour away
}

// A double Ctrl-C during a firing's turn asks velq to leave: nothing more is
// fired and the daemon returns before its next pause.
TEST(CronDaemon, ALeaveAskedForByAFiringEndsTheTickAndTheDaemon) {
  Fixture f;
  ASSERT_TRUE(f.cron({"add", "--at", "1", "--prompt", "first"}));
  ASSERT_TRUE(f.cron({"add", "--at", "1", "--prompt", "second"}));
  bool leave = false;
  f.env.leave_requested = [&] { return leave; };
  f.env.run_turn = [&](const std::string& prompt,
                       const std::filesystem::path& directory) -> std::expected<void, std::string> {
    f.turns.emplace_back(prompt, directory);
    leave = true;
    return std::unexpected(std::string("interrupted"));
  };
  int pauses = 0;
  f.env.pause = [&] { return ++pauses < 5; };
  ASSERT_TRUE(f.cron({"daemon"}));
  EXPECT_EQ(f.turns.size(), 1u);
  EXPECT_EQ(pauses, 0);
}

TEST(CronDaemon, SleepEndsOnSigterm) {
  std::thread killer([] {
    // Only once the pause's handler is in place: the default would end the test.
    for (;;) {
      struct sigaction current {};
      ::sigaction(SIGTERM, nullptr, &current);
      if (current.sa_handler != SIG_DFL) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(::getpid(), SIGTERM);
  });
  const auto started = std::chrono::steady_clock::now();
  StopSignals signals;
  const bool slept = signals.wait(30);
  killer.join();
  EXPECT_FALSE(slept);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(signals.stopped());
  EXPECT_FALSE(signals.wait(0));
}

TEST(CronSlash, Tokenize) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"  list  ", {"list"}},
      {"\"\"", {""}},
      {"add --prompt \"it's here\"", {"add", "--prompt", "it's here"}},
      {"add --prompt 'say \"hi\"'", {"add", "--prompt", "say \"hi\""}},
      {"a\\\"b c\"", {"a\\b c"}},
      {"--prompt \"open to the end  x", {"--prompt", "open to the end  x"}},
      {"pre\"mid dle\"post next", {"premid dlepost", "next"}},
      {"a\u3000b\u00a0c\td", {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize_slash(c.text), c.tokens) << c.text;
}

TEST(CronSlash, Verbs) {
  Fixture f;
  const auto& store = f.env.store;
  EXPECT_EQ(run_slash(std::nullopt, store),
            "No scheduled tasks. Add one: /cron add --schedule \"0 9 * * *\" --prompt \"…\"");
  EXPECT_EQ(run_slash("\"\"", store), run_slash(std::nullopt, store));
  struct Err {
    std::string args;
    std::string error;
  };
  const Err errors[] = {
      {"add", "`/cron add` requires --prompt <text>"},
      {"add --prompt x", "`/cron add` requires one of --schedule | --every | --at"},
      {"add --prompt x --at 1 --every 2", "`/cron add` accepts exactly one of --schedule | --every | --at"},
      {"add --prompt x --schedule '1 2 3'", "cron schedule must have 5 fields, got: \"1 2 3\""},
      {"remove", "expected a <cron_id>"},
      {"enable --all -f", "expected a <cron_id>"},
      {"disable -x", "expected a <cron_id>"},
      {"remove nope", "cron not found: nope"},
      {"Add", "unknown /cron subcommand \"Add\"; try: list | add | remove | enable | disable"},
  };
  for (const Err& e : errors) {
    auto r = run_slash(e.args, store);
    ASSERT_FALSE(r) << e.args;
    EXPECT_EQ(r.error(), e.error);
  }
  for (const char* verb : {"run x", "tick", "daemon"}) {
    const std::string v = std::string(verb).substr(0, std::string(verb).find(' '));
    EXPECT_EQ(run_slash(verb, store),
              "run `velq cron " + v + "` from the shell — firing from inside a REPL session isn't supported");
  }

  auto created = run_slash("add --every 60 --prompt \"two words\"", store);
  ASSERT_TRUE(created);
  const auto entry = f.registry().list(false)[0];
  EXPECT_EQ(entry.prompt, "two words");
  EXPECT_EQ(*created, "created: " + format_entry_line(entry));
  ASSERT_TRUE(run_slash("add --at 5 --prompt 'x", store));
  // Each entry is its line and, under it, where and when it fires.
  auto listed = run_slash("ls", store);
  ASSERT_TRUE(listed);
  const auto entries = f.registry().list(false);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(*listed, format_entry_line(entries[0]) + "\n" + format_entry_place(entries[0]) + "\n" +
                         format_entry_line(entries[1]) + "\n" + format_entry_place(entries[1]));
  EXPECT_EQ(run_slash("disable " + entry.cron_id, store), "disabled cron " + entry.cron_id);
  EXPECT_EQ(run_slash("enable " + entry.cron_id, store), "enabled cron " + entry.cron_id);
  EXPECT_EQ(run_slash("rm " + entry.cron_id, store), "removed cron " + entry.cron_id);
  EXPECT_TRUE(f.turns.empty());
}

}  // namespace
