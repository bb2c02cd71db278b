// Resume speed: loading a long JSONL session file (about 100 MB) through
// Session::load_from_path, against `cat file > /dev/null` on the same file
// in the same run. Target: at least 200 MB/s; the benchmark reports an
// error when the load is slower.
//
// What a listing reads of the same file (read_session_summary: its head,
// and its message lines counted, not parsed) is measured beside it, with
// the time of one load in the same run for a ratio.
//
// The file is generated at start-up in a temporary directory (a realistic
// conversation mix: prompts, thinking, text, tool calls with JSON input,
// tool output of varying size with Unicode, escapes and the odd invalid
// byte) and removed at exit; SESSION_FILE names another file to load instead.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/session/session.h"

namespace {

using runtime::session::ConversationMessage;
using runtime::session::MessageRole;
using runtime::session::Session;

// Compared with a running estimate while the session is built, so the saved file only comes out
// near this size. The rates use the real file size.
constexpr std::size_t kTargetBytes = 100u << 20;
constexpr double kRequiredBytesPerSecond = 200e6;

// Returns at least `bytes` bytes of random whole lines. It stops after the line that crosses the
// limit, so the reserve leaves 128 bytes of headroom to avoid a late reallocation.
std::string tool_output(std::mt19937& rng, std::size_t bytes) {
  static const std::string lines[] = {
      "src/runtime/session/session.cpp:42:  auto value = JsonValue::parse(line);\n",
      "    if (!value) return std::unexpected(fmt_error(\"invalid \\\"record\\\"\"));\n",
      "2026-01-12T10:14:03Z INFO  worker\tqueue=default\tjobs=17 \xE2\x9C\x93 done\n",
      "// Kommentar: Größe prüfen \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x99\x82\n",
      "drwxr-xr-x  5 dev dev  4096 Jan 12 10:14 .git\n",
      "\x1b[32mPASS\x1b[0m tests/unit/runtime/session (0.42 s)\n",
  };
  std::string out;
  out.reserve(bytes + 128);
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(lines) - 1);
  while (out.size() < bytes) {
    out += lines[pick(rng)];
    // 0xFF never occurs in valid UTF-8. On average one line in 97 is followed by it, so the
    // session writer and loader also meet text that needs repair or escaping.
    if (rng() % 97 == 0) out += '\xFF';  // binary junk in output
  }
  return out;
}

std::string make_session_file(const std::filesystem::path& path) {
  // The seed is fixed, so repeated runs of the same build load the same conversation and their
  // timings can be compared.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> output_size(200, 24 * 1024);
  Session s = Session::create();
  s.workspace_root = "/home/dev/project";
  s.model = "claude-opus-4-6";
  std::size_t approx = 0;
  // Each turn adds three messages. With outputs averaging 12,388 bytes plus the flat 2000, a turn
  // counts for about 14,400 bytes, so the loop makes roughly 7,300 turns and 21,900 messages.
  for (int turn = 0; approx < kTargetBytes; ++turn) {
    const std::string prompt = "Please look at the failing test number " + std::to_string(turn) +
                               " and fix the off-by-one in the session loader; keep the file format stable.";
    s.messages.push_back(ConversationMessage::user_text(prompt));
    s.prompt_history.push_back({static_cast<std::uint64_t>(turn), prompt});

    ConversationMessage assistant;
    assistant.role = MessageRole::Assistant;
    assistant.blocks.push_back(runtime::session::ThinkingBlock{tool_output(rng, 900), "EqQBCkYIARgCKkD" + std::to_string(turn)});
    assistant.blocks.push_back(runtime::session::TextBlock{"I'll run the tests first to see what fails."});
    // The tool call and its result below must carry the same id; the turn number keeps the ids
    // distinct.
    const std::string id = "toolu_01" + std::to_string(turn);
    assistant.blocks.push_back(runtime::session::ToolUseBlock{
        id, "bash", "{\"command\":\"ctest --output-on-failure -R session\",\"timeout\":120000}", std::nullopt});
    assistant.usage = runtime::session::MessageUsage{12000, 350, 0, 11000, 17, true};
    assistant.model = "claude-opus-4-6";
    s.messages.push_back(std::move(assistant));

    const std::size_t size = output_size(rng);
    s.messages.push_back(ConversationMessage::tool_result(id, "bash", tool_output(rng, size), turn % 7 == 0));
    // The 2000 is a flat guess for the rest of the turn: the prompt, which is stored twice, the
    // thinking text and the JSON around it all.
    approx += size + 2000;
  }
  if (auto r = s.save_to_path(path); !r) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), r.error().to_string().c_str());
    std::exit(1);
  }
  return path.string();
}

// The session file that all benchmarks here share. An empty `dir` means the file came from the
// caller, and the destructor relies on that to delete only what was generated.
struct Fixture {
  std::filesystem::path dir;
  std::string file;
  std::uint64_t bytes = 0;

  Fixture() {
    // SESSION_FILE: a session to load instead of the generated one (one
    // that bench/resume_repl.sh grew, say), left where it is.
    if (const char* given = std::getenv("SESSION_FILE"); given != nullptr && *given != '\0') {
      file = given;
    } else {
      std::string tmpl = (std::filesystem::temp_directory_path() / "velq-bench-session-XXXXXX").string();
      dir = ::mkdtemp(tmpl.data());
      file = make_session_file(dir / "session.jsonl");
    }
    // This overload throws when the file does not exist, so a wrong SESSION_FILE stops the program
    // before anything is measured.
    bytes = std::filesystem::file_size(file);
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  // Built by whichever benchmark asks first, before its timed loop, and destroyed at normal exit,
  // which removes the temporary directory.
  static Fixture f;
  return f;
}

// Median of five runs, the third after sorting, so one slow run does not shift the reference.
// Returns 0 when a command fails, and callers then report 0 instead of dividing by it.
double seconds_of_cat(const std::string& file) {
  const std::string cmd = "cat '" + file + "' > /dev/null";
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) return 0;
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

// The time includes starting a shell and cat as well as reading the file, in the same way as
// seconds_of_cat.
void BM_CatFile(benchmark::State& state) {
  const Fixture& f = fixture();
  const std::string cmd = "cat '" + f.file + "' > /dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("cat failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}
BENCHMARK(BM_CatFile)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadSession(benchmark::State& state) {
  const Fixture& f = fixture();
  const double cat_seconds = seconds_of_cat(f.file);  // page cache warm for both
  std::size_t messages = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto s = Session::load_from_path(f.file);
    // The clock stops before the session is freed at the end of the loop body. The verdict below
    // therefore covers loading alone, while the library's own time for the benchmark includes the
    // release.
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!s) {
      state.SkipWithError(s.error().to_string().c_str());
      return;
    }
    messages = s->messages.size();
    benchmark::DoNotOptimize(s);
  }
  const double per_load = total / static_cast<double>(state.iterations());
  // For a file of 104,857,600 bytes the limit of 200 MB/s allows about 0.524 s per load: 0.5 s
  // gives 210 MB/s and passes, 0.6 s gives 175 MB/s and fails.
  const double rate = static_cast<double>(f.bytes) / per_load;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.counters["x_cat_time"] = cat_seconds > 0 ? per_load / cat_seconds : 0;
  // The library may call this function several times while it settles on an iteration count, so
  // this line can appear more than once.
  std::fprintf(stderr, "session load: %.1f MB in %.3f s = %.0f MB/s; cat: %.3f s (%.0f MB/s); load/cat = %.2fx\n",
               static_cast<double>(f.bytes) / 1e6, per_load, rate / 1e6, cat_seconds,
               cat_seconds > 0 ? static_cast<double>(f.bytes) / cat_seconds / 1e6 : 0.0,
               cat_seconds > 0 ? per_load / cat_seconds : 0.0);
  if (rate < kRequiredBytesPerSecond) state.SkipWithError("session load slower than 200 MB/s");
}
BENCHMARK(BM_LoadSession)->Unit(benchmark::kMillisecond)->UseRealTime();

double seconds_of_load(const std::string& file) {
  const auto start = std::chrono::steady_clock::now();
  // The loaded session is a temporary that dies with the condition, so this time includes freeing
  // it, unlike the per-load time in BM_LoadSession. A failed load returns 0, which the caller
  // shows as a ratio of 0.
  if (!Session::load_from_path(file)) return 0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadSessionSummary(benchmark::State& state) {
  const Fixture& f = fixture();
  // Argument 1 counts every message, and 0 asks only whether there is at least one.
  const auto tally = state.range(0) != 0 ? runtime::session::MessageTally::All : runtime::session::MessageTally::AtLeastOne;
  // Loading first also brings the file into the page cache, so the summary reads do not pay for
  // the disk.
  const double load_seconds = seconds_of_load(f.file);
  std::size_t messages = 0;
  double total = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto summary = runtime::session::read_session_summary(f.file, tally);
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!summary) {
      state.SkipWithError(summary.error().to_string().c_str());
      return;
    }
    messages = summary->message_count;
  }
  const double per_read = total / static_cast<double>(state.iterations());
  // The rate is based on the size of the whole file, however much of it the chosen tally reads.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["x_load_time"] = load_seconds > 0 ? per_read / load_seconds : 0;
  std::fprintf(stderr, "session summary (%s): %.1f MB in %.4f s; one load: %.3f s; summary/load = %.4fx\n",
               tally == runtime::session::MessageTally::All ? "counted" : "first message",
               static_cast<double>(f.bytes) / 1e6, per_read, load_seconds, load_seconds > 0 ? per_read / load_seconds : 0.0);
}
BENCHMARK(BM_ReadSessionSummary)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
