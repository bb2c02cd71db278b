// One abort signal per remote request that fires when the caller's wait
// ends: at its deadline (one shared timer thread) or when the turn's abort
// fires. The HTTP and WebSocket waits then return at once.
#pragma once

#include <cstdint>

#include "runtime/mcp/connection.h"
#include "support/abort_signal.h"

namespace runtime::mcp_remote {

using mcp_server_manager::McpWait;

class RequestAbort {
 public:
  explicit RequestAbort(const McpWait& wait) : RequestAbort(wait, support::AbortSignal()) {}
  // Fires `target` instead of a fresh signal (a stream that outlives the
  // wait keeps its own signal).
  RequestAbort(const McpWait& wait, support::AbortSignal target);
  ~RequestAbort();
  RequestAbort(const RequestAbort&) = delete;
  RequestAbort& operator=(const RequestAbort&) = delete;

  const support::AbortSignal& signal() const { return signal_; }
  bool fired() const { return signal_.is_aborted(); }
  // Why it fired: the caller's abort (Interrupted) or the deadline
  // (TimedOut).
  jsonrpc::IoError error() const;

 private:
  McpWait wait_;
  support::AbortSignal signal_;
  support::AbortRegistration forward_;
  std::uint64_t timer_ = 0;
};

}  // namespace runtime::mcp_remote
