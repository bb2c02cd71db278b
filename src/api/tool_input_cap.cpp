#include "api/tool_input_cap.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/workspace/file_ops.h"

namespace api::tool_input_cap {

namespace {

// What a refused call keeps of its text: enough for the path it names.
constexpr std::size_t kKeptPrefixBytes = 4096;

}  // namespace

std::optional<std::size_t> streamed_input_limit(std::string_view tool_name) {
  if (tool_name != "write_file" && tool_name != "edit_file") return std::nullopt;
  // Twice the content, for its escapes, and room for the other fields.
  return 2 * runtime::file_ops::kMaxFileBytes + 64 * 1024;
}

std::string refused_input_json(std::string_view tool_name, std::string_view prefix, std::size_t bytes,
                               std::size_t max_bytes) {
  // Shaped as the tool's own input, so the permission check reads the path
  // as it would; the executor answers the refusal before any handler runs,
  // and the empty texts could change nothing even if one did.
  nlohmann::json input = {{"input_too_large", {{"bytes", bytes}, {"max_bytes", max_bytes}}}, {"path", ""}};
  if (tool_name == "edit_file") {
    input["old_string"] = "";
    input["new_string"] = "";
  } else {
    input["content"] = "";
  }
  // The path, when the part that arrived names it whole: what a permission
  // rule or a reader of the transcript looks for.
  const std::size_t key = prefix.find("\"path\"");
  if (key != std::string_view::npos) {
    std::size_t at = prefix.find_first_not_of(" \t\r\n", key + 6);
    if (at != std::string_view::npos && prefix[at] == ':') {
      at = prefix.find_first_not_of(" \t\r\n", at + 1);
      if (at != std::string_view::npos && prefix[at] == '"') {
        for (std::size_t end = at + 1; end < prefix.size(); ++end) {
          if (prefix[end] == '\\') {
            ++end;
            continue;
          }
          if (prefix[end] != '"') continue;
          try {
            auto path = nlohmann::json::parse(prefix.substr(at, end - at + 1));
            if (path.is_string()) input["path"] = std::move(path);
          } catch (const nlohmann::json::exception&) {
          }
          break;
        }
      }
    }
  }
  return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void StreamedToolInput::append(std::string_view tool_name, std::string_view piece) {
  if (refused_bytes_ > 0) {
    refused_bytes_ += piece.size();
    return;
  }
  const auto limit = streamed_input_limit(tool_name);
  if (!limit || text_.size() + piece.size() <= *limit) {
    text_ += piece;
    return;
  }
  refused_bytes_ = text_.size() + piece.size();
  if (text_.size() < kKeptPrefixBytes) text_.append(piece.substr(0, kKeptPrefixBytes - text_.size()));
  text_.resize(std::min(text_.size(), kKeptPrefixBytes));
  text_.shrink_to_fit();
}

std::string StreamedToolInput::take(std::string_view tool_name) && {
  if (refused_bytes_ == 0) return std::move(text_);
  return refused_input_json(tool_name, text_, refused_bytes_, streamed_input_limit(tool_name).value_or(0));
}

}  // namespace api::tool_input_cap
