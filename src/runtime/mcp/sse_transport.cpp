/*
 * Speaks JSON-RPC to an MCP server over two HTTP paths: a long-lived GET whose event stream
 * carries the server's messages, and one POST for each message sent. connect opens the stream,
 * starts a thread that parses it into a bounded queue, and takes the POST address from the first
 * event. exchange then posts a request through notify and pulls events with next_event until the
 * matching reply comes. Exchanges on one connection must run one at a time, because each drops
 * replies that carry another id.
 */
#include "runtime/mcp/sse_transport.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "runtime/mcp/http_transport.h"
#include "runtime/mcp/incoming.h"
#include "runtime/mcp/request_abort.h"
#include "support/text.h"

namespace runtime::mcp_sse {

namespace http = support::http;
namespace rem = mcp_remote;

namespace {

// How often a wait on the event queue looks at the caller's abort.
constexpr auto kAbortTick = std::chrono::milliseconds(20);

bool same_origin(const support::url::Url& a, const support::url::Url& b) {
  return a.host == b.host && a.port_or_default() == b.port_or_default() && a.scheme == b.scheme;
}

// Reads the GET body into the channel until it ends, fails, overflows or
// the channel is closed; `closed` is set before the channel ends.
void read_events(http::Response response, std::shared_ptr<support::BoundedChannel<SseEvent>> events,
                 std::shared_ptr<std::atomic<bool>> closed) {
  IncrementalSseParser parser;
  bool open = true;
  // A refused send means the queue was closed by shutdown; the rest of the batch is dropped and
  // the read loop ends.
  auto deliver = [&](std::vector<SseEvent> batch) {
    for (SseEvent& event : batch) {
      if (!open) return;
      open = events->send(std::move(event));
    }
  };
  while (open) {
    auto chunk = response.next_chunk();
    // A read error and the normal end of the body are treated alike: what the parser still holds
    // is delivered, then the queue closes.
    if (!chunk || !*chunk) break;
    deliver(parser.push_chunk(**chunk));
    // An event that never completes must not grow without bound.
    if (parser.overflowed()) {
      open = false;
      break;
    }
  }
  if (open) {
    if (auto last = parser.finish()) deliver({std::move(*last)});
  }
  closed->store(true);
  events->close();
}

}  // namespace

IoError http_error_to_io(const http::HttpError& error) {
  return IoError{IoErrorKind::Other, fmt::format("MCP SSE HTTP error: {}", error.message)};
}

// Succeeds only once the server has named its endpoint, so a returned connection can be posted to
// at once. The same `wait` covers the helper program, the GET and the wait for the first event.
std::expected<std::unique_ptr<McpSseConnection>, IoError> McpSseConnection::connect(
    std::string_view server_name, const mcp_client::McpRemoteTransport& transport, const McpWait& wait) {
  std::unique_ptr<McpSseConnection> c(new McpSseConnection());
  auto client = http::HttpClient::create(http::ClientOptions{});
  if (!client) return std::unexpected(http_error_to_io(client.error()));
  c->client_ = std::move(*client);
  c->headers_ = rem::resolve_headers(transport, server_name, wait);
  auto url = support::url::parse(transport.url);
  if (!url) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, fmt::format("invalid MCP SSE url `{}`: {}", transport.url, url.error())});
  }
  auto headers = rem::build_header_map(c->headers_, "SSE");
  if (!headers) return std::unexpected(std::move(headers.error()));
  headers->push_back(http::Header{"Accept", "text/event-stream"});

  // The GET lives as long as the connection; until the endpoint arrives the
  // connect's wait may end it too.
  rem::RequestAbort connecting(wait, c->stream_abort_);
  auto response = c->client_.send(http::Request{"GET", url->text(), std::move(*headers), {}, c->stream_abort_});
  // An aborted request also comes back as a failed send, so the signal is asked first; otherwise a
  // timeout would be reported as an HTTP error.
  if (!response) {
    if (connecting.fired()) return std::unexpected(connecting.error());
    return std::unexpected(http_error_to_io(response.error()));
  }
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(IoError{IoErrorKind::Other, fmt::format("MCP SSE GET `{}` returned HTTP {}", transport.url,
                                                                   mcp_http::status_text(response->status()))});
  }
  c->events_ = std::make_shared<support::BoundedChannel<SseEvent>>(kEventQueue);
  // The thread owns the response and shares the queue and the flag, so it never touches the
  // connection object itself.
  c->reader_ = std::thread(read_events, std::move(*response), c->events_, c->closed_);
  // From here every failure return destroys `c`, whose shutdown stops the
  // reader.
  auto first = c->next_event(wait);
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) {
    // The connect's own deadline or abort ends the stream too; it may close
    // the queue before next_event sees the clock, and is not the server's
    // doing.
    if (connecting.fired()) return std::unexpected(connecting.error());
    return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "MCP SSE stream closed before endpoint event"});
  }
  // An event without a name fails here too, as an empty optional differs from "endpoint".
  if ((*first)->event != "endpoint") {
    return std::unexpected(IoError{IoErrorKind::InvalidData, "MCP SSE first event was not an `endpoint` event"});
  }
  const std::string data(support::text::trim_unicode_ws((*first)->data));
  auto endpoint = support::url::resolve(*url, data);
  if (!endpoint) {
    return std::unexpected(IoError{
        IoErrorKind::InvalidData, fmt::format("MCP SSE endpoint `{}` is not a valid URL: {}", data, endpoint.error())});
  }
  // Every POST carries the configured headers, credentials included, so the server may not direct
  // them to another origin.
  if (!same_origin(*endpoint, *url)) {
    return std::unexpected(IoError{
        IoErrorKind::InvalidData, fmt::format("MCP SSE endpoint `{}` must be same-origin as `{}`", data, url->text())});
  }
  c->endpoint_text_ = endpoint->text();
  return c;
}

McpSseConnection::~McpSseConnection() { shutdown(); }

// The order matters: closing the queue releases a reader waiting to send, and the abort ends one
// waiting for body bytes. Joining before both could block for as long as the server keeps the
// stream open. A second call is harmless, since the thread is no longer joinable.
void McpSseConnection::shutdown() {
  closed_->store(true);
  // Null when connect failed before the queue was made.
  if (events_) events_->close();
  stream_abort_.abort();
  if (reader_.joinable()) reader_.join();
}

std::string McpSseConnection::debug_text() const {
  std::string names;
  // Prints header names only, because the values may hold credentials.
  for (const auto& [name, value] : headers_) names += (names.empty() ? "" : ", ") + ::json::quote_string(name);
  return fmt::format(
      "McpSseConnection {{ client: HttpClient, endpoint: {}, headers: [{}], events: Receiver, closed: {}, read_task: "
      "JoinHandle }}",
      ::json::quote_string(endpoint_text_), names, closed_->load());
}

// Three outcomes: an event, an empty optional when the stream has ended and the queue is drained,
// or an error when the caller's wait is over.
std::expected<std::optional<SseEvent>, IoError> McpSseConnection::next_event(const McpWait& wait) {
  for (;;) {
    if (wait.aborted()) return std::unexpected(aborted_error());
    const Clock::time_point now = Clock::now();
    if (now >= wait.deadline) {
      // An event already queued is still handed out after the deadline, so a reply that came in
      // time is not lost.
      if (auto ready = events_->try_recv()) return ready;
      return std::unexpected(deadline_error());
    }
    // The queue does not watch the abort signal, so with one present the wait is cut into slices.
    // With 1 s left it wakes after 20 ms to look at the abort; with 5 ms left it waits just those
    // 5 ms. Without one it sleeps through to the deadline.
    const Clock::time_point until = wait.abort != nullptr ? std::min(wait.deadline, now + kAbortTick) : wait.deadline;
    if (auto event = events_->recv_until(until)) return event;
    // Nothing received means either that the slice ran out or that the queue ended; only the
    // second stops the loop.
    if (events_->is_finished()) return std::optional<SseEvent>();
  }
}

// Checks only the status of the POST. Any JSON-RPC reply is read from the GET stream by exchange,
// not from this response.
std::expected<void, IoError> McpSseConnection::notify(std::string body, const McpWait& wait) {
  auto headers = rem::build_header_map(headers_, "SSE");
  if (!headers) return std::unexpected(std::move(headers.error()));
  // Replaced, not sent twice: servers reject a doubled Content-Type.
  rem::set_header(*headers, "Content-Type", "application/json");
  rem::set_header(*headers, "Accept", "application/json, text/event-stream");
  // Uses a fresh signal, not stream_abort_, so a POST that times out leaves the event stream open.
  rem::RequestAbort abort(wait);
  auto response =
      client_.send(http::Request{"POST", endpoint_text_, std::move(*headers), std::move(body), abort.signal()});
  if (!response) {
    if (abort.fired()) return std::unexpected(abort.error());
    return std::unexpected(http_error_to_io(response.error()));
  }
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(IoError{IoErrorKind::Other, fmt::format("MCP SSE POST `{}` returned HTTP {}", endpoint_text_,
                                                                   mcp_http::status_text(response->status()))});
  }
  return {};
}

// One `wait` spans the whole exchange: the POST, each event read and the answers to the server's
// own requests. Unrelated events therefore do not extend the deadline.
template <class R, class P>
McpReply<R> McpSseConnection::exchange(std::string_view method, const JsonRpcId& id, const P& params,
                                       const McpWait& wait) {
  std::string body;
  body.reserve(128);
  write_request(body, JsonRpcRequest<P>::create(id, std::string(method), params));
  if (auto sent = notify(std::move(body), wait); !sent) return std::unexpected(std::move(sent.error()));
  for (;;) {
    auto event = next_event(wait);
    if (!event) return std::unexpected(std::move(event.error()));
    if (!*event) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "MCP SSE stream closed before response"});
    auto value = ::json::parse((*event)->data);
    // Data that is not JSON is skipped, not treated as a failure of the request.
    if (!value) continue;
    Incoming incoming = classify_incoming(*value, wait.progress);
    if (incoming.kind == IncomingKind::ServerRequest) {
      // The server may hold back its reply until its own request is answered, so the answer is
      // posted before reading on.
      if (auto answered = notify(std::move(incoming.answer), wait); !answered)
        return std::unexpected(std::move(answered.error()));
      continue;
    }
    if (incoming.kind != IncomingKind::Response) continue;
    auto reply = read_value<JsonRpcResponse<R>>(*value);
    // A late reply to an earlier request that timed out may still be in the queue: while waiting
    // for id 5, a reply with id 4 is dropped and reading goes on.
    if (reply && reply->id == id) return std::move(*reply);
  }
}

}  // namespace runtime::mcp_sse
