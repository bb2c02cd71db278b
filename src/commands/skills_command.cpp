#include "commands/skills_command.h"

#include "support/text.h"

namespace commands {

std::optional<std::string> classify_skills_slash_command(const std::optional<std::string>& args) {
  if (!args) return std::nullopt;
  std::string_view text = support::text::trim_unicode_ws(*args);
  if (text.empty() || text == "-h" || text == "--help" || text == "list" || text == "help" || text == "install" ||
      text.rfind("install ", 0) == 0) {
    return std::nullopt;
  }
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  return "$" + std::string(text);
}

}  // namespace commands
