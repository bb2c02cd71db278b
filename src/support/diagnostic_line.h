// The lines velq writes on standard error of its own accord while a request
// runs (the retry notices). They go to standard error, or, while a
// DiagnosticLineRoute lives, to the route's sink: the classic REPL takes its
// spinner line away first, so a notice stands on a line of its own.
// Thread-safe: lines come from the request's thread.
#pragma once

#include <functional>
#include <string_view>

namespace support {

// One line, its line feed included.
void write_diagnostic_line(std::string_view line);

// Sends the lines to `sink` for the route's lifetime (routes do not nest;
// the newest wins until it ends).
class DiagnosticLineRoute {
 public:
  explicit DiagnosticLineRoute(std::function<void(std::string_view)> sink);
  ~DiagnosticLineRoute();
  DiagnosticLineRoute(const DiagnosticLineRoute&) = delete;
  DiagnosticLineRoute& operator=(const DiagnosticLineRoute&) = delete;
};

}  // namespace support
