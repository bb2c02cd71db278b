/*
 * Maps settings scopes to fixed names and builds the Io and Parse errors, whose debug form wraps
 * the quoted message in the kind's name.
 */
#include "runtime/config/config_error.h"

#include <fmt/format.h>

#include "support/text.h"

namespace runtime::config {

std::string_view debug_name(ConfigSource source) {
  switch (source) {
    case ConfigSource::User:
      return "User";
    case ConfigSource::Project:
      return "Project";
    case ConfigSource::Local:
      return "Local";
  }
  // Reached only when the value matches no enumerator; the user scope then stands in.
  return "User";
}

std::string_view report_label(ConfigSource source) {
  switch (source) {
    case ConfigSource::User:
      return "user";
    case ConfigSource::Project:
      return "project";
    case ConfigSource::Local:
      return "local";
  }
  return "user";
}

ConfigError ConfigError::io(std::string message, std::error_code code) {
  return ConfigError{Kind::Io, std::move(message), code};
}

// file_missing stays false here; code reporting an absent file sets it on the returned error.
ConfigError ConfigError::parse(std::string message) {
  return ConfigError{Kind::Parse, std::move(message), {}};
}


std::string ConfigError::debug() const {
  return fmt::format("{}({})", kind == Kind::Io ? "Io" : "Parse", support::text::debug_quote(message));
}

}  // namespace runtime::config
