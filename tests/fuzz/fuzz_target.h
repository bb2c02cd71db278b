// One fuzz harness:
//
//   VELQ_FUZZ_TARGET(cron_expr) { ... reads data[0..size) ... return 0; }
//
// Built alone (tests/fuzz/build.sh) the body is libFuzzer's entry point. In
// the seed runner, which holds every harness in one binary, it registers
// under its name instead, so ctest can run each on its own seeds.
//
// A harness fails by crashing: a sanitizer report, an uncaught exception, or
// FUZZ_CHECK on a property the code promises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velq_fuzz {
using Target = int (*)(const std::uint8_t* data, std::size_t size);
bool register_target(const char* name, Target target);
}  // namespace velq_fuzz

#ifdef VELQ_SEED_RUNNER
#define VELQ_FUZZ_TARGET(name)                                             \
  static int velq_fuzz_##name(const std::uint8_t* data, std::size_t size); \
  [[maybe_unused]] static const bool velq_fuzz_registered_##name =         \
      ::velq_fuzz::register_target(#name, &velq_fuzz_##name);              \
  static int velq_fuzz_##name(const std::uint8_t* data, std::size_t size)
#else
#define VELQ_FUZZ_TARGET(name) extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
#endif

// Aborts with the broken promise, so both drivers report the input.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)
