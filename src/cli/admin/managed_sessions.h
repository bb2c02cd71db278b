// The command line's operations on managed sessions: the saved
// conversations the session store keeps per workspace. Every operation opens
// the store afresh from the current working directory (or the directory it
// is given); nothing is cached between calls. Errors are display texts: the
// text of the file-system or store error underneath.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "cli/admin/cli_error.h"
#include "cli/admin/lifecycle.h"
#include "runtime/session/session.h"
#include "runtime/session/session_store.h"

namespace velq::cli::session {

// One row of the session list: the store's summary plus the workspace's
// lifecycle, computed once per listing and copied onto every row.
struct ManagedSessionSummary {
  std::string id;
  std::filesystem::path path;
  std::uint64_t modified_epoch_ms = 0;  // 0 when the store could not read it
  std::size_t message_count = 0;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> branch_name;
  std::uint64_t updated_at_ms = 0;
  lifecycle::SessionLifecycleSummary lifecycle;
  std::optional<std::string> unreadable;  // why the file does not read as a session
};

// A new session bound to the current directory; it has no file yet.
std::expected<runtime::session::Session, std::string> new_cli_session();
std::expected<runtime::session::SessionStore, std::string> current_session_store();

// Newest first, as the store orders them.
std::expected<std::vector<ManagedSessionSummary>, std::string> list_managed_sessions();
// The same for the store of `cwd`, with the lifecycle classifier injected.
std::expected<std::vector<ManagedSessionSummary>, std::string> list_managed_sessions_with(
    const std::filesystem::path& cwd,
    const std::function<lifecycle::SessionLifecycleSummary(const std::filesystem::path&)>& classify);

// "Sessions", the Directory line and one row per session (no trailing line feed).
std::expected<std::string, std::string> render_session_list(std::string_view current_session_id);
// The same text from a listing already made.
std::string render_session_list_rows(const std::filesystem::path& sessions_dir,
                                     const std::vector<ManagedSessionSummary>& sessions,
                                     std::string_view current_session_id);

std::string format_session_picker_entry(const ManagedSessionSummary& session, std::string_view current_session_id);
// " branch={}", " from={}", both, or nothing.
std::string format_fork_suffix(const ManagedSessionSummary& session);

// "just-now", "{}s-ago", "{}m-ago", "{}h-ago", "{}d-ago" relative to now.
std::string format_session_modified_age(std::uint64_t modified_epoch_ms);
// `now_ms` none: the clock reads before the epoch.
std::string format_session_modified_age_at(std::uint64_t modified_epoch_ms, std::optional<std::uint64_t> now_ms);

// A reference that names no session fails as SessionNotFound ("latest" in
// an empty store as NoManagedSessions); one another live velq holds as
// SessionInUse.
CliResult<runtime::session::SessionHandle> resolve_session_reference(std::string_view reference);
// The session must belong to this workspace. It comes with its writer
// lock: a session another live velq holds is refused.
CliResult<runtime::session::LoadedManagedSession> load_session_reference(std::string_view reference);
// The same in the session store of `dir` (an ACP session's directory).
CliResult<runtime::session::LoadedManagedSession> load_session_reference_for(const std::filesystem::path& dir,
                                                                             std::string_view reference);
// The same, only to read: no lock, bound to no file.
CliResult<runtime::session::LoadedManagedSession> read_session_reference(std::string_view reference);
// The one line a resume shows when the file's last line was cut short and
// left out; none for a whole file.
std::optional<std::string> torn_line_note(const runtime::session::LoadedManagedSession& loaded);
// The same for a session loaded from `path` and adopted since.
std::optional<std::string> torn_line_note(const runtime::session::Session& session, const std::filesystem::path& path);

// Binds a new session to its managed file <sessions_root>/<id>.jsonl with
// the file's writer lock; the file is written by the first push.
std::expected<runtime::session::SessionHandle, std::string> bind_new_managed_session(
    runtime::session::Session& session);
std::expected<runtime::session::SessionHandle, std::string> bind_new_managed_session_for(
    const std::filesystem::path& dir, runtime::session::Session& session);

// No file is created; the name is the id followed by ".jsonl".
std::expected<runtime::session::SessionHandle, std::string> create_managed_session_handle(
    std::string_view session_id);
std::expected<runtime::session::SessionHandle, std::string> create_managed_session_handle_for(
    const std::filesystem::path& dir, std::string_view session_id);

// "session file does not exist: {}" when the file is missing.
std::expected<void, std::string> delete_managed_session(const std::filesystem::path& path);

// Asks "Delete session '{}'? This cannot be undone. [y/N]: " on standard
// output and reads one line of standard input; any input problem is no.
bool confirm_session_deletion(std::string_view session_id);
bool confirm_session_deletion_with(std::string_view session_id, std::FILE* in, std::FILE* out);
// The answer rule alone: y, Y, yes, Yes or YES after trimming.
bool is_deletion_confirmed(std::string_view line);

// Saves the whole session beside `session_path` as
// "{file name}.before-clear-{ms}.bak" and returns that path.
std::expected<std::filesystem::path, std::string> write_session_clear_backup(
    const runtime::session::Session& session, const std::filesystem::path& session_path);
std::expected<std::filesystem::path, std::string> write_session_clear_backup_at(
    const runtime::session::Session& session, const std::filesystem::path& session_path, std::uint64_t now_ms);

// {"branch", "id", "messages", "modified_ms", "path"} for the session listing.
nlohmann::json session_json_row(const ManagedSessionSummary& session);

}  // namespace velq::cli::session
