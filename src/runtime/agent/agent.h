// The session-lifetime agent: one per conversation, created once and kept
// across turns. It owns the engine (model client, tool executor, policy and
// hooks, through the ConversationRuntime), reads the settings once and again
// only when a settings file changed (its identity, size or modification time),
// and then updates the engine in place instead of building a new one.
//
// Libraries above runtime (api, tools, the command line) build the parts the
// runtime cannot name through AgentAssembly; the agent itself knows only the
// engine's interfaces. Front ends (the REPLs, the one-shot prompt, resume,
// ACP sessions and sub-agents) hand everything per turn over in a
// TurnContext, its workspace above all.
//
// One thread at a time drives an agent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/config/config.h"
#include "runtime/conversation/conversation.h"
#include "runtime/session/session.h"

namespace runtime::agent {

using conversation::TurnContext;

// A failure of the agent itself (not of a turn's model or tools).
struct AgentError {
  enum class Kind {
    Settings,  // a settings file could not be read or is invalid
    Assembly,  // a part (model client, executor, policy) could not be built
    Turn,      // the turn failed; the conversation is as before it
  };
  Kind kind = Kind::Turn;
  std::string text;

  const std::string& message() const { return text; }
};

// What makes a settings file "the same" between two turns.
struct FileStamp {
  std::filesystem::path path;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::timespec modified{};

  static FileStamp of(const std::filesystem::path& path);
  bool same_as(const FileStamp& other) const;
};

// Builds the parts above runtime. Called on the agent's thread.
class AgentAssembly {
 public:
  virtual ~AgentAssembly() = default;
  // The whole engine for `session` under freshly loaded `settings`.
  virtual std::expected<conversation::ConversationRuntime, std::string> build_engine(
      session::Session session, const config::RuntimeConfig& settings) = 0;
  // The permission policy under changed settings; the engine keeps the rest.
  virtual std::expected<permissions::PermissionPolicy, std::string> policy_for(
      const config::RuntimeConfig& settings) = 0;
  // The engine's features under changed settings (an assembly that adds
  // hooks of its own, such as plugin hooks, merges them in again).
  virtual config::RuntimeFeatureConfig features_for(const config::RuntimeConfig& settings) {
    return settings.feature_config();
  }

  // ---- parts built again for a change in place (Agent::rebuild_client,
  // Agent::reload_tools); the owner changed the assembly's options first ----
  // A model client under the assembly's current options (model, auth, the
  // session id it reports under).
  virtual std::expected<std::unique_ptr<conversation::ApiClient>, std::string> build_client() {
    return std::unexpected(std::string("this agent cannot change its model client"));
  }
  // Hands the assembly's current tool set to the engine's client and
  // executor (an MCP server came or went); the agent rebuilds the policy
  // after, since it knows every tool's required mode.
  virtual std::expected<void, std::string> install_tools(conversation::ConversationRuntime& engine) {
    (void)engine;
    return {};
  }
};

class Agent {
 public:
  // Loads the settings of `workspace` (config home from the environment)
  // and builds the engine around `session`.
  static std::expected<std::unique_ptr<Agent>, AgentError> create(std::filesystem::path workspace,
                                                                  session::Session session,
                                                                  std::shared_ptr<AgentAssembly> assembly);
  // The same under settings its owner holds already (a sub-agent's, which
  // its parent read): they are never read again.
  static std::expected<std::unique_ptr<Agent>, AgentError> create_with_settings(
      std::filesystem::path workspace, session::Session session, std::shared_ptr<AgentAssembly> assembly,
      config::RuntimeConfig settings);

  // One turn. Settings are re-read first when a settings file changed. A
  // failed turn is taken back in memory: the conversation is as it was
  // before, while the lines already appended to a persisted session's file
  // stay there.
  std::expected<conversation::TurnSummary, AgentError> run_turn(std::string input, const TurnContext& context);

  // Re-reads the settings when a file changed; true when they were reloaded.
  std::expected<bool, AgentError> refresh_settings();

  // ---- the running session, changed in place ----
  // Between turns, on the agent's thread. Each changes the one part it
  // names: the conversation, the tools, the MCP servers and the plugins
  // stay as they are, and a failure leaves the agent as it was. (A change
  // of the settings files themselves is the owner's full rebuild: a new
  // agent, built first and swapped in on success.)

  // The conversation: a compacted, cleared, resumed, switched or forked
  // session. Usage and compaction state start again from it.
  void replace_session(session::Session session);
  // The mode of the policy in force now and of every policy a settings
  // reload builds.
  void set_permission_mode(permissions::PermissionMode mode);
  // A new model client from the assembly (for a changed model, auth or
  // session id); on failure the current client stays.
  std::expected<void, AgentError> rebuild_client();
  // The tool set changed: the assembly installs it and the policy is built
  // again under the settings in force (and the mode set here, if any).
  std::expected<void, AgentError> reload_tools();

  conversation::ConversationRuntime& engine() { return *engine_; }
  const conversation::ConversationRuntime& engine() const { return *engine_; }
  const config::RuntimeConfig& settings() const { return settings_; }
  // How many times the settings were read (the first load counts).
  std::uint64_t settings_loads() const { return settings_loads_; }

 private:
  Agent(std::filesystem::path workspace, std::shared_ptr<AgentAssembly> assembly);
  std::expected<config::RuntimeConfig, AgentError> load_settings();
  std::vector<FileStamp> stamp_settings_files() const;
  // The assembly's policy for `settings`, in the mode set in place if any.
  std::expected<permissions::PermissionPolicy, AgentError> policy_for(const config::RuntimeConfig& settings);

  std::filesystem::path workspace_;
  std::shared_ptr<AgentAssembly> assembly_;
  config::RuntimeConfig settings_;
  std::vector<FileStamp> stamps_;
  std::uint64_t settings_loads_ = 0;
  std::optional<permissions::PermissionMode> permission_mode_;
  // The settings came from the owner (create_with_settings): none are read.
  bool owner_settings_ = false;
  std::unique_ptr<conversation::ConversationRuntime> engine_;
};

}  // namespace runtime::agent
