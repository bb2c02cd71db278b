#pragma once

#include <string>

namespace velq::cli {

// "velq {version}": the text of -V/--version, without the line feed.
std::string version_line();

}  // namespace velq::cli
