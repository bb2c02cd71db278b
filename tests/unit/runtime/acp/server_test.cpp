// The ACP method handlers over the scripted fake delegate, through a real
// line connection on pipes.
#include <atomic>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_delegate.h"
#include "pipe_connection.h"
#include "runtime/acp/sdk_server.h"

namespace acp_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using json = nlohmann::json;

// The server over a fake delegate; the state and the registry stay
// visible to the test.
struct Server {
  // Shared with the FakeDelegate, so a test can script operations and inspect calls and sessions
  // while the handlers use the same object.
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();
  // Declared before pipe because members are built in declaration order: the setup callback given
  // to pipe uses both state and registry.
  acp::AbortRegistry registry = acp::new_abort_registry();
  // Set before the connection runs.
  std::atomic<ac::Connection*> connection = nullptr;
  // Stays the last member, so it is destroyed first, while the state, registry and connection
  // pointer that its callback refers to still exist.
  PipeConnection pipe;

  // The callback captures this, so a Server has to stay at one address for as long as its pipe
  // lives.
  explicit Server(ac::ConnectionOptions options = {})
      : pipe(
            [this](ac::Connection& c) {
              // Kept for the test that calls abandon_outstanding_work on the connection directly.
              connection = &c;
              // The version given here is the one that comes back as agentInfo.version in the
              // initialize answer.
              acp::register_acp_handlers(c, acp::SdkAcpConfig{"0.1.18"},
                                         acp::SharedDelegate(std::make_unique<FakeDelegate>(state)), registry);
            },
            options) {}

  // Returns the next line whatever its id, so it fits only when no other answer is outstanding.
  // Tests with several requests in flight use send_json and sort the answers by id themselves.
  json call(int id, std::string_view method, json params) {
    pipe.send_json(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    return pipe.read_json();
  }
  // On an error reply the absent keys read as null and the conversion to string throws, so a test
  // never goes on with an empty session id.
  std::string new_session(int id, std::string cwd = "/work") {
    return call(id, "session/new", {{"cwd", std::move(cwd)}, {"mcpServers", json::array()}})["result"]["sessionId"];
  }
  // Takes the state's mutex because handlers may be running. The whole entry is replaced, so
  // scripting Behaviour{} clears whatever was set for that operation before.
  void script(const std::string& op, Behaviour b) {
    std::lock_guard lock(state->mutex);
    state->script[op] = std::move(b);
  }
};

// Without data the key is left out rather than set to null; the two would not compare equal, and
// "Method not found" answers carry no data.
json error_reply(int id, int code, std::string_view message, std::optional<json> data = std::nullopt) {
  json e = {{"code", code}, {"message", message}};
  if (data) e["data"] = *data;
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", e}};
}

// Compares the raw line, so key order counts too. The client asks for protocol version 7 and is
// still answered with 1.
TEST(AcpServer, InitializeAnswerIsByteExactAndCarriesTheVersionVelqSpeaks) {
  Server s;
  s.pipe.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":7,"clientCapabilities":{}}})");
  EXPECT_EQ(*s.pipe.read_line(),
            R"({"jsonrpc":"2.0","id":0,"result":{"_meta":{"velloq":{"imageCapability":{"autoHandlesOversized":true,)"
            R"("autoHandlesWrongModel":true,"downsampleTargetBytes":524288,"maxBytes":5242880,"maxDimension":8000}}},)"
            R"("agentCapabilities":{"loadSession":true,"mcpCapabilities":{"http":false,"sse":false},)"
            R"("promptCapabilities":{"audio":false,"embeddedContext":true,"image":true},)"
            R"("sessionCapabilities":{"close":{}}},"agentInfo":{"name":"velq","version":"0.1.18"},)"
            R"("authMethods":[],"protocolVersion":1}})");
  // Asked again, the same answer; nothing reached the delegate.
  json again = s.call(1, "initialize", {{"protocolVersion", 1}});
  EXPECT_EQ(again["result"]["protocolVersion"], 1);
  EXPECT_TRUE(s.state->calls_copy().empty());
}

// The kind of message is part of the match: session/cancel is known as a notification, so sending
// it with an id gives -32601 like any unknown name.
TEST(AcpServer, MethodsMatchByKindAndExactName) {
  Server s;
  // A request named like the notification, and other letter case.
  EXPECT_EQ(s.call(3, "session/cancel", {{"sessionId", "x"}}), error_reply(3, -32601, "Method not found"));
  EXPECT_EQ(s.call(4, "Session/New", {{"cwd", "/w"}, {"mcpServers", json::array()}}),
            error_reply(4, -32601, "Method not found"));
  EXPECT_EQ(s.call(5, "foo/bar", json::object()), error_reply(5, -32601, "Method not found"));
  // A notification named like a request, and an unknown one: no reply.
  testing::internal::CaptureStderr();
  s.pipe.send(R"({"jsonrpc":"2.0","method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  s.pipe.send(R"({"jsonrpc":"2.0","method":"foo/bar"})");
  EXPECT_EQ(s.call(6, "initialize", {{"protocolVersion", 1}})["id"], 6);  // the next line is the next answer
  // Read only after answer 6 has arrived; that request was sent behind both notifications, so
  // their log lines are expected by then.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[acp] ignored notification session/new\n[acp] ignored notification foo/bar\n");
  // session/new sent without an id is dropped before the delegate, so it creates no session.
  EXPECT_TRUE(s.state->calls_copy().empty());
}

// All cases share one connection, which also shows that it keeps serving after parse errors, bad
// params and throwing jobs.
TEST(AcpServer, ErrorTable) {
  Server s;
  const std::string sid = s.new_session(1);

  s.pipe.send("not json");
  EXPECT_EQ(*s.pipe.read_line(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error","data":{"line":"not json"}}})");
  // Valid JSON that is no JSON-RPC message is a parse error too.
  s.pipe.send("[1,2]");
  EXPECT_EQ(s.pipe.read_json()["error"]["data"], (json{{"line", "[1,2]"}}));

  struct DecodeCase {
    const char* method;
    json params;
    const char* message;
  };
  // The setPermissionMode rows show that params may also be an array, read by position: one
  // element is refused for its length, while the two-element form is accepted in the
  // blocked-operation test further down.
  const DecodeCase decode_cases[] = {
      {"session/new", {{"mcpServers", json::array()}}, "missing field `cwd`"},
      {"session/new", {{"cwd", 5}, {"mcpServers", json::array()}}, "invalid type: integer `5`, expected a string"},
      {"session/setPermissionMode", "x", "invalid type: string \"x\", expected struct SetPermissionModeRequest"},
      {"session/setPermissionMode", json::array({"a"}),
       "invalid length 1, expected struct SetPermissionModeRequest with 2 elements"},
      {"session/close", nullptr, "invalid type: null, expected struct CloseSessionRequest"},
      {"session/new", {{"cwd", "/w"}, {"mcpServers", json::array({{{"name", "a"}, {"args", json::array()}, {"env", json::array()}}})}},
       "missing field `command`"},
  };
  int id = 10;
  for (const auto& c : decode_cases) {
    SCOPED_TRACE(c.message);
    // The refused params come back unchanged under "json", next to the decoding message and the
    // phase.
    EXPECT_EQ(s.call(id, c.method, c.params),
              error_reply(id, -32602, "Invalid params",
                          json{{"error", c.message}, {"json", c.params}, {"phase", "deserialization"}}));
    ++id;
  }
  // Absent params decode from null.
  s.pipe.send(R"({"jsonrpc":"2.0","id":30,"method":"session/list"})");
  EXPECT_EQ(s.pipe.read_json()["error"]["data"]["error"], "invalid type: null, expected struct ListSessionsRequest");

  // The delegate's errors by kind, and failed jobs.
  s.script("set_model", Behaviour{.fail = acp::AcpError::internal("blocking task failed")});
  // The error's own text travels in data; the message stays the fixed phrase that belongs to the
  // code.
  EXPECT_EQ(s.call(40, "session/set_model", {{"sessionId", sid}, {"modelId", "m"}}),
            error_reply(40, -32603, "Internal error", json("blocking task failed")));
  s.script("set_model", Behaviour{.fail = acp::AcpError::invalid_params("unknown sessionId: nope")});
  EXPECT_EQ(s.call(41, "session/set_model", {{"sessionId", "nope"}, {"modelId", "m"}}),
            error_reply(41, -32602, "Invalid params", json("unknown sessionId: nope")));

  // The quotes and the line feed check that the thrown text is escaped: the answer holds a
  // backslash before each quote, and a backslash and n in place of the line feed.
  s.script("set_model", Behaviour{.throw_text = "boom \"quoted\"\n"});
  json thrown = s.call(42, "session/set_model", {{"sessionId", sid}, {"modelId", "m"}});
  EXPECT_EQ(thrown["error"]["code"], -32603);
  // A pattern is used because the task number is not fixed. In the raw string each doubled
  // backslash stands for one literal backslash in the data.
  EXPECT_TRUE(std::regex_match(thrown["error"]["data"].get<std::string>(),
                               std::regex(R"(task \d+ panicked with message "boom \\"quoted\\"\\n")")))
      << thrown.dump();
  s.script("set_model", Behaviour{.throw_without_text = true});
  json bare = s.call(43, "session/set_model", {{"sessionId", sid}, {"modelId", "m"}});
  // regex_match must cover the whole string, so a trailing "with message" part would fail here.
  EXPECT_TRUE(std::regex_match(bare["error"]["data"].get<std::string>(), std::regex(R"(task \d+ panicked)")))
      << bare.dump();

  // After the throws the lock is free and the delegate works on.
  s.script("set_model", Behaviour{});
  EXPECT_EQ(s.call(44, "session/set_model", {{"sessionId", sid}, {"modelId", "m"}}),
            (json{{"jsonrpc", "2.0"}, {"id", 44}, {"result", json::object()}}));
}

TEST(AcpServer, FailedListAndCloseJobsStillAnswer) {
  Server s;
  const std::string sid = s.new_session(1);
  s.script("list_sessions", Behaviour{.throw_text = "x"});
  // A list job that throws is answered with an empty list, unlike set_model above, whose exception
  // turns into an error reply.
  EXPECT_EQ(s.call(2, "session/list", json::object())["result"], (json{{"sessions", json::array()}}));
  s.script("list_sessions", Behaviour{});
  // The session in /work is listed although the request names /nowhere and a cursor: with this
  // delegate both params are accepted and neither narrows the result.
  EXPECT_EQ(s.call(3, "session/list", {{"cwd", "/nowhere"}, {"cursor", "c"}})["result"],
            (json{{"sessions", json::array({{{"sessionId", sid}, {"cwd", "/work"}}})}}));

  ASSERT_TRUE(s.registry.find(sid));
  s.script("close_session", Behaviour{.throw_without_text = true});
  EXPECT_EQ(s.call(4, "session/close", {{"sessionId", sid}})["result"], json::object());
  EXPECT_FALSE(s.registry.find(sid)) << "removed although close_session threw";
  // Closing again, with the entry gone and the delegate still scripted to throw, gives the same
  // empty result.
  EXPECT_EQ(s.call(5, "session/close", {{"sessionId", sid}})["result"], json::object());
}

TEST(AcpServer, LoadReplacesTheRegistryEntryWithoutFiringTheOldSignal) {
  Server s;
  const json load = {{"sessionId", "saved-1"}, {"cwd", "/w"}, {"mcpServers", json::array()}};
  EXPECT_EQ(s.call(1, "session/load", load)["result"], json::object());
  auto first = s.registry.find("saved-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(s.call(2, "session/load", load)["result"], json::object());
  auto second = s.registry.find("saved-1");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->same_signal(*first));
  // Work still holding the signal of the first load is therefore not cancelled merely because the
  // session was loaded again.
  EXPECT_FALSE(first->is_aborted());
  // The registry and the delegate's session share one signal; that link is what lets a cancel
  // reach running work.
  EXPECT_TRUE(second->same_signal(s.state->session("saved-1")->abort));

  // The entry is made under the id the delegate resolved.
  const std::string made = s.new_session(3);
  EXPECT_EQ(s.call(4, "session/load", {{"sessionId", "latest"}, {"cwd", "/w"}, {"mcpServers", json::array()}})["result"],
            json::object());
  EXPECT_TRUE(s.registry.find(made));
  // The telling check of the two: session/new had already registered the made id, so only a stray
  // "latest" entry would show that the requested name was used.
  EXPECT_FALSE(s.registry.find("latest"));
}

// Delegate operations take turns under one lock, while cancel goes through the registry and needs
// no lock. The test holds the lock with a blocked set_model and watches what still gets through.
TEST(AcpServer, ListWaitsBehindABlockedOperationWhileCancelFiresTheSignal) {
  Server s;
  const std::string sid = s.new_session(1);
  s.script("set_model", Behaviour{.block = true});
  s.pipe.send_json(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/set_model"},
                   {"params", {{"sessionId", sid}, {"modelId", "m"}}}});
  // Nothing more is sent until set_model is inside the delegate; otherwise list might take the
  // lock first and be answered early.
  ASSERT_TRUE(s.state->entered.wait_for(5s));
  s.pipe.send(R"({"jsonrpc":"2.0","id":3,"method":"session/list","params":{}})");
  s.pipe.send_json(json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", sid}}}});
  // Cancel of an unknown session: nothing at all.
  s.pipe.send(R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"nope"}})");
  // A bad permission label does not wait for the lock; a good one does.
  s.pipe.send_json(json{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "session/setPermissionMode"},
                   {"params", {{"sessionId", "nope"}, {"permissionMode", " allow"}}}});
  // This is the first answer although requests 2 and 3 came earlier. The label is checked before
  // the session, so "nope" goes unmentioned, and the double space comes from the label's own
  // leading blank.
  EXPECT_EQ(s.pipe.read_json(), error_reply(4, -32602, "Invalid params", json("unknown permission mode:  allow")));
  s.pipe.send_json(json{{"jsonrpc", "2.0"}, {"id", 5}, {"method", "session/setPermissionMode"},
                   {"params", json::array({sid, "read-only"})}});

  const auto signal = s.state->session(sid)->abort;
  // A notification has no reply to wait for, so the signal is polled, for up to 500 times 10 ms,
  // about five seconds.
  for (int i = 0; i < 500 && !signal.is_aborted(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(signal.is_aborted()) << "cancel reached the signal while the lock was held";
  EXPECT_TRUE(s.pipe.silent_for(100ms)) << "list and the valid mode wait for the lock";

  s.state->release.abort();
  std::map<int, json> answers;
  // The three held answers may arrive in any order once the lock is free, so they are filed by id
  // before being checked.
  for (int i = 0; i < 3; ++i) {
    json a = s.pipe.read_json();
    answers[a["id"].get<int>()] = a;
  }
  EXPECT_EQ(answers[2]["result"], json::object());
  EXPECT_EQ(answers[3]["result"]["sessions"].size(), 1u);
  EXPECT_EQ(answers[5]["result"], json::object());
  EXPECT_EQ(s.state->session(sid)->mode, acp::PermissionMode::ReadOnly);
}

TEST(AcpServer, PermissionModeLabels) {
  Server s;
  const std::string sid = s.new_session(1);
  int id = 10;
  for (std::string_view label : {"read-only", "workspace-write", "danger-full-access", "prompt", "allow"}) {
    // The extra field "x" is ignored rather than refused.
    EXPECT_EQ(s.call(id++, "session/setPermissionMode", {{"sessionId", sid}, {"permissionMode", label}, {"x", 1}})["result"],
              json::object());
    EXPECT_EQ(runtime::permissions::to_string(s.state->session(sid)->mode), label);
  }
  // Labels must match exactly: other letter case, a trailing blank, an empty string and other mode
  // names are all refused, with the label repeated unchanged in the error.
  for (std::string_view label : {"Allow", "allow ", "", "plan", "default", "auto", "acceptEdits", "dontAsk"}) {
    EXPECT_EQ(s.call(id, "session/setPermissionMode", {{"sessionId", sid}, {"permissionMode", label}}),
              error_reply(id, -32602, "Invalid params", json("unknown permission mode: " + std::string(label))));
    ++id;
  }
  // The label is valid here, so the request passes the label check and it is the delegate that
  // refuses the session.
  EXPECT_EQ(s.call(id, "session/setPermissionMode", {{"sessionId", "nope"}, {"permissionMode", "allow"}}),
            error_reply(id, -32602, "Invalid params", json("unknown sessionId: nope")));
  // Only the five valid calls reached the delegate, plus the unknown session.
  auto calls = s.state->calls_copy();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("set_permission_mode"); }), 6);
}

TEST(AcpServer, McpServerEntriesReachTheDelegateConverted) {
  Server s;
  // Five entries become two: http and sse are skipped, and of the two named "b" the later one
  // wins, giving /bin/b2. The repeated variable K likewise ends as 2.
  const json servers = json::array({
      {{"type", "http"}, {"name", "h"}, {"url", "http://127.0.0.1:1"}, {"headers", json::array()}},
      {{"name", "b"}, {"command", "/bin/b"}, {"args", json::array({"1"})}, {"env", json::array()}},
      {{"type", "sse"}, {"name", "s"}, {"url", "http://127.0.0.1:2"}, {"headers", json::array()}},
      {{"name", "a"}, {"command", "/bin/a"}, {"args", json::array({"x", "y"})},
       {"env", json::array({{{"name", "K"}, {"value", "1"}}, {{"name", "K"}, {"value", "2"}}})}},
      {{"name", "b"}, {"command", "/bin/b2"}, {"args", json::array()}, {"env", json::array()}},
  });
  testing::internal::CaptureStderr();
  EXPECT_TRUE(s.call(1, "session/new", {{"cwd", "rel/../dir"}, {"mcpServers", servers}})["result"].contains("sessionId"));
  const std::string skip = "[acp] session mcp_servers: http/sse transport skipped (velq loads stdio MCP only)\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), skip + skip);
  // Servers come out ordered by name, a before b, not in request order. The working directory
  // "rel/../dir" is passed on without being normalized or made absolute.
  EXPECT_THAT(s.state->calls_copy(),
              ElementsAre("new_session rel/../dir [a:/bin/a x y {K=2;} @rel/../dir] [b:/bin/b2 {} @rel/../dir]"));
}

// Calls the conversion directly to check fields that the delegate's call text does not show, such
// as the scope and the unset timeout.
TEST(AcpServer, McpServersToScopedKeepsScopeAndDirectory) {
  acp::McpServer stdio;
  stdio.stdio = {"srv", "/bin/srv", {"--a"}, {{"X", "1"}}};
  auto scoped = acp::acp_mcp_servers_to_scoped({stdio}, "/some/cwd");
  ASSERT_EQ(scoped.size(), 1u);
  const auto& entry = scoped.at("srv");
  EXPECT_EQ(entry.scope, runtime::config::ConfigSource::Local);
  const auto* config = entry.config.stdio();
  // Has to be an ASSERT, since the lines after it dereference the pointer.
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->current_dir, "/some/cwd");
  EXPECT_FALSE(config->tool_call_timeout_ms);
  EXPECT_EQ(config->env, (std::map<std::string, std::string>{{"X", "1"}}));
}

TEST(AcpServer, ErrorMapping) {
  EXPECT_EQ(acp::acp_error_to_sdk(acp::AcpError::internal("blocking task failed")),
            (runtime::jsonrpc::JsonRpcError{-32603, "Internal error", json("blocking task failed")}));
  EXPECT_EQ(acp::acp_error_to_sdk(acp::AcpError::invalid_params("x")),
            (runtime::jsonrpc::JsonRpcError{-32602, "Invalid params", json("x")}));
}

TEST(AcpServer, RequestsReadBeforeTheEndOfInputAreAnswered) {
  Server s;
  // The delay keeps session/new running when the input closes, so its answer has to be written
  // after the end of input.
  s.script("new_session", Behaviour{.sleep = 200ms});
  s.pipe.send(R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}})");
  // The last line has no line feed.
  s.pipe.send_raw("\r\n   \n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\",\"params\":{\"protocolVersion\":1}}");
  s.pipe.close_input();
  std::set<int> ids;
  // A set, because initialize may be answered while session/new is still sleeping. The blank lines
  // sent in between must draw no parse error, or one would show up among these reads or in the
  // final check.
  for (int i = 0; i < 2; ++i) ids.insert(s.pipe.read_json()["id"].get<int>());
  EXPECT_EQ(ids, (std::set<int>{1, 2}));
  s.pipe.finish();
  EXPECT_TRUE(s.pipe.result());
  EXPECT_FALSE(s.pipe.read_line(100ms)) << "nothing after the answers";
}

TEST(AcpServer, AJobRunningLongAfterTheEndOfInputHasItsSessionCancelled) {
  struct Case {
    const char* name;
    ac::ConnectionOptions options;
    bool peer_gone;  // abandon_outstanding_work before the input ends
  };
  // The second case has a 60 s grace but the test waits only 5 s for the signal, so it passes only
  // if abandon_outstanding_work cuts the grace short.
  const Case cases[] = {
      {"after the grace", {.end_of_input_grace = 100ms, .refire_period = 50ms}, false},
      {"at once when the peer is known gone", {.end_of_input_grace = 60s, .refire_period = 50ms}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own server, because closing the input ends the connection for good.
    Server s(c.options);
    const std::string sid = s.new_session(1);
    const auto signal = s.state->session(sid)->abort;
    // set_model blocks until released; it is released once the session's
    // signal fired, or the wait below gave up.
    s.script("set_model", Behaviour{.block = true});
    s.pipe.send_json(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "session/set_model"},
                     {"params", {{"sessionId", sid}, {"modelId", "m"}}}});
    ASSERT_TRUE(s.state->entered.wait_for(5s));
    if (c.peer_gone) s.connection.load()->abandon_outstanding_work();
    s.pipe.close_input();
    // An EXPECT rather than an ASSERT, so that the release below is reached even on failure and
    // the blocked job can end.
    EXPECT_TRUE(signal.wait_for(5s)) << "the session's turn was not cancelled";
    s.state->release.abort();
    // Cancelling the session does not drop the request: its answer is still written after the
    // input has ended.
    EXPECT_EQ(s.pipe.read_json()["id"], 2);
    s.pipe.finish();
  }
}

}  // namespace
}  // namespace acp_test
