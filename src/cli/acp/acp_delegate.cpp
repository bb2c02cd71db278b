/*
 * Keeps the ACP agent's sessions and runs the client's requests against them. A session sits in
 * sessions_ with a live runtime, or in released_ with what it takes to load it again; lease finds
 * it in either place and returns it locked for one operation. Openings run one at a time under
 * open_mutex_. map_mutex_ guards the maps and the agent-wide model; code holding a session's mutex
 * may take it, so the release pass, which holds it first, merely tries the session mutexes. The
 * delegate at the end forwards the server's calls to the agent.
 */
#include "cli/acp/acp_delegate.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers/registry.h"
#include "cli/acp/acp_images.h"
#include "cli/acp/acp_slash.h"
#include "cli/acp/stderr_line.h"
#include "cli/admin/managed_sessions.h"
#include "cli/client/tool_executor.h"
#include "cli/render/reports.h"
#include "runtime/acp/replay.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/session/compact.h"
#include "runtime/session/session_store.h"
#include "runtime/session/usage.h"
#include "support/start_directory.h"
#include "support/text.h"
#include "telemetry/session_tracer.h"

namespace velq::acp {

namespace fs = std::filesystem;
using api::providers::AuthMode;
using runtime::session::Session;

namespace {

AcpError unknown_session(const std::string& session_id) {
  return AcpError::invalid_params("unknown sessionId: " + session_id);
}

// Both texts take the token estimate first and the model's full window second, not the threshold
// that triggered the check. They go through fmt::runtime, so a placeholder without an argument
// shows up as an exception at run time, not as a build error.
constexpr std::string_view kSingleRequestTooLarge =
    "[context_window_exceeded][single_request_too_large] 当前请求内容过大，超出模型处理限制。\n\n当前估算: {} "
    "tokens\n模型限制: {} tokens\n\n建议解决方案：\n1. 使用较小的图片（压缩或缩小图片尺寸）\n2. 简化输入内容\n3. "
    "使用支持更大上下文的模型";
constexpr std::string_view kHistoryTooLarge =
    "[context_window_exceeded][history_context_too_large] 对话内容过长，即使压缩后仍超出模型限制。\n\n当前估算: {} "
    "tokens\n模型限制: {} tokens\n\n建议解决方案：\n1. 开始新对话\n2. 使用支持更大上下文的模型\n3. "
    "减少图片或大文本内容的发送";

}  // namespace

// ---- directories ----

std::expected<fs::path, AcpError> canonical_session_cwd(const fs::path& directory) {
  std::error_code ec;
  // A relative directory is taken from the start directory: with /home/a as start, work becomes
  // /home/a/work. canonical also resolves symbolic links and fails for a path that does not exist,
  // so the result is absolute and free of links.
  auto canonical = fs::canonical(directory.is_absolute() ? directory : support::start_directory() / directory, ec);
  if (ec) return std::unexpected(AcpError::invalid_params("params.cwd is not accessible: " + ec.message()));
  // With an error code is_directory returns false instead of throwing, so a path that cannot be
  // examined is refused here too.
  if (!fs::is_directory(canonical, ec)) return std::unexpected(AcpError::invalid_params("params.cwd must be a directory"));
  return canonical;
}

bool is_acp_session_reference(std::string_view reference) {
  if (runtime::session::is_session_reference_alias(reference)) return true;
  // The accepted characters leave out the slash, so a reference stays a single name: a.b passes,
  // ../x fails on its first character and a/b on the slash.
  if (reference.empty() || reference.front() == '.') return false;
  return std::all_of(reference.begin(), reference.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
}

// ---- models ----

std::vector<std::string> model_info_ids(const std::string& current, std::vector<std::string> ids) {
  // Duplicates go by exact spelling, and unique needs the sort because it drops equal neighbours.
  // The current model is then looked for without regard to ASCII case: ids c, b, b with current B
  // give b, c; with current z they give z, b, c, the current one in front and outside the sorted
  // order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const std::string lowered = support::text::to_ascii_lower(current);
  bool listed = std::any_of(ids.begin(), ids.end(),
                            [&](const std::string& id) { return support::text::to_ascii_lower(id) == lowered; });
  if (!listed) ids.insert(ids.begin(), current);
  return ids;
}

// ---- the agent ----

AcpCliAgent::AcpCliAgent(AcpAgentOptions options, AcpDirectoryRules rules, AcpAgentSeams seams)
    : options_(std::move(options)), rules_(std::move(rules)), seams_(std::move(seams)) {}

// Returns a copy made under the lock, since a model switch in another session may overwrite the
// string at the same time.
std::string AcpCliAgent::model() const {
  std::lock_guard lock(map_mutex_);
  return options_.model;
}

// The caller holds map_mutex_, the lock under which model() reads the same string.
void AcpCliAgent::set_model_locked(std::string model) { options_.model = std::move(model); }

// Finds the session among the open ones or brings a released one back, then waits for its mutex.
// An id in neither map, or a revival that fails, gives nullopt. While the returned lease lives,
// other operations on that session wait and the release pass skips it.
std::optional<AcpSessionLease> AcpCliAgent::lease(const std::string& session_id) {
  std::shared_ptr<AcpCliSession> session;
  {
    std::lock_guard lock(map_mutex_);
    if (auto it = sessions_.find(session_id); it != sessions_.end()) {
      session = it->second;
      touch_locked(session_id);
    }
  }
  if (!session) {
    if (!revive_session(session_id)) return std::nullopt;
    std::lock_guard lock(map_mutex_);
    auto it = sessions_.find(session_id);
    // The session may have been closed or released again between the revival and this lock, so the
    // lookup can still come up empty.
    if (it == sessions_.end()) return std::nullopt;
    session = it->second;
    touch_locked(session_id);
  }
  // Waited for after map_mutex_ is let go: a turn can hold the session for long, and waiting under
  // the map lock would stall lookups of other sessions too. The shared pointer in the lease keeps
  // the mutex alive even if the session leaves the map meanwhile.
  std::unique_lock held(session->mutex);
  return AcpSessionLease{std::move(session), std::move(held)};
}

// ---- released sessions ----

namespace {

// A session file that never got a message is nothing to resume: it goes
// when its session closes instead of staying, hidden, in the folder.
void remove_if_never_used(const fs::path& path) {
  // A summary that cannot be read leaves the file in place; it takes a successful read with a
  // count of zero to remove it. A failed removal goes into ec and is ignored.
  auto summary = runtime::session::read_session_summary(path, runtime::session::MessageTally::AtLeastOne);
  if (!summary || summary->message_count != 0) return;
  std::error_code ec;
  fs::remove(path, ec);
}

}  // namespace

// Cleans up the files of sessions still known at the end. For an open session both the
// conversation in memory and the file must be empty, so messages in either place keep the file; a
// released one has just its file to go by.
AcpCliAgent::~AcpCliAgent() {
  std::lock_guard lock(map_mutex_);
  for (const auto& [id, session] : sessions_) {
    std::lock_guard held(session->mutex);
    if (session->runtime.engine().session().messages.empty()) remove_if_never_used(session->session_path);
  }
  for (const auto& [id, released] : released_) remove_if_never_used(released.session_path);
}

// The caller holds map_mutex_. The steady clock keeps the ages in release_idle_sessions unaffected
// by changes to the system time.
void AcpCliAgent::touch_locked(const std::string& session_id) {
  last_used_.insert_or_assign(session_id, std::chrono::steady_clock::now());
}

// Moves sessions from sessions_ to released_, oldest use first: those unused for idle_release or
// longer, and as many more as the cap asks for. It runs before a session is opened, under
// open_mutex_. Sessions that are busy or whose file cannot be written are passed over and still
// count as open, so the number can stay above the cap.
void AcpCliAgent::release_idle_sessions() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> by_age;
  std::vector<std::shared_ptr<AcpCliSession>> released;  // shut down after the map lock
  std::unique_lock lock(map_mutex_);
  by_age.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) {
    auto used = last_used_.find(id);
    // A session without a recorded use is aged from its start.
    by_age.emplace_back(used == last_used_.end() ? session->started_at : used->second, id);
  }
  std::sort(by_age.begin(), by_age.end());
  std::size_t open = sessions_.size();
  for (const auto& [used, id] : by_age) {
    const bool idle = now - used >= options_.idle_release;
    // The comparison is >= to leave room for the session about to be opened: with a cap of 3 and 3
    // open, one is released and the new one makes 3 again. A cap of 0 means no limit.
    const bool over_cap = options_.max_open_sessions > 0 && open >= options_.max_open_sessions;
    if (!idle && !over_cap) break;  // the rest are newer
    auto it = sessions_.find(id);
    // This reference keeps the record, and with it the locked mutex, alive once the map entry is
    // erased below.
    std::shared_ptr<AcpCliSession> session = it->second;
    // A session some operation holds (a long turn) is in use, not idle.
    std::unique_lock held(session->mutex, std::try_to_lock);
    if (!held) continue;
    // Its file is what brings it back: one that was never written gets the
    // conversation now.
    std::error_code ec;
    if (!fs::exists(session->session_path, ec)) {
      if (auto saved = session->runtime.engine().session().save_to_path(session->session_path); !saved) {
        stderr_line(fmt::format("[acp] session {} is kept open: its file could not be written: {}", id,
                                saved.error().to_string()));
        continue;
      }
    }
    // Parked and erased under one hold of map_mutex_, so a lookup finds the id in one map or the
    // other. The entry keeps the directory, MCP servers and signal that revive_session passes back
    // in.
    released_.insert_or_assign(
        id, ReleasedSession{session->cwd, session->mcp_servers, session->abort_signal, session->session_path});
    last_used_.erase(id);
    sessions_.erase(it);
    held.unlock();
    released.push_back(std::move(session));
    --open;
  }
  lock.unlock();
  // The runtimes go here: each shuts its MCP servers and plugins down and
  // the session's lock and log handles close.
  released.clear();
}

// Loads a released session again through the same steps as a client's load. A second thread asking
// for the same id waits on open_mutex_, then finds the session open and returns true without
// loading it twice.
bool AcpCliAgent::revive_session(const std::string& session_id) {
  std::lock_guard opening(open_mutex_);
  ReleasedSession released;
  {
    std::lock_guard lock(map_mutex_);
    if (sessions_.contains(session_id)) return true;  // another thread brought it back
    auto parked = released_.find(session_id);
    if (parked == released_.end()) return false;
    // A copy, because load_session_opening takes map_mutex_ itself and erases this entry when it
    // succeeds.
    released = parked->second;
  }
  // Under the signal the server got when the session opened first: its
  // session/cancel still reaches the session.
  auto opened = load_session_opening(session_id, released.cwd, released.mcp_servers, released.abort_signal);
  // The released_ entry is still there after a failure, so the next operation on the id tries
  // again.
  if (!opened) {
    stderr_line(fmt::format("[acp] session {} could not be opened again: {}", session_id, opened.error().message));
    return false;
  }
  return true;
}

std::string AcpCliAgent::resolve_model_for_cwd(const fs::path& cwd) const {
  // With explicit_model set the directory has no say; otherwise its rules choose, given the
  // agent's current model. Model switches write that same model, so a switch in one session also
  // affects what sessions opened later start from.
  if (options_.explicit_model) return model();
  return rules_.resolve_repl_model(cwd, model());
}

PermissionMode AcpCliAgent::resolve_permission_mode_for_cwd(std::optional<PermissionMode> explicit_mode,
                                                            const fs::path& cwd) const {
  if (explicit_mode) return *explicit_mode;
  return rules_.default_permission_mode(cwd);
}

// Shared by new and loaded sessions, so both get model and mode by the same rules; the load path
// adds the loaded conversation afterwards. It reaches map_mutex_ through model(), so callers run
// it outside that lock.
SessionStartOptions AcpCliAgent::start_options(const fs::path& cwd, const ScopedMcpServers& mcp_servers) const {
  SessionStartOptions start;
  start.front_end = FrontEnd::Acp;
  start.workspace = cwd;
  start.model = resolve_model_for_cwd(cwd);
  start.permission_mode = resolve_permission_mode_for_cwd(options_.permission_mode, cwd);
  // Tells a mode given in the options apart from the directory's default, which permission_mode
  // alone no longer shows.
  start.permission_mode_typed = options_.permission_mode.has_value();
  start.allowed_tools = options_.allowed_tools;
  start.auth = options_.auth_mode;
  start.reasoning_effort = options_.reasoning_effort;
  start.scoped_mcp_servers = mcp_servers;
  start.telemetry = seams_.telemetry;
  start.save = seams_.save_session;
  start.version = options_.version;
  return start;
}

namespace {

// The error of a failed start in ACP's words.
AcpError start_error(const SessionStartError& failed) {
  using Step = SessionStartError::Step;
  const std::string text = failed.error.message();
  switch (failed.step) {
    case Step::SystemPrompt: return AcpError::internal("failed to build system prompt: " + text);
    case Step::SessionFile: return AcpError::internal("failed to create session handle: " + text);
    case Step::Config: return AcpError::internal(text);
    case Step::AuthMode: return AcpError::internal("failed to resolve auth mode: " + text);
    case Step::Runtime: return AcpError::internal("failed to build runtime: " + text);
    case Step::Save: return AcpError::internal("failed to persist session: " + text);
  }
  // Reached for a step value without a case. The switch has no default, so compilers that check
  // enum switches can point out a step added without its own text.
  return AcpError::internal(text);
}

}  // namespace

// Openings are serialized by open_mutex_, while the new session needs map_mutex_ just for its
// insertion, so turns in other sessions go on while the runtime is being built. An error before
// the insertion leaves no entry for the new session.
std::expected<OpenedSession, AcpError> AcpCliAgent::new_session(fs::path cwd, ScopedMcpServers mcp_servers) {
  std::lock_guard opening(open_mutex_);
  release_idle_sessions();
  auto canonical = canonical_session_cwd(cwd);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // Goes to both the record and the caller: a cancel arrives through the caller's copy, and
  // run_prompt_impl looks at the record's.
  runtime::hooks::HookAbortSignal signal;
  // The configuration and the system prompt are the session directory's.
  auto started = start_session(start_options(*canonical, mcp_servers));
  if (!started) return std::unexpected(start_error(started.error()));
  const std::string id = started->handle.id;
  // start_options copied the MCP servers, so they can be moved now; the record keeps them because
  // a release followed by a revival needs them.
  auto record = std::make_shared<AcpCliSession>(std::move(started->runtime), *canonical, id,
                                                std::move(started->handle.path), signal, std::move(mcp_servers));
  std::lock_guard lock(map_mutex_);
  sessions_.insert_or_assign(id, std::move(record));
  touch_locked(id);
  // The empty list is the replay: a new conversation has nothing to show again.
  return OpenedSession{id, *canonical, signal, {}, acp_available_commands()};
}

std::expected<OpenedSession, AcpError> AcpCliAgent::load_session(const std::string& reference, fs::path cwd,
                                                                 ScopedMcpServers mcp_servers) {
  // load_session_opening expects this lock to be held and does not take it, because revive_session
  // calls it with the lock already taken.
  std::lock_guard opening(open_mutex_);
  return load_session_opening(reference, std::move(cwd), std::move(mcp_servers), runtime::hooks::HookAbortSignal{});
}

// Common part of a client's load and a revival. It drops a record open under the reference, loads
// the file, collects the replay, starts a runtime on the loaded conversation and registers it
// under the loaded handle's id, which can differ from the reference when that is an alias.
std::expected<OpenedSession, AcpError> AcpCliAgent::load_session_opening(const std::string& reference, fs::path cwd,
                                                                         ScopedMcpServers mcp_servers,
                                                                         runtime::hooks::HookAbortSignal signal) {
  // Before any file is opened: only store ids and the aliases load over ACP.
  if (!is_acp_session_reference(reference)) {
    return std::unexpected(AcpError::invalid_params("invalid sessionId: " + reference));
  }
  release_idle_sessions();
  auto canonical = canonical_session_cwd(cwd);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // A session open under that id is replaced once no operation holds it:
  // its runtime (and its hold on the file) goes before the file is loaded
  // again.
  std::shared_ptr<AcpCliSession> open;
  {
    std::lock_guard lock(map_mutex_);
    if (auto it = sessions_.find(reference); it != sessions_.end()) open = it->second;
  }
  if (open) {
    std::unique_lock held(open->mutex);
    std::lock_guard lock(map_mutex_);
    // The session may have been closed while this thread waited for its mutex, so the entry is
    // erased just when it still points to the same record.
    if (auto it = sessions_.find(reference); it != sessions_.end() && it->second == open) sessions_.erase(it);
  }
  auto loaded = cli::session::load_session_reference_for(*canonical, reference);
  if (!loaded) return std::unexpected(AcpError::internal("failed to load session: " + loaded.error().message()));

  // Id, replay and path are taken out now because loaded is moved into the start options below.
  const std::string id = loaded->handle.id;
  auto replay = runtime::acp_sdk_server::session_replay_messages(id, loaded->session.messages);
  if (auto note = cli::session::torn_line_note(*loaded))
    replay.push_back(runtime::acp_sdk_server::session_note_message(id, *note));
  auto path = loaded->handle.path;
  auto options = start_options(*canonical, mcp_servers);
  options.loaded = std::move(*loaded);
  auto started = start_session(std::move(options));
  if (!started) return std::unexpected(start_error(started.error()));

  auto record = std::make_shared<AcpCliSession>(std::move(started->runtime), *canonical, id, std::move(path), signal,
                                                std::move(mcp_servers));
  // sessions_ is keyed by id, so a session that was asked for by alias but is open under its id is
  // met here and not by the lookup above. The variable lives outside the block so that dropping
  // the old record does not happen under map_mutex_.
  std::shared_ptr<AcpCliSession> replaced;
  {
    std::lock_guard lock(map_mutex_);
    if (auto it = sessions_.find(id); it != sessions_.end()) replaced = std::move(it->second);
    sessions_.insert_or_assign(id, std::move(record));
    // Open again, so no longer parked; otherwise list_sessions would name the id twice.
    released_.erase(id);
    touch_locked(id);
  }
  return OpenedSession{id, *canonical, signal, std::move(replay), acp_available_commands()};
}

// Returns false for an id in neither map. A released session has no runtime left to end, so
// closing it comes down to the file check and dropping the entry, with no session-end record.
bool AcpCliAgent::close_session(const std::string& session_id) {
  std::shared_ptr<AcpCliSession> session;
  {
    std::lock_guard lock(map_mutex_);
    last_used_.erase(session_id);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) {
      auto parked = released_.find(session_id);
      if (parked == released_.end()) return false;
      remove_if_never_used(parked->second.session_path);
      released_.erase(parked);
      return true;
    }
    // Out of the map first: new operations no longer find the session while this thread waits,
    // without map_mutex_, for the running turn.
    session = std::move(it->second);
    sessions_.erase(it);
  }
  // A turn still running in it ends first; its runtime goes with the last
  // hold on it.
  std::lock_guard held(session->mutex);
  // Looked at under the session's mutex, so a first message added by the turn that just ended
  // counts and keeps the file.
  if (session->runtime.engine().session().messages.empty()) remove_if_never_used(session->session_path);
  auto elapsed = std::chrono::steady_clock::now() - session->started_at;
  if (const auto& tracer = session->runtime.session_tracer()) {
    record_session_end(*tracer, runtime::usage::UsageTracker::from_session(session->runtime.engine().session()),
                       elapsed);
  }
  return true;
}

// Released sessions are listed beside the open ones because the next operation on them brings them
// back. No session mutex is taken, so a running turn does not delay the list.
std::vector<SessionListing> AcpCliAgent::list_sessions() const {
  std::lock_guard lock(map_mutex_);
  std::vector<SessionListing> listing;
  listing.reserve(sessions_.size() + released_.size());
  for (const auto& [id, session] : sessions_) listing.push_back(SessionListing{id, session->cwd});
  for (const auto& [id, released] : released_) listing.push_back(SessionListing{id, released.cwd});
  return listing;
}

// Takes the lease and leaves the work to the locked form, which serves callers that already hold
// the session.
std::expected<std::string, AcpError> AcpCliAgent::handle_acp_model_switch(const std::string& session_id,
                                                                          std::optional<std::string> model) {
  auto session = lease(session_id);
  if (!session) return std::unexpected(unknown_session(session_id));
  return handle_acp_model_switch_locked(**session, std::move(model));
}

std::expected<std::string, AcpError> AcpCliAgent::handle_acp_model_switch_locked(AcpCliSession& session,
                                                                                 std::optional<std::string> model) {
  auto report = [&](const std::string& current) {
    const Session& conversation = session.runtime.engine().session();
    auto usage = runtime::usage::UsageTracker::from_session(conversation);
    return cli::format::format_model_report(current, conversation.messages.size(), usage.turns());
  };
  // Without a model this is a query: nothing is resolved or switched.
  if (!model) return report(this->model());

  // Aliases and configuration are the session directory's.
  const std::string resolved = rules_.resolve_model_alias(session.cwd, *model);
  // Decided against the session's own model: the agent-wide one may be
  // another session's.
  if (resolved == session.runtime.config().model) return report(resolved);

  const std::string previous = this->model();
  const std::size_t message_count = session.runtime.engine().session().messages.size();
  // In place, as in the REPL: the session's MCP servers, plugins, mode (a
  // client that narrowed it never gets a wider one back) and conversation
  // stay; a failure leaves the session on its model.
  if (auto switched = session.runtime.switch_model(resolved); !switched)
    return std::unexpected(AcpError::internal(std::move(switched.error())));
  {
    // The agent-wide model changes after the session's switch has succeeded, so a failure leaves
    // both as they were. map_mutex_ is taken with the session's mutex held, the same order as in
    // load_session_opening.
    std::lock_guard lock(map_mutex_);
    set_model_locked(resolved);
  }
  return cli::format::format_model_switch_report(previous, resolved, message_count);
}

std::pair<std::string, std::vector<std::string>> AcpCliAgent::get_model_info() const {
  // No session is named in this request, so the configuration is the start directory's. The keys
  // of its models are merged with the discovered ids, and the current model is read once so that
  // both parts of the answer agree on it.
  runtime::config::VelloqConfig velloq = rules_.load_velloq_config(support::start_directory());
  std::vector<std::string> names;
  for (const auto& [key, entry] : velloq.models) names.push_back(key);
  const std::string current = model();
  return {current, model_info_ids(current, runtime::model_capabilities::merge_discovery_ids(names))};
}

std::expected<void, AcpError> AcpCliAgent::set_permission_mode(const std::string& session_id, PermissionMode mode) {
  // The lease waits for a running turn, so the mode does not change in the middle of one.
  auto session = lease(session_id);
  if (!session) return std::unexpected(unknown_session(session_id));
  (*session)->runtime.set_permission_mode(mode);
  return {};
}

// ---- prompt turns ----

std::uint64_t context_threshold(std::uint64_t context_window) {
  // The threshold is 85 percent of the window, rounded down: 200000 gives 170000 and 1001 gives
  // 850. The range checks come before the cast because converting a double outside the integer's
  // range is undefined behaviour.
  const double threshold = static_cast<double>(context_window) * 0.85;
  if (!(threshold > 0)) return 0;
  if (threshold >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(threshold);
}

// Runs before a turn, with the session's lock held, and shrinks the conversation when its estimate
// passes the threshold. Compaction starts above 85 percent, but after it the limit is the whole
// window: with 200000, an estimate of 170000 passes untouched, 170001 starts compaction, and a
// compacted 190000 still goes through. The new prompt is not part of the estimate, since it has
// not joined the session yet; images pushed earlier are.
std::expected<void, AcpError> guard_context_window(runtime::conversation::ConversationRuntime& engine,
                                                   std::uint64_t context_window, const fs::path& session_path,
                                                   const std::optional<telemetry::SessionTracer>& tracer) {
  const std::uint64_t estimate = runtime::compact::estimate_session_tokens(engine.session());
  const std::uint64_t threshold = context_threshold(context_window);
  if (estimate <= threshold) return {};
  const std::size_t count = engine.session().messages.size();
  if (tracer) {
    tracer->record("auto_compact_check", {{"estimated_tokens", estimate},
                                          {"threshold", threshold},
                                          {"context_limit", context_window},
                                          {"message_count", count},
                                          {"can_compact", count >= 5}});
  }
  // Four messages or fewer are not compacted; the turn is refused before anything is sent. The
  // limit matches can_compact in the record above.
  if (count <= 4) {
    return std::unexpected(AcpError::internal(fmt::format(fmt::runtime(kSingleRequestTooLarge), estimate, context_window)));
  }
  auto result = runtime::compact::compact_session_sync(engine.session(), {2, 0});
  // When nothing was removed the session stays as it is, and the estimate below decides on the
  // uncompacted conversation.
  if (result.removed_message_count > 0) {
    engine.replace_session(std::move(result.compacted_session));
    // A failed save is recorded but does not stop the turn: the compacted conversation is in
    // memory, and run_prompt_impl saves again after the turn.
    if (auto saved = engine.session().save_to_path(session_path); !saved && tracer) {
      tracer->record("auto_compact_persist_error", {{"error", saved.error().to_string()}});
    }
    if (tracer) tracer->record("auto_compact_result", {{"removed_messages", result.removed_message_count}});
  }
  const std::uint64_t after = runtime::compact::estimate_session_tokens(engine.session());
  if (after > context_window) {
    return std::unexpected(AcpError::internal(fmt::format(fmt::runtime(kHistoryTooLarge), after, context_window)));
  }
  return {};
}

std::expected<PromptOutcome, AcpError> AcpCliAgent::run_prompt_impl(const std::string& session_id, std::string text,
                                                                    runtime::conversation::RuntimeObserver& observer,
                                                                    runtime::permissions::PermissionPrompter* prompter,
                                                                    std::optional<std::string> trace_id) {
  // The session's lock for the whole turn: other sessions' turns go on.
  auto leased = lease(session_id);
  // The order of a turn is fixed: lease, reset the signal, check the context size, run, record
  // usage, save, build the outcome. A failure in the check or the run returns at once, so the
  // later steps, the save among them, are skipped.
  if (!leased) return std::unexpected(unknown_session(session_id));
  AcpCliSession* session = leased->session.get();
  // A cancel that came while no turn ran does not stop this one.
  session->abort_signal.reset();

  auto& engine = session->runtime.engine();
  const auto& tracer = session->runtime.session_tracer();
  // The model stored in the conversation comes first; the agent-wide one, which another session
  // may have switched, is the fallback. It sets the window for both the check and the reported
  // usage.
  const std::string model = engine.session().model.value_or(this->model());
  const std::uint64_t window = runtime::model_capabilities::context_window_or_default(model);
  if (auto guarded = guard_context_window(engine, window, session->session_path, tracer); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }

  runtime::conversation::TurnContext context{.workspace = support::Workspace(session->cwd)};
  context.observer = &observer;
  context.prompter = prompter;
  context.questions = session->questions.get();
  context.abort = session->abort_signal;
  // A turn without a trace id sends none.
  context.trace_id = std::move(trace_id);
  auto summary = session->runtime.agent().run_turn(std::move(text), context);
  if (!summary) {
    if (tracer) tracer->record_prompt_error("runtime_error", summary.error().text);
    return std::unexpected(AcpError::internal(summary.error().text));
  }

  const auto& turn = summary->usage;
  const auto& total = summary->cumulative_usage;
  // The first operand is widened so that the whole sum is done in 64 bits. Cached tokens count
  // too: 100 input, 20 output, 5 written to and 300 read from the cache make 425.
  const std::uint64_t turn_tokens = std::uint64_t{turn.input_tokens} + turn.output_tokens +
                                    turn.cache_creation_input_tokens + turn.cache_read_input_tokens;
  auto currency = [](const runtime::session::MessageUsage& u) {
    return u.cost_currency ? std::optional<std::string>(std::string(runtime::session::kCostCurrencyPoint))
                           : std::nullopt;
  };
  // Two records per turn: the turn's own usage, then the running total, each with its own cost and
  // currency.
  if (tracer) {
    tracer->record_usage_with_cost("prompt_turn", turn.input_tokens, turn.output_tokens,
                                   turn.cache_creation_input_tokens, turn.cache_read_input_tokens, turn.cost_units,
                                   currency(turn));
    tracer->record_usage_with_cost("session_summary", total.input_tokens, total.output_tokens,
                                   total.cache_creation_input_tokens, total.cache_read_input_tokens, total.cost_units,
                                   currency(total));
  }
  // A failed save fails the prompt although the turn has run: the client is told that its
  // conversation is not on disk.
  if (auto saved = engine.session().save_to_path(session->session_path); !saved) {
    return std::unexpected(AcpError::internal("failed to persist session: " + saved.error().to_string()));
  }

  // Two sources decide the stop reason: the turn's own flag, and the signal for a cancel that
  // arrived too late for the turn to notice.
  PromptOutcome outcome;
  // The protocol wants "cancelled" after a session/cancel.
  outcome.stop_reason = summary->cancelled || session->abort_signal.is_aborted()
                            ? runtime::acp_sdk_server::StopReason::Cancelled
                            : runtime::acp_sdk_server::StopReason::EndTurn;
  // A turn that used no tokens reports its stop reason without usage, and so without the
  // cumulative figures either.
  if (turn_tokens == 0) return outcome;
  runtime::acp_sdk_server::PromptUsage usage;
  usage.input_tokens = turn.input_tokens;
  usage.output_tokens = turn.output_tokens;
  usage.total_tokens = turn_tokens;
  usage.cached_read_tokens = turn.cache_read_input_tokens;
  usage.cached_write_tokens = turn.cache_creation_input_tokens;
  usage.context_window_tokens = window;
  // Estimated again after the turn, so it covers what the turn added and may differ from the
  // figure the check worked with.
  usage.estimated_session_tokens = runtime::compact::estimate_session_tokens(engine.session());
  usage.cost_units = turn.cost_units;
  usage.cost_in_points = turn.cost_currency;
  runtime::acp_sdk_server::CumulativeUsage cumulative;
  cumulative.input_tokens = total.input_tokens;
  cumulative.output_tokens = total.output_tokens;
  // Summed like turn_tokens, so the turn's and the session's totals can be compared.
  cumulative.total_tokens = std::uint64_t{total.input_tokens} + total.output_tokens +
                            total.cache_creation_input_tokens + total.cache_read_input_tokens;
  cumulative.cached_read_tokens = total.cache_read_input_tokens;
  cumulative.cached_write_tokens = total.cache_creation_input_tokens;
  usage.cumulative = cumulative;
  outcome.usage = usage;
  return outcome;
}

// ---- images ----

std::expected<void, AcpError> AcpCliAgent::push_images(
    const std::string& session_id, const std::vector<runtime::acp_sdk_server::PromptImage>& images) {
  stderr_line(fmt::format("[push_images] entered — session={}, {} images", session_id, images.size()));
  // Looked up first: an unknown id handles no image and asks no proxy.
  auto leased = lease(session_id);
  if (!leased) return std::unexpected(unknown_session(session_id));
  AcpCliSession* session = leased->session.get();
  // Vision is judged by the runtime's configured model, the one that switch_model changes and
  // handle_acp_model_switch_locked compares against.
  const bool vision = runtime::model_capabilities::vision_capable(session->runtime.config().model);
  stderr_line(fmt::format("[push_images] active_model={} vision_capable={}",
                          support::text::debug_quote(session->runtime.config().model), vision));
  const auto credentials = extract_tolvane_credentials(rules_.load_velloq_config(session->cwd));
  // Logs whether credentials were found, not their content.
  stderr_line(fmt::format("[push_images] tolvane_creds_present={}", credentials.has_value()));
  std::vector<runtime::session::ContentBlock> blocks;
  blocks.reserve(images.size());
  // The blocks are all built before the first one is pushed, so the conversation is untouched
  // while images are still being converted. The index gives each block its image's place in the
  // request.
  for (std::size_t j = 0; j < images.size(); ++j) blocks.push_back(image_block_for(images[j], j, vision, credentials));
  auto& conversation = session->runtime.engine().session();
  // Each image becomes a user message of its own, in request order: three images add three
  // messages, which count in guard_context_window. If a push fails, the images before it stay in
  // the conversation.
  for (auto& block : blocks) {
    runtime::session::ConversationMessage message;
    message.role = runtime::session::MessageRole::User;
    message.blocks.push_back(std::move(block));
    if (auto pushed = conversation.push_message(std::move(message)); !pushed) {
      return std::unexpected(AcpError::internal(pushed.error().to_string()));
    }
  }
  return {};
}

// ---- the delegate ----

std::expected<OpenedSession, AcpError> AcpSdkDelegate::new_session(fs::path cwd, ScopedMcpServers mcp_servers) {
  // The delegate's methods hold no session state; the agent does the locking and the lookup.
  return agent_.new_session(std::move(cwd), std::move(mcp_servers));
}

std::expected<OpenedSession, AcpError> AcpSdkDelegate::load_session(const std::string& session_id, fs::path cwd,
                                                                    ScopedMcpServers mcp_servers) {
  return agent_.load_session(session_id, std::move(cwd), std::move(mcp_servers));
}

bool AcpSdkDelegate::close_session(const std::string& session_id) { return agent_.close_session(session_id); }

std::vector<SessionListing> AcpSdkDelegate::list_sessions() { return agent_.list_sessions(); }

std::expected<std::string, AcpError> AcpSdkDelegate::set_model(const std::string& session_id,
                                                               const std::string& model_id) {
  // A model is passed on each call, so the agent's report-only branch is not taken from here.
  return agent_.handle_acp_model_switch(session_id, model_id);
}

std::pair<std::string, std::vector<std::string>> AcpSdkDelegate::get_model_info() { return agent_.get_model_info(); }

std::expected<void, AcpError> AcpSdkDelegate::set_permission_mode(const std::string& session_id, PermissionMode mode) {
  return agent_.set_permission_mode(session_id, mode);
}

std::expected<PromptOutcome, AcpError> AcpSdkDelegate::run_prompt(const std::string& session_id, std::string prompt,
                                                                  runtime::conversation::RuntimeObserver& observer,
                                                                  std::optional<std::string> trace_id) {
  // The null prompter is the one difference from run_prompt_with_prompter; the rest of the turn is
  // the same.
  return agent_.run_prompt_impl(session_id, std::move(prompt), observer, nullptr, std::move(trace_id));
}

std::expected<PromptOutcome, AcpError> AcpSdkDelegate::run_prompt_with_prompter(
    const std::string& session_id, std::string prompt, runtime::conversation::RuntimeObserver& observer,
    runtime::permissions::PermissionPrompter& prompter, std::optional<std::string> trace_id) {
  // Passed as a plain pointer and not stored in the session: the prompter has to live until this
  // call returns, which is when the turn is over.
  return agent_.run_prompt_impl(session_id, std::move(prompt), observer, &prompter, std::move(trace_id));
}

std::expected<void, AcpError> AcpSdkDelegate::set_question_prompter(
    const std::string& session_id, std::unique_ptr<runtime::permissions::QuestionPrompter> prompter) {
  // The lease matters here: a running turn uses the old prompter through a raw pointer in its
  // context, so replacing it before the turn ends would leave that pointer dangling.
  auto session = agent_.lease(session_id);
  if (!session) return std::unexpected(unknown_session(session_id));
  (*session)->questions = std::move(prompter);
  return {};
}

std::expected<void, AcpError> AcpSdkDelegate::handle_slash_command(const std::string& session_id,
                                                                   std::string_view prompt,
                                                                   runtime::conversation::RuntimeObserver& observer) {
  // No lease is taken here; the agent and the id are passed on instead. The whole answer reaches
  // the observer as one text delta, and on an error the observer gets nothing.
  auto text = acp_slash_command_text(agent_, session_id, prompt);
  if (!text) return std::unexpected(std::move(text.error()));
  observer.on_text_delta(*text);
  return {};
}

std::expected<void, AcpError> AcpSdkDelegate::push_images(
    const std::string& session_id, const std::vector<runtime::acp_sdk_server::PromptImage>& images) {
  auto pushed = agent_.push_images(session_id, images);
  // The turn does not look at the result; the failure is not lost.
  if (!pushed) stderr_line("[push_images] failed: " + pushed.error().message);
  return pushed;
}

}  // namespace velq::acp
