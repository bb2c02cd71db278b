/*
 * Hands pthread a terminated copy of at most 15 bytes, as it rejects longer names.
 */
#include "support/thread_name.h"

#include <pthread.h>

#include <string>

namespace support {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace support
