/*
 * Builds the headers for a remote MCP connection and turns them into the list the HTTP client
 * takes. resolve_headers starts from the configured map and, when a helper program is set, has
 * run_headers_helper run it and lays the parsed JSON output over that map. build_header_map then
 * checks names and values and folds names that differ only in case through set_header. A failing
 * helper is not fatal, but an invalid header is returned as an error. Nothing is cached, so each
 * resolve_headers call with a helper set runs it again.
 */
#include "runtime/mcp/remote_headers.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "support/process.h"
#include "support/text.h"

namespace runtime::mcp_remote {

namespace proc = support::process;

namespace {

// Bytes from 0x80 up match neither the ranges nor the list, so a name with non-ASCII letters is
// refused.
bool is_tchar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// All or nothing: one value that is not a string, as in {"a":"x","b":1}, rejects the whole output,
// so a caller cannot overlay half of it.
std::expected<HeaderMap, std::string> read_helper_output(std::string_view out) {
  constexpr std::string_view kPrefix = "headersHelper stdout is not a JSON object of string\u2192string: ";
  const std::string text = support::text::to_utf8_lossy(out);
  auto value = ::json::parse(support::text::trim_unicode_ws(text));
  if (!value) return std::unexpected(std::string(kPrefix) + value.error().text());
  if (!value->is_object())
    return std::unexpected(std::string(kPrefix) + "expected an object, got " + value->type_name());
  HeaderMap map;
  for (const auto& [key, v] : value->items()) {
    if (!v.is_string()) return std::unexpected(fmt::format("{}the value of `{}` is not a string", kPrefix, key));
    map[key] = v.get<std::string>();
  }
  return map;
}

}  // namespace

bool is_valid_header_name(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    // The cast matters where char is signed: 0xE9 would be negative there and count as a control
    // character below 0x20.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

std::expected<HeaderMap, std::string> run_headers_helper(std::string_view program, std::string_view server_name,
                                                         std::string_view url, std::chrono::milliseconds timeout,
                                                         const support::AbortSignal* abort) {
  proc::Command command = proc::Command::argv({std::string(program)});
  command.set_env("MCP_SERVER_NAME", std::string(server_name)).set_env("MCP_SERVER_URL", std::string(url));
  // Not the terminal: a helper in its own process group must not read it.
  command.stdin_mode = proc::Stdio::null;
  proc::RunOptions options;
  options.deadline = proc::Clock::now() + timeout;
  if (abort != nullptr) options.abort = *abort;
  options.max_capture_bytes = kHeadersHelperMaxStdout;
  options.output_grace_after_exit = std::chrono::milliseconds(200);
  auto run = proc::run(command, options);
  if (!run) return std::unexpected(run.error().message);
  // Timeout and abort are looked at before the exit status, so the reason names what ended the run
  // and not the status it left behind.
  if (run->timed_out) return std::unexpected(std::string("headersHelper timed out"));
  if (run->aborted) return std::unexpected(std::string("headersHelper aborted"));
  if (!run->status.success()) return std::unexpected("headersHelper exited with status " + run->status.to_string());
  // Cut-off output is refused before parsing, so the reason is the size limit and not a JSON
  // syntax error.
  if (run->stdout_truncated) {
    return std::unexpected(fmt::format("headersHelper stdout exceeded {} bytes", kHeadersHelperMaxStdout));
  }
  return read_helper_output(run->stdout_bytes);
}

HeaderMap resolve_headers(const mcp_client::McpRemoteTransport& remote, std::string_view server_name,
                          const mcp_server_manager::McpWait& wait) {
  HeaderMap headers = remote.headers;
  if (!remote.headers_helper) return headers;
  std::chrono::milliseconds timeout = kHeadersHelperTimeout;
  // time_point::max() means no deadline, and the full 10 s apply. Otherwise the time left is
  // clamped: 3 s left gives 3 s, 25 s left gives 10 s, and a deadline already past gives 0 instead
  // of a negative time.
  if (wait.deadline != mcp_server_manager::Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(wait.deadline - mcp_server_manager::Clock::now());
    timeout = std::clamp(left, std::chrono::milliseconds(0), timeout);
  }
  auto printed = run_headers_helper(*remote.headers_helper, server_name, remote.url, timeout, wait.abort);
  if (!printed) {
    // Said once, so a 401 that follows is not a puzzle.
    const std::string line = fmt::format("[mcp] headersHelper for `{}` failed: {}\n", server_name, printed.error());
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return headers;
  }
  // A helper's "x-key" does not replace a configured "X-Key" here; both stay in the map until
  // build_header_map folds them.
  for (auto& [name, value] : *printed) headers[name] = std::move(value);
  return headers;
}

// Erasing first leaves one entry for the name, and that entry moves to the end. `name` is copied
// only after the erase, so it must not be a view into `headers`.
void set_header(std::vector<support::http::Header>& headers, std::string_view name, std::string value) {
  std::erase_if(headers,
                [&](const support::http::Header& h) { return support::text::eq_ignore_ascii_case(h.name, name); });
  headers.push_back(support::http::Header{std::string(name), std::move(value)});
}

std::expected<std::vector<support::http::Header>, jsonrpc::IoError> build_header_map(const HeaderMap& headers,
                                                                                     std::string_view label) {
  std::vector<support::http::Header> out;
  for (const auto& [name, value] : headers) {
    if (!is_valid_header_name(name)) {
      return std::unexpected(
          jsonrpc::IoError{jsonrpc::IoErrorKind::InvalidInput,
                           fmt::format("invalid MCP {} header name `{}`: invalid HTTP header name", label, name)});
    }
    // The message names the header but leaves its value out, since a value may be a credential.
    if (!is_valid_header_value(value)) {
      return std::unexpected(jsonrpc::IoError{
          jsonrpc::IoErrorKind::InvalidInput,
          fmt::format("invalid MCP {} header value for `{}`: failed to parse header value", label, name)});
    }
    // The map iterates in byte order, where capitals come before small letters: "X-Key" goes in
    // first and "x-key" then replaces it.
    set_header(out, name, value);
  }
  return out;
}

}  // namespace runtime::mcp_remote
