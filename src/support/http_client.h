// A small HTTP(S) client over libcurl: one request, its status and headers,
// and a body the caller pulls chunk by chunk.
//
// libcurl is loaded with dlopen on the first request, not linked: it pulls in
// a few dozen shared libraries that a start-up without network use should not
// pay for. When it cannot be loaded every request fails with kind
// `unavailable`.
//
// A request's transfer runs on a worker thread of its own (one of
// support::WorkerPool's), which feeds the body into a bounded channel; a slow
// reader therefore holds the transfer back instead of buffering the whole
// body. Every wait is bounded: connecting by `connect_timeout`, every later
// phase by `stall_timeout` (no byte moved in either direction for that
// long), the whole request by its `total_timeout` when it has one, and an
// AbortSignal ends the transfer at once from any thread.
//
// The client never reads proxy variables from the environment on its own:
// proxies come only from ClientOptions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/abort_signal.h"

namespace support::http {

enum class HttpErrorKind {
  unavailable,      // libcurl could not be loaded or initialised
  invalid_request,  // bad URL, unsupported scheme, bad proxy, bad option
  connect,          // name resolution, TCP or TLS set-up failed
  timeout,          // connect time-out, stall, or the request's time limit
  send,             // the connection failed before a response arrived
  body,             // the connection failed while the body was arriving
  aborted,          // the request's AbortSignal fired
};

std::string_view to_string(HttpErrorKind kind);

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::send;
  std::string message;
  // Kind connect only: the host's name did not resolve, or the host
  // refused the connection (nothing listens on the port). Neither mends
  // itself in the seconds a retry waits.
  bool unresolved = false;
  bool refused = false;
};

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct ClientOptions {
  // Proxy for http:// and for https:// URLs; none means a direct connection.
  std::optional<std::string> http_proxy;
  std::optional<std::string> https_proxy;
  // Comma-separated host names, domains and addresses reached directly.
  std::optional<std::string> no_proxy;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds stall_timeout{std::chrono::minutes(5)};
  // Body chunks buffered ahead of the reader.
  std::size_t body_buffer_chunks = 64;
};

// Checks a proxy URL the way the client will use it: an optional scheme
// (http, https, socks4, socks4a, socks5, socks5h; http when absent), optional
// user info, a host and an optional port. Does not load libcurl.
std::expected<void, HttpError> validate_proxy_url(std::string_view url);

// Loads and initialises libcurl now, if that has not happened yet, so that a
// later first request does not wait for it; blocks until done. Meant for a
// thread of its own while start-up does other work. Whether loading worked
// is what the first request reports.
void preload();

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  std::optional<AbortSignal> abort;
  // Headers libcurl would add by itself ("Accept") that this request must
  // not carry.
  std::vector<std::string> omitted_headers = {};
  // The whole request, from send() to the end of the body, within this
  // limit; past it the transfer ends with kind `timeout`. Time the reader
  // spends holding the body back counts too. None: only the connect and
  // stall limits apply.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  // A body shared with the caller, sent instead of `body` when set: a long
  // body that several attempts send is not copied for each.
  std::shared_ptr<const std::string> shared_body = nullptr;
  // This request's stall limit in place of the client's (an event stream
  // that must not go quiet for long).
  std::optional<std::chrono::milliseconds> stall_timeout = std::nullopt;
  // Numeric addresses (IPv6 without brackets) to connect to for the URL's
  // host and port instead of resolving the name again; the Host header and
  // the TLS name stay the URL's. What a caller checked is what is reached.
  std::vector<std::string> pinned_addresses = {};
};

class Transfer;

// A response whose head has arrived. Move-only; dropping it ends the
// transfer (the worker is stopped and joined).
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  std::uint16_t status() const { return status_; }
  // In arrival order, names in lower case, values without surrounding blanks.
  const std::vector<Header>& headers() const { return headers_; }
  // The first value of `name` (matched ignoring ASCII case).
  std::optional<std::string_view> header(std::string_view name) const;

  // The next piece of the body (never empty), nothing once the body has
  // ended, or the error that cut it short. Blocks until one of these or the
  // request's abort.
  std::expected<std::optional<std::string>, HttpError> next_chunk();
  // The rest of the body.
  std::expected<std::string, HttpError> read_to_string();

 private:
  friend class HttpClient;
  Response(std::shared_ptr<Transfer> transfer, std::uint16_t status, std::vector<Header> headers);
  void close();

  std::shared_ptr<Transfer> transfer_;
  std::uint16_t status_ = 0;
  std::vector<Header> headers_;
};

// Cheap to copy; copies share one pool of idle connections. Safe to use from
// many threads at once.
class HttpClient {
 public:
  // Direct connections, default time-outs.
  HttpClient();
  // Fails with invalid_request when a proxy URL does not validate.
  static std::expected<HttpClient, HttpError> create(ClientOptions options);

  const ClientOptions& options() const;

  // Sends the request and waits for the response head (status and headers),
  // whatever the status. Redirects are not followed.
  std::expected<Response, HttpError> send(Request request) const;

  struct Shared;

 private:
  explicit HttpClient(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace support::http
