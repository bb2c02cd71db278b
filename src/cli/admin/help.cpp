/*
 * Builds the program's help as strings and writes it to standard output. print_help_to assembles
 * the usage text from the constant tables and the slash-command listing, and print_help chooses
 * between JSON, text fitted to the terminal and unfitted text. Topic help starts in topic_text,
 * whose rows topic_block lays out, wrapped for the text form and one line per row for the JSON
 * form; the export topic has a JSON object of its own. render_repl_help joins fixed rows with rows
 * from the key table. Width 0 means no limit throughout, and the hidden names are passed down to
 * each slash-command listing.
 */
#include "cli/admin/help.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"
#include "cli/term/edit_buffer.h"
#include "commands/slash_command_help.h"
#include "commands/slash_command_table.h"
#include "json/write.h"
#include "support/build_info.h"
#include "support/text_cells.h"

namespace velq::cli::help {
namespace {

// Indexed by the numeric value of HelpTopic, so the words must stand in the order of the
// enumerators: HelpTopic::Doctor is 2 and finds "doctor". A topic inserted in the middle of the
// enum needs its word inserted at the same place here.
constexpr std::array<std::string_view, 11> kSlugs = {
    "status", "sandbox", "doctor", "acp", "init", "state", "export", "version", "system-prompt", "dump-manifests",
    "bootstrap-plan",
};

// Invocation forms of the usage text; an empty description means the form
// stands alone.
struct UsageForm {
  // Printed after two blanks. fit_to_width relies on there being no run of two blanks inside the
  // form, since it would take such a run for the gap between a label and its text.
  std::string_view form;
  std::string_view description;
};

// Printed in this order by print_help_to. The entries without a description take one line instead
// of two.
constexpr std::array<UsageForm, 19> kUsageForms = {{
    {"velq [--model MODEL] [--allowedTools TOOL[,TOOL...]]", "Start the interactive REPL"},
    {"velq [--model MODEL] [--output-format text|json] prompt TEXT", "Send one prompt and exit"},
    {"velq [--model MODEL] [--output-format text|json] TEXT", "Shorthand non-interactive prompt mode"},
    {"velq --resume [SESSION.jsonl|session-id|latest] [/status] [/compact] [...]",
     "Inspect or maintain a saved session without entering the REPL"},
    {"velq help", "Alias for --help"},
    {"velq version", "Alias for --version"},
    {"velq status", "Show the current local workspace status snapshot"},
    {"velq sandbox", "Show the current sandbox isolation snapshot"},
    {"velq doctor", "Diagnose local auth, config, workspace, and sandbox health"},
    {"velq login", "Import OAuth credentials from Claude Code's keychain"},
    {"velq logout", "Clear saved OAuth credentials from keychain and file"},
    {"velq acp [serve]", "Run the ACP JSON-RPC stdio server for editor integrations (aliases: --acp, -acp)"},
    {"velq dump-manifests [--manifests-dir PATH]", ""},
    {"velq bootstrap-plan", ""},
    {"velq agents", ""},
    {"velq mcp", ""},
    {"velq skills", ""},
    {"velq system-prompt [--cwd PATH] [--date YYYY-MM-DD]", ""},
    {"velq init", ""},
}};

// Stands outside the array but is printed straight after it, so it reads as the last usage form.
constexpr UsageForm kExportForm = {"velq export [--session SESSION] [--output PATH]",
                                   "Dump the latest (or named) session as markdown; writes to PATH or stdout"};

struct Flag {
  std::string_view flag;
  std::string_view description;
};

// Cells given to the flag after its two leading blanks, so descriptions start at column 29,
// counted from 0. A flag of 22 characters such as "--output-format FORMAT" is followed by 5
// blanks.
constexpr std::size_t kFlagColumn = 27;

// A line feed inside a description carries its own blanks for the next line, because print_help_to
// does not indent continuation lines. fit_to_width then sees that continuation as a separate line.
constexpr std::array<Flag, 8> kFlags = {{
    {"--model MODEL", "Override the active model"},
    {"--auth MODE", "Auth mode: subscription, proxy, or api-key"},
    {"--output-format FORMAT", "Non-interactive output format: text or json"},
    {"--compact",
     "Strip tool call details; print only the final assistant text (text mode only; useful for piping)"},
    {"--permission-mode MODE", "Set read-only, workspace-write, or danger-full-access"},
    {"--dangerously-skip-permissions", "Skip all permission checks"},
    {"--allowedTools TOOLS",
     "Restrict enabled tools (repeatable; comma-separated aliases\n"
     "                              supported). ACP session-injected MCP servers bypass this."},
    {"--version, -V", "Print version and build information locally"},
}};

constexpr std::array<std::string_view, 13> kExamples = {
    R"(velq --model claude-opus "summarize this repo")",
    R"(velq --output-format json prompt "explain src/main.rs")",
    R"(velq --compact "summarize Cargo.toml" | wc -l)",
    R"(velq --allowedTools read,glob "summarize Cargo.toml")",
    "velq --resume latest",
    "velq --resume latest /status /diff /export notes.txt",
    "velq agents",
    "velq mcp show my-server",
    "velq /skills",
    "velq doctor",
    "velq init",
    "velq export",
    "velq export --output conversation.md",
};

// Compares whole names, case included, without a leading slash; an empty list hides nothing.
bool is_hidden(std::string_view name, HiddenCommands hidden) {
  return std::find(hidden.begin(), hidden.end(), name) != hidden.end();
}

// The description goes on a line of its own, four blanks deeper than the form. The empty check
// keeps a form without one from leaving a line of blanks.
void append_form(std::string& out, const UsageForm& form) {
  out += fmt::format("  {}\n", form.form);
  if (!form.description.empty()) out += fmt::format("      {}\n", form.description);
}

// Joins the commands as "/name hint, /name hint", in the order the command table returns them. The
// result is empty when each of them is hidden.
std::string resume_safe_list(HiddenCommands hidden) {
  std::string out;
  for (const commands::SlashCommandSpec* spec : commands::resume_supported_slash_commands()) {
    // Skipping comes before the separator is added, so a hidden command leaves no stray comma,
    // even at the start or end of the list.
    if (is_hidden(spec->name, hidden)) continue;
    if (!out.empty()) out += ", ";
    out += '/';
    out += spec->name;
    if (spec->argument_hint) {
      out += ' ';
      out += *spec->argument_hint;
    }
  }
  return out;
}

// A topic text block: the title, then "  " + label in 17 columns + value.
using Row = std::pair<std::string_view, std::string_view>;

constexpr std::size_t kTopicColumns = 80;
// Two leading blanks plus the 17-column label in topic_block's format string. The three numbers
// must change together; with 80 columns they leave 61 cells for a value.
constexpr std::size_t kTopicValueColumn = 19;

// A value's lines of at most `width` cells. A space inside [...] does not
// break, so an option stays with its value ("[--output-format <format>]");
// a group wider than a line wraps at its own spaces.
std::vector<std::string> wrap_value(std::string_view value, std::size_t width) {
  // Pieces that must stay on one line. They are views into `value`, cut at the spaces outside
  // brackets. Scanning bytes is enough for UTF-8 text, since no byte of a multi-byte character
  // equals a bracket or a space.
  std::vector<std::string_view> units;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '[') ++depth;
    // The check on depth keeps an unmatched closing bracket from making it negative, which would
    // stop later spaces from splitting. With nested groups, as in "[serve [--port N] [--host
    // ADDR]]", depth reaches 2 and the whole group remains one unit.
    if (value[i] == ']' && depth > 0) --depth;
    if (value[i] == ' ' && depth == 0) {
      units.push_back(value.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last break is always added, so even an empty value gives one unit and
  // therefore one line, and its label still gets printed.
  units.push_back(value.substr(start));
  for (std::string_view unit : units) {
    // One unit that is too wide sends the whole value, not just that unit, to plain wrapping at
    // spaces, where brackets no longer hold together.
    if (support::text::cell_width(unit) > width) return support::text::wrap_at_spaces(value, width);
  }
  std::vector<std::string> lines;
  std::size_t cells = 0;
  for (std::string_view unit : units) {
    const std::size_t unit_cells = support::text::cell_width(unit);
    // The 1 is the space that would join the unit to the line. For the system-prompt usage at 61
    // cells, the units up to the date option fill 53; the 26-cell output-format option would make
    // 53 + 1 + 26 = 80, so it starts a second line. Widths are in cells because some values hold
    // multi-byte characters such as the middle dot.
    if (lines.empty() || cells + 1 + unit_cells > width) {
      lines.emplace_back(unit);
      cells = unit_cells;
    } else {
      lines.back().append(" ").append(unit);
      cells += 1 + unit_cells;
    }
  }
  return lines;
}

// For a terminal each value wraps under itself, so the topic fits 80
// columns; unwrapped, each row is one line whatever its length.
std::string topic_block(std::string_view title, std::initializer_list<Row> rows, bool wrap) {
  // Each row begins with a line feed rather than ending with one, so the block has no final line
  // feed; render_help_topic_output adds it.
  std::string out(title);
  for (const auto& [label, value] : rows) {
    const std::vector<std::string> pieces =
        wrap ? wrap_value(value, kTopicColumns - kTopicValueColumn) : std::vector<std::string>{std::string(value)};
    // Only the first piece carries the label. Later pieces get an empty label padded to the same
    // 17 columns, which puts them under the start of the value.
    bool first = true;
    for (const std::string& piece : pieces) {
      out += fmt::format("\n  {:<17}{}", first ? label : std::string_view(), piece);
      first = false;
    }
  }
  return out;
}

// On a screen narrower than the listing's own layout the usage column
// narrows, so summaries stay beside their commands.
constexpr std::size_t kNarrowUsageColumn = 22;
// From this width on, the listing keeps its 66-column usage part: 120 gives 66, 119 gives 22.
constexpr std::size_t kWideListing = 120;

// Zero stands for an unlimited width, not a tiny screen, so it selects the wide column too.
std::size_t usage_column_for(std::size_t width) {
  return width == 0 || width >= kWideListing ? std::size_t{66} : kNarrowUsageColumn;
}

// The flush is part of the check: stdout may be buffered, so a full disk or a closed pipe can stay
// unnoticed by fwrite and appear only when the buffer is written out. Without it the caller would
// report success for lost output.
std::expected<void, std::string> write_stdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return std::unexpected(std::string("failed to write to standard output"));
  }
  return {};
}

// Shared, like the purpose below, by the text topic and the JSON object, so the two forms of the
// export help cannot drift apart.
constexpr std::string_view kExportUsage =
    "velq export [--session <id|latest>] [--output <path>] [--output-format <format>]";
constexpr std::string_view kExportPurpose = "print a managed session's transcript as Markdown, or write it to --output";

// Unlike the other topics this object has no "message" member; readers get the options as data.
// The arrays are spelled with json::array because nlohmann turns a brace list into an object
// whenever each element is itself a pair that starts with a string. The object stores its keys
// sorted, so the order written here is not kept.
nlohmann::json export_topic_json() {
  using nlohmann::json;
  return json{
      {"kind", "help"},
      {"topic", "export"},
      {"command", "export"},
      {"usage", kExportUsage},
      {"purpose", kExportPurpose},
      {"defaults",
       {{"session", "latest"}, {"session_source", ".velq/sessions/"}, {"output", "standard output when omitted"}}},
      {"formats", json::array({"text", "json"})},
      {"options", json::array({
                      json{{"name", "--session"},
                           {"value", "<id|latest>"},
                           {"default", "latest"},
                           {"description", "managed session to export"}},
                      json{{"name", "--output"},
                           {"aliases", json::array({"-o"})},
                           {"value", "<path>"},
                           {"description", "write the exported transcript to this path"}},
                      json{{"name", "--output-format"},
                           {"value", "<format>"},
                           {"values", json::array({"text", "json"})},
                           {"default", "text"},
                           {"description", "format for the command result envelope"}},
                      json{{"name", "--help"},
                           {"aliases", json::array({"-h"})},
                           {"description", "show help for the export command"}},
                  })},
      {"related", json::array({"/session list", "velq --resume latest"})},
  };
}

}  // namespace

// The index is not checked, so `topic` must be one of the declared enumerators. The view points at
// a string literal and stays valid for the whole run.
std::string_view help_topic_slug(HelpTopic topic) { return kSlugs[static_cast<std::size_t>(topic)]; }

// Searches kHelpTopics through help_topic_slug, so both directions use the same table. A topic
// left out of kHelpTopics would still have a slug but could not be found by it.
std::optional<HelpTopic> help_topic_from_slug(std::string_view slug) {
  for (HelpTopic topic : kHelpTopics) {
    if (help_topic_slug(topic) == slug) return topic;
  }
  return std::nullopt;
}

// Works line by line and copies a line that already fits unchanged. A wider one is split into a
// head, kept as it is, and a body that is wrapped and indented. The line feeds of the input are
// kept, so text that ends with one still ends with exactly that one.
std::string fit_to_width(std::string_view text, std::size_t width) {
  if (width == 0) return std::string(text);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (cli::format::display_width(line) <= width) {
      out += line;
    } else {
      // A line of blanks has no first non-blank character; the clamp to the line's size keeps npos
      // out of the substr calls below.
      const std::size_t lead = std::min(line.find_first_not_of(' '), line.size());
      // The text column: after the first gap of two blanks that follows the label.
      std::size_t column = std::string_view::npos;
      // Searching from `lead` skips the indentation, which is itself a run of blanks. A line
      // without such a gap, or with nothing but blanks after it, leaves `column` at npos and takes
      // the hanging indent below.
      if (auto gap = line.find("  ", lead); gap != std::string_view::npos) column = line.find_first_not_of(' ', gap);
      std::string head;
      std::string_view body;
      std::size_t indent = 0;
      // The text column is kept only while it leaves at least half the width for text. The
      // "--compact" flag line has its text at column 29: at width 80 the limit is 40, so the text
      // wraps in 51 cells beside the flag; at width 50 the limit is 25, so the line is wrapped as
      // a whole instead.
      if (column != std::string_view::npos && column <= width / 2) {
        head = std::string(line.substr(0, column));
        body = line.substr(column);
        indent = column;
      } else {
        head = std::string(line.substr(0, lead));
        body = line.substr(lead);
        // Continuation rows hang two blanks deeper than the line itself, so they do not look like
        // new entries: a usage form indented by 2 continues at 4. On very narrow screens half the
        // width is the cap.
        indent = std::min(lead + 2, width / 2);
      }
      // Both branches keep `indent` at or below half the width, so this unsigned subtraction
      // cannot wrap around.
      const auto rows = cli::format::wrap_at_words(body, std::max<std::size_t>(width - indent, 1));
      for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) out += '\n';
        out += i == 0 ? head : std::string(indent, ' ');
        out += rows[i];
      }
    }
    // Tested after the line has been written, so a last line without a line feed is still handled
    // and gains none.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Appends to `out` and leaves what it already holds alone; only the text made here is fitted to
// the width.
void print_help_to(std::string& out, HiddenCommands hidden, std::size_t width) {
  if (width != 0) {
    std::string text;
    // Calls itself once with width 0, which takes the plain path below, and then adapts that text.
    // New sections therefore need adding in the plain path only.
    print_help_to(text, hidden, 0);
    // The usage column narrows with the screen.
    const std::string wide = commands::render_slash_command_help_filtered(hidden);
    const std::string narrow = commands::render_slash_command_help_filtered(hidden, usage_column_for(width));
    // Swaps the listing by searching for its exact text, so `wide` must be rendered with the same
    // arguments as in the plain path below. If it were not found, the wide listing would stay and
    // fit_to_width would break its long lines.
    if (auto at = text.find(wide); at != std::string::npos) text.replace(at, wide.size(), narrow);
    out += fit_to_width(text, width);
    return;
  }
  out += fmt::format("velq v{}\n\nUsage:\n", support::build_info::kVersion);
  for (const UsageForm& form : kUsageForms) append_form(out, form);
  append_form(out, kExportForm);

  out += "\nFlags:\n";
  // Padding alone would leave a flag of 27 or more characters touching its description, hence the
  // separate format for those.
  for (const Flag& flag : kFlags) {
    // The one flag wider than the column keeps two blanks before its text.
    if (flag.flag.size() >= kFlagColumn) {
      out += fmt::format("  {}  {}\n", flag.flag, flag.description);
    } else {
      out += fmt::format("  {:<{}}{}\n", flag.flag, kFlagColumn, flag.description);
    }
  }

  out += "\nInteractive slash commands:\n";
  out += commands::render_slash_command_help_filtered(hidden);
  out += "\n\n";

  out += fmt::format("Resume-safe commands: {}\n\n", resume_safe_list(hidden));

  out += "Session shortcuts:\n"
         "  REPL turns auto-save to .velq/sessions/<session-id>.jsonl\n"
         "  Use `latest` with --resume, /resume, or /session switch to target the newest saved session\n"
         "  Use /session list in the REPL to browse managed sessions\n";

  out += "Examples:\n";
  for (std::string_view example : kExamples) out += fmt::format("  {}\n", example);
}

// Calls print_help_to without a width, so both forms hold unfitted lines. In JSON the message
// keeps the usage text's own final line feed, and a second one follows the closing brace.
std::string render_help_output(bool json_output, HiddenCommands hidden) {
  std::string text;
  print_help_to(text, hidden);
  if (!json_output) return text;
  nlohmann::json value{{"kind", "help"}, {"message", std::move(text)}};
  return json::dump(value, json::Layout::pretty) + "\n";
}

// JSON never asks for the terminal's width. Text falls through to the unfitted form when no column
// count is available.
std::expected<void, std::string> print_help(bool json_output, HiddenCommands hidden) {
  // On a terminal the text fits its width.
  if (!json_output) {
    if (auto columns = cli::format::terminal_columns()) {
      std::string text;
      print_help_to(text, hidden, *columns);
      return write_stdout(text);
    }
  }
  return write_stdout(render_help_output(json_output, hidden));
}

namespace {

// Each enumerator returns from its own case and there is no default, so a compiler that checks
// switches can point at a topic added without text. The empty string at the end is reached only by
// a value outside the enum.
std::string topic_text(HelpTopic topic, bool wrap) {
  switch (topic) {
    case HelpTopic::Status:
      return topic_block("Status",
                         {
                             {"Usage", "velq status [--output-format <format>]"},
                             {"Purpose", "show the local workspace snapshot without entering the REPL"},
                             {"Output", "model, permissions, git state, config files, and sandbox status"},
                             {"Formats", "text (default), json"},
                             {"Related", "/status · velq --resume latest /status"},
                         },
                         wrap);
    case HelpTopic::Sandbox:
      return topic_block("Sandbox",
                         {
                             {"Usage", "velq sandbox [--output-format <format>]"},
                             {"Purpose", "inspect the resolved sandbox and isolation state for the current directory"},
                             {"Output", "namespace, network, filesystem, and fallback details"},
                             {"Formats", "text (default), json"},
                             {"Related", "/sandbox · velq status"},
                         },
                         wrap);
    case HelpTopic::Doctor:
      return topic_block(
          "Doctor",
          {
              {"Usage", "velq doctor [--output-format <format>]"},
              {"Purpose", "diagnose auth, config, the model and its endpoint, workspace, sandbox, and build metadata"},
              {"Output",
               "a health report; asks whether the model's endpoint answers, but sends no prompt and resumes no "
               "session"},
              {"Formats", "text (default), json"},
              {"Related", "/doctor · velq --resume latest /doctor"},
          },
          wrap);
    // The "serve" row describes the second mode of the command, so its label is the argument
    // itself rather than a heading like the others.
    case HelpTopic::Acp:
      return topic_block("ACP / Zed",
                         {
                             {"Usage", "velq acp [serve [--port N] [--host ADDR]]"},
                             {"Aliases", "velq --acp · velq -acp"},
                             {"Purpose", "the ACP agent for editors, on stdin/stdout"},
                             {"Transport", "JSON-RPC 2.0, one message per line (no Content-Length)"},
                             {"serve",
                              "a WebSocket server instead: port 8080 unless --port (0 picks a free one), 127.0.0.1 "
                              "unless --host"},
                             {"Sessions", "session/new creates managed .velq sessions for the requested cwd"},
                             {"Related", "velq --help"},
                         },
                         wrap);
    case HelpTopic::Init:
      return topic_block("Init",
                         {
                             {"Usage", "velq init [--output-format <format>]"},
                             {"Purpose",
                              "create .orvane/velloq/, .velq.json, .gitignore, and AGENTS.md (the instruction "
                              "file) in the current project"},
                             {"Output", "list of created vs. skipped files (idempotent: safe to re-run)"},
                             {"Formats", "text (default), json"},
                             {"Related", "velq status · velq doctor"},
                         },
                         wrap);
    case HelpTopic::State:
      return topic_block("State",
                         {
                             {"Usage", "velq state [--output-format <format>]"},
                             {"Purpose", "print .orvane/velloq/worker-state.json of the current directory"},
                             {"Output", "the file as it is (json: checked to parse)"},
                             {"Formats", "text (default), json"},
                             {"Produces state", "not velq: a worker harness or CI job that keeps its state there"},
                             {"Observes state", "`velq state` reads; tarnwick/CI may poll this file without HTTP"},
                             {"Exit codes", "0 if state file exists and parses; 1 with actionable hint otherwise"},
                             {"Related", "velq status · ROADMAP #139 (this worker-concept contract)"},
                         },
                         wrap);
    // Reached only for the text form, since help_topic_json answers for export before it calls
    // topic_text. A change to the defaults or formats here has to be repeated in
    // export_topic_json.
    case HelpTopic::Export:
      return topic_block("Export",
                         {
                             {"Usage", kExportUsage},
                             {"Purpose", kExportPurpose},
                             {"Defaults", "--session latest (most recent managed session in .velq/sessions/)"},
                             {"Formats", "text (default), json"},
                             {"Related", "/session list · velq --resume latest"},
                         },
                         wrap);
    case HelpTopic::Version:
      return topic_block("Version",
                         {
                             {"Usage", "velq version [--output-format <format>]"},
                             {"Aliases", "velq --version · velq -V"},
                             {"Purpose", "print the velq CLI version and build metadata"},
                             {"Formats", "text (default), json"},
                             {"Related", "velq doctor (full build/auth/config diagnostic)"},
                         },
                         wrap);
    case HelpTopic::SystemPrompt:
      return topic_block(
          "System Prompt",
          {
              {"Usage", "velq system-prompt [--cwd <path>] [--date YYYY-MM-DD] [--output-format <format>]"},
              {"Purpose", "render the resolved system prompt that `velq` would send for the given cwd + date"},
              {"Options", "--cwd overrides the workspace dir · --date injects a deterministic date stamp"},
              {"Formats", "text (default), json"},
              {"Related", "velq doctor · velq dump-manifests"},
          },
          wrap);
    // At 61 cells the usage breaks before the output-format option: the first three units take 44
    // cells, and 44 + 1 + 26 is 71.
    case HelpTopic::DumpManifests:
      return topic_block(
          "Dump Manifests",
          {
              {"Usage", "velq dump-manifests [--manifests-dir <path>] [--output-format <format>]"},
              {"Purpose", "emit every skill/agent/tool manifest the resolver would load for the current cwd"},
              {"Options", "--manifests-dir scopes discovery to a specific directory"},
              {"Formats", "text (default), json"},
              {"Related", "velq skills · velq agents · velq doctor"},
          },
          wrap);
    case HelpTopic::BootstrapPlan:
      return topic_block(
          "Bootstrap Plan",
          {
              {"Usage", "velq bootstrap-plan [--output-format <format>]"},
              {"Purpose", "list the ordered startup phases the CLI would execute before dispatch"},
              {"Output", "phase names (text) or structured phase list (json) — primary output is the plan itself"},
              {"Formats", "text (default), json"},
              {"Related", "velq doctor · velq status"},
          },
          wrap);
  }
  return {};
}

}  // namespace

// Wraps to the fixed 80 columns, whatever the real width of the terminal.
std::string render_help_topic(HelpTopic topic) { return topic_text(topic, true); }

nlohmann::json help_topic_json(HelpTopic topic) {
  // Must come before the general form, which would otherwise give export a plain "message" like
  // the rest.
  if (topic == HelpTopic::Export) return export_topic_json();
  // One word fills both "topic" and "command", since a topic's slug is the subcommand that it
  // documents.
  const std::string slug(help_topic_slug(topic));
  // A JSON reader lays the text out at its own width: one line per row.
  return nlohmann::json{{"kind", "help"}, {"topic", slug}, {"command", slug}, {"message", topic_text(topic, false)}};
}

std::string render_help_topic_output(HelpTopic topic, bool json_output) {
  if (json_output) return json::dump(help_topic_json(topic), json::Layout::pretty) + "\n";
  return render_help_topic(topic) + "\n";
}

// Does not look at the terminal, unlike print_help, so the output is the same on a screen and in a
// pipe.
std::expected<void, std::string> print_help_topic(HelpTopic topic, bool json_output) {
  return write_stdout(render_help_topic_output(topic, json_output));
}

// Collects all rows before formatting any, because the label column depends on the longest label,
// including those from the key table. `keys` selects which editing keys are listed.
std::string render_repl_help(HiddenCommands hidden, term::KeyTable keys, std::size_t width) {
  constexpr std::array<Row, 7> kBefore = {{
      {"/exit", "Quit the REPL"},
      {"/quit", "Quit the REPL"},
      {"Up/Down", "Navigate prompt history"},
      {"Tab", "Complete commands, modes, and recent sessions"},
      {"Ctrl-C", "Clear input (double Ctrl-C to exit)"},
      {"Enter", "Send the input"},
      {"Auto-save", ".velq/sessions/<session-id>.jsonl"},
  }};
  constexpr std::array<Row, 3> kAfter = {{
      {"Resume latest", "/resume latest"},
      {"Browse sessions", "/session list"},
      {"Show prompt history", "/history [count]"},
  }};
  // The editing keys come from the REPL's own key table, so /help never
  // lists a key that does something else.
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& [label, text] : kBefore) rows.emplace_back(label, text);
  for (auto& row : term::key_help_rows(keys)) rows.push_back(std::move(row));
  for (const auto& [label, text] : kAfter) rows.emplace_back(label, text);
  std::size_t label_width = 0;
  // The longest fixed label, "Show prompt history", has 19 characters, so texts start at column 2
  // + 19 + 2 = 23 or further right if a key label is longer.
  for (const auto& row : rows) label_width = std::max(label_width, row.first.size());
  std::string out = "REPL";
  // The two blanks after the padded label are what fit_to_width looks for. With a single blank,
  // the row with the longest label would lose its text column when wrapped.
  for (const auto& [label, text] : rows) out += fmt::format("\n  {:<{}}  {}", label, label_width, text);
  out += "\n\n";
  out += commands::render_slash_command_help_filtered(hidden, usage_column_for(width));
  // Fits the key rows and the listing together. Width 0 returns the text unchanged.
  return fit_to_width(out, width);
}

}  // namespace velq::cli::help
