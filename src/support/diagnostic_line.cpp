/*
 * Passes each line to the installed sink, or to standard error when there is none, with one mutex
 * guarding both.
 */
#include "support/diagnostic_line.h"

#include <cstdio>
#include <mutex>
#include <utility>

namespace support {
namespace {

std::mutex g_mutex;
std::function<void(std::string_view)> g_sink;

}  // namespace

void write_diagnostic_line(std::string_view line) {
  std::lock_guard lock(g_mutex);
  if (g_sink) {
    // Runs with the mutex held, so a sink that calls write_diagnostic_line itself would deadlock.
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
}

DiagnosticLineRoute::DiagnosticLineRoute(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mutex);
  g_sink = std::move(sink);
}

DiagnosticLineRoute::~DiagnosticLineRoute() {
  std::lock_guard lock(g_mutex);
  g_sink = nullptr;
}

}  // namespace support
