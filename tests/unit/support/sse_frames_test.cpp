// The shared event-stream frame reader: each body fed whole, cut in two at
// every byte, and one byte at a time, gives the same frames and rest.
#include "support/sse_frames.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace support::sse {
namespace {

using Lines = std::vector<std::string>;

struct Read {
  std::vector<Lines> frames;
  std::optional<Lines> rest;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  auto put = [&](const Lines& lines) {
    os << "[";
    for (const std::string& l : lines) os << '"' << l << "\" ";
    os << "]";
  };
  for (const Lines& f : r.frames) put(f);
  os << " rest ";
  if (r.rest) put(*r.rest);
  return os;
}

Lines lines_of(const Frame& frame, LineEnds ends) {
  Lines out;
  for (std::string_view text = frame.text; !text.empty();) out.emplace_back(take_line(text, ends));
  EXPECT_EQ(out.size(), frame.lines);
  return out;
}

Read feed(const std::vector<std::string>& chunks, LineEnds ends) {
  FrameReader reader(ends);
  Read out;
  for (const std::string& c : chunks) {
    reader.append(c);
    while (auto f = reader.next()) out.frames.push_back(lines_of(*f, ends));
  }
  if (auto rest = reader.take_rest()) out.rest = lines_of(*rest, ends);
  EXPECT_EQ(reader.buffered(), 0u);
  return out;
}

TEST(SseFrames, EveryCutGivesTheSameFrames) {
  const LineEnds any = LineEnds::any;
  const LineEnds lf = LineEnds::lf;
  struct Case {
    const char* name;
    LineEnds ends;
    std::string body;
    Read read;
  };
  const std::vector<Case> cases = {
      {"LF", any, "event: a\ndata: 1\n\ndata: 2\n\n", {{{"event: a", "data: 1"}, {"data: 2"}}, {}}},
      {"CRLF", any, "event: a\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n", {{{"event: a", "data: 1"}, {"data: 2"}}, {}}},
      {"CR", any, "event: a\rdata: 1\r\rdata: 2\r\r", {{{"event: a", "data: 1"}, {"data: 2"}}, {}}},
      {"mixed line ends", any, "data: 1\r\n\ndata: 2\r\rdata: 3\n\r\n", {{{"data: 1"}, {"data: 2"}, {"data: 3"}}, {}}},
      // CR CR closes the frame; the LF after it ends that blank line.
      {"CR CR then LF", any, "data: 1\r\r\ndata: 2\n\n", {{{"data: 1"}, {"data: 2"}}, {}}},
      {"comments are lines of their frame", any, ": ping\n\n: a\ndata: 1\n\n", {{{": ping"}, {": a", "data: 1"}}, {}}},
      {"runs of blank lines", any, "\n\r\n\r\ndata: 1\n\n\n\n", {{{"data: 1"}}, {}}},
      {"a frame without its blank line", any, "data: 1\n\ndata: 2\ndata: 3\n",
       {{{"data: 1"}}, Lines{"data: 2", "data: 3"}}},
      {"a last line without a line end", any, "data: 1\n\ndata: {\"a\":", {{{"data: 1"}}, Lines{"data: {\"a\":"}}},
      {"a body that ends on CR", any, "data: 1\r", {{}, Lines{"data: 1"}}},
      {"a body closed by CR CR", any, "data: 1\r\r", {{{"data: 1"}}, {}}},
      {"bytes pass as they are", any, "data: caf\xC3\n\xA9\n\n", {{{"data: caf\xC3", "\xA9"}}, {}}},
      {"nothing", any, "", {}},
      {"LF only: CRLF", lf, "data: 1\r\n\r\ndata: 2\r\n\n", {{{"data: 1"}, {"data: 2"}}, {}}},
      {"LF only: a CR inside a line", lf, "data: a\rb\n\n", {{{"data: a\rb"}}, {}}},
      {"LF only: CR CR is no blank line", lf, "data: 1\r\r\n\n", {{{"data: 1\r"}}, {}}},
      {"LF only: a final CR", lf, "data: 1\n\r", {{}, Lines{"data: 1", ""}}},
      {"LF only: a last line without a line end", lf, "data: 1\n\ndata: 2", {{{"data: 1"}}, Lines{"data: 2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed({c.body}, c.ends), c.read);
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      EXPECT_EQ(feed({c.body.substr(0, cut), c.body.substr(cut)}, c.ends), c.read) << "cut at " << cut;
    }
    std::vector<std::string> bytes;
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(feed(bytes, c.ends), c.read) << "byte by byte";
  }
}

TEST(SseFrames, AFrameComesWithItsBlankLineAndBufferedCountsTheRest) {
  FrameReader reader;
  reader.append("data: 1\n");
  EXPECT_FALSE(reader.next());
  EXPECT_EQ(reader.buffered(), 8u);
  reader.append("\ndata: 2");
  auto f = reader.next();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->text, "data: 1\n");
  EXPECT_EQ(reader.buffered(), 7u);
}

}  // namespace
}  // namespace support::sse
