// The MCP event-stream parser: each case fed whole, split in two at every
// byte, and one byte at a time, with the same events.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/mcp/sse_parser.h"

namespace {

using runtime::mcp_sse::IncrementalSseParser;
using runtime::mcp_sse::SseEvent;

// Compares the events of the incremental parser with events built by small helpers, one per field
// of interest. feed() gives the chunks to a fresh parser in order and then takes what finish()
// still holds, so the same body can be cut in different ways and must give the same list. A second
// test drives parsers directly to check the limit on unfinished input.
SseEvent data(std::string d) { return SseEvent{std::nullopt, std::move(d), std::nullopt, std::nullopt}; }
SseEvent named(std::string name, std::string d = "") {
  return SseEvent{std::move(name), std::move(d), std::nullopt, std::nullopt};
}
SseEvent with_id(std::string id, std::string d) {
  return SseEvent{std::nullopt, std::move(d), std::move(id), std::nullopt};
}
// With std::nullopt this equals data(""), which is what the negative retry case expects.
SseEvent with_retry(std::optional<std::uint64_t> r) { return SseEvent{std::nullopt, "", std::nullopt, r}; }

std::vector<SseEvent> feed(const std::vector<std::string>& chunks) {
  IncrementalSseParser parser;
  std::vector<SseEvent> out;
  for (const std::string& c : chunks) {
    for (SseEvent& e : parser.push_chunk(c)) out.push_back(std::move(e));
  }
  // finish() yields at most one event: the one whose closing blank line never came.
  if (auto last = parser.finish()) out.push_back(std::move(*last));
  return out;
}

TEST(IncrementalSseParser, EdgeCasesAtEverySplit) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<SseEvent> events;
  };
  // A bad retry value clears the field but not the event: 18446744073709551616 is 2^64, one more
  // than the field can hold, and the event name beside it still arrives. "retry: soon" clears the
  // earlier 3000, which leaves nothing pending and so no event. A bare "id" line gives an empty
  // id, not a missing one.
  const std::vector<Case> cases = {
      {"one data line", "data: x\n\n", {data("x")}},
      {"no space after the colon", "data:x\n\n", {data("x")}},
      {"two spaces keep one", "data:  x\n\n", {data(" x")}},
      {"two data lines", "data: one\ndata: two\n\n", {data("one\ntwo")}},
      {"CRLF line ends", "data: a\r\n\r\ndata: b\r\n\r\n", {data("a"), data("b")}},
      {"a carriage return inside a line", "data: a\rb\n\n", {data("a\rb")}},
      {"an event name alone", "event: ping\n\n", {named("ping")}},
      {"blank lines with nothing pending", "\n\n\n", {}},
      {"a comment does not complete an event", "data: x\n: note\ndata: y\n\n", {data("x\ny")}},
      {"field names are case-sensitive", "Data: x\n\n", {}},
      {"ids do not carry over", "id: 1\ndata: a\n\ndata: b\n\n", {with_id("1", "a"), data("b")}},
      {"an empty id is present", "id\ndata: a\n\n", {with_id("", "a")}},
      {"retry", "retry: 3000\n\n", {with_retry(3000)}},
      {"retry with a plus", "retry: +7\n\n", {with_retry(7)}},
      {"an unreadable retry drops an earlier one", "retry: 3000\nretry: soon\n\n", {}},
      {"a negative retry", "retry: -1\ndata: \n\n", {with_retry(std::nullopt)}},
      {"retry overflow", "retry: 18446744073709551616\nevent: e\n\n", {named("e")}},
      {"the last line without a line end", "data: tail", {data("tail")}},
      {"the last event without its blank line", "data: tail\n", {data("tail")}},
      {"a final carriage return", "data: x\n\r", {data("x")}},
      {"invalid UTF-8 becomes U+FFFD",
       "data: a\xFF"
       "b\n\n",
       {data("a\xEF\xBF\xBD"
             "b")}},
      {"a field without a colon", "data\n\n", {data("")}},
      {"unknown fields are ignored", "foo: bar\n\n", {}},
      {"an endpoint event", "event: endpoint\ndata: /messages?s=1\n\n", {named("endpoint", "/messages?s=1")}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(feed({c.body}), c.events);
    // The cut runs up to and including the size, so an empty first and an empty last chunk are
    // covered too. The 9 bytes of "data: x\n\n" give 10 splits.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      EXPECT_EQ(feed({c.body.substr(0, cut), c.body.substr(cut)}), c.events) << "split at " << cut;
    }
    std::vector<std::string> bytes;
    // Chunks of one byte also part each carriage return from its line feed.
    for (char ch : c.body) bytes.emplace_back(1, ch);
    EXPECT_EQ(feed(bytes), c.events) << "byte by byte";
  }
}

TEST(IncrementalSseParser, PendingBytesAreBounded) {
  IncrementalSseParser parser;
  const std::string mib(1024 * 1024, 'x');
  EXPECT_TRUE(parser.push_chunk("data: ").empty());
  for (int i = 0; i < 9; ++i) parser.push_chunk(mib);
  // The sum is 6 bytes of "data: ", 9 times 1048576, and 1048570 here, which makes 10485760.
  // Holding exactly the limit is still allowed; the next byte goes over it.
  parser.push_chunk(mib.substr(6));  // exactly 10 MiB held
  EXPECT_FALSE(parser.overflowed());
  parser.push_chunk("x");
  EXPECT_TRUE(parser.overflowed());
  // After the overflow the parser gives nothing more, even though this blank line would complete
  // the event.
  EXPECT_TRUE(parser.push_chunk("\n\n").empty());

  // Many complete events of any total size never overflow.
  IncrementalSseParser steady;
  // Each event is 1008 bytes, so 20000 of them make 20160000 bytes, almost twice the limit. Only
  // bytes still waiting for their event to end count towards it.
  const std::string event = "data: " + std::string(1000, 'y') + "\n\n";
  std::size_t seen = 0;
  for (int i = 0; i < 20000; ++i) seen += steady.push_chunk(event).size();
  EXPECT_EQ(seen, 20000u);
  EXPECT_FALSE(steady.overflowed());
}

}  // namespace
