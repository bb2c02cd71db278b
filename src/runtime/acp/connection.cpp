/*
 * Speaks newline-delimited JSON-RPC with one peer: a single loop reads lines and hands requests
 * and notifications to registered handlers, while answers and the agent's own messages leave
 * through one locked sink. A reply is matched by its id to the PendingRequest slot that a caller
 * waits on. Slow work runs on a fixed thread pool or on a thread of its own, and both kinds are
 * counted so that the end of input can wait for them. mutex_ guards the slots, the queue and the
 * counters; write_mutex_ guards the sink and its first failure.
 */
#include "runtime/acp/connection.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/write.h"
#include "support/text.h"

namespace runtime::acp_connection {

namespace mm = mcp_server_manager;
namespace nd = mcp_ndjson_transport;

namespace {

std::atomic<std::uint64_t> g_task_numbers{0};

// Hands the input through, with a "\n" after a last line that has none, so
// that line is read like every other.
class FinalLineSource final : public nd::ByteSource {
 public:
  explicit FinalLineSource(nd::ByteSource& inner) : inner_(inner) {}

  // The inner input "a\nb" comes out as those three bytes, then as one "\n" when the inner source
  // reports its end, and then as 0 on every later call.
  std::expected<std::size_t, mcp::IoError> read(char* buffer, std::size_t size) override {
    if (ended_) return 0;
    auto n = inner_.read(buffer, size);
    if (!n) return n;
    if (*n > 0) {
      last_ = buffer[*n - 1];
      return n;
    }
    ended_ = true;
    // last_ is unset when no byte ever arrived, so empty input gets no line added.
    if (last_ && *last_ != '\n') {
      buffer[0] = '\n';
      return 1;
    }
    return 0;
  }

 private:
  nd::ByteSource& inner_;
  std::optional<char> last_;
  bool ended_ = false;
};

// A carriage return is not in the set, because handle_line has cut it before asking.
bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

// The first bytes of an over-long line, cut where a character begins.
std::string quoted_prefix(std::string prefix) {
  if (!prefix.empty()) {
    const std::size_t last = support::text::prev_scalar_boundary(prefix, prefix.size());
    const auto decoded = support::text::decode_utf8(std::string_view(prefix).substr(last));
    // The prefix was cut by byte count, so its tail may be part of a character. A tail that does
    // not decode to exactly one whole character is dropped before the ellipsis is added.
    if (!decoded.scalar || decoded.length != prefix.size() - last) prefix.resize(last);
  }
  return prefix + "\u2026";
}

// Line and newline go out in one call, so that lines from several threads do not mix.
void write_stderr_line(const std::string& line) {
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace

// The atomic increment gives each caller its own number, starting at 1.
std::uint64_t next_task_number() { return ++g_task_numbers; }

// The message is quoted as a JSON string, so a line break in it cannot split the text. Task 3 with
// message boom gives: task 3 panicked with message "boom".
std::string panicked_task_text(std::uint64_t task, const std::optional<std::string>& message) {
  if (!message) return fmt::format("task {} panicked", task);
  return fmt::format("task {} panicked with message {}", task, ::json::quote_string(*message));
}

// ---- Responder ----

void Responder::ok(const nlohmann::json& result) {
  // The exchange clears connection_, so a request gets at most one answer from its responder: a
  // second ok or fail does nothing.
  if (Connection* c = std::exchange(connection_, nullptr)) c->answer(id_, &result, nullptr);
}

void Responder::fail(const JsonRpcError& error) {
  if (Connection* c = std::exchange(connection_, nullptr)) c->answer(id_, nullptr, &error);
}

// ---- PendingRequest ----

bool PendingRequest::settle(RequestResult result) {
  {
    // The first result wins. False tells the caller that its own result was dropped, as happens
    // when a reply comes after wait has stored an abort.
    std::lock_guard lock(mutex_);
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
    // The empty lock and unlock matters: a waiter that has just read `aborted` as false is either
    // still holding the lock or already asleep, so the notify after it cannot fall between the
    // check and the sleep.
    registration = abort->on_abort([this, &aborted] {
      aborted = true;
      { std::lock_guard lock(mutex_); }
      settled_cv_.notify_all();
    });
  }
  std::unique_lock lock(mutex_);
  settled_cv_.wait(lock, [&] { return result_.has_value() || aborted.load(); });
  // A result that is already there beats an abort. The abort is stored in the slot, so a later
  // settle is refused.
  if (!result_) result_ = std::unexpected(RequestFailure{RequestFailure::Kind::Aborted, {}});
  // Copied rather than moved, so the slot stays filled.
  RequestResult result = *result_;
  // The registration must end before `aborted` leaves this stack frame, and it is ended without
  // the slot's lock to keep the order described above.
  lock.unlock();
  registration.reset();
  return result;
}

// ---- Connection ----

Connection::Connection(nd::ByteSource& input, nd::ByteSink& output, ConnectionOptions options)
    : input_(&input), output_(output), options_(options) {
  start_pool();
}

// Without an input, run goes straight to finish; messages are then fed in through handle_message.
Connection::Connection(nd::ByteSink& output, ConnectionOptions options) : output_(output), options_(options) {
  start_pool();
}

void Connection::start_pool() {
  // At least one worker is needed: a queued job that nobody runs would keep outstanding_ above
  // zero, and finish would never return.
  const std::size_t threads = options_.blocking_threads == 0 ? 1 : options_.blocking_threads;
  for (std::size_t i = 0; i < threads; ++i) pool_.emplace_back([this] { pool_worker(); });
}

Connection::~Connection() { stop_workers(); }

// May run twice, from finish and again from the destructor; the joinable checks make the second
// pass do nothing. Workers empty the queue before they leave, so jobs already queued still run.
void Connection::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : pool_) {
    if (t.joinable()) t.join();
  }
  // No task starts once the work is done: the vector no longer grows.
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
}

// Handlers have to be registered before messages are read, since dispatch walks these lists
// without a lock. For a name registered twice, the first route is the one used.
void Connection::on_request_raw(std::string method, RawRequestHandler handler) {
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

void Connection::ignored_notification(std::string_view method) {
  write_stderr_line(fmt::format("[acp] ignored notification {}", method));
}

// Blocks the calling thread until the input has ended and the work is done. The error is the first
// write failure; a read failure is not reported.
std::expected<void, std::string> Connection::run() {
  if (input_ != nullptr) read_lines();
  return finish();
}

void Connection::handle_message(std::string_view message) { handle_line(message); }

std::expected<void, std::string> Connection::finish() {
  // Waiting requests are failed first, since a task blocked on a reply would otherwise keep the
  // count up. Threads are joined only after the count has reached zero, when no task can start
  // another.
  end_input();
  wait_for_outstanding_work();
  stop_workers();
  std::lock_guard lock(write_mutex_);
  if (write_failure_) return std::unexpected(*write_failure_);
  return {};
}

void Connection::read_lines() {
  FinalLineSource source(*input_);
  nd::LineReader reader(source, options_.max_line_bytes);
  std::string line;
  for (;;) {
    auto status = reader.read_msg(line);
    // A read failure ends the input like its end does: the peer is gone.
    if (!status || *status == nd::ReadStatus::End) return;
    // An over-long line costs only an error answer; the loop goes on reading.
    if (*status == nd::ReadStatus::TooLong) {
      parse_error(quoted_prefix(std::move(line)));
      continue;
    }
    handle_line(line);
  }
}

void Connection::handle_line(std::string_view line) {
  // Accepts lines that end in "\r\n" as well as "\n".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (is_blank(line)) return;
  auto value = ::json::parse(line);
  if (!value) {
    parse_error(std::string(line));
    return;
  }
  dispatch(std::move(*value), line);
}

// A member `method` with an id makes a request, without one a notification; no `method` makes a
// reply. The test is for presence, so "id": null does not count as a missing id. An array of
// messages is refused like any other value that is not an object.
void Connection::dispatch(nlohmann::json message, std::string_view line) {
  if (!message.is_object()) {
    parse_error(std::string(line));
    return;
  }
  static const nlohmann::json kNull = nullptr;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = message.find(key);
    return it == message.end() ? nullptr : &*it;
  };
  const nlohmann::json* method = member("method");
  const nlohmann::json* id_value = member("id");
  const nlohmann::json* params = member("params");
  if (method != nullptr) {
    if (!method->is_string()) {
      parse_error(std::string(line));
      return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    if (id_value == nullptr) {
      // Handlers run on the reading thread. One that waited here for a reply from the peer would
      // block the loop that has to read that reply, so such work goes to spawn_task.
      for (const Route& route : notifications_) {
        if (route.method == name) {
          route.notification(params != nullptr ? *params : kNull);
          return;
        }
      }
      ignored_notification(name);
      return;
    }
    auto id = mm::read_json_rpc_id(*id_value);
    if (!id) {
      parse_error(std::string(line));
      return;
    }
    for (const Route& route : requests_) {
      if (route.method == name) {
        route.request(params != nullptr ? *params : kNull, Responder(this, std::move(*id)));
        return;
      }
    }
    const JsonRpcError not_found{kMethodNotFound, "Method not found", std::nullopt};
    answer(*id, nullptr, &not_found);
    return;
  }
  const nlohmann::json* result = member("result");
  const nlohmann::json* error = member("error");
  // Starts as an error, so that a missing id and an unreadable one take the same path below.
  std::expected<JsonRpcId, std::string> id = std::unexpected(std::string("no id"));
  if (id_value != nullptr) id = mm::read_json_rpc_id(*id_value);
  if (!id || (result == nullptr && error == nullptr)) {
    parse_error(std::string(line));
    return;
  }
  std::shared_ptr<PendingRequest> pending;
  {
    // The slot is taken out under the lock, so a second reply with the same id finds nothing. It
    // is settled after the lock is released.
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id->debug_text());
    if (it == pending_.end()) return;  // nobody waits for it
    pending = std::move(it->second);
    pending_.erase(it);
  }
  // An error member wins when both are present. A result of null is still a result, because only
  // the presence of the member was tested.
  if (error != nullptr) {
    auto read = mm::read_value<JsonRpcError>(*error);
    // An error that cannot be read still settles the request, with the raw value as its data;
    // otherwise the waiter would stay blocked.
    JsonRpcError failure = read ? std::move(*read) : JsonRpcError{kInternalError, "malformed error reply", *error};
    pending->settle(std::unexpected(RequestFailure{RequestFailure::Kind::ErrorReply, std::move(failure)}));
    return;
  }
  pending->settle(*result);
}

// Callers pass exactly one of result and error; the other is null and its field stays unset.
void Connection::answer(const JsonRpcId& id, const nlohmann::json* result, const JsonRpcError* error) {
  mm::JsonRpcResponse<nlohmann::json> response{"2.0", id, std::nullopt, std::nullopt};
  if (result != nullptr) response.result = *result;
  if (error != nullptr) response.error = *error;
  std::string text;
  mm::write_response(text, response);
  write_message(std::move(text));
}

// Answers with a null id even where the line held a readable one, as for a reply with neither
// result nor error.
void Connection::parse_error(std::string line_text) {
  const JsonRpcError error{kParseError, "Parse error", nlohmann::json{{"line", std::move(line_text)}}};
  answer(JsonRpcId::null(), nullptr, &error);
}

// The newline is added before the single write under the lock, so lines from different threads
// stay whole. After the first failure later messages are dropped, and finish returns that failure.
void Connection::write_message(std::string text) {
  text += '\n';
  std::lock_guard lock(write_mutex_);
  if (write_failure_) return;
  if (auto written = output_.write_all(text); !written) write_failure_ = written.error().message;
}

// One block and one write keep other threads' messages from coming between these. Texts of 10 and
// 20 bytes reserve 32, one more byte each for the newline.
void Connection::write_messages(const std::vector<std::string>& texts) {
  std::size_t size = 0;
  for (const auto& t : texts) size += t.size() + 1;
  std::string block;
  block.reserve(size);
  for (const auto& t : texts) {
    block += t;
    block += '\n';
  }
  write_lines(block);
}

// Each line in the block must already end in a newline; nothing is added here.
void Connection::write_lines(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard lock(write_mutex_);
  if (write_failure_) return;
  if (auto written = output_.write_all(lines); !written) write_failure_ = written.error().message;
}

void Connection::notify(std::string_view method, const nlohmann::json& params) {
  std::string text = "{\"jsonrpc\":\"2.0\",\"method\":";
  mm::write_string(text, method);
  text += ",\"params\":";
  mm::write_value(text, params);
  text += '}';
  write_message(std::move(text));
}

// The returned slot is never null: a request that cannot be sent comes back already settled with
// its failure.
std::shared_ptr<PendingRequest> Connection::request(const JsonRpcId& id, std::string_view method,
                                                    const nlohmann::json& params) {
  auto pending = std::make_shared<PendingRequest>();
  {
    std::lock_guard lock(mutex_);
    // end_input sets this flag and empties the map under the same lock. A request is therefore
    // either in the map in time to be failed there, or sees the flag here.
    if (input_ended_) {
      pending->settle(std::unexpected(RequestFailure{RequestFailure::Kind::PeerGone, {}}));
      return pending;
    }
    // Entered before the request is written, so a quick answer finds it.
    if (!pending_.emplace(id.debug_text(), pending).second) {
      // The earlier request keeps its slot, and nothing is written for the duplicate.
      pending->settle(std::unexpected(RequestFailure{
          RequestFailure::Kind::ErrorReply, JsonRpcError{kInternalError, "request id already pending", std::nullopt}}));
      return pending;
    }
  }
  std::string text = "{\"jsonrpc\":\"2.0\",\"id\":";
  mm::write_id(text, id);
  text += ",\"method\":";
  mm::write_string(text, method);
  text += ",\"params\":";
  mm::write_value(text, params);
  text += '}';
  write_message(std::move(text));
  return pending;
}

// For a caller that stopped waiting. A reply that comes later finds no slot and is dropped; an
// unknown id is ignored.
void Connection::forget_request(const JsonRpcId& id) {
  std::lock_guard lock(mutex_);
  pending_.erase(id.debug_text());
}

bool Connection::input_ended() const {
  std::lock_guard lock(mutex_);
  return input_ended_;
}

void Connection::end_input() {
  std::map<std::string, std::shared_ptr<PendingRequest>> pending;
  {
    std::lock_guard lock(mutex_);
    input_ended_ = true;
    // Swapped out under the lock and settled outside it. A second call finds an empty map.
    pending.swap(pending_);
  }
  for (auto& [key, slot] : pending) slot->settle(std::unexpected(RequestFailure{RequestFailure::Kind::PeerGone, {}}));
}

// Stops no work by itself: it ends the grace period in wait_for_outstanding_work, which then calls
// the abandoned-job handler.
void Connection::abandon_outstanding_work() {
  {
    std::lock_guard lock(mutex_);
    abandon_now_ = true;
  }
  idle_cv_.notify_all();
}

// Returns only when no work is left; the handler merely urges it on. With a grace of 10 s and a
// refire period of 2 s, it is called after about 10, 12 and 14 s for the sessions still busy.
void Connection::wait_for_outstanding_work() {
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + options_.end_of_input_grace;
  bool grace_cut = false;
  while (outstanding_ > 0) {
    // The grace is cut only once. Resetting the deadline on each pass would undo the refire pause
    // and call the handler without rest.
    if (abandon_now_ && !grace_cut) {
      grace_cut = true;
      deadline = std::min(deadline, std::chrono::steady_clock::now());
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The set names each busy session once per round, however many jobs it has.
      std::set<std::string> sessions(busy_sessions_.begin(), busy_sessions_.end());
      // Jobs need this lock to report that they are done, so it is not held during the handler.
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
    // Counted when queued, under the same lock, so the final wait cannot miss a job that no worker
    // has taken yet.
    ++outstanding_;
    if (session_id) busy_sessions_.insert(*session_id);
    queue_.emplace_back(std::move(job), std::move(session_id));
  }
  work_cv_.notify_one();
}

// Gives the task a thread of its own, so it may block on the client without using up a pool
// worker. The thread is joined in stop_workers.
void Connection::spawn_task(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  ++outstanding_;
  tasks_.emplace_back([this, task = std::move(task)]() mutable {
    // An exception that left the thread function would end the whole process.
    try {
      task();
    } catch (const std::exception& e) {
      write_stderr_line(fmt::format("[acp] task failed: {}", e.what()));
    } catch (...) {
      write_stderr_line("[acp] task failed");
    }
    // Reached after a throw too; a task left uncounted here would keep finish waiting forever.
    finish_outstanding(std::nullopt);
  });
}

void Connection::finish_outstanding(const std::optional<std::string>& session_id) {
  {
    std::lock_guard lock(mutex_);
    --outstanding_;
    if (session_id) {
      // Erasing through the iterator removes a single entry, where erasing by key would remove
      // every equal one.
      if (auto it = busy_sessions_.find(*session_id); it != busy_sessions_.end()) busy_sessions_.erase(it);
    }
  }
  idle_cv_.notify_all();
}

void Connection::pool_worker() {
  for (;;) {
    std::move_only_function<void()> job;
    std::optional<std::string> session;
    {
      std::unique_lock lock(mutex_);
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping alone does not end a worker; it leaves only when the queue is empty as well.
      if (queue_.empty()) return;
      job = std::move(queue_.front().first);
      session = std::move(queue_.front().second);
      queue_.pop_front();
    }
    // Jobs catch their own failures to answer them; this only keeps the
    // worker alive.
    try {
      job();
    } catch (const std::exception& e) {
      write_stderr_line(fmt::format("[acp] job failed: {}", e.what()));
    } catch (...) {
      write_stderr_line("[acp] job failed");
    }
    finish_outstanding(session);
  }
}

}  // namespace runtime::acp_connection
