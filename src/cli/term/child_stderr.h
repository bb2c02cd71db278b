// The standard error of velq's long-lived children (the MCP stdio servers)
// when velq's own is a terminal. velq reads it through a pipe instead of
// handing the child its terminal: a child that holds the terminal may change
// its mode (node puts back, when it ends, the mode it saw when it started,
// which leaves a running full-screen interface in cooked mode), and what it
// writes would land on the interface's frame.
//
// Each line goes to velq's standard error, or, while a ChildStderrRoute
// lives, to the route's sink (the full-screen interface shows it above its
// live area). Thread-safe: lines come from the children's reader threads.
#pragma once

#include <functional>
#include <string_view>

namespace velq::term {

// Whether children's standard error is read by velq: velq's own standard
// error is a terminal.
bool child_stderr_is_read();

// One line of a child's standard error, without its line feed.
void write_child_stderr_line(std::string_view line);

// Sends the lines to `sink` for the route's lifetime (routes do not nest;
// the newest wins until it ends).
class ChildStderrRoute {
 public:
  explicit ChildStderrRoute(std::function<void(std::string_view)> sink);
  ~ChildStderrRoute();
  ChildStderrRoute(const ChildStderrRoute&) = delete;
  ChildStderrRoute& operator=(const ChildStderrRoute&) = delete;
};

}  // namespace velq::term
