#pragma once

#include <optional>
#include <string>

namespace commands {

// The /skills argument text as a skill invocation: none for absent or empty
// text and for the listing words ("-h", "--help", "list", "help", "install",
// "install ..."); otherwise "$" and the trimmed text without leading "/".
std::optional<std::string> classify_skills_slash_command(const std::optional<std::string>& args);

}  // namespace commands
