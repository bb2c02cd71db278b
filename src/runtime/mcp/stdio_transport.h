// The stdio MCP connection: a child process spoken to in newline-delimited
// JSON-RPC, one request line on its stdin, one message per line on its
// stdout; its stderr goes to the user's terminal, inherited or (with the
// connect options' stdio_stderr_line) read by velq and handed over line by
// line, so that the child does not hold the terminal.
//
// The child leads its own process group and gets velq's environment without
// velq's credentials (unless the server's own "env" sets them). Shutdown and
// the destructor close its stdin, give it a grace period to exit, send
// SIGTERM to its group, a second grace period, then SIGKILL, and reap it, so
// no `npx` or `sh -c` grandchild outlives the connection.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/jsonrpc/ndjson_transport.h"
#include "runtime/mcp/connection.h"
#include "support/process.h"

namespace runtime::config {
struct VelloqConfig;
}

namespace runtime::mcp_stdio {

using namespace mcp_server_manager;  // NOLINT: the connection vocabulary
using mcp_client::McpStdioTransport;

// The longest message line read: the same 10 MiB an HTTP reply may hold.
inline constexpr std::size_t kMaxStdioMessageBytes = 10 * 1024 * 1024;

IoError from_process_error(const support::process::ProcessError& error);

// Every variable velloq.json names as a provider's "apiKeyEnv" or
// "tokenEnv", sorted and unique: the connect step's `scrubbed_env`.
std::vector<std::string> credential_env_names(const config::VelloqConfig& velloq);

class McpStdioProcess final : public McpRequestConnection<McpStdioProcess> {
 public:
  static std::expected<std::unique_ptr<McpStdioProcess>, IoError> spawn(const McpStdioTransport& transport,
                                                                        const McpConnectOptions& options = {});
  ~McpStdioProcess() override;

  std::string debug_text() const override;
  std::expected<bool, IoError> has_exited() override;
  void shutdown() override;

  pid_t pid() const { return child_.pid(); }

 private:
  // Reads the child's stdout for the line reader under the current wait.
  class ChildSource final : public jsonrpc::ByteSource {
   public:
    explicit ChildSource(support::process::Child& child) : child_(child) {}
    std::expected<std::size_t, IoError> read(char* buffer, std::size_t size) override;
    const McpWait* wait = nullptr;

   private:
    support::process::Child& child_;
    std::string pending_;
    std::size_t offset_ = 0;
  };

  McpStdioProcess(support::process::Child child, std::chrono::milliseconds exit_grace);
  // Reads the child's stderr pipe until its end (or the stop at shutdown),
  // handing each line to `sink`; false when no thread could be started.
  bool start_stderr_reader(std::function<void(std::string_view)> sink);

  friend class McpRequestConnection<McpStdioProcess>;
  template <class R, class P>
  McpReply<R> exchange(std::string_view method, const JsonRpcId& id, const P& params, const McpWait& wait);
  // Writes one message line.
  std::expected<void, IoError> notify(std::string line, const McpWait& wait);

  support::process::Child child_;
  std::chrono::milliseconds exit_grace_;
  ChildSource source_;
  jsonrpc::LineReader reader_;
  // Ids of requests whose caller stopped waiting: a late reply to one of
  // them is skipped, not taken for a mismatch.
  std::deque<JsonRpcId> abandoned_;
  bool shut_down_ = false;
  std::string line_;
  support::AbortSignal stderr_stop_;
  std::future<void> stderr_done_;
  std::thread stderr_reader_;
};

// For a Stdio bootstrap, McpStdioProcess::spawn; any other kind fails with
// InvalidInput "MCP bootstrap transport for NAME is not stdio: DEBUG".
std::expected<std::unique_ptr<McpStdioProcess>, IoError> spawn_mcp_stdio_process(
    const mcp_client::McpClientBootstrap& bootstrap, const McpConnectOptions& options = {});

}  // namespace runtime::mcp_stdio
