/*
 * Flattens an MCP result into one output text and later splits such a text into blocks again.
 * mcp_tool_result_text writes image items through mcp_image_line, and tool_result_content finds
 * them line by line through image_of_line. The line format is thus a contract between the two: a
 * change to the writer needs the same change in the reader. Both sides also require base64_text to
 * accept the data.
 */
#include "tools/mcp_result.h"

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tools {

namespace mm = runtime::mcp_server_manager;
using api::types::ToolResultContentBlock;

namespace {

// Anthropic's limit for one image; above it the request would fail.
constexpr std::size_t kMaxImageBytes = 5 * 1024 * 1024;

// Each 4 characters stand for 3 bytes, less one per padding sign: "QUJDRA==" has 8 characters, so
// 6 - 2 = 4 bytes. This expects padded text in whole groups of four.
std::size_t decoded_size(std::string_view base64) {
  std::size_t bytes = base64.size() / 4 * 3;
  if (base64.ends_with("==")) bytes -= 2;
  else if (base64.ends_with("=")) bytes -= 1;
  return bytes;
}

// Checks the characters only, not the length or the place of the padding. Refusing line breaks
// matters most, because an image must stay on one line to be found again.
bool base64_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return false;
  }
  return true;
}

// The pointer refers into the item and is valid only while its data is unchanged. A missing key
// and a value that is not a string both give null.
const std::string* string_of(const mm::McpToolCallContent& item, const std::string& key) {
  auto it = item.data.find(key);
  return it != item.data.end() && it->second.is_string() ? &it->second.get_ref<const std::string&>() : nullptr;
}

// The image of one line written by mcp_image_line, if it is one.
std::optional<api::types::ImageSource> image_of_line(std::string_view line) {
  if (!line.starts_with("[image ")) return std::nullopt;
  const auto data_at = line.find("] data:");
  if (data_at == std::string_view::npos) return std::nullopt;
  // Skips the 7 characters of "] data:"; 8 more are skipped after the MIME type for ";base64,". In
  // "[image image/png, 4 bytes] data:image/png;base64,QUJDRA==" the marker is at 9 in the URI,
  // giving "image/png" and "QUJDRA==". The byte count in the brackets is not read.
  std::string_view uri = line.substr(data_at + 7);
  const auto marker = uri.find(";base64,");
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  std::string_view mime = uri.substr(0, marker);
  std::string_view data = uri.substr(marker + 8);
  if (!base64_text(data)) return std::nullopt;
  return api::types::ImageSource{"base64", std::string(mime), std::string(data)};
}

}  // namespace

std::string mcp_image_line(std::string_view mime_type, std::string_view base64) {
  return fmt::format("[image {}, {} bytes] data:{};base64,{}", mime_type, decoded_size(base64), mime_type, base64);
}

std::string mcp_tool_result_text(const mm::McpToolCallResult& result) {
  std::string out;
  auto add = [&](std::string_view piece) {
    // The separator depends on text already written, not on the item's index: "" then "a" gives
    // "a", while "a" then "" gives "a\n".
    if (!out.empty()) out += '\n';
    out += piece;
  };
  for (const mm::McpToolCallContent& item : result.content) {
    if (item.type == "text") {
      if (const std::string* text = string_of(item, "text")) {
        add(*text);
        continue;
      }
    } else if (item.type == "image") {
      const std::string* data = string_of(item, "data");
      const std::string* mime = string_of(item, "mimeType");
      // An image that fails any of these tests skips the `continue` and is written as JSON below,
      // so it is not lost.
      if (data != nullptr && mime != nullptr && !mime->empty() && base64_text(*data)) {
        add(mcp_image_line(*mime, *data));
        continue;
      }
    }
    // No block form (resources, audio, links, a malformed item): its JSON.
    nlohmann::json object = nlohmann::json::object();
    object["type"] = item.type;
    for (const auto& [key, value] : item.data) object[key] = value;
    add(object.dump());
  }
  if (result.content.empty() && result.structured_content) add(result.structured_content->dump());
  return out;
}

bool is_mcp_tool_name(std::string_view tool_name) {
  return tool_name.starts_with("mcp__") || tool_name == "MCPTool";
}

std::vector<ToolResultContentBlock> tool_result_content(std::string_view tool_name, std::string_view output) {
  std::vector<ToolResultContentBlock> blocks;
  // The plain search keeps ordinary output in one block without splitting it into lines.
  if (!is_mcp_tool_name(tool_name) || output.find("[image ") == std::string_view::npos) {
    blocks.push_back({ToolResultContentBlock::Text{std::string(output)}});
    return blocks;
  }
  std::string text;
  auto flush = [&] {
    if (!text.empty()) blocks.push_back({ToolResultContentBlock::Text{std::move(text)}});
    // A moved-from string has an unspecified value, so it is cleared before more lines are
    // gathered.
    text.clear();
  };
  std::size_t start = 0;
  // Equality is allowed so that a final line break yields one last empty line: "a\n" is read as
  // "a" and "", and joins back to "a\n".
  while (start <= output.size()) {
    const auto end = output.find('\n', start);
    std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto image = image_of_line(line)) {
      flush();
      // The limit applies to decoded bytes, not to the longer base64 text. An image of exactly
      // 5242880 bytes still passes.
      if (decoded_size(image->data) > kMaxImageBytes) {
        blocks.push_back({ToolResultContentBlock::Text{fmt::format(
            "[image: {}, {} bytes, over the {} byte limit for one image, left out]", image->media_type,
            decoded_size(image->data), kMaxImageBytes)}});
      } else {
        blocks.push_back({ToolResultContentBlock::Image{std::move(*image)}});
      }
    } else {
      // Breaks are put back only between text lines. The one beside an image is dropped: "x", an
      // image line and "y" become the text "x", the image and the text "y".
      if (!text.empty()) text += '\n';
      text += line;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  flush();
  if (blocks.empty()) blocks.push_back({ToolResultContentBlock::Text{std::string()}});
  return blocks;
}

}  // namespace tools
