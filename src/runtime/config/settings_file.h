// Reading one JSON settings-style file: the layered settings files and the
// stand-alone MCP files share these rules.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/config/config_error.h"
#include "runtime/session/json_value.h"

namespace runtime::config {

struct ParsedConfigFile {
  std::string text;                         // the whole content
  runtime::json::JsonValue::Object object;  // its top-level object
};

// Nothing when the file does not exist. Empty or white-space-only text is an
// empty object. Read failures (permission, a directory, invalid UTF-8) are
// Io errors; bad JSON is "{path}: {parser message}" and a value that is not an
// object is "{path}: top-level settings value must be a JSON object".
std::expected<std::optional<ParsedConfigFile>, ConfigError> read_settings_file(
    const std::filesystem::path& path);

// Reads a whole file as UTF-8 text; nothing when it does not exist.
std::expected<std::optional<std::string>, ConfigError> read_text_file(
    const std::filesystem::path& path);

}  // namespace runtime::config
