/*
 * Runs an MCP server as a child process and trades JSON-RPC lines with it over stdin and stdout. A
 * request is written by notify; the calling thread then pulls stdout through ChildSource and the
 * line reader until the matching reply turns up, answering the server's own requests on the way.
 * Unread bytes and abandoned ids stay in the object for the next exchange, so exchanges must not
 * overlap. When a sink is given, a separate thread drains stderr, and shutdown joins it.
 */
#include "runtime/mcp/stdio_transport.h"

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "runtime/config/velloq_config.h"
#include "runtime/mcp/incoming.h"

namespace runtime::mcp_stdio {

namespace proc = support::process;
namespace nd = jsonrpc;

namespace {

// Ids kept for late replies; older ones are forgotten.
constexpr std::size_t kAbandonedIdsKept = 64;
// A stderr line longer than this is handed over in pieces.
constexpr std::size_t kMaxStderrLineBytes = 64 * 1024;
// How long a stopped child's stderr gets to reach its end.
constexpr std::chrono::milliseconds kStderrDrainGrace{200};

}  // namespace

IoError from_process_error(const proc::ProcessError& error) {
  switch (error.kind) {
    case proc::ProcessErrorKind::not_found: return IoError{IoErrorKind::NotFound, error.message};
    case proc::ProcessErrorKind::permission_denied: return IoError{IoErrorKind::PermissionDenied, error.message};
    case proc::ProcessErrorKind::timed_out: return deadline_error();
    case proc::ProcessErrorKind::aborted: return aborted_error();
    case proc::ProcessErrorKind::closed: return IoError{IoErrorKind::BrokenPipe, error.message};
    case proc::ProcessErrorKind::os: break;
  }
  // Of the listed kinds only os gets here. The errno picks the kind while the process layer's
  // message is kept; without an errno the result is a plain Other.
  if (error.sys_errno != 0) {
    IoError io = IoError::from_errno(error.sys_errno);
    io.message = error.message;
    return io;
  }
  return IoError{IoErrorKind::Other, error.message};
}

std::vector<std::string> credential_env_names(const config::VelloqConfig& velloq) {
  std::vector<std::string> names;
  for (const auto& [mode, providers] : velloq.providers_by_mode) {
    for (const auto& [name, connection] : providers) {
      if (connection.api_key_env) names.push_back(*connection.api_key_env);
      if (connection.token_env) names.push_back(*connection.token_env);
    }
  }
  // unique drops only neighbouring duplicates, so the sort has to come first: B, A, B becomes A,
  // B, B and then A, B.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Hands out one chunk of stdout in slices and fetches the next only when it is used up: a
// 5000-byte chunk read with a 4096-byte buffer gives 4096, then 904. Without a current wait the
// fetch has neither deadline nor abort signal.
std::expected<std::size_t, IoError> McpStdioProcess::ChildSource::read(char* buffer, std::size_t size) {
  if (offset_ == pending_.size()) {
    const McpWait* w = wait;
    auto got = child_.read_some(proc::Stream::out, w != nullptr ? w->deadline_or_none() : std::nullopt,
                                w != nullptr ? w->abort : nullptr);
    if (!got) {
      // Zero is how the line reader learns of the end of the stream, so a closed pipe is not
      // reported as an error here.
      if (got.error().kind == proc::ProcessErrorKind::closed) return 0;
      return std::unexpected(from_process_error(got.error()));
    }
    pending_ = std::move(*got);
    offset_ = 0;
  }
  const std::size_t n = std::min(size, pending_.size() - offset_);
  std::memcpy(buffer, pending_.data() + offset_, n);
  offset_ += n;
  return n;
}

// source_ refers to the member child_ and reader_ reads from source_, so the members must stay
// declared in that order and the object must keep one address; spawn puts it on the heap.
McpStdioProcess::McpStdioProcess(proc::Child child, std::chrono::milliseconds exit_grace)
    : child_(std::move(child)), exit_grace_(exit_grace), source_(child_), reader_(source_, kMaxStdioMessageBytes) {}

McpStdioProcess::~McpStdioProcess() { shutdown(); }

std::expected<std::unique_ptr<McpStdioProcess>, IoError> McpStdioProcess::spawn(const McpStdioTransport& transport,
                                                                                const McpConnectOptions& options) {
  std::vector<std::string> argv;
  argv.reserve(transport.args.size() + 1);
  argv.push_back(transport.command);
  argv.insert(argv.end(), transport.args.begin(), transport.args.end());
  proc::Command command = proc::Command::argv(std::move(argv));
  command.stdin_mode = proc::Stdio::pipe;
  command.stdout_mode = proc::Stdio::pipe;
  command.stderr_mode = options.stdio_stderr_line ? proc::Stdio::pipe : proc::Stdio::inherit;
  // A server has no business with the terminal velq draws on: a session of
  // its own keeps it from opening /dev/tty.
  command.without_terminal();
  if (transport.current_dir) command.cwd = *transport.current_dir;
  for (const std::string& name : options.scrubbed_env) {
    if (!transport.env.contains(name)) command.unset_env(name);
  }
  for (const auto& [key, value] : transport.env) command.set_env(key, value);
  auto child = proc::Child::spawn(command);
  if (!child) return std::unexpected(from_process_error(child.error()));
  // The child is owned from here on: if the stderr reader cannot start, the early return destroys
  // the object, and its destructor shuts the child down.
  std::unique_ptr<McpStdioProcess> process(new McpStdioProcess(std::move(*child), options.stdio_exit_grace));
  // Unread, the pipe would fill and stop the child.
  if (options.stdio_stderr_line && !process->start_stderr_reader(options.stdio_stderr_line))
    return std::unexpected(IoError{IoErrorKind::Other, "cannot start the reader of the MCP server's stderr"});
  return process;
}

// The new thread captures this and calls sink itself, so sink must stand being called while an
// exchange runs, and the object must not go before the join in shutdown.
bool McpStdioProcess::start_stderr_reader(std::function<void(std::string_view)> sink) {
  std::promise<void> done;
  stderr_done_ = done.get_future();
  try {
    stderr_reader_ = std::thread([this, sink = std::move(sink), done = std::move(done)]() mutable {
      std::string pending;
      for (;;) {
        auto got = child_.read_some(proc::Stream::err, std::nullopt, &stderr_stop_);
        if (!got) break;  // the end, or the stop
        pending += *got;
        std::size_t start = 0;
        // Complete lines are handed over and the rest waits for more bytes: from "a\r\nb\nc" the
        // sink gets a and b, and c stays in pending.
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
          std::string_view line(pending.data() + start, end - start);
          if (line.ends_with('\r')) line.remove_suffix(1);
          sink(line);
        }
        pending.erase(0, start);
        // Without this cap a child that writes no newline would grow pending without end. The
        // piece is whatever has gathered, so it can be longer than the limit.
        if (pending.size() >= kMaxStderrLineBytes) {
          sink(pending);
          pending.clear();
        }
      }
      if (!pending.empty()) sink(pending);
      done.set_value();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::string McpStdioProcess::debug_text() const {
  return fmt::format("McpStdioProcess {{ child: Child {{ pid: {} }}, stdin: ChildStdin, stdout: BufReader }}",
                     child_.pid());
}

std::expected<void, IoError> McpStdioProcess::notify(std::string line, const McpWait& wait) {
  // The newline ends the message, so the text itself must hold no raw one.
  line += '\n';
  auto written = child_.write_stdin(line, wait.deadline_or_none(), wait.abort);
  if (!written) return std::unexpected(from_process_error(written.error()));
  return {};
}

template <class R, class P>
McpReply<R> McpStdioProcess::exchange(std::string_view method, const JsonRpcId& id, const P& params,
                                      const McpWait& wait) {
  std::string out;
  out.reserve(128);
  write_request(out, JsonRpcRequest<P>::create(id, std::string(method), params));
  // Each failed exchange goes through here, so its id is remembered even when the write itself
  // failed. The 65th id pushes out the oldest.
  auto fail = [&](IoError error) -> McpReply<R> {
    abandoned_.push_back(id);
    if (abandoned_.size() > kAbandonedIdsKept) abandoned_.pop_front();
    return std::unexpected(std::move(error));
  };
  if (auto w = notify(std::move(out), wait); !w) return fail(std::move(w.error()));
  // Set for this exchange only. Reset clears it on each way out, because the wait belongs to the
  // caller and the pointer would otherwise dangle.
  source_.wait = &wait;
  struct Reset {
    const McpWait*& slot;
    ~Reset() { slot = nullptr; }
  } reset{source_.wait};
  for (;;) {
    auto status = reader_.read_msg(line_);
    if (!status) {
      IoError error = std::move(status.error());
      // A stream that ended in the middle of a line keeps its own message; other early ends get
      // the same text as an end between lines.
      if (error.kind == IoErrorKind::UnexpectedEof && error.message != nd::kClosedMidLine) {
        error.message = "MCP stdio stream closed while reading message";
      }
      return fail(std::move(error));
    }
    if (*status == nd::ReadStatus::End) {
      return fail(IoError{IoErrorKind::UnexpectedEof, "MCP stdio stream closed while reading message"});
    }
    if (*status == nd::ReadStatus::TooLong) {
      return fail(
          IoError{IoErrorKind::InvalidData, fmt::format("MCP stdio message exceeded {} bytes", kMaxStdioMessageBytes)});
    }
    const std::string_view text = nd::trim_line_end(line_);
    if (text.empty()) continue;
    auto value = ::json::parse(text);
    if (!value) return fail(IoError{IoErrorKind::InvalidData, value.error().text()});
    Incoming incoming = classify_incoming(*value, wait.progress);
    if (incoming.kind == IncomingKind::Notification) continue;
    if (incoming.kind == IncomingKind::ServerRequest) {
      // The server may hold back its reply until its own request is answered, so the answer goes
      // out before the next read.
      if (auto w = notify(std::move(incoming.answer), wait); !w) return fail(std::move(w.error()));
      continue;
    }
    auto reply = read_value<JsonRpcResponse<R>>(*value);
    if (!reply) return fail(IoError{IoErrorKind::InvalidData, std::move(reply.error())});
    if (reply->jsonrpc != "2.0") {
      return fail(
          IoError{IoErrorKind::InvalidData,
                  fmt::format("MCP response for {} used unsupported jsonrpc version `{}`", method, reply->jsonrpc)});
    }
    if (reply->id != id) {
      // Say request 7 timed out and 8 is now waiting: the reply to 7 is found here, dropped and
      // forgotten, and the loop reads on to 8. A second reply to 7 would then count as a mismatch.
      if (auto late = std::find(abandoned_.begin(), abandoned_.end(), reply->id); late != abandoned_.end()) {
        abandoned_.erase(late);
        continue;
      }
      return fail(
          IoError{IoErrorKind::InvalidData, fmt::format("MCP response for {} used mismatched id: expected {}, got {}",
                                                        method, id.debug_text(), reply->id.debug_text())});
    }
    return std::move(*reply);
  }
}

std::expected<bool, IoError> McpStdioProcess::has_exited() {
  // Not reaped here: the group id must stay the child's until shutdown has
  // swept the rest of the group.
  auto exited = child_.wait_for_exit(std::nullopt);
  if (!exited) return std::unexpected(from_process_error(exited.error()));
  return *exited;
}

// The flag makes a second call, such as the destructor's after an explicit shutdown, do nothing.
// With a stubborn child the two waits can take twice exit_grace_.
void McpStdioProcess::shutdown() {
  if (shut_down_) return;
  shut_down_ = true;
  // End of input is the first cue to exit; SIGTERM follows only if the child is still running
  // after the grace period.
  child_.close_stdin();
  auto exited = child_.wait_for_exit(Clock::now() + exit_grace_);
  if (exited && !*exited) {
    (void)child_.kill(SIGTERM);
    (void)child_.wait_for_exit(Clock::now() + exit_grace_);
  }
  // SIGKILL to whatever is left of the group (grandchildren included), then
  // the reap.
  (void)child_.terminate(std::chrono::milliseconds(0));
  // What it wrote before it ended is read to the end; a grandchild that
  // left the group and keeps the pipe open does not hold the shutdown.
  if (stderr_reader_.joinable()) {
    // The abort makes the reader's read_some return, so the join below cannot hang. The join
    // itself is required: the thread uses child_, and a std::thread still joinable at destruction
    // ends the program.
    if (stderr_done_.wait_for(kStderrDrainGrace) != std::future_status::ready) stderr_stop_.abort();
    stderr_reader_.join();
  }
}

std::expected<std::unique_ptr<McpStdioProcess>, IoError> spawn_mcp_stdio_process(
    const mcp_client::McpClientBootstrap& bootstrap, const McpConnectOptions& options) {
  const auto* stdio = bootstrap.transport.stdio();
  if (stdio == nullptr) {
    return std::unexpected(
        IoError{IoErrorKind::InvalidInput, fmt::format("MCP bootstrap transport for {} is not stdio: {}",
                                                       bootstrap.server_name, bootstrap.transport.debug_text())});
  }
  return McpStdioProcess::spawn(*stdio, options);
}

}  // namespace runtime::mcp_stdio
