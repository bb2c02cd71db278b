#include "cli/term/child_stderr.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

#include "cli/render/neutralize.h"

namespace velq::term {

namespace {

std::mutex g_route_mutex;
std::function<void(std::string_view)> g_route;

}  // namespace

bool child_stderr_is_read() { return ::isatty(STDERR_FILENO) == 1; }

void write_child_stderr_line(std::string_view line) {
  // The child's text is outside text: nothing in it may move the cursor or
  // change the terminal's state.
  std::string text = render::neutralize(line, render::LineBreaks::visible);
  std::function<void(std::string_view)> route;
  {
    std::lock_guard lock(g_route_mutex);
    route = g_route;
  }
  if (route) {
    route(text);
    return;
  }
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

ChildStderrRoute::ChildStderrRoute(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_route_mutex);
  g_route = std::move(sink);
}

ChildStderrRoute::~ChildStderrRoute() {
  std::lock_guard lock(g_route_mutex);
  g_route = nullptr;
}

}  // namespace velq::term
