/*
 * Answers the agents command as text or JSON, by listing the agent definitions found on disk or by
 * returning a usage report. The argument text is routed first, and folders are searched only when
 * the route is a listing, so help works even where a folder cannot be read. A listing collects the
 * roots in order of precedence, loads the definitions root by root, marks later holders of a taken
 * name as shadowed, and then renders the result. The order of the roots therefore decides which
 * definition is active. The text and JSON handlers share routing and loading and differ in
 * rendering.
 */
#include "commands/agents_command.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/slash_command_help.h"
#include "runtime/coordination/custom_agents.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"
#include "support/warn_once.h"

namespace commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAgentsUsage = "/agents [list|help]";
constexpr std::string_view kAgentsDirectCli = "velq agents";
constexpr std::string_view kAgentsDirectCliJson = "velq agents [list|help]";
// Text for the usage reports only: discover_definition_roots_with builds its own paths, so a
// change to the searched folders must be made in both places.
constexpr std::string_view kAgentSources[] = {".orvane/velloq/agents", ".velloq/agents", ".claude/agents",
                                              "~/.orvane/velloq/agents", "$VELLOQ_CONFIG_HOME/agents"};

// A POSIX file name may hold bytes that are not UTF-8, which nlohmann::json by default refuses to
// serialize, hence the lossy conversion.
std::string display_path(const fs::path& path) { return support::text::to_utf8_lossy(path.native()); }

DefinitionIoError io_error(const fs::path& path, std::string_view what) {
  return DefinitionIoError{fmt::format("{}: {}", display_path(path), what)};
}

// The whole file as bytes. A folder fails with "Is a directory", which is
// the error wanted for a folder named `*.toml`.
std::expected<std::string, DefinitionIoError> read_file(const fs::path& path) {
  auto contents = support::read_small_file(path);
  if (!contents) return std::unexpected(io_error(path, contents.error().reason()));
  return std::move(*contents);
}

// What a root's listing yields, in listing order.
std::expected<std::vector<fs::path>, DefinitionIoError> list_folder(const fs::path& folder) {
  // The error_code overloads keep a folder that cannot be opened or read from throwing; the
  // failure comes back as a value instead.
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(io_error(folder, support::os_error_text(ec)));
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // A failed increment leaves the end iterator behind, so the loop stops as if it were done. Only
  // ec tells a broken listing from a complete one, and a partial list is not returned.
  if (ec) return std::unexpected(io_error(folder, support::os_error_text(ec)));
  return entries;
}

// Joins the name with those optional parts that are set, so an absent part leaves no stray
// separator: with no model, the effort directly follows the description.
std::string agent_detail(const AgentSummary& agent) {
  std::string detail = agent.name;
  for (const auto* part : {&agent.description, &agent.model, &agent.reasoning_effort}) {
    if (*part) {
      detail += " \u00b7 ";
      detail += **part;
    }
  }
  return detail;
}

std::size_t count_active(const std::vector<AgentSummary>& agents) {
  return static_cast<std::size_t>(
      std::count_if(agents.begin(), agents.end(), [](const AgentSummary& a) { return !a.shadowed_by; }));
}

// Walks the whole list once per group, so agents keep their load order within a group and a
// heading appears only when the group has an agent.
std::string render_agents_report(const std::vector<AgentSummary>& agents) {
  if (agents.empty()) return "No agents found.";
  std::vector<std::string> lines;
  lines.emplace_back("Agents");
  lines.push_back(fmt::format("  {} active agents", count_active(agents)));
  lines.emplace_back();
  for (const auto group : {DefinitionReportGroup::ProjectRoots, DefinitionReportGroup::UserConfigRoots,
                           DefinitionReportGroup::UserHomeRoots}) {
    bool any = false;
    for (const auto& agent : agents) {
      if (definition_source_report_group(agent.source) != group) continue;
      if (!any) {
        lines.push_back(fmt::format("{}:", definition_report_group_heading(group)));
        any = true;
      }
      if (agent.shadowed_by) {
        lines.push_back(
            fmt::format("  (shadowed by {}) {}", definition_source_label(*agent.shadowed_by), agent_detail(agent)));
      } else {
        lines.push_back(fmt::format("  {}", agent_detail(agent)));
      }
    }
    // This blank line separates the groups; the one left after the last group is trimmed off at
    // the end.
    if (any) lines.emplace_back();
  }
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return std::string(support::text::trim_end_unicode_ws(text));
}

// How the argument text routes: to the listing, or to the usage report with
// its unexpected text.
struct AgentsRoute {
  bool list = false;
  // Stays unset for a plain help request, which is how usage() callers tell that from text that
  // was not understood.
  std::optional<std::string> unexpected;

  static AgentsRoute listing() { return AgentsRoute{true, std::nullopt}; }
  static AgentsRoute usage(std::optional<std::string> unexpected) { return AgentsRoute{false, std::move(unexpected)}; }
};

// Missing or blank arguments and the exact word "list" select the listing. A help request with
// further words reports those words, joined by single spaces, as unexpected. Other text is
// reported whole after trimming: "lists" gives a usage report with "lists" as unexpected.
AgentsRoute route_agents_args(const std::optional<std::string>& args) {
  if (!args) return AgentsRoute::listing();
  const std::string_view trimmed = support::text::trim_unicode_ws(*args);
  if (trimmed.empty()) return AgentsRoute::listing();
  if (auto help_path = help_path_from_args(trimmed)) {
    if (help_path->empty()) return AgentsRoute::usage(std::nullopt);
    std::string joined;
    for (const auto& word : *help_path) {
      if (!joined.empty()) joined += ' ';
      joined += word;
    }
    return AgentsRoute::usage(std::move(joined));
  }
  if (trimmed == "list") return AgentsRoute::listing();
  return AgentsRoute::usage(std::string(trimmed));
}

// Writes null for an absent value rather than leaving the key out, so the JSON objects keep the
// same keys whatever is set.
nlohmann::json optional_json(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// The order of the pushes is the precedence, because load_agents_from_roots lets the first holder
// of a name win. The walk goes from cwd up through its parents, so a nearer folder beats a farther
// one and project roots come before user roots.
std::vector<DefinitionRoot> discover_definition_roots_with(const fs::path& cwd, const DefinitionEnv& env) {
  std::vector<DefinitionRoot> roots;
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    push_unique_root(roots, DefinitionSource::ProjectVelq, dir / ".orvane" / "velloq" / "agents");
    push_unique_root(roots, DefinitionSource::ProjectVelq, dir / ".velloq" / "agents");
    push_unique_root(roots, DefinitionSource::ProjectCodex, dir / ".codex" / "agents");
    push_unique_root(roots, DefinitionSource::ProjectClaude, dir / ".claude" / "agents");
    // Both tests are needed to end the walk: the parent of "/" is "/" itself, while a relative
    // path such as "a/b" shrinks to "a" and then to an empty path.
    if (dir.empty() || dir.parent_path() == dir) break;
  }
  if (env.velloq_config_home)
    push_unique_root(roots, DefinitionSource::UserConfigHome, fs::path(*env.velloq_config_home) / "agents");
  if (env.codex_home) push_unique_root(roots, DefinitionSource::UserCodexHome, fs::path(*env.codex_home) / "agents");
  if (env.claude_config_dir)
    push_unique_root(roots, DefinitionSource::UserClaude, fs::path(*env.claude_config_dir) / "agents");
  if (env.home) {
    const fs::path home(*env.home);
    push_unique_root(roots, DefinitionSource::UserHome, home / ".orvane" / "velloq" / "agents");
    push_unique_root(roots, DefinitionSource::UserCodex, home / ".codex" / "agents");
    push_unique_root(roots, DefinitionSource::UserClaude, home / ".claude" / "agents");
  }
  return roots;
}

// Scans line by line for the key, one space and an equals sign, then takes what stands between the
// outer quotes, without handling escapes. For `name = "planner"` the prefix is 6 characters, the
// trimmed value 9 with its quotes, and the result the 7 between them. Lines are matched without
// regard to table headers, and the first usable one wins.
std::optional<std::string> parse_toml_string(std::string_view contents, std::string_view key) {
  const std::string prefix = fmt::format("{} =", key);
  std::size_t start = 0;
  while (start <= contents.size()) {
    const std::size_t end = contents.find('\n', start);
    std::string_view line =
        contents.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Going one past the size ends the loop after a last line without a line feed; a start equal
    // to the size is still a valid, empty line.
    start = end == std::string_view::npos ? contents.size() + 1 : end + 1;

    line = support::text::trim_unicode_ws(line);
    if (line.empty() || line.starts_with('#') || !line.starts_with(prefix)) continue;
    const std::string_view value = support::text::trim_unicode_ws(line.substr(prefix.size()));
    // Fewer than 3 characters means nothing between the quotes, so an empty string counts as
    // absent and the search goes on. The check also keeps a single quote character from serving as
    // both ends.
    if (value.size() < 3 || !value.starts_with('"') || !value.ends_with('"')) continue;
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::nullopt;
}

// A root that cannot be listed fails the whole load, whereas a definition that cannot be used is
// skipped. Shadowed agents stay in the result, so callers that want the active ones must test
// shadowed_by.
std::expected<std::vector<AgentSummary>, DefinitionIoError> load_agents_from_roots(
    const std::vector<DefinitionRoot>& roots) {
  // Maps each lower-cased name to the source of its first holder, across all roots.
  std::map<std::string, DefinitionSource> seen;
  std::vector<AgentSummary> agents;
  for (const auto& root : roots) {
    auto entries = list_folder(root.path);
    if (!entries) return std::unexpected(std::move(entries.error()));

    std::vector<AgentSummary> found;
    for (const auto& entry : *entries) {
      // The Markdown definitions the Agent tool runs are listed too.
      if (entry.extension() == ".md") {
        auto contents = read_file(entry);
        if (!contents) continue;
        auto definition = runtime::custom_agents::load_md_agent_from_str(*contents, entry);
        if (!definition) continue;
        AgentSummary agent;
        agent.name = std::move(definition->name);
        // An empty description stays unset, so the report prints no separator for it and the JSON
        // shows null.
        if (!definition->description.empty()) agent.description = std::move(definition->description);
        agent.model = std::move(definition->model);
        agent.source = root.source;
        found.push_back(std::move(agent));
        continue;
      }
      if (entry.extension() != ".toml") continue;
      // One bad definition is one warning; the other agents are still listed.
      auto contents = read_file(entry);
      // Turns bad encoding into the same error state as a failed read, so both take the one
      // warning path below. Text past this point is valid UTF-8, as the JSON output needs.
      if (contents && !support::text::is_valid_utf8(*contents))
        contents = std::unexpected(io_error(entry, "stream did not contain valid UTF-8"));
      if (!contents) {
        support::warn_once("warning: skipping agent definition " + contents.error().message);
        continue;
      }

      AgentSummary agent;
      auto name = parse_toml_string(*contents, "name");
      // Without a usable name line the file name serves: "reviewer.toml" becomes "reviewer".
      agent.name = name ? std::move(*name) : support::text::to_utf8_lossy(entry.stem().native());
      agent.description = parse_toml_string(*contents, "description");
      agent.model = parse_toml_string(*contents, "model");
      agent.reasoning_effort = parse_toml_string(*contents, "model_reasoning_effort");
      agent.source = root.source;
      found.push_back(std::move(agent));
    }
    // Sorts within one root only, since sorting across roots would break their precedence. The
    // comparison is by bytes, so "Plan" comes before "plan" in the same root and claims the name.
    // Equal names keep their listing order.
    std::stable_sort(found.begin(), found.end(),
                     [](const AgentSummary& a, const AgentSummary& b) { return a.name < b.name; });

    for (auto& agent : found) {
      // emplace leaves an existing entry alone, so a third holder is also marked as shadowed by
      // the first. If a project defines "Planner" and the home folder "planner", the latter is
      // shadowed by the project's source.
      const auto [it, inserted] = seen.emplace(support::text::to_ascii_lower(agent.name), agent.source);
      if (!inserted) agent.shadowed_by = it->second;
      agents.push_back(std::move(agent));
    }
  }
  return agents;
}

nlohmann::json agent_summary_json(const AgentSummary& agent) {
  nlohmann::json value = nlohmann::json::object();
  value["name"] = agent.name;
  value["description"] = optional_json(agent.description);
  value["model"] = optional_json(agent.model);
  value["reasoning_effort"] = optional_json(agent.reasoning_effort);
  value["source"] = definition_source_json(agent.source);
  value["active"] = !agent.shadowed_by.has_value();
  value["shadowed_by"] = agent.shadowed_by ? definition_source_json(*agent.shadowed_by) : nlohmann::json(nullptr);
  return value;
}

std::string render_agents_usage(const std::optional<std::string>& unexpected) {
  // Wrapped under its label so the report fits 80 columns.
  std::string sources;
  // Counts the characters on the current line, starting after the 2 of indent and the 17 of the
  // padded label.
  std::size_t column = 19;
  for (const auto source : kAgentSources) {
    if (!sources.empty()) {
      sources += ',';
      ++column;
      // The 1 is the space that would follow the comma. After the third source the comma brings
      // the column to 73, and 73 + 1 + 23 is 97, so the fourth starts a new line; the fifth needs
      // 43 + 1 + 26 = 70 and stays beside it.
      if (column + 1 + source.size() > 80) {
        sources += "\n" + std::string(19, ' ');
        column = 19;
      } else {
        sources += ' ';
        ++column;
      }
    }
    sources += source;
    column += source.size();
  }
  std::string text = fmt::format("Agents\n  {:<17}{}\n  {:<17}{}\n  {:<17}{}", "Usage", kAgentsUsage, "Direct CLI",
                                 kAgentsDirectCli, "Sources", sources);
  if (unexpected) text += fmt::format("\n  {:<17}{}", "Unexpected", *unexpected);
  return text;
}

nlohmann::json render_agents_usage_json(const std::optional<std::string>& unexpected) {
  nlohmann::json sources = nlohmann::json::array();
  for (const auto source : kAgentSources) sources.push_back(std::string(source));
  nlohmann::json usage = nlohmann::json::object();
  usage["slash_command"] = std::string(kAgentsUsage);
  usage["direct_cli"] = std::string(kAgentsDirectCliJson);
  usage["sources"] = std::move(sources);

  nlohmann::json value = nlohmann::json::object();
  value["kind"] = "agents";
  value["action"] = "help";
  value["usage"] = std::move(usage);
  value["unexpected"] = optional_json(unexpected);
  return value;
}

bool agents_args_are_usage_error(const std::optional<std::string>& args) {
  // A help request with extra words also carries unexpected text in its route, so it has to be
  // ruled out first to not count as an error.
  if (args && help_path_from_args(support::text::trim_unicode_ws(*args))) return false;
  const AgentsRoute route = route_agents_args(args);
  return !route.list && route.unexpected.has_value();
}

std::expected<std::string, DefinitionIoError> handle_agents_slash_command_with(const std::optional<std::string>& args,
                                                                               const fs::path& cwd,
                                                                               const DefinitionEnv& env) {
  // The usage report is a successful result here, even for unexpected text; callers that need to
  // tell the two apart have agents_args_are_usage_error.
  const AgentsRoute route = route_agents_args(args);
  if (!route.list) return render_agents_usage(route.unexpected);
  auto agents = load_agents_from_roots(discover_definition_roots_with(cwd, env));
  if (!agents) return std::unexpected(std::move(agents.error()));
  return render_agents_report(*agents);
}

std::expected<std::string, DefinitionIoError> handle_agents_slash_command(const std::optional<std::string>& args,
                                                                          const fs::path& cwd) {
  // Takes the environment of the running process; the variant with an explicit DefinitionEnv does
  // the work and lets a caller supply other folders.
  return handle_agents_slash_command_with(args, cwd, DefinitionEnv::from_process());
}

std::expected<nlohmann::json, DefinitionIoError> handle_agents_slash_command_json_with(
    const std::optional<std::string>& args, const fs::path& cwd, const DefinitionEnv& env) {
  const AgentsRoute route = route_agents_args(args);
  if (!route.list) return render_agents_usage_json(route.unexpected);
  auto agents = load_agents_from_roots(discover_definition_roots_with(cwd, env));
  if (!agents) return std::unexpected(std::move(agents.error()));

  nlohmann::json list = nlohmann::json::array();
  for (const auto& agent : *agents) list.push_back(agent_summary_json(agent));
  const std::size_t active = count_active(*agents);
  nlohmann::json summary = nlohmann::json::object();
  summary["total"] = agents->size();
  summary["active"] = active;
  // Each agent is either active or shadowed, so the two counts add up to the total: 5 agents with
  // 3 active leave 2 shadowed.
  summary["shadowed"] = agents->size() - active;

  nlohmann::json value = nlohmann::json::object();
  value["kind"] = "agents";
  value["action"] = "list";
  value["working_directory"] = display_path(cwd);
  value["count"] = agents->size();
  value["summary"] = std::move(summary);
  value["agents"] = std::move(list);
  return value;
}

std::expected<nlohmann::json, DefinitionIoError> handle_agents_slash_command_json(
    const std::optional<std::string>& args, const fs::path& cwd) {
  return handle_agents_slash_command_json_with(args, cwd, DefinitionEnv::from_process());
}

}  // namespace commands
