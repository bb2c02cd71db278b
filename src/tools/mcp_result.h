// What an MCP tool's result becomes for the model. Text items stay text and
// image items become images (for providers that take them); only what has
// no block form keeps its JSON. The result travels through the session as
// one output text, so an image is written there as one line of its own
// (mcp_image_line) and made an image block again when the request is built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "runtime/mcp/records.h"

namespace tools {

// "[image {mime}, {n} bytes] data:{mime};base64,{data}": readable as text,
// and found again by tool_result_content.
std::string mcp_image_line(std::string_view mime_type, std::string_view base64);

// The items in order, one or more lines each, joined by "\n": a text item's
// text, an image item's mcp_image_line, any other item as compact JSON. No
// item at all: the structured content as compact JSON, else "".
std::string mcp_tool_result_text(const runtime::mcp_server_manager::McpToolCallResult& result);

// True for the names under which MCP tools run ("mcp__..." and MCPTool):
// only their results are read for image lines.
bool is_mcp_tool_name(std::string_view tool_name);

// One text block for the output, or, for an MCP tool's output holding
// image lines, its text and image blocks in order. An image over the
// request limit for one image stays a text line saying so.
std::vector<api::types::ToolResultContentBlock> tool_result_content(std::string_view tool_name,
                                                                    std::string_view output);

}  // namespace tools
