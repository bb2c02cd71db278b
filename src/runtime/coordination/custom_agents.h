// Agent types that users define themselves: markdown files whose front
// matter ("key: value" lines between two "---" lines) names the agent, says
// when to use it and lists its tools; the text after it joins the agent's
// system prompt.
//
// The front matter is read by the small line reader below, not as YAML.
// Nothing here fails: a folder, file or text that cannot be read or is not a
// definition is skipped without a word. Definitions are plain data: what a
// file asks for (its tools, its permission mode) is weighed by the Agent
// tool against the parent session, never granted here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::custom_agents {

struct CustomAgentDefinition {
  std::string name;
  std::string description;  // "description" or "whenToUse"
  std::string body;         // the text after the front matter, leading line feeds removed
  std::filesystem::path source_path;
  // Sorted by byte order, no duplicates; empty: the type's default tools.
  std::optional<std::vector<std::string>> tools;
  std::optional<std::string> model;
  std::optional<std::string> permission_mode;  // kept only: it never widens a session's mode
  std::optional<std::string> memory;
  bool omit_claude_md = false;

  bool operator==(const CustomAgentDefinition&) const = default;
};

// `<home>/.claude/agents`, `<home>/.orvane/velloq/agents`,
// `<cwd>/.claude/agents`, `<cwd>/.velloq/agents`, in search order. Home is
// HOME, else USERPROFILE, each only when valid UTF-8 and not blank after
// trimming (the value itself is used untrimmed); without one the first two
// are left out. The folders need not exist.
std::vector<std::filesystem::path> standard_custom_agent_dirs(const std::filesystem::path& cwd);

// Every definition read from the folder's "*.md" entries (the extension
// exactly "md"), in listing order; no subfolders.
std::vector<CustomAgentDefinition> load_md_agents(const std::filesystem::path& dir);

// One file's text; none when it is not a definition.
std::optional<CustomAgentDefinition> load_md_agent_from_str(std::string_view text, const std::filesystem::path& path);

// The first definition whose name equals `name` byte for byte, folders in
// search order; a later folder is read only when the earlier ones hold no
// match, so a user's own definition shadows a project's.
std::optional<CustomAgentDefinition> find_custom_agent(std::string_view name, const std::filesystem::path& cwd);

}  // namespace runtime::custom_agents
