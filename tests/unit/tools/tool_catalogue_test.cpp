/*
 * Pins the built-in tool catalogue by comparing fresh catalogue calls with tables written out by
 * hand. The tables cover order, permissions, traits, descriptions and schemas, so a change to a
 * pinned value has to be made here too. The size of the catalogue depends on an environment
 * variable read during the call, so a test that relies on the full 37 tools sets a ScopedEnv first
 * and builds its specs afterwards. Schema checks run at two depths: exact text for chosen tools,
 * and shape rules walked recursively over the whole catalogue.
 */
#include "tools/tool_catalogue.h"

#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/write.h"
#include "test_env.h"

namespace tools {
namespace {

using runtime::permissions::PermissionMode;
using testing::ScopedEnv;

// Linear search by exact, case-sensitive name. The result points into the caller's vector, so that
// vector must outlive it and must not be resized meanwhile. A missing name throws instead of
// returning a null, which lets the tests chain straight into fields; the message then names the
// tool that has gone.
const ToolSpec& find(const std::vector<ToolSpec>& specs, std::string_view name) {
  for (const ToolSpec& s : specs)
    if (s.name == name) return s;
  // The name is copied into a std::string because a string_view cannot be appended to a string
  // literal with plus.
  throw std::runtime_error("no tool " + std::string(name));
}

// Fixes the order as well as the content: rows are matched by index, so a tool added in the middle
// of the catalogue needs its row at the same place here, or the rows after it fail too.
TEST(ToolSpecs, CatalogueNamesOrderAndPermissions) {
  // Unsets the switch for this test. A value such as 1 inherited from the shell would drop the
  // three Cron rows, and the size check would fail with 34 against 37.
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  constexpr auto R = PermissionMode::ReadOnly, W = PermissionMode::WorkspaceWrite,
                 D = PermissionMode::DangerFullAccess;
  const std::vector<std::pair<std::string_view, PermissionMode>> expected = {{"bash", D},
                                                                             {"read_file", R},
                                                                             {"write_file", W},
                                                                             {"edit_file", W},
                                                                             {"glob_search", R},
                                                                             {"grep_search", R},
                                                                             {"WebFetch", R},
                                                                             {"WebSearch", R},
                                                                             {"TodoWrite", W},
                                                                             {"Skill", R},
                                                                             {"Agent", D},
                                                                             {"ToolSearch", R},
                                                                             {"NotebookEdit", W},
                                                                             {"Sleep", R},
                                                                             {"SendUserMessage", R},
                                                                             {"Config", W},
                                                                             {"EnterPlanMode", W},
                                                                             {"ExitPlanMode", R},
                                                                             {"StructuredOutput", R},
                                                                             {"REPL", D},
                                                                             {"PowerShell", D},
                                                                             {"AskUserQuestion", R},
                                                                             {"TaskCreate", D},
                                                                             {"TaskGet", R},
                                                                             {"TaskList", R},
                                                                             {"TaskStop", D},
                                                                             {"TaskUpdate", D},
                                                                             {"TaskOutput", R},
                                                                             {"CronCreate", D},
                                                                             {"CronDelete", D},
                                                                             {"CronList", R},
                                                                             {"SendMessage", W},
                                                                             {"LSP", R},
                                                                             {"ListMcpResources", R},
                                                                             {"ReadMcpResource", R},
                                                                             {"McpAuth", D},
                                                                             {"MCP", D}};
  auto specs = mvp_tool_specs();
  // The assertion has to stop the test here, since the loop below indexes both lists with one
  // counter and would run past the end of the shorter one.
  ASSERT_EQ(specs.size(), expected.size());
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // The message counts places from 1 while the index counts from 0, so a mismatch on read_file
    // is reported as place 2.
    EXPECT_EQ(specs[i].name, expected[i].first) << "place " << i + 1;
    EXPECT_EQ(specs[i].required_permission, expected[i].second) << specs[i].name;
  }
  // The name and permission lists are compared with the specs, already checked against the table,
  // rather than with the table again. That keeps the three views in step: entry i in each of them
  // means the same tool.
  auto names = mvp_tool_names();
  ASSERT_EQ(names.size(), specs.size());
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], specs[i].name);
  auto permissions = mvp_tool_permissions();
  ASSERT_EQ(permissions.size(), specs.size());
  for (std::size_t i = 0; i < permissions.size(); ++i) {
    EXPECT_EQ(permissions[i].first, specs[i].name);
    EXPECT_EQ(permissions[i].second, specs[i].required_permission) << specs[i].name;
  }
}

// The tools stay when the variable is unset, blank, 0 or false, ignoring letter case and
// surrounding whitespace. Other values tested remove the three Cron tools, 37 - 3 = 34, and that
// includes "no" and "off", which do not count as a refusal here.
TEST(ToolSpecs, CronSwitchValues) {
  struct Case {
    std::optional<std::string> value;
    std::size_t count;
  };
  // The near misses show that the match is on the whole trimmed text: "false\n" loses its newline
  // and keeps 37 tools, while "00" is not read as the number zero, and "f" and "falsey" are not
  // accepted as forms of false, so these three give 34.
  const Case cases[] = {{std::nullopt, 37}, {"0", 37},     {" 0 ", 37}, {"false", 37}, {"False", 37},
                        {"FALSE", 37},      {"", 37},      {"   ", 37}, {"false\n", 37}, {"1", 34},
                        {"true", 34},       {"no", 34},    {"off", 34}, {"00", 34},    {"f", 34},
                        {"falsey", 34}};
  for (const Case& c : cases) {
    // A new guard per pass, set before the calls below. Different counts within one process also
    // prove that the switch is read again on later calls and not remembered from the first.
    ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", c.value);
    auto specs = mvp_tool_specs();
    EXPECT_EQ(specs.size(), c.count) << "value '" << c.value.value_or("<unset>") << "'";
    // The expected count doubles as the expected flag: 34 means the Cron tools are off, 37 means
    // they are on.
    EXPECT_EQ(cron_tools_disabled(), c.count == 34);
    EXPECT_EQ(mvp_tool_names().size(), c.count);
    EXPECT_EQ(mvp_tool_permissions().size(), c.count);
  }
  // Checks which rows went, which a count alone cannot show. In the full list TaskOutput has index
  // 27, the Cron tools 28 to 30 and SendMessage 31; with the switch on, SendMessage moves up to 28
  // and the order around the gap is kept.
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", "1");
  auto specs = mvp_tool_specs();
  EXPECT_EQ(specs[27].name, "TaskOutput");
  EXPECT_EQ(specs[28].name, "SendMessage");
  EXPECT_EQ(specs.back().name, "MCP");
}

TEST(ToolSpecs, DeferredToolsLeaveOutTheWorkspaceTools) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  auto deferred = deferred_tool_specs();
  // The full 37 less the six tools listed ahead of WebFetch, from bash to grep_search, gives 31.
  // The size must hold before front() is called, because front() on an empty vector is undefined.
  ASSERT_EQ(deferred.size(), 31u);
  EXPECT_EQ(deferred.front().name, "WebFetch");
  for (const ToolSpec& s : deferred) EXPECT_FALSE(is_workspace_tool(s.name)) << s.name;
}

// The front-end needs the executor branches on: on the rows of the tools
// that have them, the same by name, and none for a name outside the catalogue.
TEST(ToolSpecs, TraitsOfTheToolsThatNeedTheFrontEnd) {
  // Flags not named in a row keep their default value, so each row also states that the tool's
  // other traits are at their defaults. ExitPlanMode is the one row with two flags.
  const std::map<std::string_view, ToolTraits> expected = {
      {"AskUserQuestion", {.asks_the_user = true}},
      {"ExitPlanMode", {.reviewed_as_plan = true, .switches_plan_mode = true}},
      {"EnterPlanMode", {.switches_plan_mode = true}},
      {"ToolSearch", {.searches_session_tools = true}},
  };
  // Needs no environment guard: the Cron tools are not in the map, so they are expected to have
  // default traits when present, and nothing is missed when they are absent.
  for (const ToolSpec& s : mvp_tool_specs()) {
    const auto it = expected.find(s.name);
    // A tool without a row must equal a default ToolTraits, so giving a trait to a further tool
    // fails here until the map lists it.
    EXPECT_EQ(s.traits, it == expected.end() ? ToolTraits{} : it->second) << s.name;
    EXPECT_EQ(builtin_tool_traits(s.name), s.traits) << s.name;
  }
  // The lookup takes the full name exactly. A name that merely ends in ToolSearch gets no traits,
  // so a tool from a server cannot pick up built-in behaviour through its suffix, and a lower-case
  // spelling of ExitPlanMode gets none either.
  EXPECT_EQ(builtin_tool_traits("mcp__srv__ToolSearch"), ToolTraits{});
  EXPECT_EQ(builtin_tool_traits("exitplanmode"), ToolTraits{});
}

TEST(ToolSpecs, DescriptionsSpotChecks) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  auto specs = mvp_tool_specs();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"bash", "Execute a shell command in the current workspace."},
      {"WebFetch",
       "Fetch a URL and return its readable text: HTML becomes one line per heading, paragraph or list item, with "
       "scripts, styles and hidden parts left out and link targets after the link text. The prompt picks the shape "
       "of the answer: a prompt naming the title gives the page title, one asking for a summary a longer preview, "
       "any other the start of the text. No model reads the page: draw your own conclusions from the text."},
      {"Config", "Get or set Velloq settings."},
      {"Agent",
       "Launch a specialized agent task. By default runs in the background and returns immediately. Set "
       "run_in_background=false to run synchronously. Use TaskOutput(agent_id=..., block=true) to await a "
       "background agent."},
      {"TaskList",
       "List all background tasks and background sub-agents with their current status. Sub-agents come from the "
       "Agent tool and appear under `background_agents` in the response. Use `backgrounded_only=true` to narrow to "
       "sub-agents whose status is `backgrounded` or `running` \u2014 the useful set when the coordinator wants to "
       "switch between live workers."},
      {"TaskOutput",
       "Retrieve output from a background task or agent. Use task_id for TaskRegistry tasks. Use agent_id to "
       "retrieve (and optionally await) a background agent launched with Agent(run_in_background=true). Set "
       "block=true to wait until the agent finishes. A single blocking call waits at most 60000 ms (clamped); if "
       "the agent is still running it returns retrieval_status=\"timeout\" \u2014 call TaskOutput again to keep "
       "waiting."},
      {"LSP", "Query Language Server Protocol for code intelligence (symbols, references, diagnostics)."},
      {"MCP", "Execute a tool provided by a connected MCP server."},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(find(specs, name).description, text) << name;
  // Only the two ends of this long description are fixed; wording between them can change without
  // failing the test.
  EXPECT_TRUE(find(specs, "SendMessage").description.starts_with("Send a message to another agent teammate via the "
                                                                  "workspace mailbox. Recipients receive one JSONL "
                                                                  "line at <workspace>/.velloq-inbox/"));
  EXPECT_TRUE(find(specs, "SendMessage").description.ends_with("requires the multi-turn subagent loop (deferred)."));
}

// Whole schemas, written compactly: keys sorted, arrays in the given order.
TEST(ToolSpecs, SchemasWrittenAsText) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  auto specs = mvp_tool_specs();
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"bash",
       R"({"additionalProperties":false,"properties":{"allowedMounts":{"items":{"type":"string"},"type":"array"},)"
       R"("command":{"type":"string"},"dangerouslyDisableSandbox":{"type":"boolean"},"description":{"type":"string"},)"
       R"("filesystemMode":{"enum":["off","workspace-only","allow-list"],"type":"string"},"isolateNetwork":{"type":"boolean"},)"
       R"("namespaceRestrictions":{"type":"boolean"},"run_in_background":{"type":"boolean"},"timeout":{"description":)"
       R"("Maximum milliseconds to wait before interrupting the command (default 120000).","minimum":1,"type":"integer"}},)"
       R"("required":["command"],"type":"object"})"},
      {"read_file",
       R"({"additionalProperties":false,"properties":{"limit":{"minimum":1,"type":"integer"},"offset":{"minimum":0,"type":"integer"},)"
       R"("path":{"type":"string"}},"required":["path"],"type":"object"})"},
      {"WebFetch",
       R"({"additionalProperties":false,"properties":{"prompt":{"type":"string"},"url":{"format":"uri","type":"string"}},)"
       R"("required":["url","prompt"],"type":"object"})"},
      {"TodoWrite",
       R"({"additionalProperties":false,"properties":{"todos":{"items":{"additionalProperties":false,"properties":)"
       R"({"activeForm":{"type":"string"},"content":{"type":"string"},"status":{"enum":["pending","in_progress","completed"],)"
       R"("type":"string"}},"required":["content","activeForm","status"],"type":"object"},"type":"array"}},)"
       R"("required":["todos"],"type":"object"})"},
      {"Config",
       R"({"additionalProperties":false,"properties":{"setting":{"type":"string"},"value":{"type":["string","boolean","number"]}},)"
       R"("required":["setting"],"type":"object"})"},
      {"EnterPlanMode", R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {"ExitPlanMode", R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {"CronList", R"({"additionalProperties":false,"properties":{},"type":"object"})"},
      {"StructuredOutput", R"({"additionalProperties":true,"type":"object"})"},
      {"AskUserQuestion",
       R"({"properties":{"description":{"type":"string"},"options":{"items":{"type":"string"},"type":"array"},)"
       R"("question":{"type":"string"},"questions":{"items":{"additionalProperties":false,"properties":)"
       R"({"allowCustomInput":{"type":"boolean"},"customInputHint":{"type":"string"},"id":{"type":"string"},)"
       R"("kind":{"enum":["single_select","multi_select","text","boolean"],"type":"string"},"options":{"items":)"
       R"({"additionalProperties":false,"properties":{"description":{"type":"string"},"label":{"type":"string"},)"
       R"("recommended":{"type":"boolean"},"value":{"type":"string"}},"required":["label","value"],"type":"object"},)"
       R"("type":"array"},"prompt":{"type":"string"},"required":{"type":"boolean"}},"required":["id","prompt"],)"
       R"j("type":"object"},"type":"array"},"title":{"type":"string"}},"type":"object"})j"},
      {"TaskOutput",
       R"j({"additionalProperties":false,"properties":{"agent_id":{"description":"ID of a background agent launched with )j"
       R"j(Agent(run_in_background=true)","type":"string"},"block":{"description":"When true (default), wait until the )j"
       R"j(agent finishes before returning","type":"boolean"},"task_id":{"description":"ID of a TaskRegistry task to )j"
       R"j(retrieve output from","type":"string"},"timeout_ms":{"description":"Maximum milliseconds to wait when )j"
       R"j(block=true (default 30000, capped at 60000). On timeout the response has retrieval_status=\"timeout\" )j"
       "\u2014"
       R"j( re-call to keep waiting.","minimum":0,"type":"integer"}},"type":"object"})j"},
      {"SendMessage",
       R"({"additionalProperties":false,"properties":{"message":{"description":"Plain text (string) or a structured )"
       R"(message object.","oneOf":[{"type":"string"},{"properties":{"approve":{"type":"boolean"},"feedback":)"
       R"({"type":"string"},"reason":{"type":"string"},"request_id":{"type":"string"},"type":{"enum":)"
       R"(["shutdown_request","shutdown_response","plan_approval_response"],"type":"string"}},"required":["type"],)"
       R"("type":"object"}]},"sender":{"description":"Optional sender name; defaults to \"team-lead\" for the main )"
       R"(agent.","type":"string"},"summary":{"description":"A 5-10 word summary shown as a preview in the UI )"
       R"((required when message is a string).","type":"string"},"to":{"description":"Recipient: teammate name, or )"
       R"(\"*\" for broadcast to all teammates.","type":"string"}},"required":["to","message"],"type":"object"})"},
      {"MCP",
       R"({"additionalProperties":false,"properties":{"arguments":{"type":"object"},"server":{"type":"string"},)"
       R"("tool":{"type":"string"}},"required":["server","tool"],"type":"object"})"},
      {"ReadMcpResource",
       R"({"additionalProperties":false,"properties":{"server":{"type":"string"},"uri":{"type":"string"}},)"
       R"("required":["uri"],"type":"object"})"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(json::dump(find(specs, name).input_schema.get()), text) << name;
  // TaskGet and TaskStop are not in the table above; this ties their schemas to each other, so
  // changing one alone fails.
  EXPECT_EQ(find(specs, "TaskGet").input_schema, find(specs, "TaskStop").input_schema);
}

TEST(ToolSpecs, PropertyOrderAndTextsOfWiderSchemas) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  auto specs = mvp_tool_specs();
  // Collects the keys in iteration order. nlohmann::json keeps object keys sorted by character
  // code, so the expected lists are sorted as well, with "-C" before "-i" and both before
  // "context". The result shows which properties exist, not the order in which the catalogue
  // declared them.
  auto keys = [](const nlohmann::json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  };
  // These references reach into specs, which therefore has to stay alive and unmodified until the
  // end of the test.
  const auto& agent = find(specs, "Agent").input_schema.get();
  EXPECT_EQ(keys(agent["properties"]),
            (std::vector<std::string>{"auth_mode", "description", "model", "name", "permission_mode", "prompt",
                                      "run_in_background", "subagent_type"}));
  // JSON arrays compare element by element, so the order of the enum values is fixed too, not just
  // the set.
  EXPECT_EQ(agent["properties"]["auth_mode"]["enum"], nlohmann::json::parse(R"(["api-key","proxy","subscription"])"));
  EXPECT_EQ(agent["properties"]["permission_mode"]["description"],
            "Permission escalation mode. `bubble` (the default and only currently-supported value) routes any "
            "permission prompt the sub-agent would show up to the parent process's terminal/ACP prompter \u2014 the "
            "parent human (or the driving ACP client) approves on the sub-agent's behalf. Reserved for future modes.");
  EXPECT_EQ(agent["required"], nlohmann::json::parse(R"(["description","prompt"])"));
  const auto& grep = find(specs, "grep_search").input_schema.get();
  EXPECT_EQ(keys(grep["properties"]),
            (std::vector<std::string>{"-A", "-B", "-C", "-i", "-n", "context", "glob", "head_limit", "multiline",
                                      "offset", "output_mode", "path", "pattern", "type"}));
  EXPECT_EQ(grep["properties"]["head_limit"]["minimum"], 1);
  const auto& lsp = find(specs, "LSP").input_schema.get();
  EXPECT_EQ(lsp["properties"]["action"]["enum"],
            nlohmann::json::parse(R"(["symbols","references","diagnostics","definition","hover"])"));
  const auto& repl = find(specs, "REPL").input_schema.get();
  EXPECT_EQ(repl["properties"]["timeout_ms"]["description"],
            "Maximum milliseconds to wait before interrupting execution (default 120000).");
  // The timeout of bash is spelled out in the schema text test, so this equality fixes the wording
  // and minimum for PowerShell without a second copy.
  EXPECT_EQ(find(specs, "PowerShell").input_schema.get()["properties"]["timeout"],
            find(specs, "bash").input_schema.get()["properties"]["timeout"]);
}

// The shape rules every schema follows.
TEST(ToolSpecs, SchemaShapeRules) {
  ScopedEnv cron("VELLOQ_DISABLE_CRON_TOOLS", std::nullopt);
  // Keywords allowed at any depth. A schema that starts using another one, such as a maximum,
  // fails until it is added here, and a keyword that holds nested schemas would also need its own
  // descent in the walk below.
  const std::set<std::string> keywords = {"type",    "properties", "required", "additionalProperties", "items", "enum",
                                          "minimum", "minLength",  "format",   "description",          "oneOf"};
  // Tools whose top-level schema has no required list. It is checked in both directions: a tool
  // named here must lack the keyword, and a tool not named here must have it.
  const std::set<std::string_view> no_required = {"EnterPlanMode", "ExitPlanMode", "StructuredOutput",
                                                  "AskUserQuestion", "TaskList", "TaskOutput",
                                                  "CronList",       "ListMcpResources"};
  // Checks one schema object (not a properties map).
  std::function<void(const nlohmann::json&, const std::string&)> check = [&](const nlohmann::json& s,
                                                                             const std::string& where) {
    // Returns from this one call of the walk only, which protects the loop below; the checks on
    // sibling schemas and other tools carry on.
    ASSERT_TRUE(s.is_object()) << where;
    for (const auto& [k, v] : s.items()) {
      EXPECT_TRUE(keywords.contains(k)) << where << " has " << k;
      // The keys of a properties map are argument names and not keywords, so only the values are
      // walked. Passing the map itself would report names such as "-A" of grep_search as unknown
      // keywords. The path grows on the way down, so a fault in a nested label reads
      // AskUserQuestion.questions[].options[].label.
      if (k == "properties")
        for (const auto& [name, p] : v.items()) check(p, where + "." + name);
      if (k == "items") check(v, where + "[]");
      // The alternatives are an array without names, so they share the mark "|": the type field of
      // a structured message is reported as SendMessage.message|.type.
      if (k == "oneOf")
        for (const auto& alt : v) check(alt, where + "|");
      // A schema with no mandatory fields leaves the keyword out, as CronList does, rather than
      // writing an empty list.
      if (k == "required") {
        EXPECT_FALSE(v.empty()) << where;
      }
      // Lower bounds are 0 for values that may be zero, such as the offset of read_file, and 1 for
      // those that may not, such as its limit.
      if (k == "minimum") {
        EXPECT_TRUE(v == 0 || v == 1) << where;
      }
    }
  };
  auto specs = mvp_tool_specs();
  std::size_t closed = 0;
  for (const ToolSpec& spec : specs) {
    const auto& s = spec.input_schema.get();
    std::string name(spec.name);
    check(s, name);
    EXPECT_EQ(s["type"], "object") << name;
    EXPECT_EQ(s.contains("required"), !no_required.contains(spec.name)) << name;
    EXPECT_EQ(s.contains("properties"), spec.name != "StructuredOutput") << name;
    // The contains test must come first, because reading a missing key from a const JSON object is
    // not allowed. Only the top level of each schema is counted.
    if (s.contains("additionalProperties") && s["additionalProperties"] == false) ++closed;
    std::string text = json::dump(s);
    // With sorted keys, additionalProperties precedes the other allowed keywords, so a schema that
    // sets it begins with it. AskUserQuestion does not set it at the top level and begins with
    // properties instead.
    EXPECT_EQ(text.starts_with(R"({"additionalProperties")"), spec.name != "AskUserQuestion") << name;
  }
  // Of the 37 tools two are not closed: StructuredOutput sets additionalProperties to true and
  // AskUserQuestion leaves it out, so 37 - 2 = 35. A new tool that refuses unknown arguments
  // raises this number.
  EXPECT_EQ(closed, 35u);
}

// Callers may edit the schemas they receive. Both catalogues are built before the edit, so if they
// shared storage the change made through a would show up in b. Index 0 is bash whether or not the
// Cron tools are listed, so the environment does not matter here.
TEST(ToolSpecs, EveryCallBuildsItsOwnCatalogue) {
  auto a = mvp_tool_specs();
  auto b = mvp_tool_specs();
  a[0].input_schema.get()["type"] = "changed";
  EXPECT_EQ(b[0].input_schema.get()["type"], "object");
}

}  // namespace
}  // namespace tools
