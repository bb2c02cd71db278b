// One JSON-RPC 2.0 connection over newline-delimited messages: one compact
// message per line in and out. The ACP servers and the built-in MCP server
// (`velq mcp serve`) both run on it. A transport that frames its own
// messages (WebSocket) pushes them in whole from its own event loop instead
// (handle_message, then finish), and its sink splits the written lines back
// apart.
//
// What a line holds and how the answers to unusable lines are worded is the
// connection's Dialect (StandardDialect, JSON-RPC's own wording, unless told
// otherwise). The dispatch loop (run(), on the caller's thread) reads one
// line at a time, in arrival order, and never blocks on handler work:
//   - a request goes to the first handler registered for its method (byte
//     for byte), else it is answered with the dialect's "method not found";
//   - a notification goes to its handler; one that no handler takes, or
//     whose params do not decode, gets no reply (JSON-RPC forbids one) and is
//     told to the dialect;
//   - a response settles the agent's own request of that id; one that
//     nothing waits for is dropped;
//   - anything else gets the dialect's answer under "id": null, or nothing;
//   - a line over the size limit is read to its end and dropped. Its start
//     (line_start.h) names the id it waits under: a request gets the
//     dialect's over-long answer under that id, a reply fails the agent's
//     request of that id. A start that names no id closes the connection:
//     reading stops and run() fails with kUnreadableOverlongLine, since the
//     peer may be waiting for an answer nobody could address.
// Params are decoded into the handler's record with the record reader; a
// failure answers -32602 "Invalid params" with data {"error", "json",
// "phase": "deserialization"} and the handler does not run.
//
// Handlers start work instead of doing it: blocking jobs go to a fixed pool
// of threads with a queue, tasks that wait on the peer (a turn's forwarding
// loop) to threads of their own. One writer lock makes every message one
// whole line. With `answers_in_order` every line that gets an answer is
// handled by the one pool thread, after what was queued before it, so the
// answers go out in the order of their lines; notifications are still
// handled as they are read, so a cancellation reaches a running request.
//
// At the end of input (end of file, hang-up or a read error) reading stops;
// requests already read are finished and answered, the agent's own requests
// still pending fail at once, and run() returns once every job and task has
// ended. Jobs still running `end_of_input_grace` after the end of input
// (at once after abandon_outstanding_work) are reported to the abandoned-job
// handler (which fires their sessions' abort signals), again every
// `refire_period` until they end; without such a handler the end of input
// waits for them however long they take.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "json/record.h"
#include "runtime/jsonrpc/io_error.h"
#include "runtime/jsonrpc/line_start.h"
#include "runtime/jsonrpc/ndjson_transport.h"
#include "runtime/jsonrpc/records.h"
#include "support/abort_signal.h"

namespace runtime::jsonrpc {

// ---- what a line holds ----

struct IncomingRequest {
  JsonRpcId id;
  std::string method;
  nlohmann::json params;  // null when the message has none
};
struct IncomingNotification {
  std::string method;
  nlohmann::json params;
};
struct IncomingResponse {
  JsonRpcId id;
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> error;  // set when the peer answered with `error`
};
// None of these: answered with `answer` under a null id, or dropped.
struct Unusable {
  std::optional<JsonRpcError> answer;
};
using Incoming = std::variant<IncomingRequest, IncomingNotification, IncomingResponse, Unusable>;

// How one protocol reads its lines and words its answers to what it cannot
// use. The connection frames, routes, runs and writes.
class Dialect {
 public:
  virtual ~Dialect() = default;
  // One line without its "\n" (a "\r" before it is still there).
  virtual Incoming read(std::string_view line) const = 0;
  // The answer to a request over the size limit, sent under the id its
  // start names; `prefix` is that start.
  virtual std::optional<JsonRpcError> too_long(std::string prefix) const = 0;
  // The answer to a request that no handler takes.
  virtual JsonRpcError method_not_found(std::string_view method) const = 0;
  // A notification that no handler takes, or whose params do not decode.
  virtual void ignored_notification(std::string_view method) const = 0;
  // The tag of the connection's own stderr lines ("[tag] job failed").
  virtual std::string_view log_tag() const = 0;
};

// JSON-RPC's own wording, as the ACP servers answer:
//   - blank lines (spaces and tabs) and a "\r" before the "\n" are ignored;
//   - what is not JSON, not an object, or no request, notification or
//     response is answered -32700 "Parse error" with data {"line": the
//     text}; an over-long request the same under its own id, quoting its
//     first 1024 bytes and "…";
//   - an unknown method is answered -32601 "Method not found";
//   - an ignored notification is the stderr line
//     "[{tag}] ignored notification {method}".
class StandardDialect final : public Dialect {
 public:
  explicit StandardDialect(std::string tag) : tag_(std::move(tag)) {}
  Incoming read(std::string_view line) const override;
  std::optional<JsonRpcError> too_long(std::string prefix) const override;
  JsonRpcError method_not_found(std::string_view method) const override;
  void ignored_notification(std::string_view method) const override;
  std::string_view log_tag() const override { return tag_; }

 private:
  std::string tag_;
};

// StandardDialect tagged "acp": the ACP servers', and a connection's when
// its options name none.
const Dialect& acp_dialect();

// Why run() failed after an over-long line whose start names no id.
inline constexpr std::string_view kUnreadableOverlongLine =
    "closed the connection: a message line over the size limit does not name its id in its first 1024 bytes, "
    "so it cannot be answered";

struct ConnectionOptions {
  std::size_t max_line_bytes = kMaxMessageBytes;
  std::size_t blocking_threads = 4;
  std::chrono::milliseconds end_of_input_grace{30'000};
  std::chrono::milliseconds refire_period{500};
  // Outlives the connection; null: acp_dialect().
  const Dialect* dialect = nullptr;
  // Answers in the order of their lines (one pool thread; see above).
  bool answers_in_order = false;
  // The input must end at a line end: a last line without "\n" is not read
  // and run() fails with UnexpectedEof kClosedMidLine; a read failure fails
  // run() too (after everything read before it is answered). Otherwise both
  // end the input as its end does, and a last line without "\n" is read.
  bool strict_end = false;
  // Requests the peer may cancel (cancel_request): each gets an abort signal
  // (Responder::cancelled) and no answer once cancelled.
  bool cancellable_requests = false;
};

// A process-wide counter that numbers every job the servers start; failed
// jobs are described by it ("task 7 panicked").
std::uint64_t next_task_number();

// "task {n} panicked with message \"...\"" (the text as a string literal),
// or "task {n} panicked" without a text.
std::string panicked_task_text(std::uint64_t task, const std::optional<std::string>& message);

class Connection;

// The one answer to one request. Move-only; the first answer goes out, later
// ones and a responder dropped unanswered send nothing.
class Responder {
 public:
  Responder(Responder&& other) noexcept
      : connection_(std::exchange(other.connection_, nullptr)),
        id_(std::move(other.id_)),
        cancelled_(std::move(other.cancelled_)),
        serial_(other.serial_) {}
  Responder& operator=(Responder&& other) noexcept {
    connection_ = std::exchange(other.connection_, nullptr);
    id_ = std::move(other.id_);
    cancelled_ = std::move(other.cancelled_);
    serial_ = other.serial_;
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void ok(const nlohmann::json& result);
  void fail(const JsonRpcError& error);
  const JsonRpcId& id() const { return id_; }
  // Fired when the peer cancels this request; null unless the connection
  // takes cancellations. A cancelled request's answer is not sent.
  const support::AbortSignal* cancelled() const { return cancelled_ ? &*cancelled_ : nullptr; }

 private:
  friend class Connection;
  Responder(Connection* connection, JsonRpcId id, std::optional<support::AbortSignal> cancelled = std::nullopt,
            std::uint64_t serial = 0)
      : connection_(connection), id_(std::move(id)), cancelled_(std::move(cancelled)), serial_(serial) {}
  Connection* connection_;
  JsonRpcId id_;
  std::optional<support::AbortSignal> cancelled_;
  std::uint64_t serial_ = 0;
};

// Why one of the agent's own requests got no result.
struct RequestFailure {
  enum class Kind {
    ErrorReply,  // the peer answered with `error`
    PeerGone,    // the input ended before an answer
    Aborted,     // the waiter's signal fired; a late answer is dropped
  };
  Kind kind = Kind::PeerGone;
  JsonRpcError error;
};

using RequestResult = std::expected<nlohmann::json, RequestFailure>;

// The reply slot of one request to the peer.
class PendingRequest {
 public:
  // Blocks until the answer, the end of input, or `abort` (may be null).
  RequestResult wait(const support::AbortSignal* abort = nullptr);
  // Settles the slot once; later calls do nothing. True when this one did.
  bool settle(RequestResult result);

 private:
  std::mutex mutex_;
  std::condition_variable settled_cv_;
  std::optional<RequestResult> result_;
};

class Connection {
 public:
  using RawRequestHandler = std::function<void(const nlohmann::json& params, Responder responder)>;
  using RawNotificationHandler = std::function<void(const nlohmann::json& params)>;
  using AbandonedJobHandler = std::function<void(const std::string& session_id)>;

  // The streams outlive the connection.
  Connection(ByteSource& input, ByteSink& output, ConnectionOptions options = {});
  // Push mode: no input stream; the transport calls handle_message and
  // finish.
  explicit Connection(ByteSink& output, ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // ---- set up before run() ----
  // Params absent in the message are decoded from null.
  template <class P>
  void on_request(std::string method, std::function<void(P params, Responder responder)> handler) {
    on_request_raw(std::move(method), [handler = std::move(handler)](const nlohmann::json& params, Responder r) {
      auto decoded = ::json::from_value<P>(params);
      if (!decoded) {
        r.fail(decode_error(decoded.error(), params));
        return;
      }
      handler(std::move(*decoded), std::move(r));
    });
  }
  template <class P>
  void on_notification(std::string method, std::function<void(P params)> handler) {
    on_notification_raw(method, [this, method, handler = std::move(handler)](const nlohmann::json& params) {
      auto decoded = ::json::from_value<P>(params);
      if (!decoded) {
        dialect_.ignored_notification(method);
        return;
      }
      handler(std::move(*decoded));
    });
  }
  void on_request_raw(std::string method, RawRequestHandler handler);
  void on_notification_raw(std::string method, RawNotificationHandler handler);
  void on_abandoned_job(AbandonedJobHandler handler);

  // Serves until the input has ended and every job and task has ended.
  // Fails with the first write failure (the peer stopped reading), else,
  // with `strict_end`, with how the input ended badly; otherwise the
  // input's end, however it came, is no failure.
  std::expected<void, IoError> run();

  // ---- push mode ----
  // One whole message, taken as one line (never split at "\n"). Calls must
  // not overlap; like the dispatch loop it never blocks on handler work.
  void handle_message(std::string_view message);
  // The input has ended: finishes like run() does after its last line and
  // returns what run() would. Blocks while jobs and tasks run.
  std::expected<void, IoError> finish();

  // ---- used by handlers, jobs and tasks ----
  // Queues `job` on the blocking pool. `session_id` names the session the
  // job works for, for the end-of-input grace.
  void spawn_blocking(std::move_only_function<void()> job, std::optional<std::string> session_id = std::nullopt);
  // Runs `task` on a thread of its own, never behind blocking work.
  void spawn_task(std::move_only_function<void()> task);

  void notify(std::string_view method, const nlohmann::json& params);
  // Sends a request under `id`. Fails at once (PeerGone) after the end of
  // input; an id already pending fails as an ErrorReply.
  std::shared_ptr<PendingRequest> request(const JsonRpcId& id, std::string_view method, const nlohmann::json& params);
  // Forgets a pending request (a waiter that gave up); its answer is dropped.
  void forget_request(const JsonRpcId& id);
  // The peer cancelled its request `id` (with `cancellable_requests`): fires
  // the request's signal, and its answer will not be sent. False when no
  // such request is unanswered.
  bool cancel_request(const JsonRpcId& id);

  // Writes one message: `text` must be one compact JSON value.
  void write_message(std::string text);
  // Writes the messages in order with one write, each on its own line.
  void write_messages(const std::vector<std::string>& texts);
  // Writes ready lines (each one compact JSON value and its LF) with one
  // write; nothing for none.
  void write_lines(std::string_view lines);
  // The peer is known to be gone for good (the editor died): after the end
  // of input, jobs still running are reported to the abandoned-job handler
  // at once instead of after `end_of_input_grace`. Any thread, any time;
  // ending the input stays the input's business.
  void abandon_outstanding_work();

  // {"error": message, "json": params, "phase": "deserialization"}.
  static JsonRpcError decode_error(const std::string& message, const nlohmann::json& params);

 private:
  friend class Responder;
  struct Route {
    std::string method;
    RawRequestHandler request;
    RawNotificationHandler notification;
  };

  void start_pool();
  void read_lines();
  void handle_line(std::string_view line);
  // False when the line's start names no id: reading stops.
  bool handle_overlong_line(std::string start);
  void dispatch(Incoming incoming);
  void route_request(IncomingRequest request);
  void settle_response(IncomingResponse response);
  // Answers at once, or after the queued work with `answers_in_order`.
  void answer_in_turn(JsonRpcId id, JsonRpcError error);
  void answer(const JsonRpcId& id, const nlohmann::json* result, const JsonRpcError* error);
  void answer_request(const Responder& responder, const nlohmann::json* result, const JsonRpcError* error);
  void end_input();
  void wait_for_outstanding_work();
  void stop_workers();
  void pool_worker();
  void finish_outstanding(const std::optional<std::string>& session_id);
  void note(std::string_view text) const;

  ByteSource* input_ = nullptr;  // none in push mode
  ByteSink& output_;
  ConnectionOptions options_;
  const Dialect& dialect_;
  std::vector<Route> requests_;
  std::vector<Route> notifications_;
  AbandonedJobHandler abandoned_;
  // With strict_end, or after an over-long line without an id; the reading
  // thread's.
  std::optional<IoError> read_failure_;

  std::mutex write_mutex_;
  std::optional<IoError> write_failure_;

  // Guards everything below.
  mutable std::mutex mutex_;
  std::condition_variable work_cv_;  // the pool: a job queued, or stopping
  std::condition_variable idle_cv_;  // outstanding work finished
  std::deque<std::pair<std::move_only_function<void()>, std::optional<std::string>>> queue_;
  std::vector<std::thread> pool_;
  std::vector<std::thread> tasks_;
  std::size_t outstanding_ = 0;
  std::multiset<std::string> busy_sessions_;
  bool stopping_ = false;
  bool input_ended_ = false;
  bool abandon_now_ = false;
  std::map<std::string, std::shared_ptr<PendingRequest>> pending_;  // by JsonRpcId::debug_text()
  // Unanswered requests the peer may cancel, by JsonRpcId::debug_text():
  // the serial of the responder that holds the entry, and its signal.
  std::map<std::string, std::pair<std::uint64_t, support::AbortSignal>> cancellable_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace runtime::jsonrpc
