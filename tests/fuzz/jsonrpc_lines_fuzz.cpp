// The JSON-RPC line reader and the connections on it: the ACP dialect's
// connection and `velq mcp serve` (batches included) read the input as a
// peer would send it, in pieces, and everything they write back is one JSON
// value a line. The start of every line names the id and kind the whole
// line holds (what an over-long line is answered by).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "json/parse.h"
#include "runtime/jsonrpc/connection.h"
#include "runtime/jsonrpc/line_start.h"
#include "runtime/jsonrpc/ndjson_transport.h"
#include "runtime/mcp/mcp_server.h"

namespace {

namespace jr = runtime::jsonrpc;

class PieceSource final : public jr::ByteSource {
 public:
  explicit PieceSource(std::string_view body) : pieces_(velq_fuzz::pieces(body)) {}
  std::expected<std::size_t, jr::IoError> read(char* buffer, std::size_t size) override {
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) return 0;
    std::string_view& piece = pieces_[next_];
    const std::size_t n = std::min(size, piece.size());
    std::memcpy(buffer, piece.data(), n);
    piece.remove_prefix(n);
    return n;
  }

 private:
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
};

class TextSink final : public jr::ByteSink {
 public:
  explicit TextSink(std::string& out) : out_(out) {}
  std::expected<void, jr::IoError> write_all(std::string_view bytes) override {
    out_ += bytes;
    return {};
  }

 private:
  std::string& out_;
};

// The ACP dialect without its stderr line for every unknown notification.
class QuietAcp final : public jr::Dialect {
 public:
  jr::Incoming read(std::string_view line) const override { return jr::acp_dialect().read(line); }
  std::optional<jr::JsonRpcError> too_long(std::string prefix) const override {
    return jr::acp_dialect().too_long(std::move(prefix));
  }
  jr::JsonRpcError method_not_found(std::string_view method) const override {
    return jr::acp_dialect().method_not_found(method);
  }
  void ignored_notification(std::string_view) const override {}
  std::string_view log_tag() const override { return "acp"; }
};

void check_lines_are_json(std::string_view out) {
  FUZZ_CHECK(out.empty() || out.back() == '\n');
  while (!out.empty()) {
    const std::size_t nl = out.find('\n');
    FUZZ_CHECK(json::parse(out.substr(0, nl)).has_value());
    out.remove_prefix(nl + 1);
  }
}

// What a whole line holds, its start must name.
void check_line_start(std::string_view line) {
  const jr::LineStart start = jr::read_line_start(line);
  auto value = json::parse(jr::trim_line_end(line));
  if (!value || !value->is_object()) return;
  const bool method = value->contains("method");
  const bool reply = value->contains("result") || value->contains("error");
  FUZZ_CHECK(start.kind == (method  ? jr::LineStart::Kind::Request
                            : reply ? jr::LineStart::Kind::Response
                                    : jr::LineStart::Kind::Unknown));
  auto id = value->find("id");
  if (id == value->end()) return;
  auto read = jr::read_json_rpc_id(*id);
  FUZZ_CHECK(start.id_state == (read ? jr::LineStart::IdState::Valid : jr::LineStart::IdState::Invalid));
  if (read) FUZZ_CHECK(start.id == *read);
}

}  // namespace

VELQ_FUZZ_TARGET(jsonrpc_lines) {
  const std::string_view body = velq_fuzz::as_text(data, size);
  {
    PieceSource source(body);
    jr::LineReader reader(source, 256);
    std::string line;
    for (;;) {
      auto status = reader.read_msg(line);
      if (!status || *status == jr::ReadStatus::End) break;
      FUZZ_CHECK(line.size() <= (*status == jr::ReadStatus::TooLong ? jr::kOverlongPrefixBytes : 256));
      if (*status == jr::ReadStatus::Message) check_line_start(line);
      (void)jr::read_line_start(line);
    }
  }
  {
    static const QuietAcp dialect;
    std::string out;
    PieceSource source(body);
    TextSink sink(out);
    jr::Connection connection(source, sink,
                              jr::ConnectionOptions{.max_line_bytes = 256, .blocking_threads = 1, .dialect = &dialect});
    connection.on_request_raw("ping", [](const nlohmann::json& params, jr::Responder r) { r.ok(params); });
    connection.on_notification_raw("note", [](const nlohmann::json&) {});
    (void)connection.run();
    check_lines_are_json(out);
  }
  {
    std::string out;
    runtime::mcp_server::McpServerSpec spec{"fuzz", "0", {}, nullptr, nullptr};
    runtime::mcp_server::McpServer server(std::move(spec), std::make_unique<PieceSource>(body),
                                          std::make_unique<TextSink>(out));
    (void)server.run();
    check_lines_are_json(out);
  }
  return 0;
}
