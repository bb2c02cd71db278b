/*
 * Joins text and line feed first, so one write carries both; its result is ignored.
 */
#include "tools/agents/diagnostics.h"

#include <unistd.h>

namespace tools {

void warn_to_stderr(const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace tools
