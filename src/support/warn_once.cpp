/*
 * Remembers each distinct line until the process ends, and writes under the same lock so that
 * concurrent warnings do not interleave.
 */
#include "support/warn_once.h"

#include <cstdio>
#include <mutex>
#include <set>

namespace support {

void warn_once(const std::string& line) {
  static std::mutex mutex;
  static std::set<std::string> written;
  std::lock_guard lock(mutex);
  if (!written.insert(line).second) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
}

}  // namespace support
