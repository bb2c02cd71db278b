/*
 * Runs a foreground shell command to its end and, when a callback is given, reports its output
 * lines while it runs. execute_bash_streaming hooks a StreamProgress into the process layer's read
 * callbacks. There, bytes gather in a pending line, finished lines move to a chunk, and the chunk
 * is handed over and emptied at each report. The final record is built from the process layer's
 * own capture, not from the chunk, so trimming the chunk does not shorten the result. finish has
 * to follow the last bytes, since it closes an unterminated line.
 */
#include "runtime/workspace/shell_runner.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "runtime/workspace/ship_prepared.h"
#include "support/text.h"

namespace runtime::bash {

namespace process = support::process;

// Trailing white space goes first, so the newline that ends the chunk does not produce an empty
// last line. A chunk "a\nb\n" with totals of 2 lines and 4 bytes gives "⟳ b  (2 lines, 4 B)"; 1536
// bytes would show as "1.5 KB". The totals belong to the whole run, not to this chunk.
std::optional<std::string> progress_line(const BashProgress& progress) {
  std::string_view text = support::text::trim_end_unicode_ws(progress.chunk);
  if (text.empty()) return std::nullopt;
  std::size_t nl = text.rfind('\n');
  std::string_view last = nl == std::string_view::npos ? text : text.substr(nl + 1);
  std::string size = progress.total_bytes < 1024
                         ? fmt::format("{} B", progress.total_bytes)
                         : fmt::format("{:.1f} KB", static_cast<double>(progress.total_bytes) / 1024.0);
  return fmt::format("\u27f3 {}  ({} lines, {})", last, progress.total_lines, size);
}

// ---- StreamProgress --------------------------------------------------------

StreamProgress::StreamProgress(BashProgressCallback callback, Clock::time_point started)
    : callback_(std::move(callback)), last_report_(started) {}

// With "ab" pending, the bytes "c\nd\ne" have newlines at 1 and 3: "abc\n" is completed, "d\n" is
// taken as whole lines, and "e" becomes the next pending line, adding two to the line count. Bytes
// without a newline only extend the pending line and cannot trigger a report.
void StreamProgress::on_stdout(std::string_view bytes, Clock::time_point now, bool report_allowed) {
  total_bytes_ += bytes.size();
  const std::size_t last_nl = bytes.rfind('\n');
  if (last_nl == std::string_view::npos) {
    append_partial(bytes);
    return;
  }
  // The pending line ends at the first newline; whole lines follow up to
  // the last one, and the rest starts the next pending line.
  const std::size_t first_nl = bytes.find('\n');
  append_partial(bytes.substr(0, first_nl + 1));
  complete_line();
  const std::string_view whole = bytes.substr(first_nl + 1, last_nl - first_nl);
  if (!whole.empty()) {
    total_lines_ += static_cast<std::uint64_t>(std::count(whole.begin(), whole.end(), '\n'));
    if (callback_) append_to_chunk(whole);
  }
  append_partial(bytes.substr(last_nl + 1));
  // When a report is held back, the chunk and last_report_ stay as they are, so the lines go out
  // with a later report.
  if (report_allowed && callback_ && now - last_report_ >= kReportInterval) {
    report();
    last_report_ = now;
  }
}

void StreamProgress::append_partial(std::string_view piece) {
  if (piece.empty()) return;
  line_started_ = true;
  if (line_overlong_) return;
  // Cannot wrap below zero: line_ never holds more than kMaxChunkBytes here, because the append is
  // cut to the room left and complete_line empties it.
  const std::size_t room = kMaxChunkBytes - line_.size();
  line_.append(piece.substr(0, room));
  if (piece.size() > room) line_overlong_ = true;
}

void StreamProgress::on_stderr(std::string_view bytes) { total_bytes_ += bytes.size(); }

void StreamProgress::finish() {
  // Tests the flag that append_partial sets for any non-empty piece, so output ending in a newline
  // adds no extra line.
  if (line_started_) complete_line();
  if (callback_ && !chunk_.empty()) report();
}

void StreamProgress::complete_line() {
  ++total_lines_;
  if (callback_) {
    // An overlong line has usually lost its newline to the cut, and without a new one the next
    // line would run into it. back() is valid because the overlong flag is set only after line_
    // has been filled to the limit.
    if (line_overlong_ && line_.back() != '\n') line_.push_back('\n');
    append_to_chunk(line_);
  }
  line_.clear();
  line_started_ = false;
  line_overlong_ = false;
}

void StreamProgress::append_to_chunk(std::string_view lines) {
  chunk_ += lines;
  // Keep the latest whole lines; erase in large steps so the cost stays
  // linear in the bytes read.
  if (chunk_.size() > 2 * kMaxChunkBytes) {
    // For a chunk of 140000 bytes the cut is 74464. If the last newline before it is at 74000,
    // 74001 bytes go and 65999 stay, starting at a whole line. With no newline there, the erase
    // falls inside a line.
    const std::size_t cut = chunk_.size() - kMaxChunkBytes;
    const std::size_t nl = chunk_.rfind('\n', cut - 1);
    chunk_.erase(0, nl == std::string::npos ? cut : nl + 1);
  }
}

void StreamProgress::report() {
  // Decoding waits until the chunk is assembled, so a character split between two reads comes out
  // intact.
  const std::string text = support::text::to_utf8_lossy(chunk_);
  const BashProgress progress{text, total_lines_, total_bytes_};
  callback_(progress);
  chunk_.clear();
}

// ---- the foreground body ---------------------------------------------------

BashResult execute_bash_streaming(const BashCommandInput& input, const ShellCall& call,
                                  const support::AbortSignal* abort, BashProgressCallback progress) {
  // Happens before the process starts, so it does not depend on how the command ends.
  detect_and_emit_ship_prepared(input.command, call.cwd);
  const process::Command command = call.command(input.command);
  const std::uint64_t timeout_ms = input.timeout.value_or(kDefaultTimeoutMs);

  process::RunOptions options;
  options.max_capture_bytes = kCaptureBytes;
  options.deadline = deadline_after(timeout_ms);
  if (abort != nullptr) options.abort = *abort;
  options.kill_grace = std::chrono::milliseconds(0);  // SIGKILL to the whole group at once
  options.output_grace_after_exit = kShellOutputGrace;

  // Must be read before the next line moves `progress` away.
  const bool streaming = static_cast<bool>(progress);
  StreamProgress tracker(std::move(progress), StreamProgress::Clock::now());
  // Once the run is being stopped, bytes drained after the kill are
  // counted but no longer reported.
  auto stopping = [&] {
    return (abort != nullptr && abort->is_aborted()) ||
           (options.deadline && process::Clock::now() >= *options.deadline);
  };
  if (streaming) {
    // The hooks hold references to `tracker` and `stopping`, which therefore have to outlive
    // process::run.
    options.on_stdout = [&](std::string_view bytes) {
      tracker.on_stdout(bytes, StreamProgress::Clock::now(), !stopping());
    };
    options.on_stderr = [&](std::string_view bytes) { tracker.on_stderr(bytes); };
  }

  auto run = process::run(command, options);
  if (!run) return std::unexpected(run.error());
  // Fetched ahead of the branches because the interrupted, timed-out and completed records all
  // carry it; each branch returns, so it is moved from once.
  nlohmann::ordered_json status = call.status(run->confinement);
  // Both stopped outcomes return before finish, so lines still waiting in the chunk are not
  // reported, and the record is given the message rather than the captured output.
  if (run->aborted) {
    return interrupted_bash_output(std::string(kInterruptedMessage), "interrupted", input.dangerously_disable_sandbox,
                                   std::move(status));
  }
  if (run->timed_out) {
    return interrupted_bash_output(timeout_message(timeout_ms), "timeout", input.dangerously_disable_sandbox,
                                   std::move(status));
  }
  if (streaming) tracker.finish();
  return completed_bash_output(*run, input.dangerously_disable_sandbox, std::move(status), call.confine);
}

}  // namespace runtime::bash
