// The MCP records: one input is one line for both JSON-RPC dialects, a
// record text for the MCP readers, and a byte stream for the line reader.
// Any crash, sanitizer report or thrown exception is a failure; reading
// errors are the expected outcome for most inputs.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_target.h"
#include "json/parse.h"
#include "runtime/jsonrpc/connection.h"
#include "runtime/jsonrpc/ndjson_transport.h"
#include "runtime/jsonrpc/records.h"
#include "runtime/mcp/mcp_server.h"
#include "runtime/mcp/records.h"

namespace {

namespace mm = runtime::mcp_server_manager;
namespace nd = runtime::jsonrpc;

class BytesSource final : public nd::ByteSource {
 public:
  BytesSource(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::expected<std::size_t, runtime::jsonrpc::IoError> read(char* buffer, std::size_t n) override {
    // Small reads exercise lines split across buffer refills.
    std::size_t k = std::min({n, size_ - pos_, std::size_t{7}});
    std::memcpy(buffer, data_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

template <class R>
void read_all_forms(std::string_view text, std::span<const std::uint8_t> bytes) {
  (void)mm::read_text<R>(text);
  (void)mm::read_bytes<R>(bytes);
  if (auto value = json::parse(text)) {
    if (auto record = mm::read_value<R>(*value)) {
      // Writers must take whatever a reader produced.
      if constexpr (requires { mm::to_value(*record); }) (void)mm::to_value(*record);
    }
  }
}

}  // namespace

VELQ_FUZZ_TARGET(mcp_records) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::span<const std::uint8_t> bytes(data, size);

  // Both dialects of the JSON-RPC connection read the line.
  (void)runtime::mcp_server::serve_dialect().read(text);
  (void)runtime::jsonrpc::acp_dialect().read(text);

  read_all_forms<mm::JsonRpcResponse<mm::McpToolCallResult>>(text, bytes);
  read_all_forms<mm::JsonRpcResponse<mm::McpListToolsResult>>(text, bytes);
  read_all_forms<mm::JsonRpcResponse<mm::McpInitializeResult>>(text, bytes);
  read_all_forms<mm::JsonRpcResponse<mm::McpGetPromptResult>>(text, bytes);
  read_all_forms<mm::McpListPromptsResult>(text, bytes);
  read_all_forms<mm::McpListResourcesResult>(text, bytes);
  read_all_forms<mm::McpReadResourceResult>(text, bytes);
  read_all_forms<mm::JsonRpcNotification>(text, bytes);
  read_all_forms<mm::McpProgressNotification>(text, bytes);
  read_all_forms<mm::McpToolCallContent>(text, bytes);
  (void)mm::read_prompt_content_text(text);

  BytesSource source(data, size);
  nd::LineReader reader(source, 64);
  std::string line;
  for (int i = 0; i < 1000; ++i) {
    auto status = reader.read_msg(line);
    if (!status || *status == nd::ReadStatus::End) break;
  }
  return 0;
}
