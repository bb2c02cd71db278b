/*
 * Keeps one conversation engine running over a workspace and in step with its settings files. Both
 * factories hand out an agent only once its engine is built, so the other methods use engine_
 * without a check. A turn first compares fresh file stamps with those of the last load; on a
 * difference the settings are read again and a new policy and features go into the same engine.
 * Failures come back as AgentError, whose kind tells settings, assembly and turn errors apart.
 */
#include "runtime/agent/agent.h"

#include <sys/stat.h>

#include <utility>

namespace runtime::agent {

// Any failure of stat, not just a missing file, leaves `exists` false. stat follows symbolic
// links, so the stamp describes the link's target.
FileStamp FileStamp::of(const std::filesystem::path& path) {
  FileStamp stamp;
  stamp.path = path;
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return stamp;
}

bool FileStamp::same_as(const FileStamp& o) const {
  if (path != o.path || exists != o.exists) return false;
  // Two stamps of an absent file are equal; the remaining fields were never filled from a stat.
  if (!exists) return true;
  // Device and inode catch a file replaced by a rename even when size and time match. The
  // nanoseconds catch a same-size edit within one second, as far as the file system records them.
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec;
}

Agent::Agent(std::filesystem::path workspace, std::shared_ptr<AgentAssembly> assembly)
    : workspace_(std::move(workspace)), assembly_(std::move(assembly)) {}

// The order matters: refresh_settings compares two of these lists index by index. `.mcp.json` is
// stamped even when absent, so creating it later counts as a change.
std::vector<FileStamp> Agent::stamp_settings_files() const {
  std::vector<FileStamp> stamps;
  for (const auto& entry : config::ConfigLoader::default_for(workspace_).discover())
    stamps.push_back(FileStamp::of(entry.path));
  // The loader adds the servers of the workspace's .mcp.json.
  stamps.push_back(FileStamp::of(workspace_ / ".mcp.json"));
  return stamps;
}

std::expected<config::RuntimeConfig, AgentError> Agent::load_settings() {
  // Stamped before reading: a change while reading shows up next turn.
  stamps_ = stamp_settings_files();
  // Counts attempts: a load that fails below is included.
  ++settings_loads_;
  auto loaded = config::ConfigLoader::default_for(workspace_).load();
  if (!loaded) return std::unexpected(AgentError{AgentError::Kind::Settings, loaded.error().display()});
  return std::move(*loaded);
}

std::expected<std::unique_ptr<Agent>, AgentError> Agent::create(std::filesystem::path workspace,
                                                                session::Session session,
                                                                std::shared_ptr<AgentAssembly> assembly) {
  std::unique_ptr<Agent> agent(new Agent(std::move(workspace), std::move(assembly)));
  auto settings = agent->load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  agent->settings_ = std::move(*settings);
  auto engine = agent->assembly_->build_engine(std::move(session), agent->settings_);
  if (!engine) return std::unexpected(AgentError{AgentError::Kind::Assembly, std::move(engine.error())});
  agent->engine_ = std::make_unique<conversation::ConversationRuntime>(std::move(*engine));
  return agent;
}

// The caller's settings stand for the agent's whole life: owner_settings_ makes refresh_settings
// return before it looks at any file, and stamps_ stays empty.
std::expected<std::unique_ptr<Agent>, AgentError> Agent::create_with_settings(std::filesystem::path workspace,
                                                                              session::Session session,
                                                                              std::shared_ptr<AgentAssembly> assembly,
                                                                              config::RuntimeConfig settings) {
  std::unique_ptr<Agent> agent(new Agent(std::move(workspace), std::move(assembly)));
  agent->owner_settings_ = true;
  agent->settings_ = std::move(settings);
  auto engine = agent->assembly_->build_engine(std::move(session), agent->settings_);
  if (!engine) return std::unexpected(AgentError{AgentError::Kind::Assembly, std::move(engine.error())});
  agent->engine_ = std::make_unique<conversation::ConversationRuntime>(std::move(*engine));
  return agent;
}

// True means new settings were installed, false that the current ones stand.
std::expected<bool, AgentError> Agent::refresh_settings() {
  if (owner_settings_) return false;
  const auto now = stamp_settings_files();
  // The length check comes first and also keeps the index in range: 3 stamps against 4 is a change
  // at once, with no entry compared.
  bool same = now.size() == stamps_.size();
  for (std::size_t i = 0; same && i < now.size(); ++i) same = now[i].same_as(stamps_[i]);
  if (same) return false;
  auto settings = load_settings();
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Built from the local settings before settings_ is touched, so a failure here leaves the engine
  // on its old policy and features, matching the old settings_.
  auto policy = policy_for(*settings);
  if (!policy) return std::unexpected(std::move(policy.error()));
  settings_ = std::move(*settings);
  engine_->set_permission_policy(std::move(*policy));
  engine_->set_features(assembly_->features_for(settings_));
  return true;
}

std::expected<permissions::PermissionPolicy, AgentError> Agent::policy_for(const config::RuntimeConfig& settings) {
  auto policy = assembly_->policy_for(settings);
  if (!policy) return std::unexpected(AgentError{AgentError::Kind::Assembly, std::move(policy.error())});
  // A mode chosen through set_permission_mode outlives the policy it was set on: it overrides
  // whatever mode the newly built policy carries.
  if (permission_mode_) policy->set_active_mode(*permission_mode_);
  return std::move(*policy);
}

void Agent::replace_session(session::Session session) { engine_->replace_session(std::move(session)); }

// Kept here as well as passed on, since the engine's policy is replaced by refresh_settings and
// reload_tools.
void Agent::set_permission_mode(permissions::PermissionMode mode) {
  permission_mode_ = mode;
  engine_->set_permission_mode(mode);
}

// The new client is built first; when that fails the engine keeps the one it has.
std::expected<void, AgentError> Agent::rebuild_client() {
  auto client = assembly_->build_client();
  if (!client) return std::unexpected(AgentError{AgentError::Kind::Assembly, std::move(client.error())});
  engine_->set_api_client(std::move(*client));
  return {};
}

// Works from settings_ as last loaded and reads no settings file itself.
std::expected<void, AgentError> Agent::reload_tools() {
  // The policy first: it is the step that can fail, and nothing is
  // installed until it has not.
  auto policy = policy_for(settings_);
  if (!policy) return std::unexpected(std::move(policy.error()));
  if (auto installed = assembly_->install_tools(*engine_); !installed)
    return std::unexpected(AgentError{AgentError::Kind::Assembly, std::move(installed.error())});
  engine_->set_permission_policy(std::move(*policy));
  return {};
}

std::expected<conversation::TurnSummary, AgentError> Agent::run_turn(std::string input, const TurnContext& context) {
  if (auto refreshed = refresh_settings(); !refreshed) return std::unexpected(std::move(refreshed.error()));
  // Taken after the refresh: a settings error returns before the input reaches the engine, and a
  // failed turn rolls back the conversation but not the newly installed settings.
  const auto checkpoint = engine_->checkpoint();
  std::vector<session::ContentBlock> blocks;
  blocks.push_back(session::ContentBlock::text(std::move(input)));
  auto summary = engine_->run_turn(std::move(blocks), context);
  if (summary) return std::move(*summary);
  // The conversation goes back to where it was; the lines the turn already
  // appended to the session file stay (a prompt, a tool's record of what it
  // changed): what was written is never taken back.
  engine_->roll_back(checkpoint);
  return std::unexpected(AgentError{AgentError::Kind::Turn, std::move(summary.error().message)});
}

}  // namespace runtime::agent
