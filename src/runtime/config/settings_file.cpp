/*
 * Reads a settings-style JSON file in two steps: read_text_file fetches the text and checks its
 * encoding, then read_settings_file parses it and takes out the top-level object. A missing file
 * is a success without a value, so callers check two layers: the expected for failure, the
 * optional for absence.
 */
#include "runtime/config/settings_file.h"

#include <fmt/format.h>

#include "runtime/session/json_location.h"
#include "support/small_file.h"
#include "support/text.h"

namespace runtime::config {

using runtime::json::JsonValue;

namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

}  // namespace

std::expected<std::optional<std::string>, ConfigError> read_text_file(
    const std::filesystem::path& path) {
  auto text = support::read_small_file(path);
  if (!text) {
    const support::FileError& e = text.error();
    // Tested before the error kind, so that a missing file does not end up as an Io error.
    if (e.missing()) return std::optional<std::string>();
    // A FIFO, a device or a huge file where a settings file belongs is a
    // broken settings file, not a failing disk.
    if (e.kind != support::FileError::Kind::os) return std::unexpected(ConfigError::parse(e.message()));
    return std::unexpected(ConfigError::io(e.message(), e.code));
  }
  if (!support::text::is_valid_utf8(*text)) {
    return std::unexpected(
        ConfigError::io(fmt::format("{}: stream did not contain valid UTF-8", path.string()),
                        std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::optional<std::string>(std::move(*text));
}

std::expected<std::optional<ParsedConfigFile>, ConfigError> read_settings_file(
    const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<ParsedConfigFile>();
  ParsedConfigFile file{std::move(**text), {}};
  // The JSON parser would reject blank text, so it returns here with its text kept and an empty
  // object.
  if (is_blank(file.text)) return std::optional<ParsedConfigFile>(std::move(file));
  auto parsed = JsonValue::parse(file.text);
  if (!parsed) {
    // The location is worked out from the same text and stands between the path and the parser's
    // message.
    return std::unexpected(ConfigError::parse(fmt::format(
        "{}:{}: {}", path.string(), runtime::json::json_error_location(file.text), parsed.error().message)));
  }
  JsonValue::Object* object = parsed->as_object();
  if (object == nullptr) {
    return std::unexpected(ConfigError::parse(
        fmt::format("{}: top-level settings value must be a JSON object", path.string())));
  }
  // `object` points into `parsed`, which ends with this call, so the content is moved out;
  // file.text still holds the full source.
  file.object = std::move(*object);
  return std::optional<ParsedConfigFile>(std::move(file));
}

}  // namespace runtime::config
