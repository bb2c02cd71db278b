#include "runtime/acp/ws_server.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "runtime/acp/sdk_server.h"
#include "runtime/jsonrpc/connection.h"
#include "support/crypto.h"
#include "support/text.h"
#include "support/thread_name.h"
#include "support/url.h"

namespace runtime::acp_ws_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

namespace {

// An HTTP request is small: a browser's headers, no body worth keeping.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 16 * 1024;
constexpr auto kHttpIdle = std::chrono::seconds(30);
// WebSocket: the opening handshake must finish within this; an idle peer
// is pinged at half the idle time and dropped when nothing came back.
constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
constexpr auto kIdleTimeout = std::chrono::seconds(300);
constexpr std::size_t kBufferBytes = 128 * 1024;
// A peer this far behind in reading what it is sent is dropped.
constexpr std::size_t kMaxOutgoingBytes = kMaxMessageBytes;
constexpr std::size_t kQuotedHeaderBytes = 200;
// Every socket of the server is served by one thread: no handler blocks,
// and a request is answered on the thread that read it.
constexpr unsigned kIoThreads = 1;

void write_stderr_line(std::string_view line) {
  std::string text(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

// A header value as it may be printed: printable ASCII only, cut short.
std::string quoted_header(std::string_view value) {
  std::string out;
  for (unsigned char c : value.substr(0, kQuotedHeaderBytes)) out += (c >= 0x20 && c < 0x7f) ? char(c) : '?';
  if (value.size() > kQuotedHeaderBytes) out += "...";
  return out;
}

bool is_ipv4_literal(std::string_view text) {
  in_addr addr{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &addr) == 1;
}

bool is_ipv6_literal(std::string_view text) {
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &addr) == 1;
}

// "host" or "[v6]" as it stands in a Host header or a URL.
std::string url_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

bool is_wildcard(std::string_view host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

// A Host header (or an origin's authority) that names this server on its
// port.
bool names_this_server(const AccessPolicy& policy, std::string_view authority) {
  std::string_view name = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    name = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    name = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (port) {
    if (*port != std::to_string(policy.port)) return false;
  } else if (policy.port != 80) {
    return false;
  }
  const std::string host = lower_ascii(name);
  if (host.empty()) return false;
  if (host == "localhost" || host == "127.0.0.1" || host == "[::1]") return true;
  if (host == lower_ascii(url_host(policy.host))) return true;
  // On every interface the machine's own addresses are not known here; an
  // IP literal cannot be a rebound name, and the token guards the rest.
  if (is_wildcard(policy.host)) {
    if (is_ipv4_literal(host)) return true;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      return is_ipv6_literal(std::string_view(host).substr(1, host.size() - 2));
    }
  }
  return false;
}

std::optional<std::string> token_param(std::string_view target) {
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  support::url::Url url;
  url.query = std::string(target.substr(q + 1));
  for (auto& [name, value] : support::url::query_pairs(url)) {
    if (name == "token") return std::move(value);
  }
  return std::nullopt;
}

// The token of "Bearer {token}" (the scheme in any case).
std::optional<std::string_view> bearer_token(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  if (authorization.size() < kScheme.size() || lower_ascii(authorization.substr(0, kScheme.size())) != kScheme)
    return std::nullopt;
  return support::text::trim_unicode_ws(authorization.substr(kScheme.size()));
}

// Compares in time that depends only on the lengths.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// What every connection shares.
struct ServerState {
  acp_sdk_server::SdkAcpConfig config;
  acp_sdk_server::SharedDelegate delegate;
  acp_sdk_server::AbortRegistry registry;
  AccessPolicy policy;
};

// ---- one WebSocket client ----

using Strand = asio::strand<asio::io_context::executor_type>;

// One upgraded connection. Everything on the socket happens on its strand,
// and so does the ACP connection's dispatch: each text message is handed
// to it as it arrives, and its answers are queued and written from there,
// so a request and its answer cross no thread. Jobs and turn tasks on other
// threads queue their messages through the strand. Nothing here waits for
// the peer: a peer that falls more than kMaxOutgoingBytes behind is dropped.
class WsPeer final : public std::enable_shared_from_this<WsPeer>, public jsonrpc::ByteSink {
 public:
  WsPeer(beast::tcp_stream stream, Strand strand, std::shared_ptr<ServerState> state)
      : ws_(std::move(stream)), strand_(std::move(strand)), state_(std::move(state)) {}

  void accept(http::request<http::string_body> request) {
    beast::get_lowest_layer(ws_).expires_never();
    // The idle timeout is ours (on_idle_check): the WebSocket layer re-arms
    // its timer at every read, a timer system call and a cancelled wait per
    // message.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = kHandshakeTimeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // A ping, a pong or a close from the peer is a sign of life too.
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
    // The limit is ours (on_read): the WebSocket layer's own would close the
    // socket with the peer's data unread, and the peer would lose the 1009.
    ws_.read_message_max(0);
    ws_.write_buffer_bytes(kBufferBytes);
    request_ = std::move(request);
    ws_.async_accept(request_, beast::bind_front_handler(&WsPeer::on_accept, shared_from_this()));
  }

  // Each line of `bytes` goes out as one text message, in order. Returns at
  // once; a failure shows in a later call.
  std::expected<void, jsonrpc::IoError> write_all(std::string_view bytes) override {
    if (failed_.load(std::memory_order_acquire)) {
      std::lock_guard lock(failure_mutex_);
      return std::unexpected(jsonrpc::IoError{jsonrpc::IoErrorKind::Other, failure_});
    }
    // Each line is counted with its line feed.
    auto each_line = [bytes](auto&& take) {
      for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) take(bytes.substr(start, end - start));
        start = end + 1;
      }
    };
    std::size_t counted = 0;
    each_line([&](std::string_view line) { counted += line.size() + 1; });
    if (counted == 0) return {};
    if (outgoing_bytes_.fetch_add(counted) + counted > kMaxOutgoingBytes) {
      fail("the client stopped reading");
      asio::post(strand_, [self = shared_from_this()] { self->drop(); });
      return std::unexpected(jsonrpc::IoError{jsonrpc::IoErrorKind::Other, "the client stopped reading"});
    }
    bool post = false;
    {
      std::lock_guard lock(pending_mutex_);
      each_line([&](std::string_view line) { pending_.emplace_back(line); });
      post = !flush_posted_;
      flush_posted_ = true;
    }
    // Messages leave in the order they were written: every writer appends
    // to the one pending list, and the strand takes all of it at once. An
    // answer of the dispatch (on the strand already) starts its write at
    // once, without a trip through the event loop.
    if (strand_.running_in_this_thread()) {
      take_pending();
    } else if (post) {
      asio::post(strand_, [self = shared_from_this()] { self->take_pending(); });
    }
    return {};
  }

 private:
  // ---- on the strand ----

  void on_accept(ErrorCode ec) {
    // A failed handshake was answered by the WebSocket layer; nothing more.
    if (ec) return;
    ws_.text(true);
    heard();
    arm_idle_check(last_heard_ + kIdleTimeout / 2);
    write_stderr_line("[acp-ws] client connected");
    connection_ = acp_sdk_server::open_acp_connection(*this, state_->config, state_->delegate, state_->registry);
    read();
  }

  void read() {
    ws_.async_read_some(read_buffer_, kBufferBytes, beast::bind_front_handler(&WsPeer::on_read, shared_from_this()));
  }

  void on_read(ErrorCode ec, std::size_t) {
    heard();
    if (ec) {
      // A lost or closed connection is an ordinary end; the WebSocket
      // layer's own failures (a protocol error) are worth a line.
      const bool worth_a_line =
          ec != websocket::error::closed &&
          ec.category() == websocket::make_error_code(websocket::error::closed).category();
      end_input(worth_a_line ? std::optional<std::string>(ec.message()) : std::nullopt);
      return;
    }
    if (read_buffer_.size() > kMaxMessageBytes) {
      // The closing handshake reads and drops what the peer still sends,
      // so the peer sees the close code.
      read_buffer_.clear();
      read_buffer_.shrink_to_fit();
      end_input(websocket::make_error_code(websocket::error::message_too_big).message());
      send_close(websocket::close_code::too_big);
      return;
    }
    if (!ws_.is_message_done()) {
      read();
      return;
    }
    // Binary messages are no JSON-RPC here; control frames never reach us.
    if (ws_.got_text()) {
      const auto data = read_buffer_.cdata();
      connection_->handle_message(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    read_buffer_.consume(read_buffer_.size());
    read();
  }

  // The input has ended: the connection finishes on a thread of its own,
  // since its jobs and turns may go on for a long time.
  void end_input(std::optional<std::string> read_error) {
    if (input_ended_) return;
    input_ended_ = true;
    idle_timer_.cancel();
    std::thread([self = shared_from_this(), read_error = std::move(read_error)] {
      support::name_this_thread("acp-ws-finish");
      auto ended = self->connection_->finish();
      // What broke the reading comes first: a failed write is its echo.
      std::optional<std::string> error = read_error;
      if (!error && !ended) error = ended.error().message;
      if (error) write_stderr_line("[acp-ws] transport error: " + *error);
      write_stderr_line("[acp-ws] client disconnected");
      asio::post(self->strand_, [self] { self->close_when_written(); });
    }).detach();
  }

  void take_pending() {
    {
      std::lock_guard lock(pending_mutex_);
      flush_posted_ = false;
      if (outgoing_.empty()) {
        outgoing_.swap(pending_);
      } else {
        for (auto& m : pending_) outgoing_.push_back(std::move(m));
        pending_.clear();
      }
    }
    if (!writing_) write_next();
  }

  void write_next() {
    if (failed_.load(std::memory_order_acquire)) {
      outgoing_.clear();
      if (closing_) close_when_written();
      return;
    }
    if (ping_due_) {
      ping_due_ = false;
      writing_ = true;
      ws_.async_ping({}, [self = shared_from_this()](ErrorCode ec) {
        self->writing_ = false;
        if (ec) self->fail(ec.message());
        self->write_next();
      });
      return;
    }
    if (outgoing_.empty()) {
      if (closing_) close_when_written();
      return;
    }
    writing_ = true;
    ws_.async_write(asio::buffer(outgoing_.front()), [self = shared_from_this()](ErrorCode ec, std::size_t) {
      self->writing_ = false;
      // Counted with its line feed, as write_all counted it.
      self->outgoing_bytes_.fetch_sub(self->outgoing_.front().size() + 1);
      self->outgoing_.pop_front();
      if (ec) self->fail(ec.message());
      self->write_next();
    });
  }

  // The connection is over on our side: a clean close once the queue is
  // written, when the socket is still open.
  void close_when_written() {
    closing_ = true;
    if (writing_ || !outgoing_.empty() || close_sent_ || !ws_.is_open()) return;
    close_sent_ = true;
    send_close(websocket::close_code::normal);
  }

  // Every close goes out through this one call, so the WebSocket's close
  // operation is compiled once.
  void send_close(websocket::close_code code) {
    ws_.async_close(code, [self = shared_from_this()](ErrorCode) {});
  }

  void drop() {
    ErrorCode ignored;
    idle_timer_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // ---- the idle timeout ----
  // A peer heard from in no kIdleTimeout / 2 is pinged; one heard from in
  // no kIdleTimeout (the pong included) is dropped.

  void heard() {
    last_heard_ = std::chrono::steady_clock::now();
    pinged_ = false;
  }

  void arm_idle_check(std::chrono::steady_clock::time_point at) {
    idle_timer_.expires_at(at);
    idle_timer_.async_wait([weak = weak_from_this()](ErrorCode ec) {
      if (auto self = weak.lock(); self && !ec) self->on_idle_check();
    });
  }

  void on_idle_check() {
    if (input_ended_ || !ws_.is_open()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_heard_ >= kIdleTimeout) {
      drop();
      return;
    }
    if (!pinged_ && now - last_heard_ >= kIdleTimeout / 2) {
      pinged_ = true;
      ping_due_ = true;
      if (!writing_) write_next();
    }
    arm_idle_check(last_heard_ + (pinged_ ? kIdleTimeout : kIdleTimeout / 2));
  }

  // ---- any thread ----

  void fail(std::string text) {
    std::lock_guard lock(failure_mutex_);
    if (failed_.load(std::memory_order_relaxed)) return;
    failure_ = std::move(text);
    failed_.store(true, std::memory_order_release);
  }

  websocket::stream<beast::tcp_stream> ws_;
  Strand strand_;
  std::shared_ptr<ServerState> state_;
  http::request<http::string_body> request_;  // the upgrade, until it is answered
  std::unique_ptr<jsonrpc::Connection> connection_;
  beast::flat_buffer read_buffer_;
  // Strand only.
  std::deque<std::string> outgoing_;
  asio::steady_timer idle_timer_{strand_};
  std::chrono::steady_clock::time_point last_heard_;
  bool pinged_ = false;
  bool ping_due_ = false;
  bool writing_ = false;
  bool input_ended_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  // Any thread.
  std::mutex pending_mutex_;
  std::deque<std::string> pending_;  // written, not yet taken by the strand
  bool flush_posted_ = false;
  std::atomic<std::size_t> outgoing_bytes_{0};
  std::atomic<bool> failed_{false};
  std::mutex failure_mutex_;
  std::string failure_;
};

// ---- one HTTP connection ----

class HttpSession final : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, Strand strand, std::shared_ptr<ServerState> state)
      : stream_(std::move(socket)), strand_(std::move(strand)), state_(std::move(state)) {}

  void run() { asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&HttpSession::read, shared_from_this())); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kHttpIdle);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
  }

  void on_read(ErrorCode ec, std::size_t) {
    if (ec) {
      shut();
      return;
    }
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> request) {
    const std::string_view target(request.target().data(), request.target().size());
    const std::string_view path = target.substr(0, target.find('?'));
    if (path != "/" && path != "/ws") return respond(request, http::status::not_found, "text/plain", "Not Found");
    if (request.method() != http::verb::get) {
      return respond(request, http::status::method_not_allowed, "text/plain", "Method Not Allowed");
    }
    auto header = [&](http::field field) -> std::optional<std::string_view> {
      auto it = request.find(field);
      if (it == request.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    const RequestView view{header(http::field::host), header(http::field::origin),
                           header(http::field::authorization), target};
    if (auto reason = refusal_reason(state_->policy, view)) {
      write_stderr_line("[acp-ws] refused " + *reason);
      return respond(request, http::status::forbidden, "text/plain", "Forbidden");
    }
    if (path == "/") return respond(request, http::status::ok, "text/html; charset=utf-8", web_ui_html());
    if (!websocket::is_upgrade(request)) {
      return respond(request, http::status::bad_request, "text/plain", "Expected a WebSocket upgrade");
    }
    std::make_shared<WsPeer>(std::move(stream_), strand_, state_)->accept(std::move(request));
  }

  void respond(const http::request<http::string_body>& request, http::status status, std::string_view type,
               std::string_view body) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::content_type, beast::string_view(type.data(), type.size()));
    if (status == http::status::method_not_allowed) response->set(http::field::allow, "GET");
    response->body() = std::string(body);
    response->keep_alive(request.keep_alive());
    response->prepare_payload();
    http::async_write(stream_, *response, [self = shared_from_this(), response](ErrorCode ec, std::size_t) {
      if (ec || !response->keep_alive()) {
        self->shut();
        return;
      }
      self->read();
    });
  }

  void shut() {
    ErrorCode ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  Strand strand_;  // the socket's own
  std::shared_ptr<ServerState> state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

// ---- the listener ----

class Listener final : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& io, tcp::acceptor acceptor, std::shared_ptr<ServerState> state)
      : io_(io), acceptor_(std::move(acceptor)), retry_(io), state_(std::move(state)) {}

  void accept() {
    next_strand_.emplace(asio::make_strand(io_));
    acceptor_.async_accept(*next_strand_, beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
  }

 private:
  void on_accept(ErrorCode ec, tcp::socket socket) {
    if (!ec) {
      // Streamed chunks are small and each is wanted at once.
      ErrorCode ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<HttpSession>(std::move(socket), std::move(*next_strand_), state_)->run();
      accept();
      return;
    }
    // Out of descriptors and the like: try again shortly rather than spin.
    retry_.expires_after(std::chrono::milliseconds(100));
    retry_.async_wait([self = shared_from_this()](ErrorCode) { self->accept(); });
  }

  asio::io_context& io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  std::optional<Strand> next_strand_;  // the executor of the socket being accepted
  std::shared_ptr<ServerState> state_;
};

// The first address of `host` that binds, listening.
std::expected<tcp::acceptor, std::string> bind_listener(asio::io_context& io, const std::string& host,
                                                        std::uint16_t port) {
  tcp::resolver resolver(io);
  ErrorCode ec;
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  auto results = resolver.resolve(bare, std::to_string(port), tcp::resolver::passive, ec);
  if (ec || results.empty()) return std::unexpected(std::string("could not resolve to any address"));
  std::string last_error;
  for (const auto& entry : results) {
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint = entry.endpoint();
    if (acceptor.open(endpoint.protocol(), ec) || acceptor.set_option(asio::socket_base::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(asio::socket_base::max_listen_connections, ec)) {
      last_error = fmt::format("could not listen on {}:{}: {}", url_host(host), port, ec.message());
      continue;
    }
    return acceptor;
  }
  return std::unexpected(last_error);
}

}  // namespace

std::optional<std::string> refusal_reason(const AccessPolicy& policy, const RequestView& request) {
  if (!request.host) return std::string("a request without a Host header");
  if (!names_this_server(policy, *request.host)) return "host " + quoted_header(*request.host);
  if (request.origin) {
    constexpr std::string_view kScheme = "http://";
    const std::string origin = lower_ascii(*request.origin);
    if (!origin.starts_with(kScheme) || !names_this_server(policy, std::string_view(origin).substr(kScheme.size()))) {
      return "origin " + quoted_header(*request.origin);
    }
  }
  // An empty token (a policy made wrong) lets nobody in.
  bool shown = false;
  if (auto sent = token_param(request.target)) shown = same_secret(*sent, policy.token);
  if (!shown && request.authorization) {
    if (auto sent = bearer_token(*request.authorization)) shown = same_secret(*sent, policy.token);
  }
  if (!shown || policy.token.empty()) return std::string("a request without the server's token");
  return std::nullopt;
}

std::string listening_line(const AccessPolicy& policy) {
  return fmt::format("[acp-ws] listening on http://{}:{}/?token={}", url_host(policy.host), policy.port, policy.token);
}

std::expected<void, std::string> run_acp_ws_server(acp_sdk_server::SdkAcpConfig config,
                                                   std::unique_ptr<acp_sdk_server::SdkAcpDelegate> delegate,
                                                   WsServerOptions options) {
  asio::io_context io(static_cast<int>(kIoThreads));
  auto acceptor = bind_listener(io, options.host, options.port);
  if (!acceptor) return std::unexpected(std::move(acceptor.error()));

  const AccessPolicy policy{options.host, acceptor->local_endpoint().port(),
                            support::crypto::to_hex(support::crypto::random_bytes(16))};
  auto state = std::make_shared<ServerState>(ServerState{std::move(config),
                                                         acp_sdk_server::SharedDelegate(std::move(delegate)),
                                                         acp_sdk_server::new_abort_registry(), policy});
  write_stderr_line(listening_line(policy));

  std::make_shared<Listener>(io, std::move(*acceptor), state)->accept();
  std::vector<std::thread> threads;
  for (unsigned i = 1; i < kIoThreads; ++i)
    threads.emplace_back([&io] {
      support::name_this_thread("acp-ws-io");
      io.run();
    });
  io.run();
  for (auto& t : threads) t.join();
  return {};
}

}  // namespace runtime::acp_ws_server
