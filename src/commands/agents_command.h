#pragma once

// /agents and `velq agents`: the agent definitions visible from a working
// directory. Definitions are `*.toml` files directly in `agents` folders of
// the project and its ancestors, of the configuration homes the environment
// names and of the home directory. Only four `key = "value"` lines are read
// from each file; it is not parsed as TOML. The first definition seen under a
// name (ignoring ASCII case) is active and later ones are shadowed by it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "commands/definition_source.h"

namespace commands {

struct AgentSummary {
  // The file's `name` value, else the file name without its last extension.
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> model;
  // The file's `model_reasoning_effort` value.
  std::optional<std::string> reasoning_effort;
  DefinitionSource source = DefinitionSource::ProjectVelq;
  // The source of the earlier agent with the same name; absent when active.
  std::optional<DefinitionSource> shadowed_by;

  friend bool operator==(const AgentSummary&, const AgentSummary&) = default;
};

// The existing agents folders, in search order and without repeats: for
// `cwd` and each ancestor (nearest first) .orvane/velloq/agents, .codex/agents
// and .claude/agents; then $VELLOQ_CONFIG_HOME/agents, $CODEX_HOME/agents,
// $CLAUDE_CONFIG_DIR/agents; then under $HOME .orvane/velloq/agents,
// .codex/agents and .claude/agents. Never fails.
std::vector<DefinitionRoot> discover_definition_roots_with(const std::filesystem::path& cwd, const DefinitionEnv& env);

// Every `*.toml` entry of every root, roots in order and each root's agents
// sorted by name (bytes, stable), with shadowing applied. Any failure to list
// a root or read an entry ends the load with that error.
std::expected<std::vector<AgentSummary>, DefinitionIoError> load_agents_from_roots(
    const std::vector<DefinitionRoot>& roots);

// The text between the quotes of the first usable line `<key> = "<text>"`
// (exactly one blank before "="; trimmed; no escapes processed); absent when
// no line qualifies.
std::optional<std::string> parse_toml_string(std::string_view contents, std::string_view key);

// {"name", "description", "model", "reasoning_effort" (text or null),
//  "source", "active", "shadowed_by" (source object or null)}.
nlohmann::json agent_summary_json(const AgentSummary& agent);

// The usage report; an "Unexpected" row only when `unexpected` is given.
std::string render_agents_usage(const std::optional<std::string>& unexpected);
nlohmann::json render_agents_usage_json(const std::optional<std::string>& unexpected);

// Whether `args` are words /agents does not know (its usage report with an
// unexpected part, other than a request for help): the caller's exit status.
bool agents_args_are_usage_error(const std::optional<std::string>& args);

// The text form of /agents. `args` absent, blank or "list" lists the agents;
// help words or anything else give the usage report.
std::expected<std::string, DefinitionIoError> handle_agents_slash_command(const std::optional<std::string>& args,
                                                                          const std::filesystem::path& cwd);
std::expected<std::string, DefinitionIoError> handle_agents_slash_command_with(
    const std::optional<std::string>& args, const std::filesystem::path& cwd, const DefinitionEnv& env);

// The JSON form: the same routing, with the JSON usage report; the listing
// is {"kind": "agents", "action": "list", ...} also when nothing was found.
std::expected<nlohmann::json, DefinitionIoError> handle_agents_slash_command_json(
    const std::optional<std::string>& args, const std::filesystem::path& cwd);
std::expected<nlohmann::json, DefinitionIoError> handle_agents_slash_command_json_with(
    const std::optional<std::string>& args, const std::filesystem::path& cwd, const DefinitionEnv& env);

}  // namespace commands
