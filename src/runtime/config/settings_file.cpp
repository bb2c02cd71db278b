#include "runtime/config/settings_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "support/text.h"

namespace runtime::config {

using runtime::json::JsonValue;

namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

ConfigError os_error(const std::filesystem::path& path, int err) {
  return ConfigError::io(fmt::format("{}: {}", path.string(), std::strerror(err)),
                         std::error_code(err, std::system_category()));
}

}  // namespace

std::expected<std::optional<std::string>, ConfigError> read_text_file(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(os_error(path, errno));
  }
  std::string text;
  char buffer[8192];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(path, err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!support::text::is_valid_utf8(text)) {
    return std::unexpected(
        ConfigError::io(fmt::format("{}: stream did not contain valid UTF-8", path.string()),
                        std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<std::optional<ParsedConfigFile>, ConfigError> read_settings_file(
    const std::filesystem::path& path) {
  auto text = read_text_file(path);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::optional<ParsedConfigFile>();
  ParsedConfigFile file{std::move(**text), {}};
  if (is_blank(file.text)) return std::optional<ParsedConfigFile>(std::move(file));
  auto parsed = JsonValue::parse(file.text);
  if (!parsed) {
    return std::unexpected(
        ConfigError::parse(fmt::format("{}: {}", path.string(), parsed.error().message)));
  }
  JsonValue::Object* object = parsed->as_object();
  if (object == nullptr) {
    return std::unexpected(ConfigError::parse(
        fmt::format("{}: top-level settings value must be a JSON object", path.string())));
  }
  file.object = std::move(*object);
  return std::optional<ParsedConfigFile>(std::move(file));
}

}  // namespace runtime::config
