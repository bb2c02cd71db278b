// A line of velq's own on standard error (the protocol owns standard output).
#pragma once

#include <cstdio>
#include <string>

namespace velq::acp {

inline void stderr_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace velq::acp
