#include "support/sse_frames.h"

#include <cstring>

namespace support::sse {

namespace {

std::size_t offset(const void* found, const char* base) {
  return static_cast<std::size_t>(static_cast<const char*>(found) - base);
}

}  // namespace

std::string_view take_line(std::string_view& rest, LineEnds ends) {
  std::size_t end = rest.size();
  if (const void* lf = std::memchr(rest.data(), '\n', rest.size())) end = offset(lf, rest.data());
  if (ends == LineEnds::lf) {
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == rest.size() ? end : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  if (const void* cr = std::memchr(rest.data(), '\r', end)) end = offset(cr, rest.data());
  const std::string_view line = rest.substr(0, end);
  if (end == rest.size()) {
    rest = {};
  } else {
    const std::size_t term = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n' ? 2 : 1;
    rest.remove_prefix(end + term);
  }
  return line;
}

void FrameReader::append(std::string_view bytes) {
  if (start_ > 0) {
    buf_.erase(0, start_);
    pos_ -= start_;
    scan_ -= start_;
    start_ = 0;
    has_cr_ = has_cr_ && std::memchr(buf_.data(), '\r', buf_.size()) != nullptr;
  }
  buf_.append(bytes);
  if (ends_ == LineEnds::any && !has_cr_) has_cr_ = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
}

std::optional<Frame> FrameReader::next() {
  const char* base = buf_.data();
  const std::size_t size = buf_.size();
  for (;;) {
    if (skip_lf_) {
      if (pos_ >= size) return std::nullopt;
      if (base[pos_] == '\n') {
        if (start_ == pos_) ++start_;  // the LF of a CR that ended the last frame
        ++pos_;
      }
      skip_lf_ = false;
      if (scan_ < pos_) scan_ = pos_;
    }
    // The next line end at or after scan_. The search resumes where the
    // last one stopped, so a long line arriving in many chunks is scanned
    // once.
    if (scan_ >= size) return std::nullopt;
    const void* lf = std::memchr(base + scan_, '\n', size - scan_);
    std::size_t end = lf ? offset(lf, base) : size;
    if (ends_ == LineEnds::any && has_cr_) {
      if (const void* cr = std::memchr(base + scan_, '\r', end - scan_)) end = offset(cr, base);
    }
    if (end == size) {
      scan_ = size;
      return std::nullopt;
    }
    std::size_t next = end + 1;
    bool blank = end == pos_;
    if (ends_ == LineEnds::lf) {
      blank = blank || (end == pos_ + 1 && base[pos_] == '\r');
    } else if (base[end] == '\r') {
      if (end + 1 == size) {
        skip_lf_ = true;  // a LF may still come and belongs to this line end
      } else if (base[end + 1] == '\n') {
        next = end + 2;
      }
    }
    const std::size_t line_start = pos_;
    pos_ = scan_ = next;
    if (!blank) {
      ++lines_;
      continue;
    }
    // A blank line: the frame is everything before it.
    const Frame frame{std::string_view(base + start_, line_start - start_), lines_};
    start_ = next;
    lines_ = 0;
    if (frame.lines == 0) continue;
    return frame;
  }
}

std::optional<Frame> FrameReader::take_rest() {
  // A LF completing the CR that closed the last frame is no line of its own.
  if (skip_lf_ && start_ == pos_ && start_ < buf_.size() && buf_[start_] == '\n') ++start_;
  buf_.erase(0, start_);
  rest_.swap(buf_);
  buf_.clear();
  start_ = pos_ = scan_ = 0;
  lines_ = 0;
  skip_lf_ = has_cr_ = false;
  if (rest_.empty()) return std::nullopt;
  Frame frame{rest_, 0};
  for (std::string_view text = rest_; !text.empty(); take_line(text, ends_)) ++frame.lines;
  return frame;
}

}  // namespace support::sse
