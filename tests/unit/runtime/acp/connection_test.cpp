// The line connection itself: framing, the agent's own requests and the
// end of input.
#include <gtest/gtest.h>

#include "pipe_connection.h"
#include "runtime/acp/records.h"
#include "runtime/acp/stdio_server.h"

namespace acp_test {
namespace {

using json = nlohmann::json;

// "test/ask": a task asks the peer "client/echo" under the request's own
// id text and answers with what came back, or with the failure's kind.
void ask_handler(ac::Connection& c, const support::AbortSignal* abort = nullptr) {
  c.on_request_raw("test/ask", [&c, abort](const json& params, ac::Responder r) {
    // The wait happens in a task, so the handler returns at once and input can still be read while
    // the reply is outstanding. The task owns the moved responder and a copy of the parameters,
    // since the reference need not outlive the handler.
    c.spawn_task([&c, abort, params, r = std::move(r)]() mutable {
      // Derived from the tag so that a test knows the id in advance: tag `a` gives `ask-a`.
      // Requests pending at the same time need different tags.
      const auto id = ac::JsonRpcId::string("ask-" + params.value("tag", std::string()));
      auto reply = c.request(id, "client/echo", params)->wait(abort);
      if (reply) {
        r.ok({{"got", *reply}});
        return;
      }
      // Indexed by the numeric value of the error kind, so the order must match the enum: an error
      // reply, the end of the input, an aborted wait.
      const char* kinds[] = {"error", "gone", "aborted"};
      // The failure goes back as a successful result, which lets the test read both its kind and
      // its code.
      r.ok({{"failed", kinds[static_cast<int>(reply.error().kind)]}, {"code", reply.error().error.code}});
    });
  });
}

TEST(AcpConnection, AgentRequestsAreAnsweredByThePeer) {
  PipeConnection pipe([](ac::Connection& c) { ask_handler(c); });
  pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"test/ask","params":{"tag":"a"}})");
  pipe.send(R"({"jsonrpc":"2.0","id":2,"method":"test/ask","params":{"tag":"b"}})");
  std::map<std::string, json> asked;
  for (int i = 0; i < 2; ++i) {
    json r = pipe.read_json();
    EXPECT_EQ(r["method"], "client/echo");
    // The two tasks run independently, so their requests may arrive in either order; keying them
    // by id keeps the test from relying on it.
    asked[r["id"]] = r;
  }
  ASSERT_EQ(asked.size(), 2u);
  // Answered out of order; a reply nobody waits for is dropped.
  pipe.send(R"({"jsonrpc":"2.0","id":"nobody","result":{}})");
  // `ask-b` is answered first, so request 2 completes while request 1 still waits: replies are
  // matched by id, not by order. The peer's code -32000 reaches the waiting task unchanged.
  pipe.send(R"({"jsonrpc":"2.0","id":"ask-b","error":{"code":-32000,"message":"no"}})");
  EXPECT_EQ(pipe.read_json(), (json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"failed", "error"}, {"code", -32000}}}}));
  pipe.send(R"({"jsonrpc":"2.0","id":"ask-a","result":{"x":1}})");
  EXPECT_EQ(pipe.read_json(), (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"got", {{"x", 1}}}}}}));
}

TEST(AcpConnection, PendingRequestsFailWhenTheInputEnds) {
  PipeConnection pipe([](ac::Connection& c) { ask_handler(c); });
  pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"test/ask","params":{"tag":"a"}})");
  // Reading the outgoing request first makes sure it is pending before the input closes.
  EXPECT_EQ(pipe.read_json()["method"], "client/echo");
  pipe.close_input();
  // The output must stay open after the input has ended, or the failed task could not deliver this
  // answer.
  EXPECT_EQ(pipe.read_json()["result"]["failed"], "gone");
  pipe.finish();
  // Ending the input is a normal finish, even with a request still unanswered at that moment.
  EXPECT_TRUE(pipe.result());
}

TEST(AcpConnection, AnAbortedWaitGivesUpAndDropsTheLateAnswer) {
  // Declared before the pipe and so destroyed after it, because the handler's tasks keep a pointer
  // to this signal.
  support::AbortSignal abort;
  PipeConnection pipe([&abort](ac::Connection& c) { ask_handler(c, &abort); });
  pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"test/ask","params":{"tag":"a"}})");
  EXPECT_EQ(pipe.read_json()["method"], "client/echo");
  abort.abort();
  EXPECT_EQ(pipe.read_json()["result"]["failed"], "aborted");
  pipe.send(R"({"jsonrpc":"2.0","id":"ask-a","result":{}})");
  // The late answer finds nobody waiting, and it must bring neither an error nor a second response
  // for request 1.
  EXPECT_TRUE(pipe.silent_for(100ms));
}

void ping_handler(ac::Connection& c) {
  // Borrows CancelNotification as a typed parameter record. The tests send the parameters as an
  // array, so `["s"]` fills session_id by position.
  c.on_request<runtime::acp_sdk_server::CancelNotification>(
      "ping", [](runtime::acp_sdk_server::CancelNotification p, ac::Responder r) {
        r.ok({{"pong", p.session_id}});
      });
}

TEST(AcpConnection, AnOverlongRequestIsAnsweredUnderItsOwnId) {
  PipeConnection pipe(ping_handler, ac::ConnectionOptions{.max_line_bytes = 4096});
  // The start is cut at 1024 bytes, inside the "é".
  const std::string head = R"({"jsonrpc":"2.0","id":"big","method":"ping","params":[")";
  // Padding to 1023 bytes puts the two bytes of `é` at positions 1024 and 1025, so the cut falls
  // between them. The half character is dropped, and the quoted line is these 1023 bytes plus an
  // ellipsis.
  const std::string kept = head + std::string(1023 - head.size(), 'a');
  pipe.send(kept + "\xc3\xa9" + std::string(5000, 'b') + "\"]}");
  json error = pipe.read_json();
  EXPECT_EQ(error["id"], "big");
  EXPECT_EQ(error["error"]["code"], -32700);
  EXPECT_EQ(error["error"]["data"]["line"], kept + "\u2026");
  // An id that stands whole but is no id is answered as on a short line.
  pipe.send(R"({"jsonrpc":"2.0","id":1.5,"method":"ping","params":[")" + std::string(5000, 'c') + "\"]}");
  EXPECT_EQ(pipe.read_json()["id"], nullptr);
  // The overlong lines were skipped to their end, so the next request is read from its own start
  // and served normally.
  pipe.send(R"({"jsonrpc":"2.0","id":"p","method":"ping","params":["s"]})");
  EXPECT_EQ(pipe.read_json()["result"], (json{{"pong", "s"}}));
}

TEST(AcpConnection, AnOverlongReplyFailsTheRequestItAnswers) {
  PipeConnection pipe([](ac::Connection& c) { ask_handler(c); }, ac::ConnectionOptions{.max_line_bytes = 4096});
  pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"test/ask","params":{"tag":"a"}})");
  EXPECT_EQ(pipe.read_json()["method"], "client/echo");
  // The id stands in the readable start, so the waiting request fails with -32700 instead of
  // waiting for a reply that was too long to take.
  pipe.send(R"({"jsonrpc":"2.0","id":"ask-a","result":{"text":")" + std::string(5000, 'x') + "\"}}");
  EXPECT_EQ(pipe.read_json(),
            (json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"failed", "error"}, {"code", -32700}}}}));
}

TEST(AcpConnection, AnOverlongLineWithoutAnIdInItsStartClosesTheConnection) {
  PipeConnection pipe(ping_handler, ac::ConnectionOptions{.max_line_bytes = 4096});
  // The id comes after the payload: nobody can tell which request it was.
  pipe.send(R"({"jsonrpc":"2.0","method":"ping","params":[")" + std::string(5000, 'a') + R"("],"id":9})");
  // A valid request after the unreadable line shows that the connection stops there instead of
  // skipping ahead.
  pipe.send(R"({"jsonrpc":"2.0","id":"p","method":"ping","params":["s"]})");
  EXPECT_EQ(pipe.read_line(), std::nullopt);  // the output ends unanswered
  pipe.finish();
  // Unlike a plain end of input, closing for this reason is reported as an error.
  ASSERT_FALSE(pipe.result());
  EXPECT_EQ(pipe.result().error(), ac::kUnreadableOverlongLine);
}

TEST(JsonRpcLineStart, NamesTheIdAndKindOfACutLine) {
  using S = ac::LineStart::IdState;
  using K = ac::LineStart::Kind;
  struct Row {
    std::string_view start;
    S state;
    std::optional<ac::JsonRpcId> id;
    K kind;
  };
  // A row is Valid once something after the id proves it complete, as the comma does in `"id":7,`.
  // Invalid means a complete value that cannot be an id, such as 1.5, -3 or an object. Only
  // top-level keys count, so an id inside `params` stays Unread, and a repeated id that is cut off
  // withdraws the earlier one. `method` makes a Request, `result` or `error` a Response.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"x","params":{"a":)", S::Valid, ac::JsonRpcId::number(7), K::Request},
      {R"(  { "id" : null , "method":"m","params":[)", S::Valid, ac::JsonRpcId::null(), K::Request},
      {R"({"id":"s\"1","result":{"big":)", S::Valid, ac::JsonRpcId::string("s\"1"), K::Response},
      {R"({"\u0069d":3,"error":{)", S::Valid, ac::JsonRpcId::number(3), K::Response},
      // Brackets and quotes inside strings do not end the member.
      {R"({"params":{"s":"}\"{]"},"id":4,"x":")", S::Valid, ac::JsonRpcId::number(4), K::Unknown},
      // A repeated key counts by its last value.
      {R"({"id":1,"id":"two","method":"m")", S::Valid, ac::JsonRpcId::string("two"), K::Request},
      {R"({"jsonrpc":"2.0","method":"x","params":{"id":1,)", S::Unread, std::nullopt, K::Request},
      {R"({"jsonrpc":"2.0","id":12)", S::Unread, std::nullopt, K::Unknown},  // the cut may shorten it
      {R"({"jsonrpc":"2.0","id":"ab)", S::Unread, std::nullopt, K::Unknown},
      {R"({"id":1,"id":2)", S::Unread, std::nullopt, K::Unknown},
      {R"({"id":1.5,"method":"m")", S::Invalid, std::nullopt, K::Request},
      {R"({"id":-3,"method":"m")", S::Invalid, std::nullopt, K::Request},
      {R"({"id":{"a":1},"method":"m")", S::Invalid, std::nullopt, K::Request},
      {R"(["not an object")", S::Unread, std::nullopt, K::Unknown},
      {R"({id:1,"method":"m")", S::Unread, std::nullopt, K::Unknown},
      {"", S::Unread, std::nullopt, K::Unknown},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    const ac::LineStart read = ac::read_line_start(row.start);
    EXPECT_EQ(read.id_state, row.state);
    EXPECT_EQ(read.id, row.id);
    EXPECT_EQ(read.kind, row.kind);
  }
}

TEST(AcpConnection, MalformedEnvelopesAreParseErrors) {
  PipeConnection pipe([](ac::Connection&) {});
  // In turn: a method that is no string, a negative id, an object with neither method nor result,
  // JSON that is no object, and a byte that is not UTF-8. The answer carries a null id even where
  // a usable `"id":1` was present.
  for (std::string_view line : {R"({"jsonrpc":"2.0","id":1,"method":5})", R"({"jsonrpc":"2.0","id":-1,"method":"m"})",
                                R"({"jsonrpc":"2.0","id":1})", R"("text")", "{\"a\":\"\xff\"}"}) {
    SCOPED_TRACE(line);
    pipe.send(line);
    json reply = pipe.read_json();
    EXPECT_EQ(reply["id"], nullptr);
    EXPECT_EQ(reply["error"]["code"], -32700);
  }
}

// What a push-mode connection writes, line by line.
class LineSink final : public runtime::jsonrpc::ByteSink {
 public:
  // Tasks of the connection write while the test polls messages(), so both methods take the mutex.
  std::expected<void, runtime::jsonrpc::IoError> write_all(std::string_view bytes) override {
    std::lock_guard lock(mutex_);
    text_ += bytes;
    return {};
  }
  std::vector<json> messages() {
    std::lock_guard lock(mutex_);
    std::vector<json> out;
    std::size_t start = 0;
    // Only text up to a newline is parsed; a message still without its newline is left for a later
    // call.
    for (std::size_t nl; (nl = text_.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(json::parse(text_.substr(start, nl - start)));
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(AcpConnection, PushModeTakesEachMessageWholeAndFinishesLikeTheEndOfInput) {
  LineSink sink;
  ac::Connection connection(sink);
  ask_handler(connection);
  // Two valid messages in one call are not split at the newline. Push mode takes the argument as a
  // single message, so the pair is one parse error quoting the whole text.
  const std::string two = R"({"jsonrpc":"2.0","id":1,"method":"nope"})" "\n" R"({"jsonrpc":"2.0","id":2,"method":"nope"})";
  connection.handle_message(two);
  connection.handle_message(R"({"jsonrpc":"2.0","id":3,"method":"nope"})");
  connection.handle_message(R"({"jsonrpc":"2.0","id":4,"method":"test/ask","params":{"tag":"a"}})");
  // The agent's own request goes out; the input then ends unanswered.
  for (int i = 0; i < 500 && sink.messages().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(connection.finish());
  // Read without another wait: by the time finish() returns, the pending request has failed and
  // its task has written the fourth message.
  const auto out = sink.messages();
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], (json{{"jsonrpc", "2.0"}, {"id", nullptr},
                          {"error", {{"code", -32700}, {"message", "Parse error"}, {"data", {{"line", two}}}}}}));
  EXPECT_EQ(out[1]["id"], 3);
  EXPECT_EQ(out[1]["error"]["code"], -32601);
  EXPECT_EQ(out[2]["method"], "client/echo");
  // A request that ends as `gone` got no error from the peer, so its code is 0.
  EXPECT_EQ(out[3], (json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", {{"failed", "gone"}, {"code", 0}}}}));
}

TEST(AcpParentWatch, OrphanAndParentChange) {
  namespace st = runtime::acp_stdio_server;
  // The watchdog may report from another thread while the test reads, so lines are added and
  // copied under the mutex.
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> copy() {
      std::lock_guard lock(mutex);
      return lines;
    }
  };
  // Parent lookup and container check are replaced by functions, so no real parent process has to
  // end.
  auto watch = [](std::function<pid_t()> parent, bool container, std::chrono::milliseconds period) {
    st::ParentWatch w;
    w.parent_pid = std::move(parent);
    w.in_container = [container] { return container; };
    w.period = period;
    return w;
  };
  auto record = [](Seen& seen) {
    return [&seen](std::string_view line) {
      std::lock_guard lock(seen.mutex);
      seen.lines.emplace_back(line);
    };
  };
  {
    // Orphaned outside a container: told before the constructor returns.
    Seen seen;
    // In each block `seen` is declared before the watchdog and so outlives the recorder that
    // refers to it.
    st::ParentWatchdog dog(watch([] { return pid_t{1}; }, false, 10ms), record(seen));
    EXPECT_EQ(seen.copy(), std::vector<std::string>{std::string(st::kOrphanedLine)});
  }
  {
    // In a container parent 1 is accepted, and a change from it still counts.
    Seen seen;
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Calls 1 to 3 return 1 and later ones 77, so the change shows up after a few periods. The
    // counter is shared because std::function may copy the lambda, and atomic because the calls
    // can come from different threads.
    st::ParentWatchdog dog(watch([calls] { return ++*calls < 4 ? pid_t{1} : pid_t{77}; }, true, 10ms), record(seen));
    for (int i = 0; i < 500 && seen.copy().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(seen.copy(), std::vector<std::string>{std::string(st::kParentChangedLine)});
  }
  {
    // An unchanged parent is never reported, and going away does not wait
    // out the period.
    Seen seen;
    st::ParentWatchdog dog(watch([] { return pid_t{4242}; }, false, std::chrono::hours(1)), record(seen));
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(seen.copy().empty());
  }
}

}  // namespace
}  // namespace acp_test
