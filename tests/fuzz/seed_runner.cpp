// A stand-in for libFuzzer's driver, so every harness builds and runs with
// the ordinary test tree: one binary holds them all (fuzz_target.h), and a
// run takes one of them, feeds it every seed once, then seeds mutated at
// random (a fixed PRNG seed, so a failure replays) until the time is up.
// The sanitizers of the debug tree report what goes wrong; the exit status
// is theirs. Real fuzzing uses tests/fuzz/build.sh.
//
//   fuzz_seeds TARGET [--seconds 1] DIR...
//   fuzz_seeds --list
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_target.h"

namespace {

std::map<std::string, velq_fuzz::Target>& targets() {
  static std::map<std::string, velq_fuzz::Target> all;
  return all;
}

struct Rng {
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

velq_fuzz::Target chosen = nullptr;

void run(const std::string& input) { chosen(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()); }

// One change of the kinds that matter to the readers: a byte flipped, a
// structural byte put in (JSON, event streams, Markdown, shell, cron), a
// piece cut out or repeated, two seeds joined.
std::string mutate(const std::vector<std::string>& seeds, Rng& rng) {
  std::string s = seeds[rng.below(seeds.size())];
  static constexpr char kBytes[] = "{}[]\":,\\0123456789-+.eEtfnul \n\r\t\x80\xff*#|`>_~;&$()'/?";
  const int edits = 1 + static_cast<int>(rng.below(4));
  for (int i = 0; i < edits; ++i) {
    const std::size_t at = rng.below(s.size() + 1);
    switch (rng.below(6)) {
      case 0:
        if (!s.empty()) s[rng.below(s.size())] ^= static_cast<char>(1u << rng.below(8));
        break;
      case 1: s.insert(at, 1, kBytes[rng.below(sizeof kBytes - 1)]); break;
      case 2: s.erase(at, rng.below(8)); break;
      case 3: s.insert(at, s.substr(at, rng.below(16))); break;
      case 4: s.resize(at); break;
      default: s += seeds[rng.below(seeds.size())]; break;
    }
  }
  return s;
}

}  // namespace

bool velq_fuzz::register_target(const char* name, Target target) {
  targets().emplace(name, target);
  return true;
}

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
    for (const auto& [name, target] : targets()) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (argc < 2 || !targets().contains(argv[1])) {
    std::fprintf(stderr, "usage: fuzz_seeds TARGET [--seconds S] DIR... (fuzz_seeds --list names them)\n");
    return 2;
  }
  chosen = targets().at(argv[1]);
  double seconds = 1;
  std::vector<std::string> seeds;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
      continue;
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(argv[i], ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (ec) {
      std::fprintf(stderr, "seed_runner: %s: %s\n", argv[i], ec.message().c_str());
      return 2;
    }
  }
  if (seeds.empty()) {
    std::fprintf(stderr, "seed_runner: no seeds\n");
    return 2;
  }
  run("");
  for (const auto& seed : seeds) run(seed);
  Rng rng;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = seeds.size() + 1;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 64; ++i, ++runs) run(mutate(seeds, rng));
  }
  std::printf("seed_runner: %zu seeds, %llu runs\n", seeds.size(), static_cast<unsigned long long>(runs));
  return 0;
}
