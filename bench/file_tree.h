// A generated source tree for the search benchmarks: 100,000 files in
// 1,000 folders three levels deep, a mix of .rs, .cpp, .md and .txt files of
// 10 to 60 short lines, about 1% holding the word "needle_<n>". Built once
// per process in a temporary folder and removed at exit.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/process.h"

namespace bench_tree {

inline constexpr int kFiles = 100000;

struct Tree {
  std::filesystem::path root;
  Tree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velq-bench-tree-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    std::mt19937 rng(42);
    static const char* exts[] = {".rs", ".cpp", ".md", ".txt"};
    static const char* words[] = {"let", "value", "return", "struct", "impl", "fn", "match", "self", "config",
                                  "buffer", "index", "size", "error", "result", "path", "string"};
    int n = 0;
    for (int a = 0; a < 10; ++a)
      for (int b = 0; b < 10; ++b)
        for (int c = 0; c < 10; ++c) {
          const auto dir = root / ("mod" + std::to_string(a)) / ("pkg" + std::to_string(b)) / ("src" + std::to_string(c));
          std::filesystem::create_directories(dir);
          for (int f = 0; f < kFiles / 1000; ++f, ++n) {
            std::string text;
            const int lines = 10 + static_cast<int>(rng() % 50);
            for (int l = 0; l < lines; ++l) {
              const int count = 3 + static_cast<int>(rng() % 8);
              text += "    ";
              for (int w = 0; w < count; ++w) {
                text += words[rng() % std::size(words)];
                text += w + 1 < count ? ' ' : ';';
              }
              if (rng() % 4000 == 0) text += " // needle_" + std::to_string(n);
              text += '\n';
            }
            std::ofstream(dir / ("file" + std::to_string(f) + exts[f % 4])) << text;
          }
        }
  }
  ~Tree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

inline Tree& tree() {
  static Tree t;
  return t;
}

// Wall seconds of one run of `argv`, output captured and dropped.
inline double run_seconds(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  auto r = support::process::run(support::process::Command::argv(argv));
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), r.error().message.c_str());
    return 0;
  }
  return s;
}

template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    v.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace bench_tree
