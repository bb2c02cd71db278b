/*
 * Filters and delivers output text. The standard output writer asks the environment once, at
 * construction, which control sequences may pass, runs each write through an EscapeFilter when
 * some must go, then writes and flushes through stdio. The channel writer repairs the text to
 * valid UTF-8 and hands it to a sender. A write that fails because the pipe has no reader sets a
 * process-wide flag, which stdout_reader_gone reads before it polls the descriptor itself.
 */
#include "cli/client/output.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "support/text.h"

namespace velq::cli::output {

Escapes stdout_escapes() {
  const char* term = std::getenv("TERM");
  if (::isatty(STDOUT_FILENO) != 1 || term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0)
    return Escapes::DropAll;
  const char* no_color = std::getenv("NO_COLOR");
  return no_color != nullptr && *no_color != '\0' ? Escapes::DropColour : Escapes::Keep;
}

// Puts held-back bytes in front of the new ones, then copies plain text and decides on one whole
// sequence at a time. When dropping, "\x1b[3" gives an empty result and is held; a following
// "1mHi" completes it and gives "Hi".
std::string EscapeFilter::apply(std::string_view bytes) {
  if (mode_ == Escapes::Keep) return std::string(bytes);
  std::string in = std::exchange(pending_, {});
  in.append(bytes);
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const char c = in[i];
    // Carriage returns go only under DropAll; with DropColour the output is still a terminal,
    // where they move the cursor.
    if (c == '\r' && mode_ == Escapes::DropAll) {
      ++i;
      continue;
    }
    if (c != '\x1b') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= in.size()) break;  // the rest of it comes with the next write
    std::size_t end = i + 2;
    bool colour = false;
    if (in[i + 1] == '[') {
      // CSI: parameter and intermediate bytes, then one final byte.
      while (end < in.size() && static_cast<unsigned char>(in[end]) >= 0x20 &&
             static_cast<unsigned char>(in[end]) <= 0x3f)
        ++end;
      while (end < in.size() && static_cast<unsigned char>(in[end]) >= 0x20 &&
             static_cast<unsigned char>(in[end]) <= 0x2f)
        ++end;
      // No final byte yet: leaving the loop with i still at the ESC keeps the whole sequence for
      // the next call.
      if (end >= in.size()) break;
      colour = in[end] == 'm';
      ++end;
    } else if (in[i + 1] == ']') {
      // OSC: up to BEL or ESC backslash.
      while (end < in.size() && in[end] != '\a' && !(in[end] == '\x1b' && end + 1 < in.size() && in[end + 1] == '\\'))
        ++end;
      if (end >= in.size() || (in[end] == '\x1b' && end + 1 >= in.size())) break;
      // BEL is one byte, ESC backslash two.
      end += in[end] == '\a' ? 1 : 2;
    }
    // Under DropColour only CSI sequences ending in 'm' are lost; cursor moves and OSC strings are
    // copied unchanged.
    if (mode_ == Escapes::DropColour && !colour) out.append(in, i, end - i);
    i = end;
  }
  pending_ = in.substr(i);
  return out;
}

namespace {

std::atomic<bool> reader_gone{false};

std::string write_error() {
  // Sticky: once set, the flag is never cleared, so later checks need no poll.
  if (errno == EPIPE) reader_gone = true;
  return std::strerror(errno);
}

class StdoutWriter final : public OutputWriter {
 public:
  std::expected<void, std::string> write(std::string_view raw) override {
    std::string filtered;
    std::string_view bytes = raw;
    if (filter_) {
      // The filter carries bytes from one write to the next, so its use is serialized.
      std::lock_guard lock(mutex_);
      filtered = filter_->apply(raw);
      bytes = filtered;
    }
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      return std::unexpected(write_error());
    }
    // Flushes even when the filter held everything back and there is nothing to write.
    if (std::fflush(stdout) != 0) return std::unexpected(write_error());
    return {};
  }

 private:
  std::mutex mutex_;
  std::optional<EscapeFilter> filter_ =
      stdout_escapes() == Escapes::Keep ? std::nullopt : std::optional<EscapeFilter>(EscapeFilter(stdout_escapes()));
};

class ChannelWriter final : public OutputWriter {
 public:
  explicit ChannelWriter(OutputLineSender sender) : sender_(std::move(sender)) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    // The sender's result is ignored and an empty sender is skipped, so this write always reports
    // success.
    if (sender_) (void)sender_(support::text::to_utf8_lossy(bytes));
    return {};
  }

 private:
  OutputLineSender sender_;
};

}  // namespace

bool stdout_reader_gone() {
  if (reader_gone) return true;
  // Any other writer's EPIPE: a pipe without readers polls as an error.
  pollfd fd{STDOUT_FILENO, 0, 0};
  // POLLERR is reported without being requested, hence the empty event mask; the zero timeout
  // keeps the check from blocking.
  return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLERR) != 0;
}

std::shared_ptr<OutputWriter> stdout_writer() {
  // One instance for the process, so a sequence split between two callers' writes still meets in
  // the same filter.
  static const std::shared_ptr<OutputWriter> writer = std::make_shared<StdoutWriter>();
  return writer;
}

std::shared_ptr<OutputWriter> channel_writer(OutputLineSender sender) {
  return std::make_shared<ChannelWriter>(std::move(sender));
}

}  // namespace velq::cli::output
