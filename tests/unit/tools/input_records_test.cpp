#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../test_support/dispatch_context.h"
#include "json/record.h"
#include "json/write.h"
#include "test_env.h"
#include "tools/dispatch.h"
#include "tools/interaction_inputs.h"
#include "tools/state_inputs.h"
#include "tools/task_inputs.h"
#include "tools/workspace_inputs.h"

namespace tools {
namespace {

using testing::HandlerTable;
using testing::parse;
using testing::ScopedEnv;

// Bad inputs per tool, read through the dispatcher with no handlers
// installed: the reader's exact text comes back.
TEST(ToolInputRecords, BadInputsGiveTheReadersText) {
  // No handler is installed, so nothing can run even if a row is accepted by mistake. Such a row
  // would still fail here, because its text would be the one for an unavailable tool.
  HandlerTable handlers;
  // The table holds cron rows whose expected text comes from the reader. A value for this variable
  // inherited from the shell could change their outcome, so the test does not depend on the
  // caller's environment.
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  struct Case {
    const char* tool;
    const char* input;
    // Compared in full, so punctuation, backticks and the type names inside the message are part
    // of what is pinned.
    const char* error;
  };
  // A field of the wrong type is reported before a missing one: {"offset": -1} complains about -1
  // although path is absent too. With several bad fields the rows fit keys visited in sorted
  // order, not as written: limit is reported ahead of path, and attachments ahead of status. A
  // record may also arrive as an array matched by position, where too few and too many elements
  // have separate messages. The REPL row uses the delimiter j because its text contains a
  // parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      // the common rules, on read_file
      {"read_file", "null", "invalid type: null, expected struct ReadFileInput"},
      {"read_file", R"("a.txt")", "invalid type: string \"a.txt\", expected struct ReadFileInput"},
      {"read_file", "{}", "missing field `path`"},
      {"read_file", R"({"Path": "a.txt"})", "missing field `path`"},
      {"read_file", R"({"offset": -1})", "invalid value: integer `-1`, expected usize"},
      {"read_file", R"({"path": 7, "limit": true})", "invalid type: boolean `true`, expected usize"},
      {"read_file", R"({"path": "a", "offset": 2.0})", "invalid type: floating point `2.0`, expected usize"},
      {"read_file", R"(["a.txt"])", "invalid length 1, expected struct ReadFileInput with 3 elements"},
      {"read_file", R"(["a.txt", null, null, 5])", "invalid length 4, expected fewer elements in array"},
      {"write_file", "{}", "missing field `path`"},
      {"edit_file", R"({"path": "a", "old_string": "x", "new_string": "y", "replace_all": "true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"glob_search", R"(["*.rs"])", "invalid length 1, expected struct GlobSearchInputValue with 2 elements"},
      {"grep_search", R"({"pattern": "x", "-A": -2})", "invalid value: integer `-2`, expected usize"},
      {"grep_search", "[]", "invalid length 0, expected struct GrepSearchInput with 14 elements"},
      {"bash", "{}", "missing field `command`"},
      {"bash", R"({"command": "ls", "filesystemMode": "strict"})",
       "unknown variant `strict`, expected one of `off`, `workspace-only`, `allow-list`"},
      {"bash", R"(["ls"])", "invalid length 1, expected struct BashCommandInput with 9 elements"},
      {"WebSearch", R"({"query": "q", "allowed_domains": {}})", "invalid type: map, expected a sequence"},
      {"WebSearch", R"({"query": "q", "blocked_domains": [1]})", "invalid type: integer `1`, expected a string"},
      {"WebFetch", R"({"url": "x"})", "missing field `prompt`"},
      // todo, skill, agent, search, notebook, sleep, message, config, plan mode
      {"TodoWrite", R"({"todos": null})", "invalid type: null, expected a sequence"},
      {"TodoWrite", R"({"todos": [{"content": "a", "activeForm": "b", "status": "done"}]})",
       "unknown variant `done`, expected one of `pending`, `in_progress`, `completed`"},
      {"TodoWrite", R"({"todos": [{"content": "a", "activeForm": "b", "status": {"completed": true}}]})",
       "invalid type: boolean `true`, expected unit"},
      {"TodoWrite", R"({"todos": [{"content": "a", "active_form": "b", "status": "pending"}]})",
       "missing field `activeForm`"},
      {"TodoWrite", R"({"todos": [{"content": 1, "activeForm": "b", "status": 2}]})",
       "invalid type: integer `1`, expected a string"},
      {"TodoWrite", R"({"todos": [{"content": "a", "activeForm": "b", "status": {}}]})",
       "invalid value: map, expected map with a single key"},
      {"TodoWrite", R"([])", "invalid length 0, expected struct TodoWriteInput with 1 element"},
      {"Skill", R"(["review"])", "invalid length 1, expected struct SkillInput with 2 elements"},
      {"Agent", R"({"prompt": "p"})", "missing field `description`"},
      {"Agent", R"({"description": "d", "prompt": "p", "run_in_background": "false"})",
       "invalid type: string \"false\", expected a boolean"},
      {"Agent", R"(["d", "p", null, null, null])", "invalid length 6, expected struct AgentInput with 8 elements"},
      {"Agent", R"(["d", "p", null, null, null, null])",
       "invalid length 6, expected struct AgentInput with 8 elements"},
      {"Agent", R"(["d", "p", null, null, null, null, null])",
       "invalid length 7, expected struct AgentInput with 8 elements"},
      {"Agent", R"(["d", "p", null, null, null, null, null, null, null])",
       "invalid length 9, expected fewer elements in array"},
      {"ToolSearch", R"({"query": "x", "max_results": -1})", "invalid value: integer `-1`, expected usize"},
      {"NotebookEdit", R"({"notebook_path": "a", "edit_mode": "append"})",
       "unknown variant `append`, expected one of `replace`, `insert`, `delete`"},
      {"NotebookEdit", R"({"notebook_path": "a", "cell_type": "raw"})",
       "unknown variant `raw`, expected `code` or `markdown`"},
      {"NotebookEdit", R"({"notebook_path": "a", "cell_type": 1})", "invalid type: integer `1`, expected string or map"},
      {"NotebookEdit", R"(["a.ipynb"])", "invalid length 1, expected struct NotebookEditInput with 5 elements"},
      {"Sleep", "{}", "missing field `duration_ms`"},
      {"Sleep", R"({"duration_ms": -5})", "invalid value: integer `-5`, expected u64"},
      {"Sleep", R"({"duration_ms": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"Sleep", R"({"duration_ms": "10"})", "invalid type: string \"10\", expected u64"},
      {"Sleep", "null", "invalid type: null, expected struct SleepInput"},
      {"SendUserMessage", R"({"message": "m"})", "missing field `status`"},
      {"SendUserMessage", R"({"status": "normal"})", "missing field `message`"},
      {"SendUserMessage", R"({"status": 5, "attachments": 7})", "invalid type: integer `7`, expected a sequence"},
      {"Brief", R"({"message": "m", "status": "urgent"})", "unknown variant `urgent`, expected `normal` or `proactive`"},
      {"Config", R"({"setting": "x", "value": [1]})", "data did not match any variant of untagged enum ConfigValue"},
      {"Config", R"({"setting": "x", "value": {"a": 1}})",
       "data did not match any variant of untagged enum ConfigValue"},
      {"EnterPlanMode", "[null]", "invalid length 1, expected fewer elements in array"},
      {"EnterPlanMode", "null", "invalid type: null, expected struct EnterPlanModeInput"},
      {"ExitPlanMode", "3", "invalid type: integer `3`, expected struct ExitPlanModeInput"},
      {"StructuredOutput", R"("text")", "invalid type: string \"text\", expected a map"},
      {"StructuredOutput", "[1]", "invalid type: sequence, expected a map"},
      // REPL, PowerShell, questions
      {"REPL", R"j({"code": "print(1)"})j", "missing field `language`"},
      {"REPL", R"({"language": 3})", "invalid type: integer `3`, expected a string"},
      {"REPL", R"({"code": "c", "language": "python", "timeout_ms": -5})", "invalid value: integer `-5`, expected u64"},
      {"REPL", R"(["c", "python"])", "invalid length 2, expected struct ReplInput with 3 elements"},
      {"PowerShell", R"({"command": "Get-ChildItem", "run_in_background": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"PowerShell", "{}", "missing field `command`"},
      {"AskUserQuestion", R"({"questions": null})", "invalid type: null, expected a sequence"},
      {"AskUserQuestion", R"({"options": ["a", 2]})", "invalid type: integer `2`, expected a string"},
      {"AskUserQuestion", R"({"questions": [{"id": "a", "prompt": "p"}, {"id": "b"}]})", "missing field `prompt`"},
      {"AskUserQuestion", R"({"questions": [{"id": "a", "prompt": "p", "options": [{"label": "x"}]}]})",
       "missing field `value`"},
      {"AskUserQuestion", R"({"questions": [["q1"]]})",
       "invalid length 1, expected struct AskUserQuestionItem with 7 elements"},
      {"AskUserQuestion", "true", "invalid type: boolean `true`, expected struct AskUserQuestionInput"},
      // tasks, cron, messages, LSP, MCP
      {"TaskCreate", "[]", "invalid length 0, expected struct TaskCreateInput with 2 elements"},
      {"TaskCreate", R"(["a", "b", "c"])", "invalid length 3, expected fewer elements in array"},
      {"TaskGet", R"(["a", "b"])", "invalid length 2, expected fewer elements in array"},
      {"TaskStop", "[]", "invalid length 0, expected struct TaskIdInput with 1 element"},
      {"TaskUpdate", R"({"task_id": "t"})", "missing field `message`"},
      {"TaskOutput", R"({"block": null, "timeout_ms": null})", "invalid type: null, expected a boolean"},
      {"TaskOutput", R"({"timeout_ms": null})", "invalid type: null, expected u64"},
      {"TaskOutput", R"(["t"])", "invalid length 1, expected struct TaskOutputInput with 4 elements"},
      {"CronCreate", R"({"prompt": "p"})", "missing field `schedule`"},
      {"CronCreate", R"({"prompt": 5})", "invalid type: integer `5`, expected a string"},
      {"CronDelete", "[]", "invalid length 0, expected struct CronDeleteInput with 1 element"},
      {"SendMessage", R"({"to": "bob"})", "missing field `message`"},
      {"LSP", R"({"action": "hover", "line": -1})", "invalid value: integer `-1`, expected u32"},
      {"LSP", R"({"action": "hover", "line": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"LSP", R"({"action": "hover", "character": 3.5})", "invalid type: floating point `3.5`, expected u32"},
      {"LSP", "[]", "invalid length 0, expected struct LspInput with 5 elements"},
      {"ListMcpResources", R"({"server": 1})", "invalid type: integer `1`, expected a string"},
      {"ReadMcpResource", R"([null, null, null])", "invalid length 3, expected fewer elements in array"},
      {"McpAuth", "[]", "invalid length 0, expected struct McpAuthInput with 1 element"},
      {"MCP", R"({"server": "s"})", "missing field `tool`"},
      {"MCP", R"(["s"])", "invalid length 1, expected struct McpToolInput with 3 elements"},
  };
  // For arrays that are too short, the length in the message marks where reading stopped, not
  // always the element count. Agent arrays of five and of six elements both report 6: the sixth
  // position may be left out, but the seventh may not. Seven elements report 7, since the eighth
  // is required too, and nine are refused as too many.
  for (const Case& c : cases) {
    auto result = handlers.run(c.tool, parse(c.input), velq_test::any_call());
    // Stops at the first row that is unexpectedly accepted, because error() must not be called on
    // a result that holds a value.
    ASSERT_FALSE(result.has_value()) << c.tool << " " << c.input;
    // A wrong text does not stop the loop, so one run lists each row whose message has changed.
    // The tool and input are printed because the rows share one assertion.
    EXPECT_EQ(result.error(), c.error) << c.tool << " " << c.input;
  }
}

// Inputs a record accepts, beyond its schema: the call reaches the slot.
TEST(ToolInputRecords, AcceptedInputsReachTheHandlerSlot) {
  // The empty table is what makes acceptance visible: the input has to be read before the
  // dispatcher reports that the tool has no handler.
  HandlerTable handlers;
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  // These rows mark where the readers are lenient. Unknown keys such as extra and note are
  // ignored, null stands for an absent optional field, and a limit of 0 or a url that is no
  // address is not refused at this stage. Records with no required field accept both {} and [].
  // For SendMessage a null message counts as present, whereas leaving the key out is an error in
  // the table above.
  const std::pair<const char*, const char*> cases[] = {
      {"read_file", R"({"path": "a.txt", "offset": null, "extra": [1]})"},
      {"read_file", R"({"path": "a", "limit": 0})"},
      {"edit_file", R"({"path": "a", "old_string": "x", "new_string": "y", "replace_all": null})"},
      {"WebSearch", R"({"query": "q", "allowed_domains": [], "blocked_domains": []})"},
      {"WebFetch", R"({"url": "not an address", "prompt": "p"})"},
      {"TodoWrite", R"({"todos": []})"},
      {"Sleep", R"({"duration_ms": 1000, "note": [1, 2]})"},
      {"EnterPlanMode", R"({"anything": 1})"},
      {"ExitPlanMode", "[]"},
      {"AskUserQuestion", "{}"},
      {"AskUserQuestion", "[]"},
      {"TaskOutput", "{}"},
      {"ReadMcpResource", "[]"},
      {"SendMessage", R"({"to": "bob", "message": null})"},
  };
  for (const auto& [tool, input] : cases) {
    auto result = handlers.run(tool, parse(input), velq_test::any_call());
    // Success is impossible without a handler, so a value here would mean the dispatcher had
    // answered the call some other way.
    ASSERT_FALSE(result.has_value());
    // The tool name is echoed at the front, so the text also shows that the call was looked up
    // under the name it was given.
    EXPECT_EQ(result.error(), std::string(tool) + " is not available in this build yet") << tool << " " << input;
  }
}

// Reads records without the dispatcher, so that field mapping, defaults and the difference between
// null, empty and absent can be checked on the values themselves.
TEST(ToolInputRecords, ValuesRead) {
  // Array elements fill the fields in declaration order, so moving a field in the struct or its
  // reader changes what this input means.
  auto read = json::from_value<ReadFileInput>(parse(R"(["a.txt", 5, 10])"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, (ReadFileInput{"a.txt", 5, 10}));

  auto bash = json::from_value<BashCommandInput>(
      parse(R"({"command": "ls", "filesystemMode": {"allow-list": null}, "allowedMounts": ["/a"], "timeout": 5})"));
  ASSERT_TRUE(bash.has_value()) << bash.error();
  EXPECT_EQ(bash->filesystem_mode, runtime::sandbox::FilesystemIsolationMode::AllowList);
  EXPECT_EQ(bash->allowed_mounts, std::vector<std::string>{"/a"});
  EXPECT_EQ(bash->timeout, 5u);

  // The keys are spelled like command line flags, so they differ from the member names: -C fills
  // context_short, -i fills case_insensitive and type fills file_type.
  auto grep = json::from_value<GrepSearchInput>(parse(R"({"pattern": "x", "-C": 2, "-i": true, "type": "rs"})"));
  ASSERT_TRUE(grep.has_value());
  EXPECT_EQ(grep->context_short, 2u);
  EXPECT_EQ(grep->case_insensitive, true);
  EXPECT_EQ(grep->file_type, "rs");

  auto config = json::from_value<ConfigInput>(parse(R"({"setting": "x", "value": 2})"));
  ASSERT_TRUE(config.has_value());
  // The integer 2 lands in the double alternative. Variant equality compares the active
  // alternative as well as the value, so a bool or a string would fail here.
  EXPECT_EQ(config->value, (std::variant<std::string, bool, double>{2.0}));
  auto config_text = json::from_value<ConfigInput>(parse(R"({"setting": "verbose", "value": "true"})"));
  // The quoted word stays a string. If the reader turned it into a bool at this point, the
  // comparison would fail on the active alternative.
  EXPECT_EQ(config_text->value, (std::variant<std::string, bool, double>{std::string("true")}));
  // Null means no value was given, unlike an array or object, which the first test expects to be
  // refused.
  EXPECT_FALSE(json::from_value<ConfigInput>(parse(R"({"setting": "x", "value": null})"))->value.has_value());

  auto brief = json::from_value<BriefInput>(parse(R"({"message": "done", "status": "normal", "attachments": []})"));
  ASSERT_TRUE(brief.has_value());
  // An empty list has to stay distinct from an absent one, which the next check covers. Merging
  // the two would lose whether the caller sent the field.
  EXPECT_EQ(brief->attachments, std::vector<std::string>{});
  EXPECT_FALSE(json::from_value<BriefInput>(parse(R"({"message": "m", "status": "proactive"})"))->attachments);

  // The map form of an enum also works for a value nested inside a list element.
  auto todo = json::from_value<TodoWriteInput>(
      parse(R"({"todos": [{"content": "a", "activeForm": "doing a", "status": {"completed": null}}]})"));
  ASSERT_TRUE(todo.has_value());
  EXPECT_EQ(todo->todos.at(0).status, TodoStatus::Completed);

  // Eight elements is the one length that passes for this record. Null is accepted in the six
  // positions after description and prompt, but the array still has to spell them out.
  auto agent = json::from_value<AgentInput>(parse(R"(["d", "p", null, null, null, null, null, null])"));
  ASSERT_TRUE(agent.has_value());
  EXPECT_EQ(agent->description, "d");
  EXPECT_FALSE(agent->run_in_background);
  auto agent_mode = json::from_value<AgentInput>(parse(R"({"description": "d", "prompt": "p", "auth_mode": "x"})"));
  EXPECT_EQ(agent_mode->auth_mode, "x");

  // Two elements out of four are enough: the last two fall back to their defaults, true and 30000.
  // The second position has no such default, which is why ["t"] alone is refused with length 1 in
  // the first test.
  auto output = json::from_value<TaskOutputInput>(parse(R"(["t", null])"));
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(*output, (TaskOutputInput{"t", std::nullopt, true, 30000}));

  // The four positions after action may be left out together, yet an empty array fails because
  // action itself is required.
  auto lsp = json::from_value<LspInput>(parse(R"(["hover"])"));
  ASSERT_TRUE(lsp.has_value());
  EXPECT_EQ(lsp->action, "hover");
  // 4294967295 is the largest value 32 bits can hold. One more is refused in the first test, so
  // the two rows fix the limit from both sides.
  EXPECT_EQ(json::from_value<LspInput>(parse(R"({"action": "x", "line": 4294967295})"))->line, 4294967295u);

  auto mcp = json::from_value<McpToolInput>(parse(R"({"server": "s", "tool": "t", "arguments": [1, "a"]})"));
  ASSERT_TRUE(mcp.has_value());
  // The arguments are kept as raw JSON, whatever their shape, so an array survives as it was sent.
  EXPECT_EQ(mcp->arguments->get(), parse(R"([1, "a"])"));
  // In an optional field null reads as absent. Compare the required message below, where null is
  // kept as a value.
  EXPECT_FALSE(json::from_value<McpToolInput>(parse(R"({"server": "s", "tool": "t", "arguments": null})"))->arguments);

  auto message = json::from_value<SendMessageInput>(parse(R"({"to": "bob", "message": null})"));
  ASSERT_TRUE(message.has_value());
  // The field is required but may hold any JSON, so null has to arrive as a JSON null and must not
  // be treated as missing.
  EXPECT_TRUE(message->message.get().is_null());

  // A question inside the list may itself be a positional array. Two of its seven elements are
  // given; the rest take defaults, and options becomes an empty list rather than an absent one.
  auto question = json::from_value<AskUserQuestionInput>(
      parse(R"({"options": null, "questions": [["q1", "Pick a branch"]]})"));
  ASSERT_TRUE(question.has_value());
  EXPECT_FALSE(question->options);
  ASSERT_EQ(question->questions.size(), 1u);
  EXPECT_EQ(question->questions[0].prompt, "Pick a branch");
  EXPECT_TRUE(question->questions[0].options.empty());
  // The key allow_custom_input is not the accepted spelling, which is allowCustomInput, so it is
  // skipped as unknown and the field stays unset. The kind is free text: essay is read without
  // complaint.
  auto lower = json::from_value<AskUserQuestionInput>(
      parse(R"({"questions": [{"id": "a", "prompt": "p", "allow_custom_input": true, "kind": "essay"}]})"));
  EXPECT_FALSE(lower->questions.at(0).allow_custom_input);
  EXPECT_EQ(lower->questions.at(0).kind, "essay");
}

// Compares the dumped text rather than parsed JSON, so key order counts. Absent optional fields
// are written as null instead of being dropped, both on the question and on its option.
TEST(ToolInputRecords, QuestionWrittenForm) {
  AskUserQuestionItem item{"q1", "Pick", std::nullopt, true, std::nullopt, std::nullopt,
                           {AskUserQuestionOption{"A", "a", std::nullopt, true}}};
  EXPECT_EQ(json::dump(to_json(item)),
            R"({"id":"q1","prompt":"Pick","kind":null,"required":true,"allowCustomInput":null,)"
            R"("customInputHint":null,"options":[{"label":"A","value":"a","description":null,"recommended":true}]})");
}

// This reader starts from text rather than a parsed value. That is how it can see a repeated key,
// which an already parsed object would have merged, and how it can give a line and column.
TEST(ToolInputRecords, StoredTodoListFromText) {
  auto ok = todo_items_from_text(R"([{"content": "a", "activeForm": "b", "status": "pending"}])");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1u);
  // The object also lacks activeForm and status, yet the repeated key is what gets reported, so
  // the duplicate check comes ahead of the check for missing fields.
  auto dup = todo_items_from_text(R"([{"content": "a", "content": "b"}])");
  ASSERT_FALSE(dup.has_value());
  // Only the start is compared, which leaves the exact column open.
  EXPECT_TRUE(dup.error().starts_with("duplicate field `content` at line 1 column")) << dup.error();
}

}  // namespace
}  // namespace tools
