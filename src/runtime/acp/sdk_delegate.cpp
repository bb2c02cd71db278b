/*
 * Holds the state that ACP handlers share around one delegate, and turns its errors into JSON-RPC
 * errors or readable text. Prompts of one session run in arrival order: enter_prompt hands out a
 * numbered ticket, wait() blocks until that number is served, and releasing or destroying the
 * ticket lets the next one go. The abort registry separately maps a session id to the signal that
 * can stop its work. Both the queue and the registry sit behind a shared_ptr and their own mutex.
 */
#include "runtime/acp/sdk_delegate.h"

#include <condition_variable>
#include <set>

#include <initializer_list>

#include "runtime/jsonrpc/records.h"

namespace runtime::acp_sdk_server {

// The message travels in the error's data field while the title stays fixed for the code. Every
// kind other than InvalidParams is reported as an internal error.
jsonrpc::JsonRpcError acp_error_to_sdk(const AcpError& error) {
  if (error.kind == AcpError::Kind::InvalidParams) {
    return jsonrpc::JsonRpcError{jsonrpc::kInvalidParams, "Invalid params", nlohmann::json(error.message)};
  }
  return jsonrpc::JsonRpcError{jsonrpc::kInternalError, "Internal error", nlohmann::json(error.message)};
}

namespace {

// What the editor shows for a failed turn, in the language of every other
// text velq writes.
constexpr std::string_view kTooLargeText =
    "[context_window_exceeded][single_request_too_large] The images or text are too large for the model to "
    "handle.\n\nWhat may help:\n1. Use smaller images (compress them or reduce their size)\n2. Shorten the input\n"
    "3. Use a model with a larger context window\n4. Clear the conversation history and start again";
constexpr std::string_view kAuthText =
    "Authentication failed: check your account settings.\n\nWhat may help:\n1. Check that the API key or "
    "subscription is valid\n2. Log in again\n3. Check the network connection";
constexpr std::string_view kTimeoutText =
    "The request timed out: the model took too long to answer.\n\nWhat may help:\n1. Shorten the input\n"
    "2. Check the network connection\n3. Try again later";
constexpr std::string_view kRateLimitText =
    "Too many requests: try again later.\n\nWhat may help:\n1. Wait a few minutes and try again\n"
    "2. Send requests less often";
constexpr std::string_view kNetworkText =
    "The network connection has a problem.\n\nWhat may help:\n1. Check the network connection\n"
    "2. Check the proxy settings\n3. Try again later";
constexpr std::string_view kPermissionText =
    "Not permitted to do this.\n\nWhat may help:\n1. Check the file or directory permissions\n"
    "2. Check the account's permission settings";

// A plain, case-sensitive substring search, which is why callers list several spellings of one
// word.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles) {
    if (text.find(needle) != std::string_view::npos) return true;
  }
  return false;
}

// The first `count` scalar values of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  // Each round takes one lead byte and then its continuation bytes (10xxxxxx), so the cut never
  // splits a character: for "éa" and count 1 it returns the two bytes of "é".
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
  // The order settles messages that match several rules: "connection timed out" gets the timeout
  // text, not the network one. kTooLargeText itself starts with the marker tested just above, so
  // passing it through again leaves it unchanged.
  if (contains_any(text, {"context_window_blocked", "Context window blocked"})) return std::string(kTooLargeText);
  if (contains_any(text, {"authentication", "认证失败", "AUTH"})) return std::string(kAuthText);
  if (contains_any(text, {"timeout", "Timeout", "timed out"})) return std::string(kTimeoutText);
  if (contains_any(text, {"rate limit", "RateLimit", "429"})) return std::string(kRateLimitText);
  if (contains_any(text, {"network", "connection", "Connection"})) return std::string(kNetworkText);
  if (contains_any(text, {"permission", "Permission"})) return std::string(kPermissionText);
  // Measured in bytes, cut in characters.
  std::string_view quoted = text.size() <= 200 ? text : first_chars(text, 100);
  // A message of 201 ASCII bytes is quoted as its first 100, while 80 three-byte characters (240
  // bytes) are over the limit yet still appear whole.
  return "An error occurred: " + std::string(quoted) + "\n\nTry a simpler input, or try again later.";
}

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::EndTurn: return "end_turn";
    case StopReason::MaxTokens: return "max_tokens";
    case StopReason::MaxTurnRequests: return "max_turn_requests";
    case StopReason::Refusal: return "refusal";
    case StopReason::Cancelled: return "cancelled";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can warn when a new reason is not handled.
  return "end_turn";
}

// Per session: the number the next prompt gets, the number allowed to run
// now, and tickets let go before their turn (skipped when it comes).
struct SharedDelegate::PromptTicket::Queue {
  // serving never passes next, and the numbers from serving up to next - 1 belong to tickets not
  // yet served. gone holds only numbers above serving.
  struct Line {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
    std::set<std::uint64_t> gone;
  };
  std::mutex mutex;
  // One condition variable serves all sessions, so a wake-up must reach every waiter and each
  // checks its own line.
  std::condition_variable turn;
  std::unordered_map<std::string, Line> lines;
};

SharedDelegate::SharedDelegate(std::unique_ptr<SdkAcpDelegate> delegate) : state_(std::make_shared<State>()) {
  state_->delegate = std::move(delegate);
  state_->prompts = std::make_shared<PromptTicket::Queue>();
}

SharedDelegate::Guard SharedDelegate::exclusive_unless_concurrent() const {
  // A concurrent delegate is handed out with an empty lock, so its callers do not exclude each
  // other. Otherwise, a null delegate included, the mutex is taken first and the lock passed to
  // the Guard.
  if (state_->delegate != nullptr && state_->delegate->concurrent()) return Guard({}, state_->delegate.get());
  std::unique_lock lock(state_->mutex);
  return Guard(std::move(lock), state_->delegate.get());
}

SharedDelegate::PromptTicket SharedDelegate::enter_prompt(const std::string& session_id) const {
  auto& queue = *state_->prompts;
  std::lock_guard lock(queue.mutex);
  // A new line starts with both counters at 0, so the first prompt gets 0 and can run at once.
  // Order is fixed here and not in wait(), so call this in the order the prompts arrive.
  const std::uint64_t number = queue.lines[session_id].next++;
  return PromptTicket(state_->prompts, session_id, number);
}

SharedDelegate::PromptTicket::PromptTicket(std::shared_ptr<Queue> queue, std::string session_id, std::uint64_t number)
    : queue_(std::move(queue)), session_id_(std::move(session_id)), number_(number) {}

// Moving the pointer leaves other without a queue, so its destructor releases nothing and the
// number is given back just once.
SharedDelegate::PromptTicket::PromptTicket(PromptTicket&& other) noexcept
    : queue_(std::move(other.queue_)), session_id_(std::move(other.session_id_)), number_(other.number_) {}

SharedDelegate::PromptTicket& SharedDelegate::PromptTicket::operator=(PromptTicket&& other) noexcept {
  if (this != &other) {
    // The ticket held so far must be given up before it is overwritten; otherwise its number would
    // never be served and later prompts of that session would wait forever.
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
  // The line still exists while this ticket is held, because release() erases it only when no
  // number is outstanding.
  queue_->turn.wait(lock, [&] { return queue_->lines[session_id_].serving == number_; });
}

void SharedDelegate::PromptTicket::release() {
  if (!queue_) return;
  // Emptying queue_ makes a second release, such as the destructor's, do nothing. The local
  // pointer keeps the mutex and condition variable alive until the end of this function.
  std::shared_ptr<Queue> queue = std::move(queue_);
  {
    std::lock_guard lock(queue->mutex);
    auto& line = queue->lines[session_id_];
    // A ticket dropped before its turn only leaves its number behind. Nobody is woken, since the
    // number being served has not changed.
    if (line.serving != number_) {
      line.gone.insert(number_);
      return;
    }
    // With tickets 0, 1 and 2, dropping 1 early puts it in gone; when 0 is released, serving goes
    // to 1, finds it gone and moves on to 2.
    ++line.serving;
    while (line.gone.erase(line.serving) > 0) ++line.serving;
    // No ticket is left, so the line is removed and idle sessions take no memory; the next prompt
    // starts again at 0. line dangles after this.
    if (line.serving == line.next) queue->lines.erase(session_id_);
  }
  queue->turn.notify_all();
}

AbortRegistry::AbortRegistry() : state_(std::make_shared<State>()) {}

void AbortRegistry::insert(std::string session_id, HookAbortSignal signal) const {
  std::lock_guard lock(state_->mutex);
  // A second signal for the same session replaces the first, so find() returns the newest.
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
  // Returned by value, so the caller can use the signal after the lock is gone and even after
  // remove().
  return it->second;
}

std::size_t AbortRegistry::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->signals.size();
}

AbortRegistry new_abort_registry() { return AbortRegistry(); }

}  // namespace runtime::acp_sdk_server
