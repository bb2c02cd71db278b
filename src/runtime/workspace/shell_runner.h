// Live progress of a foreground shell command.
//
// A caller that watches passes a callback to execute_bash_with;
// the runner reports the new standard-output lines to it at most once a second, then once more at the
// end with whatever is left. The callback runs on the calling thread, inside
// the read loop: reports arrive in order, never overlap, never repeat a line
// and all precede the call's return. Standard error is counted in
// total_bytes but never reported.
//
// Memory is bounded: a pending chunk keeps at most kMaxChunkBytes (oldest
// whole lines are dropped first, so a watcher sees the latest output) and an
// overlong line keeps its first kMaxChunkBytes. Output that is not UTF-8 is
// decoded lossily and never stops the reading.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/workspace/bash.h"

namespace runtime::bash {

// "⟳ LAST LINE  (N lines, SIZE)" for a progress report, as plain text (the
// line is the command's own output: a terminal shows it made safe); none
// when the chunk is blank.
std::optional<std::string> progress_line(const BashProgress& progress);

// The foreground body; with `progress`, reports go to it. `call` decides
// the HOME/TMPDIR redirection and the confinement, and gives the record its
// status.
BashResult execute_bash_streaming(const BashCommandInput& input, const ShellCall& call,
                                  const support::AbortSignal* abort, BashProgressCallback progress);

// The line counting and report throttle of one streaming run, fed with the
// bytes as they are read. Time is passed in so tests can drive it.
class StreamProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxChunkBytes = 64 * 1024;
  static constexpr std::chrono::seconds kReportInterval{1};

  // `started` is when the process was spawned: the first report comes with
  // the first stdout line read at least one interval later.
  StreamProgress(BashProgressCallback callback, Clock::time_point started);

  // Bytes of standard output. When they complete a line, a report is due
  // if an interval has passed since the last one and `report` is true (it
  // is false once the run is being stopped).
  void on_stdout(std::string_view bytes, Clock::time_point now, bool report = true);
  void on_stderr(std::string_view bytes);
  // End of both streams: a last unterminated line counts as a line, and
  // the rest of the chunk is reported regardless of the time.
  void finish();

  std::uint64_t total_lines() const { return total_lines_; }
  std::uint64_t total_bytes() const { return total_bytes_; }

 private:
  void append_partial(std::string_view piece);
  void complete_line();
  void append_to_chunk(std::string_view lines);
  void report();

  BashProgressCallback callback_;
  Clock::time_point last_report_;
  std::string line_;   // the unterminated line so far
  bool line_overlong_ = false;
  bool line_started_ = false;
  std::string chunk_;  // completed lines not yet reported
  std::uint64_t total_lines_ = 0;
  std::uint64_t total_bytes_ = 0;
};

}  // namespace runtime::bash
