#include "runtime/acp/sdk_delegate.h"

#include <condition_variable>
#include <set>

#include <initializer_list>

#include "runtime/jsonrpc/records.h"

namespace runtime::acp_sdk_server {

jsonrpc::JsonRpcError acp_error_to_sdk(const AcpError& error) {
  if (error.kind == AcpError::Kind::InvalidParams) {
    return jsonrpc::JsonRpcError{jsonrpc::kInvalidParams, "Invalid params", nlohmann::json(error.message)};
  }
  return jsonrpc::JsonRpcError{jsonrpc::kInternalError, "Internal error", nlohmann::json(error.message)};
}

namespace {

constexpr std::string_view kTooLargeText =
    "[context_window_exceeded][single_request_too_large] 图片或文本内容过大，超出了模型的处理限制。\n\n"
    "建议解决方案：\n1. 使用较小的图片（建议压缩或缩小图片尺寸）\n2. 简化输入内容\n3. 使用支持更大上下文的模型\n"
    "4. 清除对话历史后重新开始";
constexpr std::string_view kAuthText =
    "认证失败，请检查您的账户配置。\n\n建议解决方案：\n1. 检查 API 密钥或订阅是否有效\n2. 重新登录账户\n3. 检查网络连接";
constexpr std::string_view kTimeoutText =
    "请求超时，模型响应时间过长。\n\n建议解决方案：\n1. 简化输入内容\n2. 检查网络连接\n3. 稍后重试";
constexpr std::string_view kRateLimitText =
    "请求频率过高，请稍后重试。\n\n建议解决方案：\n1. 等待几分钟后重试\n2. 减少请求频率";
constexpr std::string_view kNetworkText =
    "网络连接出现问题。\n\n建议解决方案：\n1. 检查网络连接\n2. 检查代理设置\n3. 稍后重试";
constexpr std::string_view kPermissionText =
    "权限不足，无法执行此操作。\n\n建议解决方案：\n1. 检查文件或目录权限\n2. 检查账户权限配置";

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The first `count` scalar values of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

std::string AcpError::user_friendly_message() const {
  const std::string_view text = message;
  // The first rule that matches decides.
  if (contains_any(text, {"[context_window_exceeded]"})) return message;
  if (contains_any(text, {"context_window_blocked", "Context window blocked"})) return std::string(kTooLargeText);
  if (contains_any(text, {"authentication", "认证失败", "AUTH"})) return std::string(kAuthText);
  if (contains_any(text, {"timeout", "Timeout", "timed out"})) return std::string(kTimeoutText);
  if (contains_any(text, {"rate limit", "RateLimit", "429"})) return std::string(kRateLimitText);
  if (contains_any(text, {"network", "connection", "Connection"})) return std::string(kNetworkText);
  if (contains_any(text, {"permission", "Permission"})) return std::string(kPermissionText);
  // Measured in bytes, cut in characters.
  std::string_view quoted = text.size() <= 200 ? text : first_chars(text, 100);
  return "发生错误：" + std::string(quoted) + "\n\n请尝试简化输入或稍后重试。";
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

// Per session: the number the next prompt gets, the number allowed to run
// now, and tickets let go before their turn (skipped when it comes).
struct SharedDelegate::PromptTicket::Queue {
  struct Line {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> gone;
  };
  std::mutex mutex;
  std::condition_variable turn;
  std::unordered_map<std::string, Line> lines;
};

SharedDelegate::SharedDelegate(std::unique_ptr<SdkAcpDelegate> delegate) : state_(std::make_shared<State>()) {
  state_->delegate = std::move(delegate);
  state_->prompts = std::make_shared<PromptTicket::Queue>();
}

SharedDelegate::Guard SharedDelegate::lock() const {
  if (state_->delegate != nullptr && state_->delegate->concurrent()) return Guard({}, state_->delegate.get());
  std::unique_lock lock(state_->mutex);
  return Guard(std::move(lock), state_->delegate.get());
}

SharedDelegate::PromptTicket SharedDelegate::enter_prompt(const std::string& session_id) const {
  auto& queue = *state_->prompts;
  std::lock_guard lock(queue.mutex);
  const std::uint64_t number = queue.lines[session_id].next++;
  return PromptTicket(state_->prompts, session_id, number);
}

SharedDelegate::PromptTicket::PromptTicket(std::shared_ptr<Queue> queue, std::string session_id, std::uint64_t number)
    : queue_(std::move(queue)), session_id_(std::move(session_id)), number_(number) {}

SharedDelegate::PromptTicket::PromptTicket(PromptTicket&& other) noexcept
    : queue_(std::move(other.queue_)), session_id_(std::move(other.session_id_)), number_(other.number_) {}

SharedDelegate::PromptTicket& SharedDelegate::PromptTicket::operator=(PromptTicket&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    session_id_ = std::move(other.session_id_);
    number_ = other.number_;
  }
  return *this;
}

SharedDelegate::PromptTicket::~PromptTicket() { release(); }

void SharedDelegate::PromptTicket::wait() {
  if (!queue_) return;
  std::unique_lock lock(queue_->mutex);
  queue_->turn.wait(lock, [&] { return queue_->lines[session_id_].serving == number_; });
}

void SharedDelegate::PromptTicket::release() {
  if (!queue_) return;
  std::shared_ptr<Queue> queue = std::move(queue_);
  {
    std::lock_guard lock(queue->mutex);
    auto& line = queue->lines[session_id_];
    if (line.serving != number_) {
      line.gone.insert(number_);
      return;
    }
    ++line.serving;
    while (line.gone.erase(line.serving) > 0) ++line.serving;
    if (line.serving == line.next) queue->lines.erase(session_id_);
  }
  queue->turn.notify_all();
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
