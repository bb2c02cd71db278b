// Where a turn's model and tool output goes: standard output, the
// full-screen interface's output channel, or nowhere (runtimes built without
// output). Every write is flushed at once so streamed text shows as it comes.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace velq::cli::output {

// The sending end of the full-screen interface's output channel: one call
// sends one block of text. False when the interface has gone away; callers
// drop the block then.
using OutputLineSender = std::function<bool(std::string)>;

class OutputWriter {
 public:
  virtual ~OutputWriter() = default;
  // Writes and flushes; the error is the I/O error's text.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
};

// What of the terminal's control sequences a stream may carry: all of
// them (a terminal), all but colour and attributes (NO_COLOR), or none (a
// pipe or file, or TERM=dumb), carriage returns included.
enum class Escapes { Keep, DropColour, DropAll };

// The choice for standard output: from whether it is a terminal, TERM and
// NO_COLOR.
Escapes stdout_escapes();

// Removes the sequences `mode` leaves out from a stream of writes; a
// sequence split across two writes is held back until it is whole.
class EscapeFilter {
 public:
  explicit EscapeFilter(Escapes mode) : mode_(mode) {}
  std::string apply(std::string_view bytes);

 private:
  Escapes mode_;
  std::string pending_;
};

// Whether a write to standard output found its reader gone (EPIPE: `velq
// ... | head`); the program then ends quietly, as a process killed by
// SIGPIPE would.
bool stdout_reader_gone();

// Standard output (stdio), flushed after every write, carrying only the
// control sequences stdout_escapes() allows.
std::shared_ptr<OutputWriter> stdout_writer();
// Each write is one message on the channel, read as UTF-8 with invalid
// sequences replaced; a closed channel loses the message silently.
std::shared_ptr<OutputWriter> channel_writer(OutputLineSender sender);

// Collects what is written; for tests and for callers that want the text.
class CaptureWriter final : public OutputWriter {
 public:
  std::expected<void, std::string> write(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

}  // namespace velq::cli::output
