// The one text form of an operating-system error used in messages:
// "{description} (os error {code})".
#pragma once

#include <string>
#include <system_error>

namespace support {

std::string os_error_text(int err);
std::string os_error_text(std::error_code ec);

}  // namespace support
