/*
 * Feeds newline-delimited JSON to an MCP server through in-memory streams and compares what it
 * writes byte for byte with the expected text. test_spec() supplies the tools, and serve() runs
 * one whole session, returning the output together with the status of run(), so a test can check
 * both the answers given and how the loop ended. The later tests go below the server: they call
 * the line reader directly on split or over-long input, then on a real pipe whose blocked read has
 * to be ended by an abort signal.
 */
#include "runtime/mcp/mcp_server.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/write.h"
#include "runtime/jsonrpc/ndjson_transport.h"
#include "stream_support.h"
#include "support/abort_signal.h"
#include "support/fd.h"

namespace {

namespace ms = runtime::mcp_server;
namespace mm = runtime::mcp_server_manager;
namespace nd = runtime::jsonrpc;
using mcp_test::StringSink;
using mcp_test::StringSource;

// "echo" answers with its arguments as compact JSON; "fail" always fails.
ms::McpServerSpec test_spec() {
  // The handler also knows "slow" and "wait", which the tools list leaves out. Calls to them still
  // reach it, as does a call to "nope", so the server does not check names against the list.
  // Adding them to the list would change the expected tools/list answer.
  ms::McpServerSpec spec;
  spec.server_name = "velq";
  spec.server_version = "0.1.18";
  spec.tools = {mm::McpTool{"echo", "Echoes", nlohmann::json::parse(R"({"type":"object"})"), std::nullopt, std::nullopt},
                mm::McpTool{"fail", "Fails", nlohmann::json::parse(R"({"type":"object"})"), std::nullopt, std::nullopt}};
  // A returned string becomes a result with isError false. An unexpected string also becomes a
  // result, with isError true, and not a JSON-RPC error.
  spec.tool_handler = [](std::string_view name, const nlohmann::json& arguments,
                         const support::AbortSignal& cancelled) -> std::expected<std::string, std::string> {
    // nlohmann::json keeps object keys sorted, so the arguments {"b":1,"a":"x"} come back as
    // {"a":"x","b":1}.
    if (name == "echo") return json::dump(arguments);
    if (name == "fail") return std::unexpected(std::string("it failed"));
    // Takes a while, so that what is read meanwhile waits for it.
    if (name == "slow") return cancelled.wait_for(std::chrono::milliseconds(100)) ? "cancelled" : "slept";
    // Runs until it is cancelled.
    if (name == "wait") return cancelled.wait_for(std::chrono::seconds(20)) ? "cancelled" : "never cancelled";
    return std::unexpected("unsupported tool: " + std::string(name));
  };
  return spec;
}

struct Served {
  std::string output;
  // Holds a value when the input ended cleanly after a complete line or was empty, and an error
  // when the loop had to give up.
  std::expected<void, runtime::jsonrpc::IoError> status;
};

// The chunk size goes to the source, so one input can be replayed in pieces of different sizes.
Served serve(std::string input, std::size_t chunk = 8192) {
  // Declared before the server because the sink writes into s.output, which therefore has to
  // outlive it.
  Served s;
  ms::McpServer server(test_spec(), std::make_unique<StringSource>(std::move(input), chunk),
                       std::make_unique<StringSink>(s.output));
  s.status = server.run();
  return s;
}

// Ends the last line with a newline too: {"a", "b"} gives "a\nb\n". Without that final newline the
// server would see input that stops mid-line and run() would fail.
std::string lines(std::initializer_list<const char*> ls) {
  std::string out;
  for (const char* l : ls) (out += l) += '\n';
  return out;
}

// The server answers with its own protocol version: the request that asks for "x" and the one
// without params both get this same text. The name and version are those set in test_spec().
const char* kInitializeReply =
    R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":{"tools":{}},"protocolVersion":"2025-03-26","serverInfo":{"name":"velq","version":"0.1.18"}}})";

TEST(McpServeLoop, InputLinesToOutputLines) {
  struct Row {
    const char* name;
    std::string input;
    // Empty means that the server must write nothing at all, while run() still has to succeed.
    std::string output;
  };
  // Key order counts, as the output is compared as text. Single answers start with jsonrpc and id,
  // but batch elements and the empty-batch error have their keys sorted, as in error, id, jsonrpc.
  // The last row depends on input being read while a tool runs: if the cancellation were noticed
  // only after the call, "wait" would take its full 20 seconds and then be answered.
  const Row rows[] = {
      {"empty input", "", ""},
      {"initialize then tools/list",
       lines({R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"x"}})",
              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"}),
       lines(
           {kInitializeReply,
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[{"description":"Echoes","inputSchema":{"type":"object"},"name":"echo"},{"description":"Fails","inputSchema":{"type":"object"},"name":"fail"}]}})"})},
      {"CRLF line end", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\r\n", lines({kInitializeReply})},
      {"blank lines", "\n\r\n\r\r\n", ""},
      {"notification", lines({R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}), ""},
      {"null id", lines({R"({"jsonrpc":"2.0","id":null,"method":"ping"})"}),
       lines({R"({"jsonrpc":"2.0","id":null,"result":{}})"})},
      {"not JSON", lines({"{"}),
       lines(
           {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})"})},
      // Batches: one array of answers for the requests in them, in their
      // order; an error for each element that is no message; nothing for
      // notifications alone.
      {"empty batch", lines({"[]"}),
       lines({R"({"error":{"code":-32600,"message":"invalid request: empty batch"},"id":null,"jsonrpc":"2.0"})"})},
      {"batch of requests and a notification",
       lines(
           {R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","method":"x"},{"jsonrpc":"2.0","id":"b","method":"ping"}])"}),
       lines({R"([{"id":1,"jsonrpc":"2.0","result":{}},{"id":"b","jsonrpc":"2.0","result":{}}])"})},
      {"batch of non-objects", lines({"[1,2]"}),
       lines(
           {R"([{"error":{"code":-32600,"message":"invalid request: not a request or notification"},"id":null,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32600,"message":"invalid request: not a request or notification"},"id":null,"jsonrpc":"2.0"}])"})},
      {"batch of an unknown method and a bad request",
       lines({R"([{"jsonrpc":"2.0","id":5,"method":"nope"},{"jsonrpc":"2.0","id":true,"method":"ping"}])"}),
       lines(
           {R"([{"error":{"code":-32601,"message":"method not found: nope"},"id":5,"jsonrpc":"2.0"},)"
            R"({"error":{"code":-32600,"message":"invalid request: data did not match any variant of untagged enum JsonRpcId"},"id":null,"jsonrpc":"2.0"}])"})},
      {"answers stay in request order around a batch",
       lines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "[]", R"({"jsonrpc":"2.0","id":2,"method":"ping"})"}),
       lines({R"({"jsonrpc":"2.0","id":1,"result":{}})",
              R"({"error":{"code":-32600,"message":"invalid request: empty batch"},"id":null,"jsonrpc":"2.0"})",
              R"({"jsonrpc":"2.0","id":2,"result":{}})"})},
      {"batch of notifications", lines({R"([{"jsonrpc":"2.0","method":"x"}])"}), ""},
      {"missing method", lines({R"({"jsonrpc":"2.0","id":4})"}),
       lines(
           {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: missing field `method`"}})"})},
      {"id of the wrong kind", lines({R"({"jsonrpc":"2.0","id":true,"method":"ping"})"}),
       lines(
           {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: data did not match any variant of untagged enum JsonRpcId"}})"})},
      {"ping", lines({R"({"jsonrpc":"2.0","id":"p","method":"ping"})"}),
       lines({R"({"jsonrpc":"2.0","id":"p","result":{}})"})},
      {"unknown method", lines({R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})"}),
       lines({R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"method not found: resources/list"}})"})},
      {"tools/call",
       lines(
           {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"echo","arguments":{"b":1,"a":"x"}}})"}),
       lines(
           {R"({"jsonrpc":"2.0","id":6,"result":{"content":[{"text":"{\"a\":\"x\",\"b\":1}","type":"text"}],"isError":false}})"})},
      {"missing arguments are an empty object",
       lines({R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"echo"}})"}),
       lines({R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"{}","type":"text"}],"isError":false}})"})},
      {"a failing tool is a result",
       lines({R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"fail"}})"}),
       lines({R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"it failed","type":"text"}],"isError":true}})"})},
      {"unknown tool", lines({R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"nope"}})"}),
       lines(
           {R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"unsupported tool: nope","type":"text"}],"isError":true}})"})},
      {"tools/call without params", lines({R"({"jsonrpc":"2.0","id":10,"method":"tools/call"})"}),
       lines({R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"missing params for tools/call"}})"})},
      {"tools/call params of the wrong shape",
       lines({R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"arguments":{}}})"}),
       lines(
           {R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"invalid tools/call params: missing field `name`"}})"})},
      {"responses in request order",
       lines({R"({"jsonrpc":"2.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","method":"x"})",
              R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}),
       lines({R"({"jsonrpc":"2.0","id":2,"result":{}})", R"({"jsonrpc":"2.0","id":1,"result":{}})"})},
      {"errors wait for the call before them",
       lines({R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow"}})",
              R"({"jsonrpc":"2.0","id":2,"method":"nope"})", "{"}),
       lines(
           {R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"slept","type":"text"}],"isError":false}})",
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601,"message":"method not found: nope"}})",
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})"})},
      {"a cancelled call is stopped and not answered; the next one is",
       lines({R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wait"}})",
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"enough"}})",
              R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"unknown"}})",
              R"({"jsonrpc":"2.0","id":2,"method":"ping"})"}),
       lines({R"({"jsonrpc":"2.0","id":2,"result":{}})"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // 8192 is larger than any input here, while 1 splits each line everywhere, even between \r and
    // \n. The output must not depend on the split.
    for (std::size_t chunk : {std::size_t{8192}, std::size_t{1}}) {
      Served s = serve(row.input, chunk);
      // The streamed message is evaluated only when the check fails, which is the only case in
      // which error() may be called.
      EXPECT_TRUE(s.status.has_value()) << s.status.error().message;
      EXPECT_EQ(s.output, row.output);
    }
  }
}

TEST(McpServeLoop, InputEndingMidLineFailsAfterAnsweringTheLinesBefore) {
  // The second ping is complete JSON but has no newline, so it counts as cut off and gets no
  // answer.
  Served s = serve(lines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}) + R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  EXPECT_EQ(s.output, lines({R"({"jsonrpc":"2.0","id":1,"result":{}})"}));
  // Has to be an ASSERT: the lines below call error(), which is valid only when there is no value.
  ASSERT_FALSE(s.status.has_value());
  EXPECT_EQ(s.status.error().kind, runtime::jsonrpc::IoErrorKind::UnexpectedEof);
  EXPECT_EQ(s.status.error().message, "MCP stdio stream closed mid-line while reading message");
}

TEST(McpServeLoop, OverLongLineIsAnsweredUnderItsIdAndSkipped) {
  const std::string ping = lines({R"({"jsonrpc":"2.0","id":3,"method":"ping"})"});
  // The filler alone is as long as the limit, so the JSON around it takes the line over. The id
  // stands before the filler, where it can still be found without keeping the whole line.
  Served s = serve(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"x":")" +
                   std::string(nd::kMaxMessageBytes, 'a') + "\"}}\n" + ping);
  ASSERT_TRUE(s.status.has_value()) << s.status.error().message;
  // The expected text spells out the limit, 67108864 bytes or 64 MiB, so a change to the constant
  // has to be matched here. The ping's answer shows that reading resumes at the next line.
  EXPECT_EQ(
      s.output,
      lines(
          {R"({"jsonrpc":"2.0","id":9,"error":{"code":-32600,"message":"invalid request: message exceeds 67108864 bytes"}})",
           R"({"jsonrpc":"2.0","id":3,"result":{}})"}));
}

TEST(McpServeLoop, OverLongLineWithoutAnIdInItsStartEndsTheLoop) {
  // Here the id follows the filler, beyond the limit, so there is no id to answer under. The loop
  // ends with an error and the ping after it is never answered.
  Served s = serve("{\"x\":\"" + std::string(nd::kMaxMessageBytes, 'a') + "\",\"id\":9}\n" +
                   lines({R"({"jsonrpc":"2.0","id":3,"method":"ping"})"}));
  EXPECT_EQ(s.output, "");
  ASSERT_FALSE(s.status.has_value());
  EXPECT_EQ(s.status.error().message, runtime::jsonrpc::kUnreadableOverlongLine);
}

TEST(McpServeLoop, ReadErrorEndsTheLoop) {
  std::string out;
  // Built by hand because serve() has no way to pass the source an error. The ping read before the
  // error is still answered, and the error's message comes out of run() unchanged.
  ms::McpServer server(
      test_spec(),
      std::make_unique<StringSource>(lines({R"({"jsonrpc":"2.0","id":1,"method":"ping"})"}), 8192,
                                     runtime::jsonrpc::IoError{runtime::jsonrpc::IoErrorKind::Other, "boom"}),
      std::make_unique<StringSink>(out));
  auto status = server.run();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message, "boom");
  EXPECT_EQ(out, lines({R"({"jsonrpc":"2.0","id":1,"result":{}})"}));
}

TEST(NdjsonLineReader, LinesAcrossChunks) {
  // With 3, the pieces are "ab\r", "\n\nc", "def" and "\n": the second one ends a line, holds an
  // empty one and starts a third.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{3}, std::size_t{8192}}) {
    SCOPED_TRACE(chunk);
    StringSource source("ab\r\n\ncdef\n", chunk);
    // The limit of 4 does not count the newline, so "cdef" just fits.
    nd::LineReader reader(source, 4);
    std::string line;
    auto next = [&] { return reader.read_msg(line); };
    ASSERT_EQ(next(), nd::ReadStatus::Message);
    EXPECT_EQ(line, "ab\r");  // the caller trims what else it wants
    ASSERT_EQ(next(), nd::ReadStatus::Message);
    EXPECT_EQ(line, "");
    ASSERT_EQ(next(), nd::ReadStatus::Message);
    EXPECT_EQ(line, "cdef");
    EXPECT_EQ(next(), nd::ReadStatus::End);
    // The end is repeatable: asking again gives End, not an error.
    EXPECT_EQ(next(), nd::ReadStatus::End);
  }
}

TEST(NdjsonLineReader, TooLongLinesAreSkippedWhole) {
  // "abcde" is one byte over the limit of 4. The rest of it, newline included, must be dropped, or
  // the next read would start inside it instead of at "abcd".
  StringSource source("abcde\nabcd\nxyzzy", 2);
  nd::LineReader reader(source, 4);
  std::string line;
  EXPECT_EQ(reader.read_msg(line), nd::ReadStatus::TooLong);
  EXPECT_EQ(reader.read_msg(line), nd::ReadStatus::Message);
  EXPECT_EQ(line, "abcd");
  auto last = reader.read_msg(line);  // over-long and cut off: still mid-line
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind, runtime::jsonrpc::IoErrorKind::UnexpectedEof);
}

TEST(NdjsonStoppableSource, StopEndsAReadThatNoInputEnds) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // If the write end were closed, the read would meet the end of the file and return End without
  // any stop, and the test would prove nothing.
  support::Fd read_end(fds[0]);
  support::Fd write_end(fds[1]);  // held open throughout, like an orphaned editor's pipe
  support::AbortSignal stop;
  nd::StoppableFdSource source(read_end.get(), stop);
  nd::LineReader reader(source);
  ASSERT_EQ(::write(write_end.get(), "one\n", 4), 4);
  std::string line;
  ASSERT_EQ(reader.read_msg(line), nd::ReadStatus::Message);
  EXPECT_EQ(line, "one");
  // Starts as Message so that the check for End passes only if the thread stored it.
  std::expected<nd::ReadStatus, runtime::jsonrpc::IoError> blocked = nd::ReadStatus::Message;
  // The thread writes both blocked and line, so neither may be touched here until join(). No
  // ASSERT may stand before the join either: its early return would destroy a joinable thread,
  // which terminates the program.
  std::thread reading([&] { blocked = reader.read_msg(line); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block in the read
  stop.abort();
  reading.join();
  EXPECT_EQ(blocked, nd::ReadStatus::End);
  // Input arriving after the stop is not read.
  ASSERT_EQ(::write(write_end.get(), "two\n", 4), 4);
  // "two" is already waiting in the pipe, yet the read gives End: the stop takes precedence over
  // data that is ready, and it lasts.
  EXPECT_EQ(reader.read_msg(line), nd::ReadStatus::End);
}

}  // namespace
