// A path as UTF-8 text for messages and records.
#pragma once

#include <filesystem>
#include <string>

#include "support/text.h"

namespace support::text {

// The path's bytes with every invalid UTF-8 sequence replaced by U+FFFD.
inline std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace support::text
