// The node server of tests/fixtures/mcp/remote_server.mjs, started for one
// test: its port, its request log, and its end when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "support/http_client.h"
#include "support/process.h"
#include "velq_source_dir.h"

namespace mcp_test {

// Starts one node process per instance and reads its port from the first stdout line; with a
// certificate, a TLS port follows on a second line. The base URLs are built from the plain port.
// log() asks the running server itself for its request list, so it needs the child alive. A failed
// start records a test failure and leaves the ports at 0, because gtest's ASSERT macros cannot
// return from a constructor.
class RemoteFixture {
 public:
  // With a certificate and key, the server also listens with TLS.
  explicit RemoteFixture(std::string tls_cert = {}, std::string tls_key = {}) {
    auto command = support::process::Command::argv(
        {"node", std::string(VELQ_SOURCE_DIR) + "/tests/fixtures/mcp/remote_server.mjs"});
    if (!tls_cert.empty()) command.set_env("TLS_CERT", tls_cert).set_env("TLS_KEY", tls_key);
    // The destructor closes this pipe before it terminates the child.
    command.stdin_mode = support::process::Stdio::pipe;
    command.stderr_mode = support::process::Stdio::inherit;
    auto child = support::process::Child::spawn(command);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    auto line =
        child_->read_line(support::process::Stream::out, support::process::Clock::now() + std::chrono::seconds(20));
    if (!line) {
      ADD_FAILURE() << "the fixture server did not start";
      return;
    }
    port_ = std::stoi(*line);
    if (tls_cert.empty()) return;
    auto second =
        child_->read_line(support::process::Stream::out, support::process::Clock::now() + std::chrono::seconds(20));
    if (second) tls_port_ = std::stoi(*second);
  }
  ~RemoteFixture() {
    // Empty only when the spawn failed; a child that started but printed no port is still ended
    // here.
    if (!child_) return;
    child_->close_stdin();
    (void)child_->terminate(std::chrono::milliseconds(1000));
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string ws_base() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int tls_port() const { return tls_port_; }

  // Every request the server saw, oldest first.
  nlohmann::json log() const {
    support::http::HttpClient client;
    auto response = client.send(support::http::Request{"GET", base() + "/_log", {}, {}, std::nullopt});
    // A failed request and an unreadable body both give an empty array, so callers check the size
    // before they index.
    if (!response) return nlohmann::json::array();
    auto body = response->read_to_string();
    return body ? nlohmann::json::parse(*body) : nlohmann::json::array();
  }
  // The log entries of one method.
  nlohmann::json log_of(const std::string& method) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& entry : log()) {
      if (entry["method"] == method) out.push_back(entry);
    }
    return out;
  }

 private:
  std::optional<support::process::Child> child_;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace mcp_test
