// Where sub-agent work reports what it cannot hand back: whole lines on
// standard error, each in one write so other threads' output does not tear
// it. Tests pass a sink of their own.
#pragma once

#include <functional>
#include <string>

namespace tools {

// Receives one line without its line feed.
using WarningSink = std::function<void(const std::string& line)>;

// Writes the line and a line feed to standard error in one write.
void warn_to_stderr(const std::string& line);

}  // namespace tools
