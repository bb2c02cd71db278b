// Random (version 4) UUIDs.
#pragma once

#include <string>

namespace support::uuid {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lowercase, y in 8..b.
std::string uuid_v4();

}  // namespace support::uuid
