/*
 * Holds the command rows that listings are drawn from, along with the name lists that classify
 * them, and answers queries over both by linear scans. Each row carries its front ends as a bit
 * mask, so a listing is one pass that tests a bit and keeps pointers to the matching rows. Whether
 * a command is carried out is not recorded in its row: that is a separate list of names, which one
 * of the two listing functions consults and the other does not. Category is likewise looked up by
 * name alone. The data is constant, so the queries need no set-up and no order.
 */
#include "commands/slash_command_table.h"

#include <algorithm>

namespace commands {
namespace {

// A row keeps only a span over its aliases, so these arrays need static storage; built inside
// row() they would be gone before the table is read. The category and unimplemented lists below
// hold main names and none of these aliases.
constexpr std::array<std::string_view, 2> kPluginAliases{"plugins", "marketplace"};
constexpr std::array<std::string_view, 1> kSkillsAliases{"skill"};
constexpr std::array<std::string_view, 2> kApproveAliases{"yes", "y"};
constexpr std::array<std::string_view, 2> kDenyAliases{"no", "n"};
// slash_command_category("workspace") gives "Config", but the alias "cwd" gives "Tools", so an
// alias has to be turned into its row's name before the lookup.
constexpr std::array<std::string_view, 1> kWorkspaceAliases{"cwd"};

// The bits add up to a mask: 1 | 2 = 3 here. A row marked kResume | kAcp holds 7, so
// runs_in(kSlashAcp) computes 7 & 4 = 4 and is true. Each row starts from this mask or from kLive,
// and both include the REPL bit, so every row has that bit.
constexpr std::uint8_t kResume = kSlashRepl | kSlashResume;
// For a row with this mask alone, such as "commit", runs_in(kSlashResume) computes 1 & 2 = 0,
// which keeps it out of the resume list.
constexpr std::uint8_t kLive = kSlashRepl;
// Also answered in an ACP session's prompt.
constexpr std::uint8_t kAcp = kSlashAcp;
// An absent hint is distinct from an empty string, so code that shows a hint has to test the
// optional before reading it.
constexpr std::optional<std::string_view> kNoHint = std::nullopt;

// The parameter order differs from the member order of SlashCommandSpec: aliases come last so that
// the default empty span can serve rows without any. Being constexpr, the function lets the whole
// table be computed during compilation.
constexpr SlashCommandSpec row(std::string_view name, std::string_view summary, std::optional<std::string_view> hint,
                               std::uint8_t front_ends, std::span<const std::string_view> aliases = {}) {
  // Initialisation is by position, so this list must follow the declaration order of the struct's
  // members. name and summary have the same type; swapping them would still compile, and lookups
  // by name would stop matching.
  return SlashCommandSpec{name, aliases, summary, hint, front_ends};
}

}  // namespace

// The bound comes from the header and must change with the rows. One row too many fails to
// compile, but one too few leaves a last row with an empty name and the default REPL bit, which
// slash_commands_for(kSlashRepl) would return. The header's extern declaration gives this
// constexpr object external linkage; without it the table would be local to this translation unit.
// Of the two "undo" rows the earlier has mask 1 and the later 3, so a REPL listing holds both and
// a resumed session's only the later.
constexpr std::array<SlashCommandSpec, kSlashCommandSpecCount> SLASH_COMMAND_SPECS{{
    row("help", "Show available slash commands", kNoHint, kResume | kAcp),
    row("status", "Show current session status", kNoHint, kResume | kAcp),
    row("sandbox", "Show sandbox isolation status", kNoHint, kResume),
    row("compact", "Compact local session history", kNoHint, kResume),
    row("model", "Show or switch the active model", "[model]", kLive | kAcp),
    row("permissions", "Show or switch the active permission mode", "[read-only|workspace-write|danger-full-access]",
        kLive),
    row("auth", "Show or switch the authentication mode", "[subscription|proxy|api-key]", kLive),
    row("clear", "Start a fresh local session", "[--confirm]", kResume),
    row("cost", "Show cumulative token usage for this session", kNoHint, kResume | kAcp),
    row("resume", "Load a saved session into the REPL", "<session-path>", kLive),
    row("config", "Inspect Velloq config files or merged sections", "[env|hooks|model|plugins]", kResume | kAcp),
    row("mcp", "Inspect configured MCP servers", "[list|show <server>|help]", kResume),
    row("memory", "Inspect loaded instruction memory files", kNoHint, kResume),
    row("init", "Create a starter AGENTS.md for this repo", kNoHint, kResume),
    row("diff", "Show git diff for current workspace changes", kNoHint, kResume | kAcp),
    row("version", "Show CLI version and build information", kNoHint, kResume),
    row("bughunter", "Inspect the codebase for likely bugs", "[scope]", kLive),
    row("commit", "Generate a commit message and create a git commit", kNoHint, kLive),
    row("pr", "Draft or create a pull request from the conversation", "[context]", kLive),
    row("issue", "Draft or create a GitHub issue from the conversation", "[context]", kLive),
    row("ultraplan", "Run a deep planning prompt with multi-step reasoning", "[task]", kLive),
    row("teleport", "Jump to a file or symbol by searching the workspace", "<symbol-or-path>", kLive),
    row("debug-tool-call", "Replay the last tool call with debug details", kNoHint, kLive),
    row("export", "Export the current conversation to a file", "[file]", kResume),
    row("session", "List, switch, fork, or delete managed local sessions",
        "[list|switch <session-id>|fork [branch-name]|delete <session-id> [--force]]", kLive),
    row("plugin", "Manage Velloq plugins",
        "[list|available|marketplace|add <path>|install <path>|enable <name>|disable "
        "<name>|remove <id>|uninstall <id>|update <id>]",
        kLive, kPluginAliases),
    row("agents", "List configured agents", "[list|help]", kResume),
    row("skills", "List, install, or invoke available skills", "[list|install <path>|help|<skill> [args]]", kResume,
        kSkillsAliases),
    row("doctor", "Diagnose setup issues and environment health", kNoHint, kResume | kAcp),
    row("plan", "Toggle or inspect planning mode", "[on|off]", kResume),
    row("review", "Run a code review on current changes", "[scope]", kLive),
    row("tasks", "List and manage background tasks", "[list|get <id>|stop <id>]", kResume),
    row("theme", "Switch the terminal color theme", "[theme-name]", kResume),
    row("vim", "Toggle vim keybinding mode", kNoHint, kResume),
    row("voice", "Toggle voice input mode", "[on|off]", kLive),
    row("upgrade", "Check for and install CLI updates", kNoHint, kLive),
    row("usage", "Show detailed API usage statistics", kNoHint, kResume),
    row("stats", "Show workspace and session statistics", kNoHint, kResume),
    row("rename", "Rename the current session", "<name>", kLive),
    row("copy", "Copy conversation output to the clipboard", "[last|all]", kResume),
    row("share", "Share the current conversation", kNoHint, kLive),
    row("feedback", "Submit feedback about the current session", kNoHint, kLive),
    row("hooks", "List and manage lifecycle hooks", "[list|run <hook>]", kResume),
    row("files", "List files in the current context window", kNoHint, kResume),
    row("context", "Inspect or manage the conversation context", "[show|clear]", kResume),
    row("color", "Configure terminal color settings", "[scheme]", kResume),
    row("effort", "Set the effort level for responses", "[low|medium|high]", kResume),
    row("fast", "Toggle fast and concise response mode", kNoHint, kResume),
    row("exit", "Exit the REPL session", kNoHint, kLive),
    row("branch", "Create or switch git branches", "[name]", kLive),
    row("rewind", "Rewind the conversation to a previous state", "[steps]", kLive),
    row("summary", "Generate a summary of the conversation", kNoHint, kResume),
    row("desktop", "Open or manage the desktop app integration", kNoHint, kLive),
    row("ide", "Open or configure IDE integration", "[vscode|cursor]", kLive),
    row("tag", "Tag the current conversation point", "[label]", kResume),
    row("brief", "Toggle brief output mode", kNoHint, kResume),
    row("advisor", "Toggle advisor mode for guidance-only responses", kNoHint, kResume),
    row("stickers", "Browse and manage sticker packs", kNoHint, kResume),
    row("insights", "Show AI-generated insights about the session", kNoHint, kResume),
    row("thinkback", "Replay the thinking process of the last response", kNoHint, kResume),
    row("release-notes", "Generate release notes from recent changes", kNoHint, kLive),
    row("security-review", "Run a security review on the codebase", "[scope]", kLive),
    row("keybindings", "Show or configure keyboard shortcuts", kNoHint, kResume),
    row("privacy-settings", "View or modify privacy settings", kNoHint, kResume),
    row("output-style", "Switch the output formatting style", "[style]", kResume),
    row("add-dir", "Add an additional directory to the context", "<path>", kLive),
    row("allowed-tools", "Show or modify the allowed tools list", "[add|remove|list] [tool]", kResume),
    row("api-key", "Show or set the API key", "[key]", kLive),
    row("approve", "Approve a pending tool execution", kNoHint, kLive, kApproveAliases),
    row("deny", "Deny a pending tool execution", kNoHint, kLive, kDenyAliases),
    row("undo", "Undo the last file write or edit", kNoHint, kLive),
    row("stop", "Stop the current generation", kNoHint, kLive),
    row("retry", "Retry the last failed message", kNoHint, kLive),
    row("paste", "Paste clipboard content as input", kNoHint, kLive),
    row("screenshot", "Take a screenshot and add it to the conversation", kNoHint, kLive),
    row("image", "Add an image file to the conversation", "<path>", kLive),
    row("terminal-setup", "Configure terminal integration settings", kNoHint, kResume),
    row("search", "Search files in the workspace", "<query>", kLive),
    row("listen", "Listen for voice input", kNoHint, kLive),
    row("speak", "Read the last response aloud", "[text]", kLive),
    row("language", "Set the interface language", "[language]", kResume),
    row("profile", "Switch between configuration profiles", "[name]", kLive),
    row("max-tokens", "Show or set the max output tokens", "[count]", kResume),
    row("temperature", "Show or set the sampling temperature", "[value]", kResume),
    row("system-prompt", "Show the active system prompt", "[show|edit]", kResume),
    row("tool-details", "Show detailed info about a specific tool", "<tool-name>", kResume),
    row("format", "Format the given file or the current changes", "[path]", kLive),
    row("pin", "Pin a message to persist across compaction", "[message-id]", kLive),
    row("unpin", "Unpin a previously pinned message", "[message-id]", kLive),
    row("bookmarks", "List bookmarked conversation points", kNoHint, kResume),
    row("workspace", "Show or change the working directory", "[path]", kResume, kWorkspaceAliases),
    row("history", "Show conversation history summary", "[count]", kResume),
    row("tokens", "Show token count for the current conversation", kNoHint, kResume),
    row("cache", "Show prompt cache statistics", kNoHint, kResume),
    row("providers", "List available model providers", kNoHint, kResume),
    row("notifications", "Show or configure notification settings", "[on|off]", kResume),
    row("changelog", "Show recent changes to the codebase", "[count]", kResume),
    row("test", "Run tests for the current project", "[filter]", kLive),
    row("lint", "Run the linter on the workspace", "[path]", kLive),
    row("build", "Build the current project", "[target]", kLive),
    row("run", "Run a command in the project context", "<command>", kLive),
    row("git", "Run a git command in the workspace", "<subcommand>", kLive),
    row("stash", "Stash or restore uncommitted changes", "[save|pop|list]", kLive),
    row("blame", "Show git blame for a file", "<file> [line]", kResume),
    row("log", "Show the git log", "[count]", kResume),
    row("cron", "Manage scheduled tasks", "[list|add|remove]", kResume),
    row("team", "Manage agent teams", "[list|add|remove]", kResume),
    row("benchmark", "Run performance benchmarks", "[target]", kLive),
    row("migrate", "Run pending data migrations", "[target]", kLive),
    row("reset", "Reset configuration to defaults", "[--confirm]", kLive),
    row("telemetry", "Show or configure telemetry settings", "[on|off]", kResume),
    row("env", "Show environment variables visible to tools", kNoHint, kResume),
    row("project", "Show project detection info", kNoHint, kResume),
    row("templates", "List or apply prompt templates", "[name]", kLive),
    row("explain", "Explain a file or symbol", "<path-or-symbol>", kLive),
    row("refactor", "Suggest a refactoring for the given code", "<description>", kLive),
    row("docs", "Generate or show documentation", "[topic]", kLive),
    row("fix", "Fix errors in the current workspace", "[issue]", kLive),
    row("perf", "Analyze performance of a function or file", "[target]", kLive),
    row("chat", "Switch to free-form chat mode", "[message]", kLive),
    row("focus", "Focus the context on specific files", "<path>", kLive),
    row("unfocus", "Remove the context focus", kNoHint, kLive),
    row("web", "Fetch and summarize a web page", "<url>", kLive),
    row("map", "Show a map of the codebase structure", kNoHint, kResume),
    row("symbols", "List symbols in the current project", "[path]", kResume),
    row("references", "Find all references to a symbol", "<symbol>", kLive),
    row("definition", "Go to the definition of a symbol", "<symbol>", kLive),
    row("hover", "Show hover information for a symbol", "<symbol>", kResume),
    row("diagnostics", "Show LSP diagnostics for the workspace", "[path]", kResume),
    row("autofix", "Auto-fix all fixable diagnostics", "[path]", kLive),
    row("multi", "Run multiple tasks in one request", "<task>", kLive),
    row("macro", "Record or replay command macros", "[name]", kLive),
    row("alias", "Create a shortcut for a command", "[name] [command]", kResume),
    row("parallel", "Run tasks in parallel subagents", "<task>", kLive),
    row("agent", "Manage sub-agents and spawned sessions", "[name]", kResume),
    row("subagent", "Control the active subagent", "[task]", kResume),
    row("reasoning", "Toggle extended reasoning mode", "[on|off]", kResume),
    row("budget", "Show or set the token budget", "[amount]", kResume),
    row("rate-limit", "Show or configure rate limiting", kNoHint, kResume),
    row("metrics", "Show performance metrics for the session", kNoHint, kResume),
    row("undo", "Revert the most recent edit_file or write_file in this session", kNoHint, kResume),
}};

namespace {

// Names compared exactly; the table's names are all lower-case, so a typed
// name in another case falls through to "Tools".
constexpr std::array<std::string_view, 32> kSessionNames{
    "help",    "cost",    "exit",    "copy",     "stop",      "undo",     "tag",
    "pin",     "usage",   "stats",   "clear",    "cache",     "share",    "unpin",
    "files",   "focus",   "retry",   "status",   "resume",    "rename",   "tokens",
    "rewind",  "session", "version", "compact",  "history",   "summary",  "context",
    "unfocus", "feedback", "thinkback", "bookmarks"};

// The three lists share no name, so the order in which they are tested does not affect a result; a
// name put in two of them would take the category tested first. Position within a list is
// irrelevant, since the search needs no sorting.
constexpr std::array<std::string_view, 36> kConfigNames{
    "vim",          "env",           "ide",           "auth",           "fast",
    "model",        "theme",         "voice",         "color",          "brief",
    "reset",        "config",        "memory",        "effort",         "budget",
    "profile",      "api-key",       "project",       "desktop",        "upgrade",
    "stickers",     "language",      "telemetry",     "providers",      "reasoning",
    "workspace",    "max-tokens",    "rate-limit",    "permissions",    "keybindings",
    "temperature",  "output-style",  "system-prompt", "notifications",  "terminal-setup",
    "privacy-settings"};

// The bound must equal the number of names. A larger one would still compile and pad the array
// with empty views, and an empty name would then be reported as "Debug" instead of "Tools".
constexpr std::array<std::string_view, 7> kDebugNames{
    "doctor", "sandbox", "metrics", "changelog", "diagnostics", "tool-details",
    "debug-tool-call"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// Returns at the first list that has the name: "cost" is in the first, "model" in the second,
// "doctor" in the third. The name is not checked against SLASH_COMMAND_SPECS, so a result says
// nothing about whether the command exists. The returned view refers to a string literal and stays
// valid for the whole run.
std::string_view slash_command_category(std::string_view name) {
  if (contains(kSessionNames, name)) return "Session";
  if (contains(kConfigNames, name)) return "Config";
  if (contains(kDebugNames, name)) return "Debug";
  return "Tools";
}

// Asking for kSlashAcp gives help, status, model, cost, config, diff and doctor, the rows that
// have bit 4 and are not on the unimplemented list. The vector belongs to the caller, while its
// pointers lead into the static table and must not be deleted.
std::vector<const SlashCommandSpec*> slash_commands_for(SlashFrontEnd front_end) {
  std::vector<const SlashCommandSpec*> rows;
  // The reference is essential: the address of spec is stored below, and a by-value loop variable
  // would leave pointers to copies that no longer exist.
  for (const SlashCommandSpec& spec : SLASH_COMMAND_SPECS) {
    // The mask is tested first, so the scan of up to 105 names runs just for rows of this front
    // end. "vim" has the resume bit but is on that list, so it is dropped even for kSlashResume.
    if (spec.runs_in(front_end) && !is_unimplemented_slash_command(spec.name)) rows.push_back(&spec);
  }
  return rows;
}

// Differs from slash_commands_for(kSlashResume) in one point: names on the unimplemented list are
// kept, so "vim" and "theme" are returned here and not there. A caller that wants only implemented
// commands has to filter the result or use the other function.
std::vector<const SlashCommandSpec*> resume_supported_slash_commands() {
  std::vector<const SlashCommandSpec*> rows;
  for (const SlashCommandSpec& spec : SLASH_COMMAND_SPECS) {
    if (spec.resume_supported()) rows.push_back(&spec);
  }
  return rows;
}

// Taking a name off this list is what makes its row appear in slash_commands_for; the row itself
// needs no edit. The count in the header has to be lowered as well, or the array is padded with an
// empty view and the empty name counts as unimplemented. The list is not a subset of the table:
// "login" and "logout" have no row, so 141 - 105 is not the number of implemented rows.
const std::array<std::string_view, kUnimplementedSlashCommandCount> UNIMPLEMENTED_SLASH_COMMANDS = {
    "login",       "logout",        "vim",          "upgrade",       "share",        "feedback",
    "files",       "fast",          "exit",         "summary",       "desktop",      "brief",
    "advisor",     "stickers",      "insights",     "thinkback",     "release-notes", "security-review",
    "keybindings", "privacy-settings", "plan",      "review",        "tasks",        "theme",
    "voice",       "usage",         "rename",       "copy",          "hooks",        "context",
    "color",       "effort",        "branch",       "rewind",        "ide",          "tag",
    "output-style", "add-dir",      "allowed-tools", "bookmarks",    "workspace",    "reasoning",
    "budget",      "rate-limit",    "changelog",    "diagnostics",   "metrics",      "tool-details",
    "focus",       "unfocus",       "pin",          "unpin",         "language",     "profile",
    "max-tokens",  "temperature",   "system-prompt", "notifications", "telemetry",   "env",
    "project",     "terminal-setup", "api-key",     "reset",         "stop",         "retry",
    "paste",       "screenshot",    "image",        "search",        "listen",       "speak",
    "format",      "test",          "lint",         "build",         "run",          "git",
    "stash",       "blame",         "log",          "cron",          "team",         "benchmark",
    "migrate",     "templates",     "explain",      "refactor",      "docs",         "fix",
    "perf",        "chat",          "web",          "map",           "symbols",      "references",
    "definition",  "hover",         "autofix",      "multi",         "macro",        "alias",
    "parallel",    "subagent",      "agent"};

// Expects the main name in lower case, without the slash. Aliases are not resolved: "workspace"
// gives true, its alias "cwd" gives false.
bool is_unimplemented_slash_command(std::string_view name) {
  for (auto n : UNIMPLEMENTED_SLASH_COMMANDS)
    if (n == name) return true;
  // False also covers names that no row has, so it does not prove that a command exists.
  return false;
}

}  // namespace commands
