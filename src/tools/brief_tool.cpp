/*
 * Checks a message, resolves its attachments in order and returns both as JSON with the sending
 * time. The first attachment that cannot be resolved or stat'ed fails the whole call with the
 * system's text, so a partial list is not returned.
 */
#include "tools/brief_tool.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/text.h"
#include "tools/dispatch.h"

namespace tools {

bool is_image_path(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".png" is no image, "photo.PNG" is one.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  if (!support::text::is_valid_utf8(ext)) return false;
  const std::string lowered = support::text::to_ascii_lower(ext);
  for (std::string_view image : {"png", "jpg", "gif", "bmp", "svg", "jpeg", "webp"})
    if (lowered == image) return true;
  return false;
}

std::string brief_timestamp() {
  auto command = support::process::Command::argv({"date", "-u", "+%Y-%m-%dT%H:%M:%SZ"});
  support::process::RunOptions options;
  // The deadline keeps a hanging date command from blocking the message; any failure of the
  // command leads to the clock below.
  options.deadline = support::process::Clock::now() + std::chrono::seconds(5);
  options.max_capture_bytes = 4096;
  if (auto run = support::process::run(command, options); run && run->status.success())
    return std::string(support::text::trim_unicode_ws(support::text::to_utf8_lossy(run->stdout_bytes)));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 and not a negative number.
  return fmt::format("{}", seconds < 0 ? 0 : seconds);
}

ToolResult run_brief(BriefInput input) {
  if (support::text::trim_unicode_ws(input.message).empty())
    return std::unexpected(std::string("message must not be empty"));
  // Stays null when no list was given, while an empty list becomes [].
  nlohmann::ordered_json attachments = nullptr;
  if (input.attachments) {
    attachments = nlohmann::ordered_json::array();
    for (const std::string& path : *input.attachments) {
      std::error_code ec;
      // Needs an existing file and resolves symbolic links, so path, size and image flag describe
      // the target: a link "a" to "b.png" counts as an image.
      const auto canonical = std::filesystem::canonical(path, ec);
      if (ec) return std::unexpected(ec.message());
      struct stat st {};
      if (::stat(canonical.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()).message());
      nlohmann::ordered_json a;
      a["path"] = support::text::to_utf8_lossy(canonical.string());
      a["size"] = static_cast<std::uint64_t>(st.st_size);
      a["isImage"] = is_image_path(canonical.string());
      attachments.push_back(std::move(a));
    }
  }
  nlohmann::ordered_json out;
  out["message"] = input.message;
  out["attachments"] = std::move(attachments);
  out["sentAt"] = brief_timestamp();
  return to_pretty_json(out);
}

}  // namespace tools
