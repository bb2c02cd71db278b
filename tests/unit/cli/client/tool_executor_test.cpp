/*
 * Checks how tool calls made by name with raw JSON text are parsed, filtered, routed and answered,
 * using fakes in place of plugins, MCP servers, the user and the terminal. The first tests go
 * through `CliToolExecutor` and look at both the returned text and what the fake recorded, so a
 * refusal is shown to happen before anything ran. The later ones call the MCP dispatch, question
 * parsing, plan review and plan-mode helpers directly. Fakes are reached through raw pointers
 * placed in the call context or in the shared MCP state, so each must outlive the calls that use
 * it.
 */
#include "cli/client/tool_executor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../test_support/dispatch_context.h"
#include "../../test_support/handler_table.h"
#include "cli/client/ask_user.h"

namespace velq::cli::tool_executor {
namespace {

using runtime::conversation::ToolDispatchContext;

// A registry with one plugin tool that records the input it was run with.
struct ExecutorFixture {
  // Held by shared pointer because the tool's closure keeps its own copy: each registry built from
  // this fixture appends to the same list, and the tests read it here afterwards.
  std::shared_ptr<std::vector<nlohmann::json>> seen = std::make_shared<std::vector<nlohmann::json>>();
  velq_test::HandlerTable handlers;

  tools::GlobalToolRegistry registry() const {
    tools::PluginTool t;
    t.name = "echo_tool";
    t.input_schema = nlohmann::json::object();
    t.required_permission = "read-only";
    auto s = seen;
    // The input is recorded before the failure check, so a failing call is still counted. The key
    // `fail` alone triggers the error; its value is not looked at.
    t.execute = [s](const nlohmann::json& input, tools::Abort, tools::DispatchContext) -> tools::ToolResult {
      s->push_back(input);
      if (input.contains("fail")) return std::unexpected(std::string("echo failed"));
      return "echoed";
    };
    auto r = handlers.registry().with_plugin_tools({t});
    EXPECT_TRUE(r);
    return *r;
  }

  // `nullopt` means no allow list, so every tool may run, while an empty set refuses every tool
  // tried below. The null last argument leaves the executor without MCP state, which shows in the
  // ToolSearch result.
  CliToolExecutor executor(tools::AllowedTools allowed = std::nullopt) const {
    return CliToolExecutor(std::move(allowed), registry(), nullptr);
  }
};

TEST(CliToolExecutor, InputIsReadAsJson) {
  ExecutorFixture f;
  auto e = f.executor();
  ToolDispatchContext ctx = velq_test::any_call();
  // Empty text, white space and a JSON `null` all have to reach the tool as `{}`; only the fourth
  // input carries content. Tools can therefore count on getting an object when the model sends no
  // arguments.
  for (std::string_view input : {"", "  \n ", "null", R"( {"a":1} )"}) {
    EXPECT_EQ(e.execute_with_context("echo_tool", input, ctx), "echoed") << input;
  }
  ASSERT_EQ(f.seen->size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*f.seen)[i], nlohmann::json::object());
  EXPECT_EQ((*f.seen)[3], nlohmann::json({{"a", 1}}));

  // Text that does not parse is refused before the tool runs, so the record must still hold the
  // four earlier inputs. `rfind(prefix, 0) == 0` tests only the start of the message, leaving the
  // parser's own wording free to change.
  auto bad = e.execute_with_context("echo_tool", "{nope", ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid tool input JSON: ", 0), 0u);
  EXPECT_EQ(f.seen->size(), 4u);
}

TEST(CliToolExecutor, AllowListIsEnforcedForEveryTool) {
  ExecutorFixture f;
  // An engaged but empty set, unlike `nullopt`, allows nothing.
  auto e = f.executor(std::set<std::string>{});
  ToolDispatchContext ctx = velq_test::any_call();
  // The list mixes a plugin tool with names that the executor handles itself. All must give the
  // same refusal, so the allow list has to be consulted before any special routing; otherwise
  // ToolSearch with `{}` would complain about its missing `query` instead.
  for (std::string_view name : {"echo_tool", "ToolSearch", "AskUserQuestion", "ExitPlanMode"}) {
    auto r = e.execute_with_context(name, "{}", ctx);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message,
              "tool `" + std::string(name) + "` is not enabled by the current --allowedTools setting");
  }
  EXPECT_TRUE(f.seen->empty());

  // The same call goes through once its name is in the set, which shows that the refusals above
  // came from the list and not from the input.
  auto allowed = f.executor(std::set<std::string>{"echo_tool"});
  EXPECT_TRUE(allowed.execute_with_context("echo_tool", "{}", ctx));
}

TEST(CliToolExecutor, RegistryResults) {
  ExecutorFixture f;
  auto e = f.executor();
  ToolDispatchContext ctx = velq_test::any_call();
  // Results are for the turn's observer to show: the executor writes nothing.
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(e.execute_with_context("echo_tool", "{}", ctx), "echoed");
  // Fetching the captured text also ends the capture, so this check covers just the successful
  // call above.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto failed = e.execute_with_context("echo_tool", R"({"fail":true})", ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "echo failed");
  // With no allow list in force, an unknown name gets as far as the lookup and is reported as
  // unsupported rather than as not enabled.
  auto unknown = e.execute_with_context("no_such_tool", "{}", ctx);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "unsupported tool: no_such_tool");
}

TEST(CliToolExecutor, ToolSearchIsAnsweredByTheExecutor) {
  ExecutorFixture f;
  auto e = f.executor();
  ToolDispatchContext ctx = velq_test::any_call();
  auto r = e.execute_with_context("ToolSearch", R"({"query":"echo"})", ctx);
  ASSERT_TRUE(r) << r.error().message;
  auto doc = nlohmann::json::parse(*r);
  // `at` throws on an absent key, so this requires `pending_mcp_servers` to be present with the
  // value null when there is no MCP state. The degraded report follows the other rule and is left
  // out entirely.
  EXPECT_TRUE(doc.at("pending_mcp_servers").is_null());
  EXPECT_FALSE(doc.contains("mcp_degraded"));
  EXPECT_EQ(doc.at("query"), "echo");
  auto missing = e.execute_with_context("ToolSearch", "{}", ctx);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("invalid tool input JSON: missing field `query`", 0), 0u);
}

// ---- runtime (MCP) tools ----

class FakeMcp final : public mcp::McpState {
 public:
  // One line of text per recorded call, in order. Absent arguments are written as `-`, which keeps
  // a null pointer distinct from an empty object, written as `{}`.
  std::vector<std::string> calls;
  std::expected<std::string, std::string> call_tool(std::string_view name, const nlohmann::json* args,
                                                    const mcp::McpProgressCallback& progress) override {
    calls.push_back("call " + std::string(name) + " " + (args ? args->dump() : "-"));
    // Reports step 1 of 2 with a message, which the executor test below expects to see as 50%.
    // Callers that pass no callback are served as well.
    if (progress) progress({1, 2.0, std::string("half")});
    return "called";
  }
  std::expected<std::string, std::string> list_resources_for_server(std::string_view s) override {
    calls.push_back("resources " + std::string(s));
    return "r";
  }
  std::expected<std::string, std::string> list_resources_for_all_servers() override {
    calls.push_back("resources *");
    return "r";
  }
  std::expected<std::string, std::string> read_resource(std::string_view s, std::string_view uri) override {
    calls.push_back("read " + std::string(s) + " " + std::string(uri));
    return "r";
  }
  std::expected<std::string, std::string> list_prompts_for_server(std::string_view s) override {
    calls.push_back("prompts " + std::string(s));
    return "p";
  }
  std::expected<std::string, std::string> list_prompts_for_all_servers() override {
    // Records the call and then fails, so a test can tell an error that came from the server side
    // from one raised while checking the input.
    calls.push_back("prompts *");
    return std::unexpected(std::string("a: down; b: down"));
  }
  std::expected<std::string, std::string> get_prompt(std::string_view s, std::string_view n,
                                                     const nlohmann::json* args) override {
    calls.push_back("prompt " + std::string(s) + " " + std::string(n) + " " + (args ? args->dump() : "-"));
    return "p";
  }
  // This and the degraded report are fixed values that ToolSearch is expected to copy into its
  // answer.
  std::vector<std::string> pending_servers() const override { return {"slow"}; }
  std::optional<api::types::JsonValue> degraded_report() const override { return nlohmann::json{{"failed", 1}}; }
  void set_abort_signal(const support::AbortSignal*) override {}
  std::expected<std::string, std::string> enable_server(std::string_view) override { return "on"; }
  std::expected<std::string, std::string> disable_server(std::string_view) override { return "off"; }
  std::expected<std::string, std::string> reconnect_server(std::string_view) override { return "again"; }
  std::expected<void, std::string> shutdown() override { return {}; }
  std::vector<std::pair<std::string, std::string>> tools_with_server() const override { return {}; }
};

TEST(RuntimeTools, WrapperToolsDispatch) {
  mcp::SharedMcpState shared;
  auto fake = std::make_unique<FakeMcp>();
  // Taken before the move, since `fake` is null afterwards. The pointer stays valid for as long as
  // `shared.state` owns the object.
  FakeMcp* mcp = fake.get();
  shared.state = std::move(fake);
  struct Case {
    const char* tool;
    const char* input;
    const char* call;
  };
  // `qualifiedName` wins over `tool` when both are given, and `tool` serves alone. Missing
  // `arguments` are passed on as a null pointer, hence `-`, whereas a tool called by its own
  // `mcp__` name gets the whole input as its arguments, hence `{}`. A null `server` counts as
  // absent and selects all servers.
  const Case cases[] = {
      {"MCPTool", R"({"qualifiedName":"a__x","tool":"b__y","arguments":{"k":1}})", R"(call a__x {"k":1})"},
      {"MCPTool", R"({"tool":"b__y"})", "call b__y -"},
      {"ListMcpResourcesTool", "{}", "resources *"},
      {"ListMcpResourcesTool", R"({"server":null})", "resources *"},
      {"ListMcpResourcesTool", R"({"server":"a"})", "resources a"},
      {"ReadMcpResourceTool", R"({"server":"a","uri":"u://1"})", "read a u://1"},
      {"ListMcpPromptsTool", R"({"server":"a"})", "prompts a"},
      {"GetMcpPromptTool", R"({"server":"a","name":"n"})", "prompt a n -"},
      {"mcp__srv__tool", "{}", "call mcp__srv__tool {}"},
  };
  for (const auto& c : cases) {
    auto r = execute_runtime_tool(&shared, c.tool, nlohmann::json::parse(c.input));
    EXPECT_TRUE(r) << c.tool;
    // Must be an ASSERT: `back()` on an empty vector is undefined, so the test has to stop here if
    // the dispatch never reached the fake.
    ASSERT_FALSE(mcp->calls.empty());
    EXPECT_EQ(mcp->calls.back(), c.call) << c.tool << " " << c.input;
  }
  // The next three calls have unusable input and must be turned down without touching the MCP
  // state, so this count has to be unchanged after them.
  std::size_t before = mcp->calls.size();
  auto neither = execute_runtime_tool(&shared, "MCPTool", nlohmann::json::object());
  EXPECT_EQ(neither, std::unexpected(std::string("missing required field `qualifiedName`")));
  auto no_uri = execute_runtime_tool(&shared, "ReadMcpResourceTool", nlohmann::json{{"server", "a"}});
  EXPECT_EQ(no_uri, std::unexpected(std::string("invalid tool input JSON: missing field `uri`")));
  // A JSON string in place of an object. Only the type name in the message is pinned, not the full
  // sentence.
  auto wrong = execute_runtime_tool(&shared, "MCPTool", nlohmann::json("x"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("McpToolRequest"), std::string::npos);
  EXPECT_EQ(mcp->calls.size(), before);
  // Here the input is valid and asks for all servers; the failure text of the fake comes back
  // unaltered.
  EXPECT_EQ(execute_runtime_tool(&shared, "ListMcpPromptsTool", nlohmann::json::object()),
            std::unexpected(std::string("a: down; b: down")));
  // Dispatch must have released the lock on every path taken above, errors included. Having taken
  // it here, the test gives it back before `shared` is destroyed.
  EXPECT_TRUE(shared.mutex.try_lock());
  shared.mutex.unlock();
}

TEST(RuntimeTools, NoMcpStateIsACleanError) {
  // The same empty input gives a missing-field error when MCP state exists, so the check for a
  // null state has to come first.
  EXPECT_EQ(execute_runtime_tool(nullptr, "MCPTool", nlohmann::json::object()),
            std::unexpected(std::string("runtime tool `MCPTool` is unavailable without configured MCP servers")));
}

TEST(RuntimeTools, ExecutorRoutesRuntimeToolsAndSearchSeesMcpState) {
  auto shared = std::make_shared<mcp::SharedMcpState>();
  auto fake = std::make_unique<FakeMcp>();
  FakeMcp* mcp = fake.get();
  shared->state = std::move(fake);
  tools::RuntimeToolDefinition def;
  def.name = "mcp__srv__tool";
  def.input_schema = nlohmann::json::object();
  const velq_test::HandlerTable handlers;
  auto registry = handlers.registry().with_runtime_tools({def});
  ASSERT_TRUE(registry);
  CliToolExecutor e(std::nullopt, *registry, shared);
  ToolDispatchContext ctx = velq_test::any_call();
  // Empty input text becomes `{}` on this route too, as the recorded call on the next line shows.
  EXPECT_EQ(e.execute_with_context("mcp__srv__tool", "", ctx), "called");
  EXPECT_EQ(mcp->calls.back(), "call mcp__srv__tool {}");
  // The call's progress reaches the turn's observer as a line.
  struct Progress final : runtime::conversation::RuntimeObserver {
    std::vector<std::string> lines;
    void on_tool_progress(std::string_view tool, std::string_view line) override {
      lines.push_back(std::string(tool) + ": " + std::string(line));
    }
  } observer;
  ToolDispatchContext watched = velq_test::any_call();
  // The context holds only a pointer to the observer, which lives on this stack frame for the
  // whole call.
  watched.observer = &observer;
  EXPECT_EQ(e.execute_with_context("mcp__srv__tool", "", watched), "called");
  // The fake's progress of 1 out of 2.0 is 50%, and its message `half` takes the place of the
  // default `progress: 1` wording.
  EXPECT_EQ(observer.lines, std::vector<std::string>{"mcp__srv__tool: \u27f3 half (50%)"});
  auto search = e.execute_with_context("ToolSearch", R"({"query":"tool"})", ctx);
  ASSERT_TRUE(search);
  auto doc = nlohmann::json::parse(*search);
  EXPECT_EQ(doc.at("pending_mcp_servers"), nlohmann::json::array({"slow"}));
  EXPECT_EQ(doc.at("mcp_degraded"), nlohmann::json({{"failed", 1}}));
}

// ---- progress lines ----

TEST(ProgressLines, Mcp) {
  // Progress beyond the total, 150 of 100, is capped at 100% although the raw value is still
  // printed. A total of zero yields no percentage, as a missing total does, and the message
  // replaces the number when there is one.
  EXPECT_EQ(format_mcp_progress_line({150, 100.0, std::nullopt}), "\u27f3 progress: 150 (100%)");
  EXPECT_EQ(format_mcp_progress_line({3, 0.0, std::string("indexing")}), "\u27f3 indexing");
  EXPECT_EQ(format_mcp_progress_line({1, std::nullopt, std::nullopt}), "\u27f3 progress: 1");
}

// ---- AskUserQuestion ----

class FakePrompter final : public runtime::permissions::QuestionPrompter {
 public:
  // Empty until `ask` has run, so it also tells whether the prompter was reached at all.
  std::optional<runtime::permissions::QuestionPromptRequest> asked;
  // Tests may overwrite this with an error before a call. The default answers field `q1`, the id
  // that a question in the legacy form receives.
  std::expected<std::vector<runtime::permissions::QuestionPromptAnswer>, std::string> answer =
      std::vector<runtime::permissions::QuestionPromptAnswer>{{"q1", "yes", std::nullopt}};
  std::expected<std::vector<runtime::permissions::QuestionPromptAnswer>, std::string> ask(
      const runtime::permissions::QuestionPromptRequest& r) override {
    asked = r;
    return answer;
  }
};

TEST(AskUserQuestion, InputForms) {
  using runtime::permissions::QuestionKind;
  struct Case {
    const char* name;
    const char* input;
    QuestionKind kind;
    bool custom;
    std::size_t options;
  };
  // An empty `questions` array falls back to the single `question`. Blank options are dropped
  // before the kind is chosen: `"a"," ",""` leaves one option and a select, `" "` leaves none and
  // becomes free text. A structured field without options does not gain custom input, unlike a
  // legacy question without any.
  const Case cases[] = {
      {"legacy without options", R"({"question":" Why? ","questions":[]})", QuestionKind::Text, true, 0},
      {"legacy blank options dropped", R"({"question":"Q","options":["a"," ",""]})", QuestionKind::SingleSelect,
       false, 1},
      {"legacy all blank", R"({"question":"Q","options":[" "]})", QuestionKind::Text, true, 0},
      {"structured wins", R"({"question":"ignored","questions":[{"id":"x","prompt":"P","kind":"Multi_Select",
         "options":[{"label":"A","value":"a"},{"label":"B","value":"b"}]}]})",
       QuestionKind::SingleSelect, false, 2},
      {"structured no options", R"({"questions":[{"id":"x","prompt":"P","kind":"TEXT"}]})", QuestionKind::Text, false,
       0},
  };
  for (const auto& c : cases) {
    auto r = question_request_from_input(nlohmann::json::parse(c.input));
    // The streamed part is evaluated only when the assertion fails, so `r.error()` is not called
    // while `r` holds a value.
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    ASSERT_EQ(r->fields.size(), 1u) << c.name;
    EXPECT_EQ(r->fields[0].kind, c.kind) << c.name;
    EXPECT_EQ(r->fields[0].allow_custom_input, c.custom) << c.name;
    EXPECT_EQ(r->fields[0].options.size(), c.options) << c.name;
    EXPECT_TRUE(r->fields[0].required) << c.name;
  }
  // The legacy form has no id of its own and gets `q1`; the prompt is trimmed of surrounding white
  // space.
  auto legacy = question_request_from_input(nlohmann::json::parse(R"({"question":" Why? "})"));
  EXPECT_EQ(legacy->fields[0].id, "q1");
  EXPECT_EQ(legacy->fields[0].prompt, "Why?");

  EXPECT_EQ(question_request_from_input(nlohmann::json::object()),
            std::unexpected(std::string("question or questions is required")));
  auto missing = question_request_from_input(nlohmann::json::parse(R"({"questions":[{"id":"x"}]})"));
  EXPECT_EQ(missing, std::unexpected(std::string("invalid tool input JSON: missing field `prompt`")));
}

TEST(AskUserQuestion, ExecutorAnswersWithPrompter) {
  ExecutorFixture f;
  auto e = f.executor();
  FakePrompter prompter;
  FakePrompter* p = &prompter;
  ToolDispatchContext ctx = velq_test::any_call();
  ctx.questions = &prompter;
  auto r = e.execute_with_context(
      "AskUserQuestion", R"({"title":"T","questions":[{"id":"q1","prompt":"Go?","options":[{"label":"Yes","value":"yes"}]}]})",
      ctx);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(p->asked);
  auto doc = nlohmann::json::parse(*r);
  EXPECT_EQ(doc.at("status"), "answered");
  EXPECT_EQ(doc.at("title"), "T");
  EXPECT_TRUE(doc.at("description").is_null());
  // The option whose value is `yes` has the label `Yes`, yet the result stays null: the label
  // comes from the prompter's answer and is not looked up among the options.
  EXPECT_TRUE(doc.at("answers")[0].at("label").is_null());
  EXPECT_EQ(doc.at("questions")[0].at("options")[0].at("recommended"), false);
  // The input names no kind; having options is what makes it a single select.
  EXPECT_EQ(doc.at("questions")[0].at("kind"), "single_select");

  p->answer = std::unexpected(std::string("prompt closed"));
  auto closed = e.execute_with_context("AskUserQuestion", R"({"question":"Q"})", ctx);
  EXPECT_EQ(closed, std::unexpected(runtime::conversation::ToolError{"prompt closed"}));
}

// ---- plan review ----

struct ScriptedTerminal {
  bool tty = true;
  // The reply typed by the user; `nullopt` stands for end of input.
  std::optional<std::string> line;
  std::string written;
  // The callbacks capture `this`, so the object must stay in place while the returned terminal is
  // in use, and they see fields as they are at call time. `read_line` hands out the same line on
  // each call and never runs dry.
  PlanReviewTerminal terminal() {
    PlanReviewTerminal t;
    t.stdin_is_terminal = [this] { return tty; };
    t.write = [this](std::string_view s) -> std::expected<void, std::string> {
      written.append(s);
      return {};
    };
    t.read_line = [this]() -> std::expected<std::optional<std::string>, std::string> { return line; };
    return t;
  }
};

TEST(PlanReview, Choices) {
  struct Case {
    std::optional<std::string> line;
    bool runs;
    bool stores;
  };
  // `1` runs the exit and stores the plan, `2` only runs it, and white space around the digit is
  // ignored. The whole line has to match: `12` is not taken as `1`, and it keeps planning just as
  // other text and end of input do.
  const Case cases[] = {{"1", true, true}, {" 2 ", true, false}, {"3", false, false},
                        {"12", false, false}, {"one", false, false}, {std::nullopt, false, false}};
  for (const auto& c : cases) {
    std::optional<std::string> pending;
    ScriptedTerminal term;
    term.line = c.line;
    int runs = 0;
    auto r = review_exit_plan_mode("the plan", term.terminal(), [&]() -> std::expected<std::string, std::string> {
      ++runs;
      return "exited";
    }, nullptr, pending);
    std::string label = c.line.value_or("<eof>");
    // Counting the runs shows that the exit is invoked exactly once on approval and not at all
    // when the user keeps planning.
    EXPECT_EQ(runs, c.runs ? 1 : 0) << label;
    if (c.runs) {
      EXPECT_EQ(r, "exited") << label;
    } else {
      EXPECT_EQ(r, std::unexpected(std::string(kKeepPlanningError))) << label;
    }
    EXPECT_EQ(pending, c.stores ? std::optional<std::string>("the plan") : std::nullopt) << label;
    EXPECT_NE(term.written.find("Plan ready for review"), std::string::npos);
  }
}

TEST(PlanReview, NoTerminalRunsTheRegistryQuietly) {
  ScriptedTerminal term;
  term.tty = false;
  std::optional<std::string> pending;
  // The scripted line is end of input, which would mean "keep planning" on a terminal. Getting the
  // callback's own error instead shows that no answer was asked for.
  auto r = review_exit_plan_mode("p", term.terminal(), []() -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("not in plan mode"));
  }, nullptr, pending);
  EXPECT_EQ(r, std::unexpected(std::string("not in plan mode")));
  EXPECT_TRUE(term.written.empty());
  EXPECT_EQ(pending, std::nullopt);
}

TEST(PlanReview, PlanTextAndLineLimit) {
  ToolDispatchContext none = velq_test::any_call();
  EXPECT_EQ(plan_text_from_context(none), kNoPlanText);
  ToolDispatchContext two = velq_test::any_call();
  runtime::session::ConversationMessage m;
  m.role = runtime::session::MessageRole::Assistant;
  m.blocks.push_back(runtime::session::TextBlock{"ab"});
  m.blocks.push_back(runtime::session::ToolUseBlock{"t", "ExitPlanMode", "{}", std::nullopt});
  m.blocks.push_back(runtime::session::TextBlock{"cd"});
  two.assistant_message = &m;
  // Text blocks are joined without a separator and the tool call between them is skipped.
  EXPECT_EQ(plan_text_from_context(two), "abcd");

  // Builds `l0` to `l(n-1)`, each ending in a newline.
  auto lines = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += std::string("l") + std::to_string(i) + "\n";
    return s;
  };
  // Twenty lines are the most shown in full, and the final newline does not count as a line. With
  // 21, `l0` to `l19` remain and `l20` is replaced by the note about one more line.
  EXPECT_EQ(format_plan_review(lines(20)).find("more lines"), std::string::npos);
  auto review = format_plan_review(lines(21));
  EXPECT_NE(review.find("... (1 more lines)"), std::string::npos);
  EXPECT_EQ(review.find("l20"), std::string::npos);
}

TEST(FollowedPlanMode, SwitchesTheSessionInAndOut) {
  using Mode = runtime::permissions::PermissionMode;
  struct Case {
    const char* name;
    Mode current;
    std::optional<Mode> begun;     // began in plan mode, going back to this
    std::optional<Mode> settings;  // the settings' mode once left (none: they name none)
    std::optional<Mode> in_plan;   // the switch EnterPlanMode makes
    std::optional<Mode> after;     // the switch ExitPlanMode makes
  };
  // Leaving goes back to the mode held on entry. For a session that began in plan mode it is the
  // narrower of the `begin` mode and the settings' mode: WorkspaceWrite with DangerFullAccess
  // gives WorkspaceWrite, while ReadOnly settings give ReadOnly, which is already current and so
  // needs no switch.
  const Case cases[] = {
      {"entered from workspace-write", Mode::WorkspaceWrite, std::nullopt, std::nullopt, Mode::ReadOnly,
       Mode::WorkspaceWrite},
      {"entered from full access", Mode::DangerFullAccess, std::nullopt, std::nullopt, Mode::ReadOnly,
       Mode::DangerFullAccess},
      {"entered while read-only: nothing to switch", Mode::ReadOnly, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"began in plan mode, settings name nothing", Mode::ReadOnly, Mode::WorkspaceWrite, std::nullopt, std::nullopt,
       Mode::WorkspaceWrite},
      {"began in plan mode, settings narrower", Mode::ReadOnly, Mode::WorkspaceWrite, Mode::ReadOnly, std::nullopt,
       std::nullopt},
      {"began in plan mode, settings wider", Mode::ReadOnly, Mode::WorkspaceWrite, Mode::DangerFullAccess,
       std::nullopt, Mode::WorkspaceWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the mode to go back to between calls, so each case needs a fresh object.
    FollowedPlanMode plan;
    Mode mode = c.current;
    if (c.begun) plan.begin(*c.begun, [&] { return c.settings; });
    // `follow` only returns the switch to make, and `nullopt` means stay. Applying it is up to the
    // caller, so `mode` is updated by hand and passed back in.
    auto entered = plan.follow(true, mode);
    EXPECT_EQ(entered, c.in_plan);
    if (entered) mode = *entered;
    EXPECT_EQ(mode, Mode::ReadOnly);
    auto left = plan.follow(false, mode);
    EXPECT_EQ(left, c.after);
    if (left) mode = *left;
    // Left once, a second ExitPlanMode changes nothing.
    EXPECT_EQ(plan.follow(false, mode), std::nullopt);
  }
}

}  // namespace
}  // namespace velq::cli::tool_executor
