/*
 * Carries JSON-RPC as text messages over a WebSocket, with one I/O thread per connection doing the
 * network work. Callers post writes to that thread and wait on a future; incoming texts travel the
 * other way through a bounded channel, which exchange drains until the reply with its id appears.
 * StreamSession chains lookup, TCP connect, optional TLS and the WebSocket handshake, then reads
 * message after message. Its stream, queue and held message belong to the I/O thread and need no
 * lock. That thread must be joined before the session is destroyed, since handlers hold plain
 * pointers to it.
 */
#include "runtime/mcp/ws_transport.h"

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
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

// Waits wake this often to look at the abort signal, so an abort is noticed after about 20 ms.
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
      // A result that is already there still counts at the deadline, so a wait with no time left
      // can succeed.
      if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
      why = deadline_error();
      return std::nullopt;
    }
    if (future.wait_until(std::min(wait.deadline, now + kWaitTick)) == std::future_status::ready) return future.get();
  }
}

}  // namespace

// The state shared by callers and the I/O thread. Both sides use incoming and closed directly,
// while the virtual operations must be reached by posting to ctx.
struct McpWsConnection::Session {
  asio::io_context ctx;
  // Keeps ctx.run from returning while no operation is pending.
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
  // Can be called more than once, as later calls find the thread already joined. ctx.stop makes
  // run return without finishing pending operations, so their callbacks may not run. A call from
  // the I/O thread itself skips the join, because a thread cannot join itself.
  void stop() {
    closed.store(true);
    incoming.close();
    work.reset();
    ctx.stop();
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
};

namespace {

// The byte stream under the WebSocket, the same type for ws:// and wss://,
// so the WebSocket's operations are compiled once rather than once per
// scheme (they were half of this file's build time). Reads and writes go to
// the TCP or TLS stream behind it through one move-only callback type.
class ByteStream {
 public:
  using executor_type = asio::any_io_executor;
  using Done = std::move_only_function<void(ErrorCode, std::size_t)>;
  using TeardownDone = std::move_only_function<void(ErrorCode)>;

  template <class Stream>
  static ByteStream over(Stream stream) {
    return ByteStream(std::make_unique<Typed<Stream>>(std::move(stream)));
  }

  executor_type get_executor() { return layer_->executor(); }

  // A read fills the first buffer that has room and a write sends up to
  // kGather buffers: both may transfer less than asked, as a stream's
  // read_some and write_some may.
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(ErrorCode, std::size_t)>(
        [this](auto h, asio::mutable_buffer into) {
          layer_->read_some(into, erase<ErrorCode, std::size_t>(std::move(h)));
        },
        handler, first_with_room(buffers));
  }
  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(ErrorCode, std::size_t)>(
        [this, &buffers](auto h) {
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < kGather;
               ++it) {
            // Empty buffers take no slot. Of ten filled ones the first eight go out, and the
            // caller must write again for the other two.
            if (asio::const_buffer(*it).size() > 0) layer_->gather[n++] = asio::const_buffer(*it);
          }
          layer_->write_some(n, erase<ErrorCode, std::size_t>(std::move(h)));
        },
        handler);
  }

  // The WebSocket's hooks (found by argument-dependent lookup) for closing
  // the connection under it.
  friend void teardown(beast::role_type role, ByteStream& s, ErrorCode& ec) { s.layer_->teardown(role, ec); }
  template <class Handler>
  friend void async_teardown(beast::role_type role, ByteStream& s, Handler&& handler) {
    s.layer_->async_teardown(role, s.erase<ErrorCode>(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(ByteStream& s) { s.layer_->close_socket(); }

 private:
  static constexpr std::size_t kGather = 8;

  struct Layer {
    virtual ~Layer() = default;
    virtual executor_type executor() = 0;
    virtual void read_some(asio::mutable_buffer into, Done done) = 0;
    // Writes from the first `count` entries of `gather`.
    virtual void write_some(std::size_t count, Done done) = 0;
    virtual void teardown(beast::role_type role, ErrorCode& ec) = 0;
    virtual void async_teardown(beast::role_type role, TeardownDone done) = 0;
    virtual void close_socket() = 0;
    // The write is given only a span, a view of this array, so the entries must stay unchanged
    // until it completes. The array sits in the heap-allocated layer, so moving the ByteStream
    // does not shift it.
    std::array<asio::const_buffer, kGather> gather;  // one write at a time
  };

  template <class Stream>
  struct Typed final : Layer {
    explicit Typed(Stream s) : stream(std::move(s)) {}
    executor_type executor() override { return stream.get_executor(); }
    void read_some(asio::mutable_buffer into, Done done) override { stream.async_read_some(into, std::move(done)); }
    void write_some(std::size_t count, Done done) override {
      stream.async_write_some(std::span<const asio::const_buffer>(gather.data(), count), std::move(done));
    }
    void teardown(beast::role_type role, ErrorCode& ec) override {
      using websocket::teardown;
      // The using declaration is needed: otherwise the name would find this member function first,
      // and the overloads for the stream would not be considered.
      teardown(role, stream, ec);
    }
    void async_teardown(beast::role_type role, TeardownDone done) override {
      using websocket::async_teardown;
      async_teardown(role, stream, std::move(done));
    }
    void close_socket() override { beast::close_socket(beast::get_lowest_layer(stream)); }
    Stream stream;
  };

  explicit ByteStream(std::unique_ptr<Layer> layer) : layer_(std::move(layer)) {}

  template <class MutableBuffers>
  static asio::mutable_buffer first_with_room(const MutableBuffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      if (asio::mutable_buffer(*it).size() > 0) return *it;
    }
    return {};
  }

  // The caller's handler runs on its own executor, as an asynchronous
  // operation's completion must.
  template <class... Args, class Handler>
  std::move_only_function<void(Args...)> erase(Handler&& handler) {
    // Taken before the handler is moved into the lambda below; a handler without an executor of
    // its own gets the stream's.
    auto ex = asio::get_associated_executor(handler, get_executor());
    return [h = std::decay_t<Handler>(std::forward<Handler>(handler)), ex](Args... args) mutable {
      asio::dispatch(ex, [h = std::move(h), args...]() mutable { h(args...); });
    };
  }

  std::unique_ptr<Layer> layer_;
};

struct StreamSession final : McpWsConnection::Session {
  const bool secure;
  std::optional<ssl::context> tls;
  std::optional<websocket::stream<ByteStream>> ws;  // once connected
  tcp::resolver resolver{ctx};
  beast::flat_buffer buffer;
  // Each text stays owned by its entry until its write has completed, since Beast only borrows the
  // bytes.
  std::deque<std::pair<std::shared_ptr<std::string>, std::function<void(ErrorCode)>>> queue;
  std::optional<std::string> held;  // a message waiting for room in the channel
  asio::steady_timer retry{ctx};
  std::string host;

  explicit StreamSession(bool tls_wanted) : secure(tls_wanted) {
    if (secure) {
      // verify_peer checks the certificate chain against OpenSSL's default locations; the host
      // name is checked separately in connect.
      tls.emplace(ssl::context::tls_client);
      tls->set_default_verify_paths();
      tls->set_verify_mode(ssl::verify_peer);
    }
  }
  // The base destructor would stop the thread too late: by then ws, queue and the timer are
  // already destroyed, and a running handler could still touch them.
  ~StreamSession() override { stop(); }

  void start(std::string h, std::string port, std::string target, mcp_remote::HeaderMap headers,
             std::function<void(ErrorCode)> done) override {
    host = std::move(h);
    // The resolver wants an IPv6 literal bare, so "[::1]" becomes "::1"; host keeps the brackets
    // for the Host header.
    const std::string lookup = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    resolver.async_resolve(lookup, port,
                           [this, port, target, headers = std::move(headers), done](
                               ErrorCode ec, tcp::resolver::results_type results) mutable {
                             if (ec) return done(ec);
                             connect(results, port, target, std::move(headers), done);
                           });
  }

  void connect(const tcp::resolver::results_type& results, std::string port, std::string target,
               mcp_remote::HeaderMap headers, std::function<void(ErrorCode)> done) {
    // Shared so that the lambda keeps the stream alive until the connect completes, after which it
    // is moved on.
    auto tcp_stream = std::make_shared<beast::tcp_stream>(ctx);
    tcp_stream->async_connect(results, [this, tcp_stream, port, target, headers = std::move(headers), done](
                                           ErrorCode ec, const tcp::endpoint&) mutable {
      if (ec) return done(ec);
      tcp_stream->expires_never();
      if (!secure) {
        ws.emplace(ByteStream::over(std::move(*tcp_stream)));
        return handshake(port, target, std::move(headers), done);
      }
      auto tls_stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(*tcp_stream), *tls);
      const std::string name = host.front() == '[' ? host.substr(1, host.size() - 2) : host;
      // Sends the name in the TLS hello, so that a server with several certificates can pick the
      // right one.
      if (!SSL_set_tlsext_host_name(tls_stream->native_handle(), name.c_str())) {
        return done(ErrorCode(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
      }
      // Ties the certificate to the host asked for; without it a valid certificate for another
      // host would pass.
      tls_stream->set_verify_callback(ssl::host_name_verification(name));
      tls_stream->async_handshake(ssl::stream_base::client, [this, tls_stream, port, target,
                                                             headers = std::move(headers), done](ErrorCode ec) mutable {
        if (ec) return done(ec);
        ws.emplace(ByteStream::over(std::move(*tls_stream)));
        handshake(port, target, std::move(headers), done);
      });
    });
  }

  void handshake(const std::string& port, const std::string& target, mcp_remote::HeaderMap headers,
                 std::function<void(ErrorCode)> done) {
    // A longer message makes the read fail, which ends the session in read_next.
    ws->read_message_max(kMaxMessageBytes);
    ws->set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
      for (const auto& [name, value] : headers) {
        // Headers a server could not take are left out, not fatal.
        if (mcp_remote::is_valid_header_name(name) && mcp_remote::is_valid_header_value(value)) req.set(name, value);
      }
    }));
    // The port is named only when it is not the scheme's default: wss on 443 sends the host alone,
    // wss on 8443 sends host:8443.
    const bool default_port = port == (secure ? "443" : "80");
    const std::string host_header = default_port ? host : host + ":" + port;
    ws->async_handshake(host_header, target, [this, done](ErrorCode ec) {
      // Reading starts before the caller hears of success, so messages the server sends at once
      // are queued.
      if (!ec) read_next();
      done(ec);
    });
  }

  void read_next() {
    ws->async_read(buffer, [this](ErrorCode ec, std::size_t) {
      // Read errors and the peer's close both land here. No new read is started, and exchange
      // reports the end once the channel is finished.
      if (ec) {
        closed.store(true);
        incoming.close();
        return;
      }
      // Messages that are not text are dropped. The buffer has to be emptied in both cases, or the
      // next message would be appended to this one.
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
    // The next read starts only after a successful send, so beyond the queue a single message is
    // held here.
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

  // Beast allows one write at a time, so later texts wait in queue and go out in order.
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
      // The entry is taken off before done runs, and writing stays true meanwhile, so a write made
      // from done only joins the queue. After an error the remaining entries are still tried, so
      // each caller gets its own result.
      auto done = std::move(queue.front().second);
      queue.pop_front();
      done(ec);
      write_next();
    });
  }

  void close(std::function<void()> done) override {
    // With a write in flight or no open WebSocket there is no close handshake, and done is called
    // at once so that shutdown does not sit out its grace period.
    if (writing || !ws || !ws->is_open()) return done();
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
  std::shared_ptr<Session> session = std::make_shared<StreamSession>(url->scheme == "wss");
  session->url = transport.url;
  std::string target = url->path.empty() ? "/" : url->path;
  if (url->query) target += "?" + *url->query;
  const std::string port = std::to_string(url->port_or_default().value_or(80));
  // Shared with the callback, because a wait that ends early leaves this frame while the I/O
  // thread may still set the value.
  auto connected = std::make_shared<std::promise<ErrorCode>>();
  auto future = connected->get_future();
  // Posted before run, so it waits in the context until the thread starts. The session goes in as
  // a plain pointer: a shared one held by a handler in the session's own context could keep the
  // session alive.
  asio::post(session->ctx,
             [s = session.get(), host = url->host, port, target, headers = std::move(headers), connected] {
               s->start(host, port, target, headers, [connected](ErrorCode ec) { connected->set_value(ec); });
             });
  session->run();
  IoError why;
  auto outcome = wait_for(future, wait, why);
  if (!outcome) return std::unexpected(why);  // the session's destructor stops the attempt
  // Failures of lookup, TCP, TLS and handshake share the ConnectionRefused kind; only the message
  // tells them apart.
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
  // stop joins the thread, so a second call, such as the destructor's after an explicit shutdown,
  // ends here.
  if (!session_ || !session_->thread.joinable()) return;
  auto closed = std::make_shared<std::promise<void>>();
  auto future = closed->get_future();
  asio::post(session_->ctx, [s = session_.get(), closed] { s->close([closed] { closed->set_value(); }); });
  // The close frame goes out if the peer reads; the thread stops either way.
  (void)future.wait_for(kCloseGrace);
  session_->stop();
}

// Returns once the write has completed or failed. A timeout or abort does not withdraw the write,
// so the text may still be sent.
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

// Replies are matched by id. One that belongs to an earlier request whose caller gave up is read
// and dropped, so no list of abandoned ids is needed; text that is not JSON is skipped too.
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
    // Past the deadline, messages already queued are still gone through; the call times out only
    // when none is left.
    if (now >= wait.deadline) {
      text = incoming.try_recv();
      if (!text) return std::unexpected(deadline_error());
    } else {
      // Without an abort signal the thread can sleep right up to the deadline; with one it wakes
      // every 20 ms.
      text = incoming.recv_until(wait.abort != nullptr ? std::min(wait.deadline, now + kWaitTick) : wait.deadline);
    }
    if (!text) {
      // An empty result also comes from a tick running out, so only a finished channel counts as
      // closed.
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
