#include "runtime/acp/sdk_delegate.h"

#include "runtime/mcp/jsonrpc.h"

namespace runtime::acp_sdk_server {

namespace mm = mcp_server_manager;

mm::JsonRpcError acp_error_to_sdk(const AcpError& error) {
  if (error.kind == AcpError::Kind::InvalidParams) {
    return mm::JsonRpcError{mm::kInvalidParams, "Invalid params", nlohmann::json(error.message)};
  }
  return mm::JsonRpcError{-32603, "Internal error", nlohmann::json(error.message)};
}

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::MaxTurnRequests: return "max_turn_requests";
    case StopReason::Refusal: return "refusal";
    case StopReason::Cancelled: return "cancelled";
  }
  return "end_turn";
}

SharedDelegate::SharedDelegate(std::unique_ptr<SdkAcpDelegate> delegate) : state_(std::make_shared<State>()) {
  state_->delegate = std::move(delegate);
}

SharedDelegate::Guard SharedDelegate::lock() const {
  std::unique_lock lock(state_->mutex);
  return Guard(std::move(lock), state_->delegate.get());
}

AbortRegistry::AbortRegistry() : state_(std::make_shared<State>()) {}

void AbortRegistry::insert(std::string session_id, HookAbortSignal signal) const {
  std::lock_guard lock(state_->mutex);
  state_->signals.insert_or_assign(std::move(session_id), std::move(signal));
}

void AbortRegistry::remove(const std::string& session_id) const {
  std::lock_guard lock(state_->mutex);
  state_->signals.erase(session_id);
}

std::optional<HookAbortSignal> AbortRegistry::find(const std::string& session_id) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->signals.find(session_id);
  if (it == state_->signals.end()) return std::nullopt;
  return it->second;
}

std::size_t AbortRegistry::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->signals.size();
}

AbortRegistry new_abort_registry() { return AbortRegistry(); }

}  // namespace runtime::acp_sdk_server
