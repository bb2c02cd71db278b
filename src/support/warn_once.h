// A warning line on standard error, once per process: a bad definition file
// read by every listing and every turn is reported the first time only.
#pragma once

#include <string>

namespace support {

// Writes `line` and a line feed to standard error unless this exact line
// was written before. Thread-safe.
void warn_once(const std::string& line);

}  // namespace support
