// A tiny HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests: one
// thread per connection, one request per connection, every wait bounded.
// The handler writes the raw response; the server records every request.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velq_test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // Compares exactly, so callers pass the name in lower case; with repeated headers the first one
  // sent is returned.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// Handed to the handler for one exchange. It borrows the descriptor, which serve() closes once the
// handler returns, so a handler must not keep it.
class Connection {
 public:
  explicit Connection(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}

  // False once the peer is gone.
  bool write(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
      // could kill the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits up to `limit` for the peer to close the connection; true if it did.
  bool wait_peer_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // Waits in 20 ms slices so that a stopping server is noticed soon.
      if (::poll(&p, 1, 20) > 0) {
        char buf[256];
        // Bytes that still arrive are thrown away; zero (closed) or a negative result (such as a
        // reset) ends the wait.
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
      }
    }
    return false;
  }

  bool stopping() const { return stopping_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

// Runs an acceptor thread plus one worker per connection. Handlers run on the workers, possibly
// several at once, so what they share needs its own synchronisation.
class LoopbackServer {
 public:
  using Handler = std::function<void(const ReceivedRequest&, Connection&)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // The destructor does not run when a constructor throws, so the descriptor is closed by hand
    // on this path.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0) {
      ::close(listen_fd_);
      throw std::runtime_error("bind/listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the port is known and the socket listens, so url() works and clients can
    // connect once the constructor returns.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The order matters: the flag ends the waits, joining the acceptor guarantees no new workers,
  // and only then are the workers collected. They are joined without the lock, since serve() takes
  // mu_ to record a request and would deadlock.
  ~LoopbackServer() {
    stopping_ = true;
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
  }

  std::uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return origin() + std::string(path); }

  std::vector<ReceivedRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Reads one request (head and Content-Length body) within five seconds.
  std::optional<ReceivedRequest> read_request(int fd) {
    std::string data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t head_end = std::string::npos;
    std::size_t need = 0;
    while (std::chrono::steady_clock::now() < deadline && !stopping_) {
      // Complete when the head, its four-byte blank-line terminator and the body are in: a head of
      // 60 bytes with a body of 7 needs 71.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + need) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
      if (head_end == std::string::npos) {
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          std::string lower = data.substr(0, head_end);
          std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
          // Searching from the preceding line break keeps longer names that end in content-length
          // from matching. The pattern is 17 characters long, and stoul skips the space after it
          // and stops at the line's end.
          if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
            need = std::stoul(lower.substr(at + 17));
          }
        }
      }
    }
    if (head_end == std::string::npos || data.size() < head_end + 4 + need) return std::nullopt;
    ReceivedRequest req;
    std::string_view head(data.data(), head_end);
    auto line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    req.method = std::string(first.substr(0, sp1));
    // For "GET /p HTTP/1.1" the spaces are at 3 and 6, so two characters from index 4 give /p.
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      auto e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::move(name), std::string(value));
    }
    req.body = data.substr(head_end + 4, need);
    return req;
  }

  void serve(int fd) {
    // An incomplete request is neither recorded nor passed to the handler; the connection is just
    // closed.
    if (auto req = read_request(fd)) {
      {
        // Recorded first and with the lock released before the handler runs, so a slow handler
        // does not block requests().
        std::lock_guard lock(mu_);
        requests_.push_back(*req);
      }
      Connection conn(fd, stopping_);
      handler_(*req, conn);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  // Guards workers_ and requests_; mutable because requests() is const.
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<ReceivedRequest> requests_;
};

// A complete response with a Content-Length body.
inline std::string http_response(int status, std::string_view reason, std::string_view body,
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // The length is counted from the body, and Connection: close matches a server that ends the
  // connection after one exchange.
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

}  // namespace velq_test
