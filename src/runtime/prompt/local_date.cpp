/*
 * Formats the current time as a calendar date in the process's local time zone, not UTC.
 */
#include "runtime/prompt/local_date.h"

#include <ctime>

namespace runtime::time {

std::string today_local() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return std::string(buf, n);
}

}  // namespace runtime::time
