#include "runtime/mcp/mcp_server.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "json/parse.h"

namespace runtime::mcp_server {

namespace mm = mcp_server_manager;
namespace jc = jsonrpc;

namespace {

class ServeDialect final : public jc::Dialect {
 public:
  jc::Incoming read(std::string_view line) const override {
    line = jc::trim_line_end(line);
    if (line.empty()) return jc::Unusable{};
    auto value = ::json::parse(line);
    if (!value) return jc::Unusable{error(mm::kParseError, "parse error: " + value.error().text())};
    if (!value->is_object()) return jc::Unusable{};
    if (!value->contains("id")) {
      // A notification: only its method matters (a cancellation).
      auto method = value->find("method");
      if (method == value->end() || !method->is_string()) return jc::Unusable{};
      auto params = value->find("params");
      return jc::IncomingNotification{method->get<std::string>(),
                                      params == value->end() ? nlohmann::json() : std::move(*params)};
    }
    auto request = mm::read_value<mm::JsonRpcRequest<nlohmann::json>>(*value);
    if (!request) return jc::Unusable{error(mm::kInvalidRequest, "invalid request: " + request.error())};
    return jc::IncomingRequest{std::move(request->id), std::move(request->method),
                               std::move(request->params).value_or(nullptr)};
  }

  std::optional<mm::JsonRpcError> too_long(std::string) const override {
    return error(mm::kInvalidRequest,
                 "invalid request: message exceeds " + std::to_string(jc::kMaxMessageBytes) + " bytes");
  }

  mm::JsonRpcError method_not_found(std::string_view method) const override {
    return error(mm::kMethodNotFound, "method not found: " + std::string(method));
  }

  // Clients send notifications the server has no use for
  // ("notifications/initialized"); they are not worth a line.
  void ignored_notification(std::string_view) const override {}
  std::string_view log_tag() const override { return "mcp-serve"; }

 private:
  static mm::JsonRpcError error(std::int64_t code, std::string message) {
    return mm::JsonRpcError{code, std::move(message), std::nullopt};
  }
};

mm::JsonRpcError invalid_params(std::string message) {
  return mm::JsonRpcError{mm::kInvalidParams, std::move(message), std::nullopt};
}

// JSON-RPC batches. The connection takes one message a line, so a batch line
// reaches it as one line per element, each request under an id of the
// batch's own; the answers are gathered back under their own ids and
// written as one array once the batch's last one is in. An element that is
// no request or notification, and an empty batch, become a request of the
// error method below, so that their errors too are answered in turn.
class Batches {
 public:
  // Answers with the error its params hold.
  static constexpr std::string_view kErrorMethod{"\0batch-error", 12};

  explicit Batches(jc::ByteSink& out) : out_(out) {}

  // The lines the connection reads in place of `line`, when it is a batch.
  std::optional<std::string> expand(std::string_view line) {
    auto value = ::json::parse(jc::trim_line_end(line));
    if (!value || !value->is_array()) return std::nullopt;
    std::lock_guard lock(mutex_);
    const std::uint64_t batch = next_batch_++;
    Open open;
    std::string lines;
    auto add = [&](nlohmann::json message, mm::JsonRpcId id) {
      std::string internal = fmt::format("{}{}:{}", kIdPrefix, batch, open.waiting++);
      message["id"] = internal;
      ids_.emplace(std::move(internal), std::pair{batch, std::move(id)});
      lines += message.dump() + "\n";
    };
    auto add_error = [&](std::int64_t code, std::string message) {
      add({{"jsonrpc", "2.0"}, {"method", kErrorMethod}, {"params", {{"code", code}, {"message", std::move(message)}}}},
          mm::JsonRpcId::null());
    };
    if (value->empty()) {
      open.single = true;
      add_error(mm::kInvalidRequest, "invalid request: empty batch");
    }
    for (nlohmann::json& element : *value) {
      const bool message = element.is_object() && element.contains("method");
      jc::Incoming read = message ? serve_dialect().read(element.dump()) : jc::Incoming(jc::Unusable{});
      if (auto* request = std::get_if<jc::IncomingRequest>(&read)) {
        add(std::move(element), std::move(request->id));
      } else if (std::holds_alternative<jc::IncomingNotification>(read)) {
        lines += element.dump() + "\n";
      } else if (const auto* unusable = std::get_if<jc::Unusable>(&read); unusable && unusable->answer) {
        add_error(unusable->answer->code, unusable->answer->message);
      } else {
        add_error(mm::kInvalidRequest, "invalid request: not a request or notification");
      }
    }
    if (open.waiting > 0) open_.emplace(batch, std::move(open));
    return lines;
  }

  // Whether the answer `line` belongs to a batch (gathered, and the batch
  // written once complete).
  bool gather(std::string_view line) {
    // The id comes first after "jsonrpc": a look at the start is enough.
    if (line.substr(0, 128).find(kIdPrefixJson) == std::string_view::npos) return false;
    auto value = ::json::parse(jc::trim_line_end(line));
    if (!value || !value->is_object()) return false;
    auto id = value->find("id");
    if (id == value->end() || !id->is_string()) return false;
    std::optional<nlohmann::json> complete;
    {
      std::lock_guard lock(mutex_);
      auto known = ids_.find(id->get<std::string>());
      if (known == ids_.end()) return false;
      auto [batch, original] = std::move(known->second);
      ids_.erase(known);
      (*value)["id"] = original.to_value();
      Open& open = open_.at(batch);
      open.answers.push_back(std::move(*value));
      if (--open.waiting == 0) {
        complete = open.single ? std::move(open.answers.front()) : nlohmann::json(std::move(open.answers));
        open_.erase(batch);
      }
    }
    // A failed write shows again on the connection's next one.
    if (complete) (void)write(complete->dump() + "\n");
    return true;
  }

  std::expected<void, mcp::IoError> write(std::string_view bytes) {
    std::lock_guard lock(write_mutex_);
    return out_.write_all(bytes);
  }

 private:
  // A string no client picks for an id: it starts with a NUL.
  static constexpr std::string_view kIdPrefix{"\0batch:", 7};
  static constexpr std::string_view kIdPrefixJson = "\\u0000batch:";
  struct Open {
    std::vector<nlohmann::json> answers;
    std::size_t waiting = 0;
    bool single = false;  // an empty batch: its one error is no array
  };

  jc::ByteSink& out_;
  std::mutex mutex_;
  std::mutex write_mutex_;
  std::uint64_t next_batch_ = 0;
  std::map<std::uint64_t, Open> open_;
  std::map<std::string, std::pair<std::uint64_t, mm::JsonRpcId>> ids_;
};

// The server's input with every batch line expanded (Batches::expand).
// Other lines pass through as they come, however long; a batch is held
// only up to the line limit, beyond which it passes through too (and is
// answered as over-long).
class BatchingSource final : public jc::ByteSource {
 public:
  BatchingSource(jc::ByteSource& in, Batches& batches) : in_(in), batches_(batches) {}

  std::expected<std::size_t, mcp::IoError> read(char* buffer, std::size_t size) override {
    while (ready_.empty()) {
      if (ended_) return 0;
      char chunk[8192];
      auto got = in_.read(chunk, sizeof chunk);
      if (!got) return got;
      if (*got == 0) {
        ended_ = true;
        ready_ += std::exchange(line_, std::string());
        continue;
      }
      for (std::size_t i = 0; i < *got; ++i) take(chunk[i]);
    }
    const std::size_t n = std::min(size, ready_.size());
    ready_.copy(buffer, n);
    ready_.erase(0, n);
    return n;
  }

 private:
  enum class Mode { LineStart, Through, Batch };

  void take(char c) {
    switch (mode_) {
      case Mode::LineStart:
        if (c == ' ' || c == '\t' || c == '\r') {
          line_.push_back(c);
        } else if (c == '[') {
          line_.push_back(c);
          mode_ = Mode::Batch;
        } else {
          ready_ += std::exchange(line_, std::string());
          ready_.push_back(c);
          if (c != '\n') mode_ = Mode::Through;
        }
        return;
      case Mode::Through:
        ready_.push_back(c);
        if (c == '\n') mode_ = Mode::LineStart;
        return;
      case Mode::Batch:
        line_.push_back(c);
        if (c == '\n') {
          auto lines = batches_.expand(line_);
          ready_ += lines ? *lines : line_;
          line_.clear();
          mode_ = Mode::LineStart;
        } else if (line_.size() > jc::kMaxMessageBytes) {
          ready_ += std::exchange(line_, std::string());
          mode_ = Mode::Through;
        }
        return;
    }
  }

  jc::ByteSource& in_;
  Batches& batches_;
  Mode mode_ = Mode::LineStart;
  std::string line_;   // the start of a line not yet passed on
  std::string ready_;  // bytes for the connection
  bool ended_ = false;
};

// The server's output: answers to batch elements are gathered, the rest
// written as they come.
class BatchingSink final : public jc::ByteSink {
 public:
  explicit BatchingSink(Batches& batches) : batches_(batches) {}
  std::expected<void, mcp::IoError> write_all(std::string_view bytes) override {
    if (batches_.gather(bytes)) return {};
    return batches_.write(bytes);
  }

 private:
  Batches& batches_;
};

}  // namespace

const jc::Dialect& serve_dialect() {
  static const ServeDialect dialect;
  return dialect;
}

McpServer::McpServer(McpServerSpec spec)
    : McpServer(std::move(spec), std::make_unique<jc::FdSource>(STDIN_FILENO),
                std::make_unique<jc::FdSink>(STDOUT_FILENO)) {}

McpServer::McpServer(McpServerSpec spec, std::unique_ptr<jc::ByteSource> input, std::unique_ptr<jc::ByteSink> output)
    : spec_(std::move(spec)), input_(std::move(input)), output_(std::move(output)) {}

const nlohmann::json& McpServer::tools_result() {
  if (!tools_result_) {
    if (spec_.list_tools) spec_.tools = spec_.list_tools();
    tools_result_ = mm::to_value(mm::McpListToolsResult{spec_.tools, std::nullopt});
  }
  return *tools_result_;
}

std::expected<void, jsonrpc::IoError> McpServer::run() {
  jc::ConnectionOptions options;
  options.max_line_bytes = jc::kMaxMessageBytes;
  options.dialect = &serve_dialect();
  options.answers_in_order = true;
  options.strict_end = true;
  options.cancellable_requests = true;
  Batches batches(*output_);
  BatchingSource input(*input_, batches);
  BatchingSink output(batches);
  jc::Connection connection(input, output, options);
  // Every request handler runs on the connection's one pool thread, in
  // request order, so nothing here needs a lock.
  connection.on_request_raw("initialize", [this](const nlohmann::json&, jc::Responder r) {
    mm::McpInitializeResult result{std::string(mm::kMcpProtocolVersion),
                                   nlohmann::json{{"tools", nlohmann::json::object()}},
                                   mm::McpInitializeServerInfo{spec_.server_name, spec_.server_version}};
    r.ok(mm::to_value(result));
  });
  connection.on_request_raw("tools/list", [this](const nlohmann::json&, jc::Responder r) { r.ok(tools_result()); });
  connection.on_request_raw("tools/call", [this](const nlohmann::json& params, jc::Responder r) {
    call_tool(params, std::move(r));
  });
  connection.on_request_raw(std::string(Batches::kErrorMethod), [](const nlohmann::json& params, jc::Responder r) {
    r.fail(mm::JsonRpcError{params.value("code", mm::kInvalidRequest), params.value("message", std::string()),
                            std::nullopt});
  });
  // Liveness checks from clients expect an empty result, not an error.
  connection.on_request_raw("ping", [](const nlohmann::json&, jc::Responder r) { r.ok(nlohmann::json::object()); });
  connection.on_notification_raw("notifications/cancelled", [&connection](const nlohmann::json& params) {
    if (!params.is_object()) return;
    auto id = params.find("requestId");
    if (id == params.end()) return;
    if (auto request = mm::read_json_rpc_id(*id)) (void)connection.cancel_request(*request);
  });
  return connection.run();
}

void McpServer::call_tool(const nlohmann::json& params, jc::Responder responder) {
  if (params.is_null()) return responder.fail(invalid_params("missing params for tools/call"));
  auto call = mm::read_value<mm::McpToolCallParams>(params);
  if (!call) return responder.fail(invalid_params("invalid tools/call params: " + call.error()));
  const nlohmann::json arguments = call->arguments.value_or(nlohmann::json::object());
  // The connection gives every request a signal; a call that was cancelled
  // while it waited its turn does not start.
  const support::AbortSignal& cancelled = *responder.cancelled();
  if (cancelled.is_aborted()) return;
  std::expected<std::string, std::string> outcome =
      spec_.tool_handler ? spec_.tool_handler(call->name, arguments, cancelled)
                         : std::unexpected("unsupported tool: " + call->name);
  const bool failed = !outcome.has_value();
  mm::McpToolCallContent text{"text", {{"text", failed ? std::move(outcome.error()) : std::move(*outcome)}}};
  mm::McpToolCallResult result{{std::move(text)}, std::nullopt, failed, std::nullopt};
  responder.ok(mm::to_value(result));
}

}  // namespace runtime::mcp_server
