// write_file and edit_file inputs refused by their length: the record a
// refused call stands as, the answer it gets, and edit_file's own limits.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_support/dispatch_context.h"
#include "../test_support/handler_table.h"
#include "../test_support/temp_dir.h"
#include "api/tool_input_cap.h"
#include "tools/dispatch.h"
#include "tools/file_handlers.h"

namespace tools {
namespace {

using api::tool_input_cap::refused_input_json;
using api::tool_input_cap::streamed_input_limit;

TEST(FileInputLimits, OnlyTheWritingToolsHaveAStreamedLimit) {
  ASSERT_TRUE(streamed_input_limit("write_file").has_value());
  // JSON escaping can double a text, for example a newline becomes the two bytes \n, so content at
  // the file limit may need twice its size while streaming.
  EXPECT_GE(*streamed_input_limit("write_file"), 2 * runtime::file_ops::kMaxFileBytes);
  EXPECT_EQ(streamed_input_limit("edit_file"), streamed_input_limit("write_file"));
  // The name has to match exactly: neither a prefixed name nor "Write" gets a limit.
  for (const char* other : {"read_file", "bash", "mcp__x__write_file", "Write"}) {
    EXPECT_FALSE(streamed_input_limit(other).has_value()) << other;
  }
}

// The prefix is input cut off at an arbitrary point, so it is not valid JSON as a whole. A path is
// kept only if its string was complete, with escapes decoded; a cut-off path, a number or no path
// at all gives "".
TEST(FileInputLimits, ARefusedCallKeepsItsLengthAndThePathItNamed) {
  struct Case {
    const char* prefix;
    nlohmann::json path;  // "": none kept
  };
  const Case cases[] = {
      {R"({"path": "big.txt", "content": "xxxx)", "big.txt"},
      {R"({ "path" :"a \"quoted\" \u00e9.txt","content":"x)", "a \"quoted\" \u00e9.txt"},
      {R"({"content": "xxxx)", ""},
      {R"({"path": "cut-off)", ""},
      {R"({"path": 7, "content": "x)", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // The length and the limit are passed in separately, so the record reports 52428800 bytes
    // however short the kept prefix is.
    const auto input = nlohmann::json::parse(refused_input_json("write_file", c.prefix, 52428800, 1000));
    EXPECT_EQ(input["input_too_large"], (nlohmann::json{{"bytes", 52428800}, {"max_bytes", 1000}})) << c.prefix;
    EXPECT_EQ(input["path"], c.path) << c.prefix;
    // The required field is still there but empty, so the record alone looks like a request to
    // write an empty file. That is why the refusal has to be recognised before dispatch.
    EXPECT_EQ(input["content"], "") << c.prefix;

    auto error = refused_input_error("write_file", input);
    ASSERT_TRUE(error.has_value()) << c.prefix;
    // rfind with position 0 tests for a prefix, leaving the rest of the message open.
    EXPECT_EQ(error->rfind("write_file input is too large (52428800 bytes, max 1000 bytes)", 0), 0u) << *error;
  }
  const auto edit = nlohmann::json::parse(refused_input_json("edit_file", R"({"path":"p")", 9, 1));
  EXPECT_EQ(edit, (nlohmann::json{{"input_too_large", {{"bytes", 9}, {"max_bytes", 1}}},
                                  {"path", "p"},
                                  {"old_string", ""},
                                  {"new_string", ""}}));
  EXPECT_TRUE(refused_input_error("edit_file", edit).has_value());
  // Anything else is dispatched as it is.
  EXPECT_FALSE(refused_input_error("write_file", nlohmann::json{{"path", "a"}, {"content", "b"}}));
  // The mark counts only for a tool with a limit, and, as the next line shows, only when it is an
  // object and not a bare true.
  EXPECT_FALSE(refused_input_error("read_file", nlohmann::json{{"input_too_large", {{"bytes", 1}}}}));
  EXPECT_FALSE(refused_input_error("write_file", nlohmann::json{{"input_too_large", true}}));
}

// Whichever executor runs it (the command line's, a sub-agent's, the MCP
// server's), a refused call gets its reason from the dispatch and writes
// nothing, though its record names a path and an empty content.
TEST(FileInputLimits, TheDispatchAnswersARefusedCallWithoutWriting) {
  velq_test::TempDir dir;
  const auto target = dir.path() / "big.txt";
  const auto record = nlohmann::json::parse(
      refused_input_json("write_file", R"({"path":")" + target.string() + R"(","content":"xx)", 52428800, 1000));
  velq_test::HandlerTable handlers;
  // Installs the real file handlers, so a call that slipped through would create the file and fail
  // the last check.
  install_file_handlers(*handlers);
  auto result = execute_tool_ungated(*handlers, nullptr, "write_file", record, nullptr, velq_test::any_call());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().rfind("write_file input is too large (52428800 bytes", 0), 0u) << result.error();
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST(FileInputLimits, EditFileRefusesTextsAboveTheFileLimit) {
  // One byte over the limit: 10485760 + 1 = 10485761, the number quoted in the messages.
  const std::string big(runtime::file_ops::kMaxFileBytes + 1, 'x');
  EditFileInput input{"never-read.txt", "a", big, std::nullopt};
  // The file does not have to exist: the answer concerns the size, so the lengths are checked
  // before any reading. The second call swaps the texts to cover old_string.
  auto result = run_edit_file(velq_test::start_workspace(), input);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "new_string is too large (10485761 bytes, max 10485760 bytes)");
  input = EditFileInput{"never-read.txt", big, "a", std::nullopt};
  EXPECT_EQ(run_edit_file(velq_test::start_workspace(), input).error(),
            "old_string is too large (10485761 bytes, max 10485760 bytes)");
}

}  // namespace
}  // namespace tools
