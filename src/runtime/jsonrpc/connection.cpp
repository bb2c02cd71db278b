/*
 * Runs one side of a JSON-RPC conversation over lines of text: it routes incoming messages to
 * registered handlers, writes answers and matches replies to the requests sent from this side. A
 * line of normal length goes through the dialect's read into dispatch, and from there to a handler
 * or to the slot in pending_ that a caller waits on. Handlers must be registered before messages
 * arrive, because the routes are read without a lock. mutex_ guards the request tables, the job
 * queue and the count of outstanding work, while write_mutex_ keeps each message whole on the
 * output.
 */
#include "runtime/jsonrpc/connection.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/write.h"
#include "support/text.h"
#include "support/thread_name.h"

namespace runtime::jsonrpc {

namespace {

std::atomic<std::uint64_t> g_task_numbers{0};

// Hands the input through, with a "\n" after a last line that has none, so
// that line is read like every other.
class FinalLineSource final : public ByteSource {
 public:
  explicit FinalLineSource(ByteSource& inner) : inner_(inner) {}

  // The end comes in up to two steps: when the inner source first returns 0, a missing newline is
  // delivered as one byte, and the next call returns 0 because ended_ is set. The input "{}" can
  // thus read as 2 bytes, then 1, then 0. Empty input leaves last_ unset and gets no newline. size
  // must be at least 1, since buffer[0] may be written.
  std::expected<std::size_t, IoError> read(char* buffer, std::size_t size) override {
    if (ended_) return 0;
    auto n = inner_.read(buffer, size);
    if (!n) return n;
    if (*n > 0) {
      last_ = buffer[*n - 1];
      return n;
    }
    ended_ = true;
    if (last_ && *last_ != '\n') {
      buffer[0] = '\n';
      return 1;
    }
    return 0;
  }

 private:
  ByteSource& inner_;
  std::optional<char> last_;
  bool ended_ = false;
};

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

// The first bytes of an over-long line, cut where a character begins.
std::string quoted_prefix(std::string prefix) {
  if (!prefix.empty()) {
    const std::size_t last = support::text::prev_scalar_boundary(prefix, prefix.size());
    const auto decoded = support::text::decode_utf8(std::string_view(prefix).substr(last));
    // The length limit may fall inside a multi-byte character. If the last one does not decode to
    // exactly the bytes that remain, it is dropped whole, so the quoted text does not end in half
    // a character.
    if (!decoded.scalar || decoded.length != prefix.size() - last) prefix.resize(last);
  }
  return prefix + "\u2026";
}

void write_stderr_line(const std::string& line) {
  // Text and newline go out in one fwrite, so another thread's line does not land between them.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// The new value is returned, so the first number is 1; the count is shared by the whole process.
std::uint64_t next_task_number() { return ++g_task_numbers; }

std::string panicked_task_text(std::uint64_t task, const std::optional<std::string>& message) {
  if (!message) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, ::json::quote_string(*message));
}

// ---- StandardDialect ----

Incoming StandardDialect::read(std::string_view line) const {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Unusable without an error makes dispatch drop the line silently. parse_error below carries
  // one, which is answered under a null id.
  if (is_blank(line)) return Unusable{};
  auto parse_error = [&] {
    return Unusable{JsonRpcError{kParseError, "Parse error", nlohmann::json{{"line", std::string(line)}}}};
  };
  auto value = ::json::parse(line);
  if (!value || !value->is_object()) return parse_error();
  nlohmann::json& message = *value;
  auto member = [&](const char* key) -> nlohmann::json* {
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  nlohmann::json* method = member("method");
  nlohmann::json* id_value = member("id");
  nlohmann::json* params = member("params");
  nlohmann::json taken_params = params != nullptr ? std::move(*params) : nlohmann::json();
  // The method key decides the kind: with an id the message is a request, without one a
  // notification. Without a method it has to be a reply, which needs an id and a result or an
  // error.
  if (method != nullptr) {
    if (!method->is_string()) return parse_error();
    std::string name = std::move(method->get_ref<std::string&>());
    if (id_value == nullptr) return IncomingNotification{std::move(name), std::move(taken_params)};
    auto id = read_json_rpc_id(*id_value);
    if (!id) return parse_error();
    return IncomingRequest{std::move(*id), std::move(name), std::move(taken_params)};
  }
  nlohmann::json* result = member("result");
  nlohmann::json* error = member("error");
  if (id_value == nullptr || (result == nullptr && error == nullptr)) return parse_error();
  auto id = read_json_rpc_id(*id_value);
  if (!id) return parse_error();
  IncomingResponse response{std::move(*id), std::nullopt, std::nullopt};
  // A present error key wins over a result. An error that cannot be decoded still yields a reply,
  // with the raw value as its data, so the waiting request is settled and not left hanging.
  if (error != nullptr) {
    auto read = read_value<JsonRpcError>(*error);
    response.error = read ? std::move(*read) : JsonRpcError{kInternalError, "malformed error reply", *error};
  } else {
    response.result = std::move(*result);
  }
  return response;
}

std::optional<JsonRpcError> StandardDialect::too_long(std::string prefix) const {
  return JsonRpcError{kParseError, "Parse error", nlohmann::json{{"line", quoted_prefix(std::move(prefix))}}};
}

JsonRpcError StandardDialect::method_not_found(std::string_view) const {
  return JsonRpcError{kMethodNotFound, "Method not found", std::nullopt};
}

void StandardDialect::ignored_notification(std::string_view method) const {
  write_stderr_line(fmt::format("[{}] ignored notification {}", tag_, method));
}

const Dialect& acp_dialect() {
  static const StandardDialect dialect("acp");
  return dialect;
}

// ---- Responder ----

void Responder::ok(const nlohmann::json& result) {
  // Clearing connection_ before answering means only the first ok or fail on a responder has an
  // effect.
  if (Connection* c = std::exchange(connection_, nullptr)) c->answer_request(*this, &result, nullptr);
}

void Responder::fail(const JsonRpcError& error) {
  if (Connection* c = std::exchange(connection_, nullptr)) c->answer_request(*this, nullptr, &error);
}

// ---- PendingRequest ----

bool PendingRequest::settle(RequestResult result) {
  {
    std::lock_guard lock(mutex_);
    // The first result stands. A reply that comes after an abort or the end of input is refused
    // with false.
    if (result_) return false;
    result_ = std::move(result);
  }
  settled_cv_.notify_all();
  return true;
}

RequestResult PendingRequest::wait(const support::AbortSignal* abort) {
  // Registered before taking the slot's lock: the callback runs under the
  // signal's lock and takes ours, so ours is never held while it is taken.
  std::atomic<bool> aborted{false};
  support::AbortRegistration registration;
  if (abort != nullptr) {
    registration = abort->on_abort([this, &aborted] {
      // The flag is set without our lock, so the empty lock below is needed: it waits until the
      // waiter has either not yet tested the flag or is already asleep. Without it, the notify
      // could fall between the test and the sleep and be lost.
      aborted = true;
      { std::lock_guard lock(mutex_); }
      settled_cv_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  settled_cv_.wait(lock, [&] { return result_.has_value() || aborted.load(); });
  // A result that came in along with the abort is kept. Otherwise the abort is stored as the
  // result, so a later settle is refused and a later wait returns the same answer.
  if (!result_) result_ = std::unexpected(RequestFailure{RequestFailure::Kind::Aborted, {}});
  RequestResult result = *result_;
  lock.unlock();
  // The callback refers to the local flag, so the registration ends before this function returns,
  // and with our lock free, in keeping with the lock order above.
  registration.reset();
  return result;
}

// ---- Connection ----

Connection::Connection(ByteSource& input, ByteSink& output, ConnectionOptions options)
    : input_(&input),
      output_(output),
      options_(options),
      dialect_(options.dialect != nullptr ? *options.dialect : acp_dialect()) {
  // Workers use this object at once, so they start in the constructor body, after the members are
  // initialised.
  start_pool();
}

Connection::Connection(ByteSink& output, ConnectionOptions options)
    : output_(output), options_(options), dialect_(options.dialect != nullptr ? *options.dialect : acp_dialect()) {
  start_pool();
}

// A setting of 0 threads counts as 1, since queued jobs would otherwise never run and finish would
// wait for them without end.
void Connection::start_pool() {
  // In order means one worker: the queue is the order.
  const std::size_t threads =
      options_.answers_in_order || options_.blocking_threads == 0 ? 1 : options_.blocking_threads;
  for (std::size_t i = 0; i < threads; ++i) pool_.emplace_back([this] { pool_worker(); });
}

Connection::~Connection() { stop_workers(); }

void Connection::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : pool_) {
    // The joinable test allows a second call: finish stops the workers, and the destructor does so
    // again.
    if (t.joinable()) t.join();
  }
  // No task starts once the work is done: the vector no longer grows.
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

void Connection::on_request_raw(std::string method, RawRequestHandler handler) {
  // Routes are scanned from the front, so of two handlers for one method the first registered is
  // used.
  requests_.push_back(Route{std::move(method), std::move(handler), nullptr});
}

void Connection::on_notification_raw(std::string method, RawNotificationHandler handler) {
  notifications_.push_back(Route{std::move(method), nullptr, std::move(handler)});
}

void Connection::on_abandoned_job(AbandonedJobHandler handler) { abandoned_ = std::move(handler); }

JsonRpcError Connection::decode_error(const std::string& message, const nlohmann::json& params) {
  nlohmann::json data = {{"error", message}, {"json", params}, {"phase", "deserialization"}};
  return JsonRpcError{kInvalidParams, "Invalid params", std::move(data)};
}

void Connection::note(std::string_view text) const {
  write_stderr_line(fmt::format("[{}] {}", dialect_.log_tag(), text));
}

std::expected<void, IoError> Connection::run() {
  // A connection built without an input gets its messages through handle_message; run then goes
  // straight to finish.
  if (input_ != nullptr) read_lines();
  return finish();
}

void Connection::handle_message(std::string_view message) { handle_line(message); }

std::expected<void, IoError> Connection::finish() {
  // This has to come first: it settles the requests still waiting for a reply, which frees
  // handlers blocked in wait. The wait for outstanding work could otherwise never end.
  end_input();
  wait_for_outstanding_work();
  stop_workers();
  {
    std::lock_guard lock(write_mutex_);
    // When both directions failed, the write failure is the one reported.
    if (write_failure_) return std::unexpected(*write_failure_);
  }
  if (read_failure_) return std::unexpected(*read_failure_);
  return {};
}

void Connection::read_lines() {
  std::optional<FinalLineSource> final_line;
  if (!options_.strict_end) final_line.emplace(*input_);
  LineReader reader(final_line ? static_cast<ByteSource&>(*final_line) : *input_, options_.max_line_bytes);
  std::string line;
  for (;;) {
    auto status = reader.read_msg(line);
    if (!status) {
      // Without strict_end a read failure ends the input like its end
      // does: the peer is gone.
      if (options_.strict_end) read_failure_ = std::move(status.error());
      return;
    }
    if (*status == ReadStatus::End) return;
    if (*status == ReadStatus::TooLong) {
      // False means reading cannot go on; read_failure_ has been set by then.
      if (!handle_overlong_line(std::move(line))) return;
      continue;
    }
    handle_line(line);
  }
}

bool Connection::handle_overlong_line(std::string start) {
  const LineStart read = read_line_start(start);
  // Without a reading of the id it is unclear whom to answer or which request to settle, so the
  // connection's input ends with an error.
  if (read.id_state == LineStart::IdState::Unread) {
    read_failure_ = IoError{IoErrorKind::InvalidData, std::string(kUnreadableOverlongLine)};
    return false;
  }
  bool reply = read.kind == LineStart::Kind::Response;
  // When the start shows an id but not the kind of message, a request of ours waiting under that
  // id marks the line as its reply.
  if (read.kind == LineStart::Kind::Unknown && read.id) {
    std::lock_guard lock(mutex_);
    reply = pending_.contains(read.id->debug_text());
  }
  if (reply) {
    // The agent's request gets no result from it; an id that is no id, or
    // that nothing waits for, is dropped like any stray reply.
    if (read.id) {
      // settle_response takes mutex_ itself, so the lock above has to end with its block.
      settle_response(IncomingResponse{
          *read.id, std::nullopt,
          JsonRpcError{kParseError, fmt::format("the reply exceeds {} bytes", options_.max_line_bytes), std::nullopt}});
    }
    return true;
  }
  // An id that stands whole but is no id is answered as a short line with
  // one would be: under null.
  if (auto error = dialect_.too_long(std::move(start)))
    answer_in_turn(read.id.value_or(JsonRpcId::null()), std::move(*error));
  return true;
}

void Connection::handle_line(std::string_view line) { dispatch(dialect_.read(line)); }

void Connection::dispatch(Incoming incoming) {
  if (auto* request = std::get_if<IncomingRequest>(&incoming)) return route_request(std::move(*request));
  if (auto* response = std::get_if<IncomingResponse>(&incoming)) return settle_response(std::move(*response));
  if (auto* unusable = std::get_if<Unusable>(&incoming)) {
    if (unusable->answer) answer_in_turn(JsonRpcId::null(), std::move(*unusable->answer));
    return;
  }
  auto& notification = std::get<IncomingNotification>(incoming);
  for (const Route& route : notifications_) {
    if (route.method == notification.method) {
      // Runs on the thread that feeds the lines, even with answers_in_order. A slow handler holds
      // up the next line, and a notification can overtake requests that still wait in the queue.
      route.notification(notification.params);
      return;
    }
  }
  dialect_.ignored_notification(notification.method);
}

void Connection::route_request(IncomingRequest request) {
  const Route* found = nullptr;
  for (const Route& route : requests_) {
    if (route.method == request.method) {
      found = &route;
      break;
    }
  }
  if (found == nullptr) return answer_in_turn(std::move(request.id), dialect_.method_not_found(request.method));
  std::optional<support::AbortSignal> cancelled;
  std::uint64_t serial = 0;
  if (options_.cancellable_requests) {
    // Entered as the line is read, so a cancellation that follows it finds
    // the request even while it waits in the queue.
    cancelled.emplace();
    std::lock_guard lock(mutex_);
    // A request that reuses an open id replaces the older entry; the serial tells the two apart
    // when they are answered.
    serial = ++next_serial_;
    cancellable_.insert_or_assign(request.id.debug_text(), std::pair{serial, *cancelled});
  }
  Responder responder(this, std::move(request.id), std::move(cancelled), serial);
  if (!options_.answers_in_order) {
    // Without answers_in_order the handler runs on the thread that feeds the lines, so long work
    // belongs in spawn_blocking or spawn_task, with the responder moved along.
    found->request(request.params, std::move(responder));
    return;
  }
  // The job keeps a pointer into requests_, which is a further reason not to register handlers
  // once messages flow.
  spawn_blocking([found, params = std::move(request.params), responder = std::move(responder)]() mutable {
    found->request(params, std::move(responder));
  });
}

void Connection::settle_response(IncomingResponse response) {
  std::shared_ptr<PendingRequest> pending;
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(response.id.debug_text());
    if (it == pending_.end()) return;  // nobody waits for it
    // The slot leaves the table under the lock and is settled after it, so a second reply with the
    // same id finds nothing.
    pending = std::move(it->second);
    pending_.erase(it);
  }
  if (response.error) {
    pending->settle(std::unexpected(RequestFailure{RequestFailure::Kind::ErrorReply, std::move(*response.error)}));
    return;
  }
  // A reply with neither an error nor a result settles as JSON null.
  pending->settle(std::move(response.result).value_or(nullptr));
}

void Connection::answer_in_turn(JsonRpcId id, JsonRpcError error) {
  // In ordered mode the error has to queue behind earlier requests; written directly, it would
  // overtake their answers.
  if (!options_.answers_in_order) return answer(id, nullptr, &error);
  spawn_blocking([this, id = std::move(id), error = std::move(error)] { answer(id, nullptr, &error); });
}

void Connection::answer_request(const Responder& responder, const nlohmann::json* result, const JsonRpcError* error) {
  if (responder.cancelled_) {
    std::lock_guard lock(mutex_);
    auto it = cancellable_.find(responder.id_.debug_text());
    // The entry goes only if it is still this request's own. If id 1 was entered with serial 4 and
    // then again with serial 5, the answer to the first leaves the second's entry in place and
    // still cancellable.
    if (it != cancellable_.end() && it->second.first == responder.serial_) cancellable_.erase(it);
    // The peer has given up on it and expects no answer.
    if (responder.cancelled_->is_aborted()) return;
  }
  answer(responder.id_, result, error);
}

bool Connection::cancel_request(const JsonRpcId& id) {
  std::optional<support::AbortSignal> signal;
  {
    std::lock_guard lock(mutex_);
    auto it = cancellable_.find(id.debug_text());
    // False covers an id that was never entered, one already answered and one already cancelled.
    if (it == cancellable_.end()) return false;
    signal = std::move(it->second.second);
    cancellable_.erase(it);
  }
  // Called after the lock is released, because abort runs callbacks, and one that needs mutex_
  // would deadlock.
  signal->abort();
  return true;
}

void Connection::answer(const JsonRpcId& id, const nlohmann::json* result, const JsonRpcError* error) {
  // Written straight from the caller's values, as write_response would: a
  // response record would copy the result's whole tree first.
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":";
  write_id(text, id);
  // The callers here pass exactly one of the two pointers, so the message holds either a result or
  // an error.
  if (result != nullptr) {
    text += ",\"result\":";
    write_value(text, *result);
  }
  if (error != nullptr) {
    text += ",\"error\":";
    write_error(text, *error);
  }
  text += '}';
  write_message(std::move(text));
}

void Connection::write_message(std::string text) {
  text += '\n';
  std::lock_guard lock(write_mutex_);
  // The first failure is kept for finish to report, and later messages are dropped without a word
  // to their senders.
  if (write_failure_) return;
  if (auto written = output_.write_all(text); !written) write_failure_ = std::move(written.error());
}

void Connection::write_messages(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  // One byte more per text for its newline: "a" and "bcd" need 2 + 4 = 6 bytes. The block goes out
  // in one write, so no other message gets in between.
  for (const auto& t : texts) size += t.size() + 1;
  std::string block;
  block.reserve(size);
  for (const auto& t : texts) {
    block += t;
    block += '\n';
  }
  write_lines(block);
}

void Connection::write_lines(std::string_view lines) {
  // The lines must already end in newlines; none is added here.
  if (lines.empty()) return;
  std::lock_guard lock(write_mutex_);
  if (write_failure_) return;
  if (auto written = output_.write_all(lines); !written) write_failure_ = std::move(written.error());
}

void Connection::notify(std::string_view method, const nlohmann::json& params) {
  std::string text = "{\"jsonrpc\":\"2.0\",\"method\":";
  write_string(text, method);
  text += ",\"params\":";
  write_value(text, params);
  text += '}';
  write_message(std::move(text));
}

std::shared_ptr<PendingRequest> Connection::request(const JsonRpcId& id, std::string_view method,
                                                    const nlohmann::json& params) {
  auto pending = std::make_shared<PendingRequest>();
  {
    std::lock_guard lock(mutex_);
    // Tested under the same lock that end_input takes. A slot entered after end_input had emptied
    // the table would never be settled.
    if (input_ended_) {
      pending->settle(std::unexpected(RequestFailure{RequestFailure::Kind::PeerGone, {}}));
      return pending;
    }
    // Entered before the request is written, so a quick answer finds it.
    if (!pending_.emplace(id.debug_text(), pending).second) {
      // The older request keeps its slot; the new one fails at once and is not written.
      pending->settle(std::unexpected(RequestFailure{
          RequestFailure::Kind::ErrorReply, JsonRpcError{kInternalError, "request id already pending", std::nullopt}}));
      return pending;
    }
  }
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":";
  write_id(text, id);
  text += ",\"method\":";
  write_string(text, method);
  text += ",\"params\":";
  write_value(text, params);
  text += '}';
  write_message(std::move(text));
  return pending;
}

void Connection::forget_request(const JsonRpcId& id) {
  std::lock_guard lock(mutex_);
  // The slot is removed but not settled, so this wakes no thread that is still waiting on it. A
  // reply that comes later is dropped.
  pending_.erase(id.debug_text());
}

void Connection::end_input() {
  std::map<std::string, std::shared_ptr<PendingRequest>> pending;
  {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    // Emptying the table in the same step as setting the flag leaves no gap for a new request. The
    // slots are settled afterwards, outside the lock.
    pending.swap(pending_);
  }
  for (auto& [key, slot] : pending) slot->settle(std::unexpected(RequestFailure{RequestFailure::Kind::PeerGone, {}}));
}

void Connection::abandon_outstanding_work() {
  {
    std::lock_guard lock(mutex_);
    // This cuts the grace period short but stops no work. It matters only with an abandoned-job
    // handler, as the wait does not look at the flag otherwise.
    abandon_now_ = true;
  }
  idle_cv_.notify_all();
}

// Returns only when no work is outstanding, however long that takes. With a handler set, it is
// called for the busy sessions each time the deadline passes: with a grace of 5 s and a refire
// period of 2 s, at about 5, 7 and 9 s until the work ends.
void Connection::wait_for_outstanding_work() {
  std::unique_lock lock(mutex_);
  if (!abandoned_) {
    idle_cv_.wait(lock, [&] { return outstanding_ == 0; });
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + options_.end_of_input_grace;
  bool grace_cut = false;
  while (outstanding_ > 0) {
    // grace_cut lets the flag count once. Otherwise each round would pull the deadline back to now
    // and call the handler without pause.
    if (abandon_now_ && !grace_cut) {
      grace_cut = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A session with several jobs is listed once here, so the handler gets one call for it per
      // round.
      std::set<std::string> sessions(busy_sessions_.begin(), busy_sessions_.end());
      // Workers need mutex_ to report their jobs done, and the handler may call back into the
      // connection, so the lock is not held during the calls.
      lock.unlock();
      if (abandoned_) {
        for (const auto& session : sessions) abandoned_(session);
      }
      lock.lock();
      deadline = std::chrono::steady_clock::now() + options_.refire_period;
      continue;
    }
    idle_cv_.wait_until(lock, deadline);
  }
}

void Connection::spawn_blocking(std::move_only_function<void()> job, std::optional<std::string> session_id) {
  {
    std::lock_guard lock(mutex_);
    // Work counts from the moment it is queued, not from its start, so finish also waits for jobs
    // no worker has taken yet. The same holds for the busy session, which is copied before the id
    // moves into the queue.
    ++outstanding_;
    if (session_id) busy_sessions_.insert(*session_id);
    queue_.emplace_back(std::move(job), std::move(session_id));
  }
  work_cv_.notify_one();
}

void Connection::spawn_task(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  ++outstanding_;
  // Each task has a thread of its own and takes no pool worker, so it may block for long. The
  // thread object stays in tasks_ until stop_workers joins it.
  tasks_.emplace_back([this, task = std::move(task)]() mutable {
    support::name_this_thread("rpc-task");
    // An exception that left the thread function would end the process through std::terminate.
    try {
      task();
    } catch (const std::exception& e) {
      note(fmt::format("task failed: {}", e.what()));
    } catch (...) {
      note("task failed");
    }
    finish_outstanding(std::nullopt);
  });
}

void Connection::finish_outstanding(const std::optional<std::string>& session_id) {
  {
    std::lock_guard lock(mutex_);
    --outstanding_;
    if (session_id) {
      // Erasing through the iterator removes a single entry. With two jobs queued for one session,
      // the first to end leaves the session busy for the second.
      if (auto it = busy_sessions_.find(*session_id); it != busy_sessions_.end()) busy_sessions_.erase(it);
    }
  }
  idle_cv_.notify_all();
}

void Connection::pool_worker() {
  support::name_this_thread("rpc-pool");
  for (;;) {
    std::move_only_function<void()> job;
    std::optional<std::string> session;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // A stop is obeyed only once the queue is empty, so jobs queued before it still run.
      if (queue_.empty()) return;
      // The job is moved out and runs without the lock, so other workers can take the next one and
      // the job itself can queue more.
      job = std::move(queue_.front().first);
      session = std::move(queue_.front().second);
      queue_.pop_front();
    }
    // Jobs catch their own failures to answer them; this only keeps the
    // worker alive.
    try {
      job();
    } catch (const std::exception& e) {
      note(fmt::format("job failed: {}", e.what()));
    } catch (...) {
      note("job failed");
    }
    // Reached after a failed job too; without it outstanding_ would never return to 0 and finish
    // would hang.
    finish_outstanding(session);
  }
}

}  // namespace runtime::jsonrpc
