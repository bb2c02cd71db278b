// The shell tool's input for a command, as the model sends it.
#pragma once

#include <string>
#include <string_view>

namespace runtime::permissions::testing {

// {"command": "<command>"} with the JSON escapes the command needs.
inline std::string cmd(std::string_view command) {
  std::string out = R"({"command":")";
  for (char c : command) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"}";
}

}  // namespace runtime::permissions::testing
