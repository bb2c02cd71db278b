#include "runtime/mcp/ws_transport.h"

#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "runtime/mcp/incoming.h"
#include "runtime/mcp/remote_headers.h"
#include "support/channel.h"
#include "support/url.h"

namespace runtime::mcp_ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

namespace {

constexpr auto kWaitTick = std::chrono::milliseconds(20);
constexpr auto kCloseGrace = std::chrono::milliseconds(300);
constexpr auto kFullQueueRetry = std::chrono::milliseconds(5);

// Waits for `future` within `wait`; none when the wait ended first.
template <class T>
std::optional<T> wait_for(std::future<T>& future, const McpWait& wait, IoError& why) {
  for (;;) {
    if (wait.aborted()) {
      why = aborted_error();
      return std::nullopt;
    }
    const Clock::time_point now = Clock::now();
    if (now >= wait.deadline) {
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
      why = deadline_error();
      return std::nullopt;
    }
    if (future.wait_until(std::min(wait.deadline, now + kWaitTick)) == std::future_status::ready) return future.get();
  }
}

}  // namespace

struct McpWsConnection::Session {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread;
  support::BoundedChannel<std::string> incoming{kMessageQueue};
  std::atomic<bool> closed{false};
  bool writing = false;  // I/O thread only
  std::string url;       // as configured, for messages

  virtual ~Session() { stop(); }

  // All of these run on the I/O thread.
  virtual void start(std::string host, std::string port, std::string target, mcp_remote::HeaderMap headers,
                     std::function<void(ErrorCode)> done) = 0;
  virtual void write(std::shared_ptr<std::string> text, std::function<void(ErrorCode)> done) = 0;
  virtual void close(std::function<void()> done) = 0;

  void run() {
    thread = std::thread([this] { ctx.run(); });
  }
  void stop() {
    closed.store(true);
    incoming.close();
    work.reset();
    ctx.stop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

namespace {

template <class Ws>
struct StreamSession final : McpWsConnection::Session {
  std::optional<ssl::context> tls;
  std::optional<Ws> ws;
  tcp::resolver resolver{ctx};
  beast::flat_buffer buffer;
  std::deque<std::pair<std::shared_ptr<std::string>, std::function<void(ErrorCode)>>> queue;
  std::optional<std::string> held;  // a message waiting for room in the channel
  asio::steady_timer retry{ctx};
  std::string host;

  static constexpr bool kSecure = !std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>;

  StreamSession() {
    if constexpr (kSecure) {
      tls.emplace(ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
      ws.emplace(ctx, *tls);
    } else {
      ws.emplace(ctx);
    }
  }
  ~StreamSession() override { stop(); }

  void start(std::string h, std::string port, std::string target, mcp_remote::HeaderMap headers,
             std::function<void(ErrorCode)> done) override {
    host = std::move(h);
    const std::string lookup = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    resolver.async_resolve(
        lookup, port,
        [this, port, target, headers = std::move(headers), done](ErrorCode ec,
                                                                 tcp::resolver::results_type results) mutable {
          if (ec) return done(ec);
          beast::get_lowest_layer(*ws).async_connect(results, [this, port, target, headers = std::move(headers), done](
                                                                  ErrorCode ec, const tcp::endpoint&) mutable {
            if (ec) return done(ec);
            if constexpr (kSecure) {
              const std::string name = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
              if (!SSL_set_tlsext_host_name(ws->next_layer().native_handle(), name.c_str())) {
                return done(ErrorCode(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
              }
              ws->next_layer().set_verify_callback(ssl::host_name_verification(name));
              ws->next_layer().async_handshake(
                  ssl::stream_base::client,
                  [this, port, target, headers = std::move(headers), done](ErrorCode ec) mutable {
                    if (ec) return done(ec);
                    handshake(port, target, std::move(headers), done);
                  });
            } else {
              handshake(port, target, std::move(headers), done);
            }
          });
        });
  }

  void handshake(const std::string& port, const std::string& target, mcp_remote::HeaderMap headers,
                 std::function<void(ErrorCode)> done) {
    ws->read_message_max(kMaxMessageBytes);
    ws->set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) {
        // Headers a server could not take are left out, not fatal.
        if (mcp_remote::is_valid_header_name(name) && mcp_remote::is_valid_header_value(value)) req.set(name, value);
      }
    }));
    const bool default_port = port == (kSecure ? "443" : "80");
    const std::string host_header = default_port ? host : host + ":" + port;
    beast::get_lowest_layer(*ws).expires_never();
    ws->async_handshake(host_header, target, [this, done](ErrorCode ec) {
      if (!ec) read_next();
      done(ec);
    });
  }

  void read_next() {
    ws->async_read(buffer, [this](ErrorCode ec, std::size_t) {
      if (ec) {
        closed.store(true);
        incoming.close();
        return;
      }
      if (!ws->got_text()) {
        buffer.consume(buffer.size());
        return read_next();
      }
      held = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      deliver();
    });
  }

  // Back-pressure without blocking the I/O thread: a full channel pauses
  // reading until the consumer takes something.
  void deliver() {
    switch (incoming.try_send(std::move(*held))) {
      case support::TrySendResult::sent: held.reset(); return read_next();
      case support::TrySendResult::closed: closed.store(true); return;
      case support::TrySendResult::full:
        retry.expires_after(kFullQueueRetry);
        retry.async_wait([this](ErrorCode ec) {
          if (!ec) deliver();
        });
        return;
    }
  }

  void write(std::shared_ptr<std::string> text, std::function<void(ErrorCode)> done) override {
    queue.emplace_back(std::move(text), std::move(done));
    if (!writing) write_next();
  }

  void write_next() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws->text(true);
    ws->async_write(asio::buffer(*queue.front().first), [this](ErrorCode ec, std::size_t) {
      auto done = std::move(queue.front().second);
      queue.pop_front();
      done(ec);
      write_next();
    });
  }

  void close(std::function<void()> done) override {
    if (writing || !ws->is_open()) return done();
    ws->async_close(websocket::close_reason(websocket::close_code::none), [done](ErrorCode) { done(); });
  }
};

}  // namespace

McpWsConnection::McpWsConnection(std::shared_ptr<Session> session) : session_(std::move(session)) {}

McpWsConnection::~McpWsConnection() { shutdown(); }

std::expected<std::unique_ptr<McpWsConnection>, IoError> McpWsConnection::connect(
    std::string_view server_name, const mcp_client::McpRemoteTransport& transport, const McpWait& wait) {
  mcp_remote::HeaderMap headers = mcp_remote::resolve_headers(transport, server_name, wait);
  auto url = support::url::parse(transport.url);
  std::string reason;
  if (!url) {
    reason = url.error();
  } else if (url->scheme != "ws" && url->scheme != "wss") {
    reason = "unsupported scheme `" + url->scheme + "`";
  } else if (url->host.empty()) {
    reason = "empty host";
  }
  if (!reason.empty()) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, fmt::format("invalid MCP WebSocket url `{}`: {}", transport.url, reason)});
  }
  std::shared_ptr<Session> session;
  if (url->scheme == "wss") {
    session = std::make_shared<StreamSession<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>>();
  } else {
    session = std::make_shared<StreamSession<websocket::stream<beast::tcp_stream>>>();
  }
  session->url = transport.url;
  std::string target = url->path.empty() ? "/" : url->path;
  if (url->query) target += "?" + *url->query;
  const std::string port = std::to_string(url->port_or_default().value_or(80));
  auto connected = std::make_shared<std::promise<ErrorCode>>();
  auto future = connected->get_future();
  asio::post(session->ctx,
             [s = session.get(), host = url->host, port, target, headers = std::move(headers), connected] {
               s->start(host, port, target, headers, [connected](ErrorCode ec) { connected->set_value(ec); });
             });
  session->run();
  IoError why;
  auto outcome = wait_for(future, wait, why);
  if (!outcome) return std::unexpected(why);  // the session's destructor stops the attempt
  if (*outcome) {
    return std::unexpected(
        IoError{IoErrorKind::ConnectionRefused,
                fmt::format("MCP WebSocket connect to `{}` failed: {}", transport.url, outcome->message())});
  }
  return std::unique_ptr<McpWsConnection>(new McpWsConnection(std::move(session)));
}

std::string McpWsConnection::debug_text() const {
  return fmt::format("McpWsConnection {{ closed: {} }}", session_->closed.load());
}

std::expected<bool, IoError> McpWsConnection::has_exited() { return session_->closed.load(); }

void McpWsConnection::shutdown() {
  if (!session_ || !session_->thread.joinable()) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto future = closed->get_future();
  asio::post(session_->ctx, [s = session_.get(), closed] { s->close([closed] { closed->set_value(); }); });
  // The close frame goes out if the peer reads; the thread stops either way.
  (void)future.wait_for(kCloseGrace);
  session_->stop();
}

std::expected<void, IoError> McpWsConnection::notify(std::string text, const McpWait& wait) {
  auto sent = std::make_shared<std::promise<ErrorCode>>();
  auto future = sent->get_future();
  auto body = std::make_shared<std::string>(std::move(text));
  asio::post(session_->ctx,
             [s = session_.get(), body, sent] { s->write(body, [sent](ErrorCode ec) { sent->set_value(ec); }); });
  IoError why;
  auto outcome = wait_for(future, wait, why);
  if (!outcome) return std::unexpected(why);
  if (*outcome) {
    return std::unexpected(
        IoError{IoErrorKind::BrokenPipe, fmt::format("MCP WebSocket send failed: {}", outcome->message())});
  }
  return {};
}

template <class R, class P>
McpReply<R> McpWsConnection::exchange(std::string_view method, const JsonRpcId& id, const P& params,
                                      const McpWait& wait) {
  std::string body;
  body.reserve(128);
  write_request(body, JsonRpcRequest<P>::create(id, std::string(method), params));
  if (auto sent = notify(std::move(body), wait); !sent) return std::unexpected(std::move(sent.error()));
  auto& incoming = session_->incoming;
  for (;;) {
    if (wait.aborted()) return std::unexpected(aborted_error());
    const Clock::time_point now = Clock::now();
    std::optional<std::string> text;
    if (now >= wait.deadline) {
      text = incoming.try_recv();
      if (!text) return std::unexpected(deadline_error());
    } else {
      text = incoming.recv_until(wait.abort != nullptr ? std::min(wait.deadline, now + kWaitTick) : wait.deadline);
    }
    if (!text) {
      if (incoming.is_finished()) {
        return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "MCP WebSocket closed before response"});
      }
      continue;
    }
    auto value = ::json::parse(*text);
    if (!value) continue;
    Incoming in = classify_incoming(*value, wait.progress);
    if (in.kind == IncomingKind::ServerRequest) {
      if (auto answered = notify(std::move(in.answer), wait); !answered)
        return std::unexpected(std::move(answered.error()));
      continue;
    }
    if (in.kind != IncomingKind::Response) continue;
    auto reply = read_value<JsonRpcResponse<R>>(*value);
    if (reply && reply->id == id) return std::move(*reply);
  }
}

}  // namespace runtime::mcp_ws
