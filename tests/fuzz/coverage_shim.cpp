// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc:
// every instrumented block calls __sanitizer_cov_trace_pc, which here hashes
// (previous PC, PC) pairs into 8-bit counters that libFuzzer reads like its
// own inline counters. (libFuzzer's own definition of the function is
// weakened by the build, so this one stands.) Built without instrumentation.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kCounters = 1 << 18;
std::uint8_t counters[kCounters];
std::uintptr_t pcs[2 * kCounters];  // (pseudo PC, flags) pairs, one per counter

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kCounters);
    __sanitizer_cov_pcs_init(pcs, pcs + 2 * kCounters);
  }
} registered;

thread_local std::uintptr_t previous = 0;

}  // namespace

extern "C" __attribute__((no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uintptr_t h = ((pc >> 1) ^ previous) * 0x9E3779B97F4A7C15ULL;
  previous = pc >> 1;
  ++counters[(h >> 40) & (kCounters - 1)];
}

// GCC also traces floating-point comparisons, which libFuzzer has no hook for.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}
