// Server-sent-event framing: a "text/event-stream" body, arriving in chunks
// cut at any byte, cut into frames (the lines before a blank line), and a
// frame's text cut into lines. The model providers' streams and the MCP
// transports share it; what a frame's fields mean, and how their values are
// read, is each caller's business.
//
// Frames are found on bytes, so a multi-byte character split between
// chunks never matters; UTF-8 is the caller's to check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::sse {

// Which bytes end a line.
enum class LineEnds : std::uint8_t {
  any,  // LF, CRLF or CR, each line on its own (a stream may mix them)
  lf,   // LF alone, one CR before it belonging to the line end; any other
        // CR is a character of its line
};

// One frame: its lines, each with its line end, without the blank line that
// closed it. The view points into the reader and stays valid until its next
// call.
struct Frame {
  std::string_view text;
  std::size_t lines = 0;  // how many lines `text` holds, at least one
};

class FrameReader {
 public:
  explicit FrameReader(LineEnds ends = LineEnds::any) : ends_(ends) {}

  // Appends a chunk of the body; invalidates the last frame's view.
  void append(std::string_view bytes);
  // The next frame a blank line has closed; blank lines with no line before
  // them are skipped.
  std::optional<Frame> next();
  // The body has ended: the bytes after the last frame handed out, as one
  // last frame (none when there are none). The reader is empty after.
  std::optional<Frame> take_rest();
  // Bytes received and not yet handed out as a frame.
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // first byte of the frame being scanned
  std::size_t pos_ = 0;    // start of the line not yet terminated
  std::size_t scan_ = 0;   // where the search for the next line end resumes
  bool skip_lf_ = false;   // any: the last line ended in CR at the end of the buffer
  bool has_cr_ = false;    // any: a CR stands somewhere at or after start_
  std::size_t lines_ = 0;  // lines of the frame being scanned, so far
  LineEnds ends_;
  std::string rest_;  // the last frame of take_rest
};

// Removes the first line from `rest` and returns it without its line end;
// a last line without one is taken whole (under `lf`, less one final CR).
std::string_view take_line(std::string_view& rest, LineEnds ends);

}  // namespace support::sse
