// Names the calling thread by its role ("agent-job", "rpc-pool"), so a
// debugger, top -H and a sanitizer report tell velq's threads apart. A new
// thread otherwise inherits its creator's name.
#pragma once

#include <string_view>

namespace support {

// Linux keeps 15 bytes of a name; longer names are cut. Never fails.
void name_this_thread(std::string_view name);

}  // namespace support
