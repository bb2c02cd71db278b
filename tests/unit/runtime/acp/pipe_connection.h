// A connection served on its own thread over two pipes: the test writes
// request lines and reads the lines the connection writes back.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/jsonrpc/connection.h"

namespace acp_test {

// The connection under test, its records and its byte streams.
namespace ac = runtime::jsonrpc;
using namespace std::chrono_literals;

class PipeConnection {
 public:
  using Setup = std::function<void(ac::Connection&)>;

  explicit PipeConnection(Setup setup, ac::ConnectionOptions options = {}) {
    EXPECT_EQ(::pipe(in_), 0);
    EXPECT_EQ(::pipe(out_), 0);
    thread_ = std::thread([this, setup = std::move(setup), options] {
      ac::FdSource source(in_[0]);
      ac::FdSink sink(out_[1]);
      ac::Connection connection(source, sink, options);
      setup(connection);
      auto ran = connection.run();
      if (!ran) result_ = std::unexpected(ran.error().message);
      ::close(out_[1]);
      out_[1] = -1;
    });
  }

  ~PipeConnection() {
    finish();
    for (int fd : {in_[0], out_[0]}) ::close(fd);
  }

  // Writes `text` as it is (add the "\n" yourself with send_raw).
  void send_raw(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(in_[1], text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view line) { send_raw(std::string(line) + "\n"); }
  void send_json(const nlohmann::json& message) { send(std::string_view(message.dump())); }

  // The next line written by the connection, without its "\n"; none at the
  // time limit or at the end of its output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_[0], POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_[0], chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  nlohmann::json read_json(std::chrono::milliseconds timeout = 5000ms) {
    auto line = read_line(timeout);
    if (!line) {
      ADD_FAILURE() << "no line within the time limit";
      return nullptr;
    }
    return nlohmann::json::parse(*line);
  }
  // True when nothing arrives within `quiet`.
  bool silent_for(std::chrono::milliseconds quiet) { return !read_line(quiet).has_value(); }

  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Ends the input and waits for run() to return.
  void finish() {
    close_input();
    if (thread_.joinable()) thread_.join();
  }
  const std::expected<void, std::string>& result() const { return result_; }

 private:
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::string buffer_;
  std::thread thread_;
  std::expected<void, std::string> result_;
};

}  // namespace acp_test
