/*
 * Sends JSON-RPC messages to an MCP server as HTTP POSTs and reads back either one JSON body or a
 * stream of events. connect builds the connection without contacting the server; after that
 * exchange carries one request from serialized body to typed reply, and calls notify while a
 * stream is open to answer requests the server makes. The session id links the calls: an
 * initialize reply sets it, later requests send it, a 404 clears it, and shutdown uses it to
 * decide whether there is anything to end. Waits and deadlines come from the caller's McpWait,
 * turned into an abort signal for the HTTP client.
 */
#include "runtime/mcp/http_transport.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "runtime/mcp/incoming.h"
#include "runtime/mcp/request_abort.h"
#include "runtime/mcp/sse_parser.h"
#include "support/text.h"

namespace runtime::mcp_http {

namespace http = support::http;
namespace rem = mcp_remote;

namespace {

constexpr std::string_view kSessionHeader = "mcp-session-id";
// Limits how long shutdown, and so the destructor, can wait on a server that does not respond.
constexpr auto kDeleteDeadline = std::chrono::seconds(2);
// Resuming a closed event stream: how often, and how long to wait when the
// server named no retry time (and at most, whatever it named).
constexpr std::size_t kMaxResumes = 5;
constexpr std::uint64_t kDefaultRetryMs = 1000;
// A server that asks for 60000 ms is waited on for 30000 ms.
constexpr std::uint64_t kMaxRetryMs = 30000;

// Accepts tab and the bytes 0x20 to 0x7E, so a value with a line break, another control byte or a
// non-ASCII byte is refused. The cast makes the range test independent of whether char is signed:
// byte 0xC3 compares as 195 and fails. An empty value passes.
bool plain_visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// An aborted transfer is reported with the wait's own error only when our abort really fired. Any
// other failure, including an abort from elsewhere, keeps the HTTP client's text.
IoError send_error(const http::HttpError& error, const rem::RequestAbort& abort) {
  if (error.kind == http::HttpErrorKind::aborted && abort.fired()) return abort.error();
  return http_error_to_io(error);
}

// Sleeps `pause` in short steps, ending early on the wait's abort or
// deadline.
std::expected<void, IoError> pause_for(std::chrono::milliseconds pause, const McpWait& wait) {
  const auto until = Clock::now() + pause;
  while (Clock::now() < until) {
    if (wait.aborted()) return std::unexpected(aborted_error());
    if (wait.expired()) return std::unexpected(deadline_error());
    // The 20 ms step bounds how late an abort or deadline is noticed: a 50 ms pause sleeps about
    // 20, 20 and 10 ms, with both checks before each sleep.
    std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(20)));
  }
  return {};
}

}  // namespace

IoError http_error_to_io(const http::HttpError& error) {
  return IoError{IoErrorKind::Other, fmt::format("MCP HTTP error: {}", error.message)};
}

std::string status_text(std::uint16_t status) {
  // Built once, on the first call, and only read afterwards.
  static const std::map<std::uint16_t, std::string_view> kReasons = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {413, "Payload Too Large"},
      {415, "Unsupported Media Type"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = kReasons.find(status);
  return fmt::format("{} {}", status, it == kReasons.end() ? std::string_view("<unknown status code>") : it->second);
}

// endpoint_text_ is taken from the member endpoint_, not from the parameter, which has been moved
// from by then. This relies on endpoint_ being declared before endpoint_text_, since members are
// initialized in declaration order.
McpHttpConnection::McpHttpConnection(http::HttpClient client, support::url::Url endpoint, rem::HeaderMap headers)
    : client_(std::move(client)),
      endpoint_(std::move(endpoint)),
      endpoint_text_(endpoint_.text()),
      headers_(std::move(headers)) {}

McpHttpConnection::~McpHttpConnection() { shutdown(); }

std::expected<std::unique_ptr<McpHttpConnection>, IoError> McpHttpConnection::connect(
    std::string_view server_name, const mcp_client::McpRemoteTransport& transport, const McpWait& wait) {
  auto client = http::HttpClient::create(http::ClientOptions{});
  if (!client) return std::unexpected(http_error_to_io(client.error()));
  // Headers are resolved before the URL is parsed, so a malformed URL is reported only after the
  // header helper has run.
  rem::HeaderMap headers = rem::resolve_headers(transport, server_name, wait);
  auto url = support::url::parse(transport.url);
  if (!url) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, fmt::format("invalid MCP HTTP url `{}`: {}", transport.url, url.error())});
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<McpHttpConnection>(
      new McpHttpConnection(std::move(*client), std::move(*url), std::move(headers)));
}

// Prints header names without their values, and only whether a session id exists, so that neither
// ends up in a log. The endpoint is printed in full.
std::string McpHttpConnection::debug_text() const {
  std::string names;
  for (const auto& [name, value] : headers_) names += (names.empty() ? "" : ", ") + ::json::quote_string(name);
  return fmt::format("McpHttpConnection {{ client: HttpClient, endpoint: {}, headers: [{}], session_id: {} }}",
                     ::json::quote_string(endpoint_text_), names, session_id_ ? "Some(<redacted>)" : "None");
}

// Builds the headers for POSTs: the configured ones first, then the protocol's own on top. Accept
// names both reply forms because the server chooses between them for each request, and exchange
// handles either. A stored session id that cannot be sent as a header value fails the request
// here, before anything goes out.
std::expected<std::vector<http::Header>, IoError> McpHttpConnection::request_headers() const {
  auto headers = rem::build_header_map(headers_, "HTTP");
  if (!headers) return headers;
  rem::set_header(*headers, "Content-Type", "application/json");
  rem::set_header(*headers, "Accept", "application/json, text/event-stream");
  if (session_id_) {
    if (!rem::is_valid_header_value(*session_id_)) {
      return std::unexpected(IoError{IoErrorKind::InvalidInput, "failed to parse header value"});
    }
    rem::set_header(*headers, kSessionHeader, *session_id_);
  }
  return headers;
}

// Only the status decides the outcome; the response body is not read. exchange also calls this
// while its own event stream is still open, so it sets up a separate abort from the same wait.
std::expected<void, IoError> McpHttpConnection::notify(std::string body, const McpWait& wait) {
  auto headers = request_headers();
  if (!headers) return std::unexpected(std::move(headers.error()));
  rem::RequestAbort abort(wait);
  auto response =
      client_.send(http::Request{"POST", endpoint_text_, std::move(*headers), std::move(body), abort.signal()});
  if (!response) return std::unexpected(send_error(response.error(), abort));
  if (response->status() < 200 || response->status() > 299) {
    return std::unexpected(IoError{IoErrorKind::Other, fmt::format("MCP HTTP POST `{}` returned HTTP {}",
                                                                   endpoint_text_, status_text(response->status()))});
  }
  return {};
}

template <class R, class P>
McpReply<R> McpHttpConnection::exchange(std::string_view method, const JsonRpcId& id, const P& params,
                                        const McpWait& wait) {
  std::string body;
  body.reserve(128);
  write_request(body, JsonRpcRequest<P>::create(id, std::string(method), params));
  auto headers = request_headers();
  if (!headers) return std::unexpected(std::move(headers.error()));
  // This one abort covers the send, the body reads and any resumed streams, so the caller's
  // deadline applies to the whole exchange and does not restart with each step.
  rem::RequestAbort abort(wait);
  auto response =
      client_.send(http::Request{"POST", endpoint_text_, std::move(*headers), std::move(body), abort.signal()});
  if (!response) return std::unexpected(send_error(response.error(), abort));
  const std::uint16_t status = response->status();
  // A 404 to initialize itself, or one received without a session, falls through to the general
  // status check below. Clearing the id keeps request_headers from sending the ended session
  // again.
  if (status == 404 && session_id_ && method != "initialize") {
    // The transport's rule: 404 for a session id means the server ended
    // the session and the client starts a new one (kind NotFound tells the
    // manager to).
    session_id_.reset();
    return std::unexpected(IoError{
        IoErrorKind::NotFound,
        fmt::format("MCP HTTP POST `{}` returned HTTP {}: the server ended the session", endpoint_text_,
                    status_text(status))});
  }
  if (status < 200 || status > 299) {
    return std::unexpected(IoError{
        IoErrorKind::Other, fmt::format("MCP HTTP POST `{}` returned HTTP {}", endpoint_text_, status_text(status))});
  }
  // Only an initialize reply can set the session id. A missing or unprintable header leaves the
  // current value as it is.
  if (method == "initialize") {
    if (auto session = response->header(kSessionHeader); session && plain_visible(*session)) {
      session_id_ = std::string(*session);
    }
  }
  // Stays empty when the header is missing or unprintable; the body is then read as a single JSON
  // text, and the error below quotes the empty type.
  std::string content_type;
  if (auto type = response->header("content-type"); type && plain_visible(*type)) {
    content_type = support::text::to_ascii_lower(*type);
  }

  // A substring test on the lowercased value, so that parameters do not matter:
  // "Text/Event-Stream; charset=utf-8" also counts as a stream.
  if (content_type.find("text/event-stream") != std::string::npos) {
    // The reply with our id, or none: progress is delivered and server
    // requests answered on the way.
    auto examine = [&](const mcp_sse::SseEvent& event) -> std::optional<McpReply<R>> {
      auto value = ::json::parse(event.data);
      // Event data that is not JSON is skipped and does not end the exchange.
      if (!value) return std::nullopt;
      Incoming incoming = classify_incoming(*value, wait.progress);
      if (incoming.kind == IncomingKind::ServerRequest) {
        // The answer travels in its own POST, since the event stream only runs from server to
        // client. If that POST fails, the whole exchange fails with its error.
        if (auto posted = notify(std::move(incoming.answer), wait); !posted) {
          return McpReply<R>(std::unexpected(std::move(posted.error())));
        }
        return std::nullopt;
      }
      if (incoming.kind != IncomingKind::Response) return std::nullopt;
      auto reply = read_value<JsonRpcResponse<R>>(*value);
      // A reply that does not read as R, or that carries another request's id, is passed over and
      // reading goes on.
      if (!reply || reply->id != id) return std::nullopt;
      return McpReply<R>(std::move(*reply));
    };
    // What resuming a closed stream needs: the last event id and the wait
    // the server asked for.
    std::optional<std::string> last_event_id;
    std::optional<std::uint64_t> retry_ms;
    // Declared outside read_stream, so the byte cap covers the first stream and all resumed ones
    // together: 6 MiB before a break and 5 MiB after it exceed the 10 MiB limit.
    std::size_t total = 0;
    // One stream to its end: the reply, a failure, or none when it closed
    // without the reply.
    auto read_stream = [&](http::Response& stream) -> std::optional<McpReply<R>> {
      // Each stream gets a new parser, so an event cut off by a closed connection is not joined to
      // the first bytes of the next one.
      mcp_sse::IncrementalSseParser parser;
      auto seen = [&](const mcp_sse::SseEvent& event) {
        // Id and retry time are recorded before the event is examined, and for every event,
        // including ones that examine skips. An event without them leaves the earlier values in
        // force, also across streams.
        if (event.id) last_event_id = event.id;
        if (event.retry) retry_ms = event.retry;
        return examine(event);
      };
      for (;;) {
        auto chunk = stream.next_chunk();
        if (!chunk) return McpReply<R>(std::unexpected(send_error(chunk.error(), abort)));
        // An empty optional inside a successful result marks the end of the body; a failed read
        // was returned on the line before.
        if (!*chunk) break;
        total += (*chunk)->size();
        if (total > kBodyCap) {
          return McpReply<R>(std::unexpected(
              IoError{IoErrorKind::Other, fmt::format("MCP HTTP SSE stream exceeded {} bytes", kBodyCap)}));
        }
        for (const mcp_sse::SseEvent& event : parser.push_chunk(**chunk)) {
          if (auto done = seen(event)) return done;
        }
      }
      // The end of the stream may release one last event that was still buffered, and that event
      // can be the reply.
      if (auto last = parser.finish()) return seen(*last);
      return std::nullopt;
    };
    if (auto done = read_stream(*response)) return std::move(*done);
    // A stream that closes before the reply is resumed, as the transport
    // says: after the server's retry time, a GET naming the last event it
    // sent. A server without ids offers nothing to resume.
    for (std::size_t attempt = 0; last_event_id && attempt < kMaxResumes; ++attempt) {
      // With no retry time from the server this gives 1000 ms. The attempt count is not reset by a
      // stream that delivers events, so one exchange reads at most six streams: the POST's and
      // five resumed ones.
      const auto pause =
          std::chrono::milliseconds(std::min<std::uint64_t>(retry_ms.value_or(kDefaultRetryMs), kMaxRetryMs));
      if (auto waited = pause_for(pause, wait); !waited) return std::unexpected(std::move(waited.error()));
      auto resumed = resume_stream(*last_event_id, abort);
      if (!resumed) return std::unexpected(std::move(resumed.error()));
      // The server offers no stream to return to, so further attempts are pointless and the
      // exchange ends with the UnexpectedEof below.
      if (!*resumed) break;
      if (auto done = read_stream(**resumed)) return std::move(*done);
    }
    return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "MCP HTTP stream closed before response"});
  }

  std::string text;
  for (;;) {
    auto chunk = response->next_chunk();
    if (!chunk) return std::unexpected(send_error(chunk.error(), abort));
    if (!*chunk) break;
    // Checked before appending, so the text never grows past the cap; a body of exactly kBodyCap
    // bytes is still accepted.
    if (text.size() + (*chunk)->size() > kBodyCap) {
      return std::unexpected(IoError{IoErrorKind::Other, fmt::format("MCP HTTP response exceeded {} bytes", kBodyCap)});
    }
    text += **chunk;
  }
  auto reply = read_text<JsonRpcResponse<R>>(text);
  if (!reply) {
    return std::unexpected(IoError{
        IoErrorKind::InvalidData,
        fmt::format("MCP HTTP response is not a JSON-RPC response (Content-Type: {}, expected `application/json` or "
                    "`text/event-stream`): {}",
                    ::json::quote_string(content_type), reply.error())});
  }
  return std::move(*reply);
}

// Unlike request_headers, this leaves out a session or event id that is not a valid header value
// and still sends the request. It accepts only an event stream and sets no Content-Type, as the
// GET has no body. The abort belongs to the calling exchange, so its deadline keeps running.
std::expected<std::optional<http::Response>, IoError> McpHttpConnection::resume_stream(const std::string& last_event_id,
                                                                                       const rem::RequestAbort& abort) {
  auto headers = rem::build_header_map(headers_, "HTTP");
  if (!headers) return std::unexpected(std::move(headers.error()));
  rem::set_header(*headers, "Accept", "text/event-stream");
  if (session_id_ && rem::is_valid_header_value(*session_id_)) rem::set_header(*headers, kSessionHeader, *session_id_);
  if (rem::is_valid_header_value(last_event_id)) rem::set_header(*headers, "Last-Event-ID", last_event_id);
  auto response = client_.send(http::Request{"GET", endpoint_text_, std::move(*headers), {}, abort.signal()});
  if (!response) return std::unexpected(send_error(response.error(), abort));
  const std::uint16_t status = response->status();
  // 405: the server keeps no stream to come back to.
  if (status == 405) return std::optional<http::Response>();
  if (status < 200 || status > 299) {
    return std::unexpected(IoError{
        IoErrorKind::Other, fmt::format("MCP HTTP GET `{}` returned HTTP {}", endpoint_text_, status_text(status))});
  }
  return std::optional<http::Response>(std::move(*response));
}

// The flag is set before any work, so an explicit call followed by the destructor sends at most
// one DELETE. Without a session nothing is sent. Failures are dropped because the caller has no
// way to receive them, and the response body is read only to be discarded.
void McpHttpConnection::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  if (!session_id_ || !rem::is_valid_header_value(*session_id_)) return;
  // Stateful servers keep a session until told; one DELETE, best effort.
  auto headers = rem::build_header_map(headers_, "HTTP");
  if (!headers) return;
  rem::set_header(*headers, kSessionHeader, *session_id_);
  rem::RequestAbort abort(McpWait::within(kDeleteDeadline));
  auto response = client_.send(http::Request{"DELETE", endpoint_text_, std::move(*headers), {}, abort.signal()});
  if (response) (void)response->read_to_string();
}

}  // namespace runtime::mcp_http
