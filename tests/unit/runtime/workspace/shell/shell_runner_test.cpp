/*
 * Checks how command output is turned into progress reports, first with made-up times and then
 * with real commands. StreamProgress is fed stdout and stderr pieces, and its callback receives
 * chunks of whole lines with running totals; finish must come last, as it delivers what is still
 * pending. The ShellRunner tests send the same kind of callback through execute_bash_with and
 * compare the reports with the final output. The last test checks the one-line text made from a
 * report.
 */
#include "runtime/workspace/shell_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "shell_test_support.h"

namespace runtime::bash {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

struct Report {
  std::string chunk;
  std::uint64_t total_lines;
  std::uint64_t total_bytes;
  // The defaulted comparison lets a whole vector of reports be compared at once, and the operator
  // below prints control characters escaped when that comparison fails.
  bool operator==(const Report&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Report& r) {
  return os << "{" << ::testing::PrintToString(r.chunk) << ", " << r.total_lines << ", " << r.total_bytes << "}";
}

// One event fed to StreamProgress: stdout or stderr bytes at a time offset.
struct Feed {
  bool err;
  std::string bytes;
  std::chrono::milliseconds at;
};

struct ThrottleCase {
  const char* name;
  std::vector<Feed> feeds;
  std::vector<Report> reports;  // including the final one
};

class StreamProgressCases : public ::testing::TestWithParam<ThrottleCase> {};

TEST_P(StreamProgressCases, ReportsLinesAtMostOncePerInterval) {
  const ThrottleCase& c = GetParam();
  const auto t0 = StreamProgress::Clock::now();
  std::vector<Report> seen;
  // The chunk is copied into a string of its own, so the recorded reports do not depend on the
  // progress object's buffer after the callback returns.
  StreamProgress progress([&](const BashProgress& p) { seen.push_back({std::string(p.chunk), p.total_lines, p.total_bytes}); },
                          t0);
  for (const Feed& f : c.feeds) {
    if (f.err) {
      // Bytes from stderr are passed without a time, so they have no way to make a report due;
      // they only add to the byte total of the next one.
      progress.on_stderr(f.bytes);
    } else {
      progress.on_stdout(f.bytes, t0 + f.at);
    }
  }
  progress.finish();
  EXPECT_EQ(seen, c.reports);
}

// In the second row, "b" at 1200 ms makes the first report. "d" at 2100 ms is only 900 ms later
// and waits, "e" at 2300 ms is 1100 ms later and sends "c", "d" and "e" together, and finish sends
// "f". Byte totals count raw input: "he" plus "llo\nwor" is 9 although the chunk "hello\n" has 6
// bytes, and an invalid byte counts as one although its replacement takes three.
INSTANTIATE_TEST_SUITE_P(
    Throttle, StreamProgressCases,
    ::testing::Values(
        ThrottleCase{"all_within_first_second_gives_one_final_report",
                     {{false, "a\n", 100ms}, {false, "b\n", 900ms}},
                     {{"a\nb\n", 2, 4}}},
        ThrottleCase{"report_with_first_line_after_each_interval",
                     {{false, "a\n", 500ms}, {false, "b\n", 1200ms}, {false, "c\n", 1500ms}, {false, "d\n", 2100ms},
                      {false, "e\n", 2300ms}, {false, "f\n", 2400ms}},
                     {{"a\nb\n", 2, 4}, {"c\nd\ne\n", 5, 10}, {"f\n", 6, 12}}},
        ThrottleCase{"stderr_only_never_reports", {{true, "oops\n", 100ms}, {true, "again\n", 1500ms}}, {}},
        ThrottleCase{"stderr_counts_bytes_but_stays_out_of_chunks",
                     {{false, "a\n", 100ms}, {true, "err\n", 200ms}, {false, "b\n", 1100ms}},
                     {{"a\nb\n", 2, 8}}},
        ThrottleCase{"partial_line_is_joined_across_reads",
                     {{false, "he", 100ms}, {false, "llo\nwor", 1100ms}, {false, "ld\n", 1200ms}},
                     {{"hello\n", 1, 9}, {"world\n", 2, 12}}},
        ThrottleCase{"last_line_without_newline_counts_at_the_end",
                     {{false, "a\nb", 100ms}},
                     {{"a\nb", 2, 3}}},
        ThrottleCase{"stderr_line_does_not_trigger_a_due_report",
                     {{false, "a\n", 100ms}, {true, "e\n", 1500ms}},
                     {{"a\n", 1, 4}}},
        ThrottleCase{"invalid_utf8_is_replaced_and_reading_goes_on",
                     {{false, "x\xFF\n", 100ms}, {false, "y\n", 200ms}},
                     {{"x\xEF\xBF\xBD\ny\n", 2, 5}}},
        ThrottleCase{"many_lines_in_one_read", {{false, "1\n2\n3\n4", 1500ms}}, {{"1\n2\n3\n", 3, 7}, {"4", 4, 7}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StreamProgress, PendingChunkStaysBoundedAndKeepsTheLatestLines) {
  const auto t0 = StreamProgress::Clock::now();
  std::vector<std::string> chunks;
  StreamProgress progress([&](const BashProgress& p) { chunks.emplace_back(p.chunk); }, t0);
  std::string block;
  for (int i = 0; i < 1000; ++i) block += "line " + std::to_string(i) + "\n";
  // One block is 8890 bytes, so 200 rounds bring 1778000 bytes while the clock stands still and no
  // report can go out.
  for (int round = 0; round < 200; ++round) progress.on_stdout(block, t0);  // no time passes
  progress.on_stdout("last\n", t0 + 2s);
  // One line far longer than the bound, never terminated.
  progress.on_stdout(std::string(3 * StreamProgress::kMaxChunkBytes, 'z'), t0 + 2s);
  progress.finish();
  // One report is sent for "last", two seconds after the start. The long line has no newline and
  // so waits for finish, which sends the second.
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_LE(chunks[0].size(), 2 * StreamProgress::kMaxChunkBytes);
  EXPECT_TRUE(chunks[0].ends_with("line 999\nlast\n"));
  EXPECT_TRUE(chunks[0].starts_with("line ")) << "cut inside a line";
  EXPECT_EQ(chunks[1].size(), StreamProgress::kMaxChunkBytes + 1);
  // The total still counts lines that were dropped from the chunk: 200000 from the blocks, one for
  // "last" and one for the unterminated line.
  EXPECT_EQ(progress.total_lines(), 200u * 1000u + 2u);
}

// Sets a default sandbox configuration explicitly, and hands over the callback and abort signal to
// the real runner with the scratch directory as the working directory.
BashResult run_streaming(const TempDir& dir, const std::string& command, const support::AbortSignal* abort,
                         BashProgressCallback callback) {
  BashEnvironment env{.cwd = support::Workspace(dir.path())};
  env.sandbox_settings = runtime::sandbox::SandboxConfig{};
  BashCommandInput in;
  in.command = command;
  return execute_bash_with(std::move(in), abort, std::move(callback), env);
}

TEST(ShellRunner, SlowProducerIsReportedAboutOncePerSecond) {
  TempDir dir;
  std::vector<Report> seen;
  auto out = run_streaming(dir, "i=0; while [ $i -lt 25 ]; do echo line$i; i=$((i+1)); sleep 0.1; done", nullptr,
                           [&](const BashProgress& p) {
                             seen.push_back({std::string(p.chunk), p.total_lines, p.total_bytes});
                           });
  ASSERT_TRUE(out) << out.error().message;
  // The loop sleeps 25 times for 0.1 s, about 2.5 s in all, so reports are due after roughly one
  // and two seconds, plus a final one. The range of two to four leaves room for a slow machine.
  ASSERT_GE(seen.size(), 2u);
  ASSERT_LE(seen.size(), 4u);
  std::string all;
  for (const Report& r : seen) all += r.chunk;
  EXPECT_EQ(all, out->stdout_text) << "every line reported exactly once, in order";
  EXPECT_EQ(seen.back().total_lines, 25u);
  EXPECT_TRUE(out->stdout_text.starts_with("line0\nline1\n"));
}

TEST(ShellRunner, AbortAfterReportsStillDiscardsTheOutput) {
  TempDir dir;
  support::AbortSignal abort;
  std::vector<std::string> chunks;
  std::thread aborter([&] {
    // The wait is longer than the one-second interval, so at least one report has gone out before
    // the abort.
    std::this_thread::sleep_for(1500ms);
    abort.abort();
  });
  auto out = run_streaming(dir, "while :; do echo tick; sleep 0.1; done", &abort,
                           [&](const BashProgress& p) { chunks.emplace_back(p.chunk); });
  // The join comes before any ASSERT, because a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  aborter.join();
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_FALSE(chunks.empty());
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, "Command interrupted by user");
  EXPECT_EQ(out->return_code_interpretation, "interrupted");
}

// A chunk of only whitespace gives no line at all, whatever its totals. The unit changes at 1024
// bytes: 1023 stays in B, 1024 becomes 1.0 KB, and 2560 / 1024 gives 2.5 KB.
TEST(ShellRunner, ProgressLineShowsTheLastLineAndTheTotals) {
  struct Case {
    BashProgress progress;
    std::optional<std::string> line;
  } cases[] = {
      {{" \n\t", 3, 10}, std::nullopt},
      {{"one\ntwo\n", 2, 1023}, "\u27f3 two  (2 lines, 1023 B)"},
      {{"x", 1, 1024}, "\u27f3 x  (1 lines, 1.0 KB)"},
      {{"x", 1, 2560}, "\u27f3 x  (1 lines, 2.5 KB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_line(c.progress), c.line) << c.progress.chunk;
}

}  // namespace
}  // namespace runtime::bash
