// Environment variables read as text.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "support/text.h"

namespace support {

// The variable's value when it is set and valid UTF-8; none otherwise.
inline std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace support
