// Whole renderings against golden files, at fixed terminal widths, with the
// highlighter and the Markdown renderer in colour and without.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/render/error_text.h"
#include "cli/render/permission_box.h"
#include "cli/render/reports.h"
#include "cli/render/status_line.h"
#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"
#include "golden.h"

namespace velq::cli::format {
namespace {

using namespace std::chrono_literals;
using testing::expect_golden;
using testing::GoldenCases;

// One terminal environment to render under. The suffix becomes part of the golden file's name, so
// a rendering in one environment is not compared with the file of another.
struct Depth {
  const char* suffix;
  render::RenderEnvironment env;
};

// Both entries name the same terminal and differ only in the first field: set to "1" it gives the
// rendering without colour, left empty the one for 256 colours. Adding an entry here adds files to
// both tests that loop over this table, ToolResults and Replay.
const Depth kDepths[] = {
    {"256", {std::nullopt, std::string("xterm-256color"), std::nullopt}},
    {"nocolor", {std::string("1"), std::string("xterm-256color"), std::nullopt}},
};

// Neither formatter takes a width or an environment, so one golden file covers this test. The nine
// calls give eighteen cases, the start box and the progress line of a call next to each other.
TEST(Golden, StartBoxesAndProgress) {
  // The second member is the raw JSON text of the tool's input, as the formatters take it. The
  // Edit call has an old string that starts with blank lines, and the last call pairs a tool name
  // outside ASCII with an empty object, so there is no field to summarize.
  const std::pair<const char*, const char*> calls[] = {
      {"bash", R"({"command":"cargo test --workspace -- --nocapture"})"},
      {"Read", R"({"file_path":"src/main.rs","offset":10})"},
      {"Write", R"({"file_path":"notes/todo.md","content":"one\ntwo\nthree\n"})"},
      {"Edit", R"({"file_path":"src/lib.rs","old_string":"\n\nfn old() {}","new_string":"fn new() {}\n"})"},
      {"Glob", R"({"pattern":"**/*.toml","path":"crates"})"},
      {"grep_search", R"({"pattern":"TODO|FIXME"})"},
      {"WebSearch", R"({"query":"rust 2024 edition changes"})"},
      {"mcp__github__create_issue", R"({"title":"Crash on start","labels":["bug"],"body":"See log"})"},
      {"工具", R"({})"},
  };
  GoldenCases cases;
  for (const auto& [name, input] : calls) {
    cases.emplace_back(std::string("start ") + name, format_tool_call_start(name, input));
    cases.emplace_back(std::string("progress ") + name, describe_tool_progress(name, input));
  }
  expect_golden("start_boxes.txt", cases);
}

// Every result is rendered at two depths and two widths, which makes four files, from
// tool_results.256.40.txt to tool_results.nocolor.80.txt. Each file holds ten cases: the nine
// results below and the failed bash call added in the loop.
TEST(Golden, ToolResults) {
  // Most outputs are one JSON record, but the last is a record followed by a blank line and hook
  // feedback, so the output as a whole does not parse as JSON. The two bash entries also differ in
  // the case of the tool's name.
  const std::pair<const char*, std::string> results[] = {
      {"bash", R"({"command":"ls -la","stdout":"total 8\ndrwxr-xr-x  2 dev dev 4096 Jan  1 12:00 a-directory-with-a-long-name\n-rw-r--r--  1 dev dev   10 Jan  1 12:00 file.txt\n","stderr":"warning: something\n","returnCodeInterpretation":"exit code 0"})"},
      {"REPL", R"({"language":"python","exitCode":1,"stdout":"","stderr":"Traceback (most recent call last):\nValueError: bad\n"})"},
      {"Glob", R"({"numFiles":12,"filenames":["a","b"]})"},
      {"Grep", R"({"numMatches":31,"numFiles":4})"},
      {"Read", R"({"type":"text","file":{"filePath":"src/main.rs","content":"fn main() {\n    let x = 1;\n    println!(\"{}\", x);\n}\n","numLines":4,"startLine":1,"totalLines":4}})"},
      {"Write", R"({"type":"update","filePath":"cfg.toml","content":"[a]\nx = 2\ny = 3\n[b]\nz = 1\n","originalFile":"[a]\nx = 1\n[b]\nz = 1\n"})"},
      {"Edit", R"({"filePath":"src/lib.rs","oldString":"let x = 1;","newString":"let x = 2;\nlet y = 3;","originalFile":"fn a() {\n    let w = 0;\n    let x = 1;\n    done();\n}\n","replaceAll":false})"},
      {"mcp__db__query", R"({"rows":[{"id":1,"name":"a"}],"count":1})"},
      {"Bash", "{\"stdout\":\"built\"}\n\nHook feedback:\nformat check failed\nrun cargo fmt"},
  };
  for (const auto& depth : kDepths) {
    for (std::size_t columns : {40u, 80u}) {
      ResultContext ctx{columns, depth.env};
      // Declared inside both loops so that a file holds only the cases of its own depth and width.
      GoldenCases cases;
      for (const auto& [name, output] : results) {
        cases.emplace_back(name, format_tool_result_with(name, output, false, ctx));
      }
      // The only case with the error flag set, and its output is plain text rather than a record,
      // with a line break at its end.
      cases.emplace_back("failed bash", format_tool_result_with("bash", "command exited with 127:\nnot found\n", true, ctx));
      expect_golden(fmt::format("tool_results.{}.{}.txt", depth.suffix, columns), cases);
    }
  }
}

// Gathers the renderings that need typed values, not just JSON text: the permission box, the
// status line and API errors, in one file.
TEST(Golden, BoxStatusAndErrors) {
  runtime::session::MessageUsage turn;
  turn.input_tokens = 12000;
  turn.output_tokens = 850;
  turn.cache_read_input_tokens = 40000;
  // The context usage starts as a copy of the turn's, so it keeps the 850 output and 40000 cache
  // read tokens and differs only in its input tokens, 98000 against 12000. A status line that
  // mixed up the two arguments would therefore show other numbers.
  runtime::session::MessageUsage context = turn;
  context.input_tokens = 98000;
  // This error is wrapped twice below, in an ApiError and then in RetriesExhausted, so the
  // formatter has to look through the retry wrapper to find the status, message and request id set
  // here.
  api::error::Api overflow;
  overflow.status = 400;
  overflow.message = "prompt is too long: 230000 tokens > 200000 maximum";
  overflow.request_id = "req_011";
  // The list's initializers run from left to right, and the last one moves the overflow error
  // away, so nothing after it may read that variable. The context window case is consistent in its
  // numbers: 210000 input and 8192 output tokens make 218192, above the window of 200000.
  GoldenCases cases = {
      {"permission bash", format_permission_prompt_box("bash", R"({"command":"rm -rf build && cmake -B build"})",
                                                       "workspace-write", "danger-full-access", std::nullopt)},
      {"permission write with reason",
       format_permission_prompt_box("Write", R"({"file_path":"/etc/hosts","content":"x"})", "read-only",
                                    "workspace-write", "path is outside the workspace")},
      {"status line", format_turn_status_line_with_branch("claude-sonnet-4", 3, turn, context, 200000, 4200ms,
                                                          "feature/output")},
      {"context window", format_user_visible_api_error(
                             "sess-1", api::error::ApiError(api::error::ContextWindowExceeded{
                                           "claude-sonnet-4", 210000, 8192, 218192, 200000}))},
      {"overflow after retries",
       format_user_visible_api_error("sess-1", api::error::ApiError(api::error::RetriesExhausted(
                                                   3, api::error::ApiError(std::move(overflow)))))},
  };
  expect_golden("box_status_errors.txt", cases);
}

TEST(Golden, Reports) {
  // Four different amounts, so that a swapped row shows in the file. Their sum is 1200 + 340 + 5 +
  // 9000 = 10545.
  runtime::session::MessageUsage usage;
  usage.input_tokens = 1200;
  usage.output_tokens = 340;
  usage.cache_creation_input_tokens = 5;
  usage.cache_read_input_tokens = 9000;
  runtime::sandbox::SandboxStatus sandbox;
  sandbox.enabled = true;
  sandbox.requested.namespace_restrictions = true;
  sandbox.in_container = true;
  sandbox.container_markers = {"/.dockerenv"};
  // The sandbox is enabled and asks for namespace restrictions, yet it also carries a reason for
  // falling back, so the report has to show the request and the obstacle together.
  sandbox.fallback_reason = "namespace isolation unavailable (requires Linux with `unshare`)";
  runtime::config::VelloqConfig config;
  runtime::config::ModelConfigEntry opus;
  opus.name = "Claude Opus";
  // Assigning an empty value is enough, because the key itself is what creates the provider's
  // entry.
  opus.providers["subscription"] = {};
  // The entry is keyed in lower case while the id list passed to the model report has "OPUS", so
  // the case covers a configured model that is also listed under another spelling.
  config.models["opus"] = opus;
  GoldenCases cases = {
      {"auth", format_auth_report("subscription")},
      {"permissions", format_permissions_report("workspace-write")},
      {"cost", format_cost_report(usage)},
      {"model", format_model_report_with("opus", 12, 4, config, {"claude-haiku-4", "OPUS"})},
      {"resume", format_resume_report("/work/.velq/sessions/ab12/s-1.jsonl", 12, 4)},
      {"compact", format_compact_report(8, 4, false)},
      {"compact skipped", format_compact_report(0, 3, true)},
      {"sandbox", format_sandbox_report(sandbox)},
      {"version", render_version_report_with({"0.1.18", "1a2b3c4", "x86_64-unknown-linux-gnu", "2026-03-01"})},
      {"model switch", format_model_switch_report("sonnet", "opus", 12)},
      {"commit", format_commit_preflight_report("main", 3, "dirty · 3 files · 2 staged, 1 untracked")},
  };
  expect_golden("reports.txt", cases);
}

TEST(Golden, Replay) {
  using runtime::session::ConversationMessage;
  using runtime::session::MessageRole;
  // A short conversation with both outcomes of a tool call: t1 is answered by a JSON record and t2
  // by a plain text failure. The ids tie each result to the tool use block in the assistant
  // message.
  std::vector<ConversationMessage> messages(4);
  messages[0].role = MessageRole::User;
  messages[0].blocks = {runtime::session::TextBlock{"Fix the failing test\nin src/lib.rs"}};
  messages[1].role = MessageRole::Assistant;
  messages[1].blocks = {
      runtime::session::TextBlock{"I'll **read** the file first:\n\n```rust\nfn add(a: i32) -> i32 { a }\n```\n"},
      runtime::session::ToolUseBlock{"t1", "Read", R"({"file_path":"src/lib.rs"})", std::nullopt},
      runtime::session::ToolUseBlock{"t2", "bash", R"({"command":"cargo test"})", std::nullopt}};
  messages[2].role = MessageRole::Tool;
  messages[2].blocks = {runtime::session::ToolResultBlock{
      "t1", "Read", R"({"file":{"filePath":"src/lib.rs","content":"fn add(a: i32) -> i32 { a }\n","totalLines":1}})",
      false}};
  messages[3].role = MessageRole::Tool;
  messages[3].blocks = {runtime::session::ToolResultBlock{"t2", "bash", "test failed: add", true}};
  for (const auto& depth : kDepths) {
    render::TerminalRenderer renderer(depth.env);
    GoldenCases cases;
    // Both widths go into one file here, told apart by the case name, whereas the tool results get
    // one file for each width. The width is passed twice, once for the messages and once in the
    // context for the results.
    for (std::size_t width : {40u, 80u}) {
      cases.emplace_back(fmt::format("width {}", width),
                         render_messages_with(messages, width, renderer, ResultContext{width, depth.env}));
    }
    expect_golden(fmt::format("replay.{}.txt", depth.suffix), cases);
  }
}

}  // namespace
}  // namespace velq::cli::format

namespace velq::cli::format {
namespace {

// What hostile text looks like once neutralized, in each place it can reach.
TEST(Golden, HostileInputShownVisibly) {
  // The C1 payloads are split into adjacent literals because a hex escape takes in as many hex
  // digits as follow: without the split, the "2" of "2J" would become part of the escape.
  const std::pair<const char*, std::string> payloads[] = {
      {"csi clear and home", "\x1b[2J\x1b[Hdone"},
      {"osc title and bell", "\x1b]0;pwned\x07ok"},
      {"carriage return overwrite", "rm -rf ~\rls -la   "},
      {"backspaces", "rm -rf /\b\b\b\b\b\b\b\bls"},
      {"c1 csi and osc", "\xc2\x9b" "2J\xc2\x9d" "0;t\xc2\x9c"},
      {"bidi override", "safe\u202E;hs.lave"},
  };
  render::RenderEnvironment plain{std::string("1"), std::string("xterm"), std::nullopt};
  render::TerminalRenderer renderer(plain);
  GoldenCases cases;
  for (const auto& [what, payload] : payloads) {
    // Dumping the payload gives a quoted and escaped JSON string that can be spliced into the
    // records below. The formatter therefore meets the control characters only after decoding, as
    // it would with a real tool call.
    std::string p = nlohmann::json(payload).dump();
    cases.emplace_back(std::string(what) + ": shell result",
                       format_tool_result_with("bash", R"({"command":)" + p + R"(,"stdout":)" + p + "}", false,
                                               ResultContext{80, plain}));
    cases.emplace_back(std::string(what) + ": permission box",
                       format_permission_prompt_box("bash", R"({"command":)" + p + "}", "read-only",
                                                    "danger-full-access", std::nullopt));
    // The replay takes the raw payload, not its JSON form, and shows it both as a user's bar and
    // as the assistant's Markdown.
    std::vector<runtime::session::ConversationMessage> replayed(2);
    replayed[0].role = runtime::session::MessageRole::User;
    replayed[0].blocks = {runtime::session::TextBlock{payload}};
    replayed[1].role = runtime::session::MessageRole::Assistant;
    replayed[1].blocks = {runtime::session::TextBlock{payload}};
    cases.emplace_back(std::string(what) + ": replay", render_messages_with(replayed, 30, renderer, ResultContext{80, plain}));
  }
  expect_golden("hostile.txt", cases);
}

}  // namespace
}  // namespace velq::cli::format
