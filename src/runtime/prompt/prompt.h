// The system prompt: seven fixed sections that are the same for every
// session, then the session's own sections (environment, project, project
// instructions, settings in force, memory), assembled for a working
// directory by load_system_prompt_impl.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/prompt/project_context.h"

namespace runtime::fs_backend {
class FsBackend;
}

namespace runtime::prompt {

inline constexpr std::size_t kMaxInstructionFileChars = 4000;
inline constexpr std::size_t kMaxTotalInstructionChars = 12000;

struct SystemPrompt {
  std::vector<std::string> static_sections;
  std::vector<std::string> dynamic_sections;

  // Each list joined with "\n\n"; render() is both lists in order, joined the same way.
  std::string static_text() const;
  std::string dynamic_text() const;
  std::string render() const;
};

class SystemPromptBuilder {
 public:
  std::vector<std::string> append_sections;
  std::optional<std::string> os_name;
  std::optional<std::string> os_version;
  std::optional<ProjectContext> project_context;
  std::optional<runtime::config::RuntimeConfig> config;
  // False for models of the Anthropic provider kind.
  bool generic_model_identity = false;

  SystemPromptBuilder&& with_project_context(ProjectContext context) &&;
  SystemPromptBuilder&& with_runtime_config(runtime::config::RuntimeConfig config) &&;
  SystemPromptBuilder& with_project_context(ProjectContext context) &;
  SystemPromptBuilder& with_runtime_config(runtime::config::RuntimeConfig config) &;

  SystemPrompt build() &&;
};

// An error of instruction-file discovery, or of the settings loader. The
// display text is the inner error's own text.
struct PromptBuildError {
  enum class Kind { Io, Config };
  Kind kind = Kind::Io;
  std::error_code io;
  runtime::config::ConfigError config;

  std::string display() const;
  // Io(...) or Config(...).
  std::string debug() const;
};

// The platform line's facts of the running system: the kernel name in lower
// case ("linux") and its release, from uname.
struct HostPlatform {
  std::string os_name;
  std::string os_version;
};
HostPlatform host_platform();

std::expected<SystemPrompt, PromptBuildError> load_system_prompt_impl(
    std::filesystem::path cwd, std::string current_date, std::string os_name, std::string os_version,
    bool generic_model_identity, const runtime::fs_backend::FsBackend& fs,
    std::optional<std::string> agent_name = std::nullopt);
// The same with the environment (config home, memory directory, HOME) injected.
std::expected<SystemPrompt, PromptBuildError> load_system_prompt_with(
    std::filesystem::path cwd, std::string current_date, std::string os_name, std::string os_version,
    bool generic_model_identity, const runtime::fs_backend::FsBackend& fs, std::optional<std::string> agent_name,
    const runtime::config::EnvLookup& env);

// load_system_prompt_impl and load_system_prompt_with from their second
// step on: the prompt of a project context already discovered (its `cwd`
// locates the settings and the memory).
std::expected<SystemPrompt, PromptBuildError> load_system_prompt_for_context(
    ProjectContext context, std::string os_name, std::string os_version, bool generic_model_identity,
    const runtime::fs_backend::FsBackend& fs, std::optional<std::string> agent_name = std::nullopt);
std::expected<SystemPrompt, PromptBuildError> load_system_prompt_for_context_with(
    ProjectContext context, std::string os_name, std::string os_version, bool generic_model_identity,
    const runtime::fs_backend::FsBackend& fs, std::optional<std::string> agent_name,
    const runtime::config::EnvLookup& env);

// " - " before each item.
std::vector<std::string> prepend_bullets(const std::vector<std::string>& items);
// "Loaded {User|Project|Local}: {path}" per loaded settings file.
std::vector<std::string> render_config_section(const runtime::config::RuntimeConfig& config);
// Trimmed; cut to min(limit, 4000) characters plus "\n\n[truncated]" when longer.
std::string truncate_instruction_content(std::string_view text, std::size_t limit);

}  // namespace runtime::prompt
