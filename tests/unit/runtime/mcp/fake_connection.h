// A scriptable McpConnection for manager tests: outcomes are queued per
// method and shared by every connection the fake connector opens, and
// every request is recorded with its id and compact params. ScriptedManager
// is a manager over such connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "runtime/config/mcp_config.h"
#include "runtime/mcp/connection.h"
#include "runtime/mcp/manager.h"
#include "runtime/mcp/records.h"

namespace mcp_test {

namespace mm = runtime::mcp_server_manager;

// One scripted outcome. The kind decides which members count: body and progress for Reply, error
// for Error, none for Hang. As a connect outcome, Reply just lets the connection open and its body
// is not used.
struct Step {
  enum class Kind { Reply, Error, Hang } kind = Kind::Reply;
  // An empty body gives a reply with neither result nor error.
  std::string body;  // members after "id", e.g. R"("result":{})"
  mm::IoError error;
  // Progress values (of total 10) told to the request's sink before a reply.
  std::vector<double> progress;

  static Step reply(std::string body) { return Step{Kind::Reply, std::move(body), {}, {}}; }
  static Step fail(mm::IoErrorKind kind, std::string message) {
    return Step{Kind::Error, {}, {kind, std::move(message)}, {}};
  }
  // A hang ends only when the caller's wait is aborted or expires.
  static Step hang() { return Step{Kind::Hang, {}, {}, {}}; }
};

// One request as the connection received it. Connections are numbered from 1 in the order they
// opened.
struct Sent {
  int connection = 0;
  std::string method;
  std::uint64_t id = 0;
  std::string params;
};

// The connector and its connections work on this object by reference, so it has to outlive them.
// It has no lock.
struct Script {
  // Connect outcomes in order; empty: every connect succeeds.
  std::deque<Step> connects;
  // Keyed by method name, not by server. A method whose queue is absent or used up is answered
  // with default_body.
  std::map<std::string, std::deque<Step>> steps;
  std::vector<Sent> sent;
  int connections = 0;
  int shutdowns = 0;
  // Holds for whichever connection is asked, a newly opened one included, until the test clears
  // it.
  bool exited = false;
  // When set, the exit query fails with this and `exited` is not looked at.
  std::optional<mm::IoError> exit_error;
  int exit_queries = 0;

  void push(const std::string& method, Step step) { steps[method].push_back(std::move(step)); }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const Sent& s : sent) out.push_back(s.method);
    return out;
  }
  std::vector<std::uint64_t> ids() const {
    std::vector<std::uint64_t> out;
    for (const Sent& s : sent) out.push_back(s.id);
    return out;
  }
};

// The answer when nothing is queued. The last body has the shape of a tool result, so tests that
// send resource or prompt requests queue replies of their own.
inline std::string default_body(const std::string& method) {
  if (method == "initialize") {
    return R"("result":{"protocolVersion":"2025-03-26","capabilities":{},"serverInfo":{"name":"fake","version":"1"}})";
  }
  if (method == "tools/list") return R"("result":{"tools":[]})";
  return R"("result":{"content":[]})";
}

class FakeMcpConnection final : public mm::McpConnection {
 public:
  FakeMcpConnection(Script& script, int number) : script_(script), number_(number) {}

  std::string debug_text() const override { return "FakeMcpConnection"; }
  // Like the other request methods, this only names its wire method, which run uses both to record
  // the request and to find its queue.
  mm::McpReply<mm::McpInitializeResult> initialize(mm::JsonRpcId id, mm::McpInitializeParams p,
                                                   const mm::McpWait& w) override {
    return run<mm::McpInitializeResult>("initialize", id, p, w);
  }
  mm::McpReply<mm::McpListToolsResult> list_tools(mm::JsonRpcId id, mm::McpListToolsParams p,
                                                  const mm::McpWait& w) override {
    return run<mm::McpListToolsResult>("tools/list", id, p, w);
  }
  mm::McpReply<mm::McpToolCallResult> call_tool(mm::JsonRpcId id, mm::McpToolCallParams p,
                                                const mm::McpWait& w) override {
    return run<mm::McpToolCallResult>("tools/call", id, p, w);
  }
  mm::McpReply<mm::McpListResourcesResult> list_resources(mm::JsonRpcId id, mm::McpListResourcesParams p,
                                                          const mm::McpWait& w) override {
    return run<mm::McpListResourcesResult>("resources/list", id, p, w);
  }
  mm::McpReply<mm::McpReadResourceResult> read_resource(mm::JsonRpcId id, mm::McpReadResourceParams p,
                                                        const mm::McpWait& w) override {
    return run<mm::McpReadResourceResult>("resources/read", id, p, w);
  }
  mm::McpReply<mm::McpListPromptsResult> list_prompts(mm::JsonRpcId id, mm::McpListPromptsParams p,
                                                      const mm::McpWait& w) override {
    return run<mm::McpListPromptsResult>("prompts/list", id, p, w);
  }
  mm::McpReply<mm::McpGetPromptResult> get_prompt(mm::JsonRpcId id, mm::McpGetPromptParams p,
                                                  const mm::McpWait& w) override {
    return run<mm::McpGetPromptResult>("prompts/get", id, p, w);
  }
  std::expected<bool, mm::IoError> has_exited() override {
    ++script_.exit_queries;
    if (script_.exit_error) return std::unexpected(*script_.exit_error);
    return script_.exited;
  }
  void shutdown() override { ++script_.shutdowns; }

 private:
  // Polls every millisecond. The abort is checked first, so it is the one reported when the wait
  // has also expired.
  static mm::IoError wait_out(const mm::McpWait& wait) {
    for (;;) {
      if (wait.aborted()) return mm::aborted_error();
      if (wait.expired()) return mm::deadline_error();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Records the request before choosing its outcome, so requests that fail or hang are counted
  // too. R is the result type the reply is read into.
  template <class R, class P>
  mm::McpReply<R> run(const std::string& method, const mm::JsonRpcId& id, const P& params, const mm::McpWait& wait) {
    std::string text;
    mm::write_params(text, params);
    script_.sent.push_back(Sent{number_, method, id.as_number(), text});
    Step step = Step::reply(default_body(method));
    // The step leaves the queue before it is acted on, so a retry after a hang or an error gets
    // the next one.
    if (auto it = script_.steps.find(method); it != script_.steps.end() && !it->second.empty()) {
      step = std::move(it->second.front());
      it->second.pop_front();
    }
    if (step.kind == Step::Kind::Hang) return std::unexpected(wait_out(wait));
    if (step.kind == Step::Kind::Error) return std::unexpected(step.error);
    // Progress carries the token the request named, as a server sends it.
    nlohmann::json token = nullptr;
    // The token is read back from the written params, which also checks that it reached the wire.
    // It stays null when the request named none.
    if (auto sent = ::json::parse(text); sent && sent->is_object() && sent->contains("_meta")) {
      token = (*sent)["_meta"].value("progressToken", nlohmann::json(nullptr));
    }
    for (double p : step.progress) {
      // The sink is optional twice over: there may be no pointer, or an empty function behind it.
      if (wait.progress != nullptr && *wait.progress) (*wait.progress)({token, p, 10.0, std::nullopt});
    }
    // With id 3 and an empty body this gives `{"jsonrpc":"2.0","id":3}`; otherwise a comma joins
    // the body on.
    const std::string reply =
        R"({"jsonrpc":"2.0","id":)" + std::to_string(id.as_number()) + (step.body.empty() ? "" : "," + step.body) + "}";
    // The body has to complete a valid JSON object. One that is valid but of the wrong shape comes
    // back as InvalidData.
    auto value = ::json::parse(reply);
    auto read = mm::read_value<mm::JsonRpcResponse<R>>(*value);
    if (!read) return std::unexpected(mm::IoError{mm::IoErrorKind::InvalidData, read.error()});
    return std::move(*read);
  }

  Script& script_;
  int number_;
};

// The connector a manager under test gets.
inline mm::McpConnector fake_connector(Script& script) {
  return [&script](const mm::McpClientBootstrap&,
                   const mm::McpWait& wait) -> std::expected<std::unique_ptr<mm::McpConnection>, mm::IoError> {
    // Each attempt uses up one queued outcome; Reply falls through to opening the connection.
    if (!script.connects.empty()) {
      Step step = std::move(script.connects.front());
      script.connects.pop_front();
      if (step.kind == Step::Kind::Error) return std::unexpected(step.error);
      if (step.kind == Step::Kind::Hang) {
        while (!wait.expired() && !wait.aborted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::unexpected(wait.aborted() ? mm::aborted_error() : mm::deadline_error());
      }
    }
    // Counted only here, so `connections` leaves out connects that failed or hung.
    return std::make_unique<FakeMcpConnection>(script, ++script.connections);
  };
}

// Without a call time-out the manager's own default applies.
inline runtime::config::ScopedMcpServerConfig stdio_server(std::optional<std::uint64_t> call_timeout = std::nullopt) {
  namespace cfg = runtime::config;
  return {cfg::ConfigSource::User, cfg::McpServerConfig{cfg::McpStdioServerConfig{"srv", {}, {}, {}, call_timeout}}};
}

// A manager over scripted connections with millisecond time-outs.
struct ScriptedManager {
  // Declared before the manager and so destroyed after it, since the manager's connections refer
  // to it.
  Script script;
  std::unique_ptr<mm::McpServerManager> manager;

  explicit ScriptedManager(runtime::config::McpServerMap servers = {{"x", stdio_server()}}) {
    mm::McpManagerOptions options;
    // Short enough that hanging steps end quickly. The 40 shows up again in the time-out messages
    // the tests expect.
    options.timeouts = {std::chrono::milliseconds(40), 40, 40, 40};
    options.connector = fake_connector(script);
    // The queues do not know servers, so handshakes have to run one after another for each step to
    // reach the server it is meant for.
    options.parallel_handshakes = false;  // one scripted connection for all servers
    manager = mm::McpServerManager::from_servers(servers, std::move(options));
  }
  // The name must be in the manager's table, as the pointer found is dereferenced at once.
  const mm::ManagedMcpServer& entry(const std::string& name = "x") { return *manager->server(name); }
  // The requests of one method, without the initialize handshakes.
  std::vector<Sent> sent(const std::string& method) const {
    std::vector<Sent> out;
    for (const Sent& s : script.sent)
      if (s.method == method) out.push_back(s);
    return out;
  }
};

}  // namespace mcp_test
