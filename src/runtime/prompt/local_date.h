// Today's date for the system prompt.
#pragma once

#include <string>

namespace runtime::time {

// The local date as "%Y-%m-%d".
std::string today_local();

}  // namespace runtime::time
