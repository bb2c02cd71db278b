// The scope and the error shared by every settings reader.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace runtime::config {

// Where a settings file sits, in precedence order.
enum class ConfigSource { User, Project, Local };

// "User", "Project", "Local" (the variant name).
std::string_view debug_name(ConfigSource source);
// "user", "project", "local": the form used in reports.
std::string_view report_label(ConfigSource source);

// The error of every settings, MCP-settings and provider-file operation.
// Its display text is the message alone.
struct ConfigError {
  enum class Kind { Io, Parse };

  Kind kind = Kind::Parse;
  std::string message;
  // Set for Io errors that came from the operating system.
  std::error_code code;
  // Parse: the file itself is absent (velloq.json), so callers can name the
  // failure without reading its text.
  bool file_missing = false;

  static ConfigError io(std::string message, std::error_code code = {});
  static ConfigError parse(std::string message);

  const std::string& display() const { return message; }
  // Io("...") or Parse("...").
  std::string debug() const;

  bool operator==(const ConfigError&) const = default;
};

}  // namespace runtime::config
