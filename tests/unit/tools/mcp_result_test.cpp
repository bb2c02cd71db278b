// An MCP tool's result as the model gets it: the session's output text, and
// the request blocks made of it again.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/mcp_result.h"

namespace {

namespace mm = runtime::mcp_server_manager;
using api::types::ToolResultContentBlock;

// The type is held apart from the other fields. When an item falls back to JSON the two are put
// together again, which is why the expected texts below contain a `type` key that the data map
// lacks.
mm::McpToolCallContent content_item(std::string type, std::map<std::string, nlohmann::json> data) {
  return mm::McpToolCallContent{std::move(type), std::move(data)};
}

// Sets the content and structured content and leaves the rest of the result at its defaults.
mm::McpToolCallResult result_of(std::vector<mm::McpToolCallContent> content,
                                std::optional<nlohmann::json> structured = std::nullopt) {
  mm::McpToolCallResult result;
  result.content = std::move(content);
  result.structured_content = std::move(structured);
  return result;
}

// What the request holds: "text:…", "image:mime:data", "json:…".
std::vector<std::string> shown(const std::vector<ToolResultContentBlock>& blocks) {
  // Image data is written out in full, so a block whose base64 was cut or changed on the way would
  // not compare equal.
  std::vector<std::string> out;
  for (const auto& b : blocks) {
    if (const auto* t = std::get_if<ToolResultContentBlock::Text>(&b.value)) out.push_back("text:" + t->text);
    else if (const auto* i = std::get_if<ToolResultContentBlock::Image>(&b.value))
      out.push_back("image:" + i->source.media_type + ":" + i->source.data);
    else out.push_back("json");
  }
  return out;
}

// Each case is a round trip: the result becomes text, and the blocks are then made from that text
// alone. An image therefore has to survive as one line of text holding its type and data.
TEST(McpToolResult, ContentItemsToTextAndBackToBlocks) {
  struct Case {
    std::string name;
    mm::McpToolCallResult result;
    std::string text;
    std::vector<std::string> blocks;
  };
  // The byte count is the decoded size: `iVBORw0KGgo=` is 12 characters with one pad, so 12 / 4 *
  // 3 - 1 = 8, and `AAAA` gives 3. Text items next to each other merge into one block, while an
  // image line splits the text around it and the newlines beside it are dropped. An empty result
  // still yields one empty text block, not an empty list.
  const std::vector<Case> cases = {
      {"text items joined",
       result_of({content_item("text", {{"text", "one"}}), content_item("text", {{"text", "two"}})}),
       "one\ntwo",
       {"text:one\ntwo"}},
      {"text, image, text",
       result_of({content_item("text", {{"text", "look:"}}),
                  content_item("image", {{"data", "iVBORw0KGgo="}, {"mimeType", "image/png"}}),
                  content_item("text", {{"text", "that was it"}})}),
       "look:\n[image image/png, 8 bytes] data:image/png;base64,iVBORw0KGgo=\nthat was it",
       {"text:look:", "image:image/png:iVBORw0KGgo=", "text:that was it"}},
      {"an image alone",
       result_of({content_item("image", {{"data", "AAAA"}, {"mimeType", "image/jpeg"}})}),
       "[image image/jpeg, 3 bytes] data:image/jpeg;base64,AAAA",
       {"image:image/jpeg:AAAA"}},
      {"no block form keeps its JSON",
       result_of({content_item("resource", {{"resource", {{"uri", "file:///a"}, {"text", "x"}}}})}),
       R"({"resource":{"text":"x","uri":"file:///a"},"type":"resource"})",
       {R"(text:{"resource":{"text":"x","uri":"file:///a"},"type":"resource"})"}},
      {"an image without a type is no image",
       result_of({content_item("image", {{"data", "AAAA"}})}),
       R"({"data":"AAAA","type":"image"})",
       {R"(text:{"data":"AAAA","type":"image"})"}},
      {"only structured content", result_of({}, nlohmann::json{{"sum", 5}}), R"({"sum":5})", {R"(text:{"sum":5})"}},
      {"nothing", result_of({}), "", {"text:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = tools::mcp_tool_result_text(c.result);
    EXPECT_EQ(text, c.text);
    // The `mcp__` name matters here: the same text under another tool's name would not be searched
    // for image lines.
    EXPECT_EQ(shown(tools::tool_result_content("mcp__srv__tool", text)), c.blocks);
  }
}

TEST(McpToolResult, OnlyMcpToolsAndWellFormedLinesBecomeImages) {
  // Built with the real formatter, so the checks below follow the line format if it changes.
  const std::string line = tools::mcp_image_line("image/png", "iVBORw0KGgo=");
  // Another tool's output that happens to hold such a line stays text.
  EXPECT_EQ(shown(tools::tool_result_content("read_file", line)), std::vector<std::string>{"text:" + line});
  // The generic `MCPTool` name counts as an MCP tool too, although it lacks the `mcp__` prefix.
  EXPECT_EQ(shown(tools::tool_result_content("MCPTool", line)), std::vector<std::string>{"image:image/png:iVBORw0KGgo="});
  // Near misses of the line format: no byte count and data that is not base64, no count and an
  // empty media type, no `data:` before the type, and a space before the bracket. They must come
  // back unchanged as text, with nothing dropped.
  for (const std::string bad : {"[image image/png] data:image/png;base64,not base64!", "[image x] data:;base64,AAAA",
                                "[image image/png, 1 bytes] image/png;base64,AAAA", " [image a, 1 bytes] data:a;base64,AAAA"}) {
    EXPECT_EQ(shown(tools::tool_result_content("mcp__s__t", bad)), std::vector<std::string>{"text:" + bad}) << bad;
  }
  // Over the one-image limit: a line that says so, not a failing request.
  const std::string big(8 * 1024 * 1024, 'A');
  auto blocks = shown(tools::tool_result_content("mcp__s__t", tools::mcp_image_line("image/png", big)));
  EXPECT_EQ(blocks, std::vector<std::string>{"text:[image: image/png, 6291456 bytes, over the 5242880 byte limit for "
                                             "one image, left out]"});
}

TEST(McpToolResult, ProvidersWithoutImagesGetAPlaceholderLine) {
  // Blocks are joined by a newline, and the image leaves its type and decoded size behind in place
  // of its data.
  std::vector<ToolResultContentBlock> blocks = {
      {ToolResultContentBlock::Text{"before"}},
      {ToolResultContentBlock::Image{{"base64", "image/png", "iVBORw0KGgo="}}},
  };
  EXPECT_EQ(api::types::flatten_tool_result(blocks), "before\n[image: image/png, 8 bytes, not shown to this model]");
}

// For a model that takes no images, a user's image and a tool result's
// become the same line; everything else stays as it was.
TEST(McpToolResult, ImagesAsTextForAModelWithoutVision) {
  using api::types::InputContentBlock;
  const api::types::ImageSource png{"base64", "image/png", "iVBORw0KGgo="};
  // One image sits directly in a message and the other inside a tool result, so the conversion has
  // to go down into the nested blocks as well.
  std::vector<api::types::InputMessage> messages = {
      {"user", {{InputContentBlock::Text{"look"}}, {InputContentBlock::Image{png}}}},
      {"user",
       {{InputContentBlock::ToolResult{
           "t1", {{ToolResultContentBlock::Image{png}}, {ToolResultContentBlock::Text{"after"}}}, false}}}},
  };
  // Changes the messages in place.
  api::types::images_as_text(messages);
  const std::string line = "[image: image/png, 8 bytes, not shown to this model]";
  const std::vector<api::types::InputMessage> expected = {
      {"user", {{InputContentBlock::Text{"look"}}, {InputContentBlock::Text{line}}}},
      {"user",
       {{InputContentBlock::ToolResult{
           "t1", {{ToolResultContentBlock::Text{line}}, {ToolResultContentBlock::Text{"after"}}}, false}}}},
  };
  // Comparing whole messages also covers what must not change: the roles, the id `t1`, the flag
  // after the blocks, and the order of the text around each image.
  EXPECT_EQ(messages, expected);
}

}  // namespace
