// The managed session store: the saved sessions of one workspace, kept in
// <workspace root>/.velq/sessions/<fingerprint>/ so that sessions started in
// other working directories stay invisible. It names new session files,
// lists sessions newest first, resolves what a user typed (an alias, a path
// or a session id) and loads a session, refusing one from another workspace.
// Writing the files is Session's business.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "runtime/session/fs_backend.h"
#include "runtime/session/session.h"

namespace runtime::session {

struct SessionHandle {
  std::string id;
  std::filesystem::path path;
};

struct LoadedManagedSession {
  SessionHandle handle;
  Session session;
};

struct ManagedSessionSummary {
  std::string id;  // the stored id; for a file that does not load, its stem or "unknown"
  std::filesystem::path path;
  std::uint64_t modified_epoch_millis = 0;  // 0 when unreadable or before the epoch
  std::size_t message_count = 0;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> branch_name;
  std::uint64_t updated_at_ms = 0;
};

struct SessionControlError {
  // InUse: another live process holds the session's writer lock.
  // NotFound and NoManagedSessions carry their whole text in `message`, as
  // Format does; callers that report them name them by kind.
  enum class Kind { Io, Session, Format, WorkspaceMismatch, InUse, NotFound, NoManagedSessions };

  Kind kind = Kind::Format;
  std::error_code io{};            // Io
  SessionError session{};          // Session
  std::string message{};           // Format, NotFound, NoManagedSessions; InUse: the session id
  std::filesystem::path expected{};  // WorkspaceMismatch
  std::filesystem::path actual{};    // WorkspaceMismatch; InUse: the session file
  std::optional<long> holder_pid{};  // InUse, when the lock file names it

  static SessionControlError from_io(std::error_code ec);
  static SessionControlError from_session(SessionError e);
  static SessionControlError format(std::string msg);
  // A failure with its text, of kind Format, NotFound or NoManagedSessions.
  static SessionControlError with_text(Kind kind, std::string msg);
  static SessionControlError workspace_mismatch(std::filesystem::path expected, std::filesystem::path actual);
  static SessionControlError in_use(std::string session_id, std::filesystem::path path, std::optional<long> pid);

  std::string to_string() const;
  std::string debug_string() const;
};

template <typename T>
using SessionControlResult = std::expected<T, SessionControlError>;

class SessionStore {
 public:
  // Opens (and creates the directory of, 0700) the store of a working
  // directory's project root (support::project_root_of).
  static SessionControlResult<SessionStore> from_cwd(const std::filesystem::path& cwd);

  // <sessions_root>/<session_id>.jsonl; creates and checks nothing.
  SessionHandle create_handle(std::string_view session_id) const;
  // Claims the file of a new session: creates <sessions_root>/<id>.jsonl
  // with O_CREAT | O_EXCL (0600), takes its writer lock and writes the
  // session's snapshot into it; the session is bound to the file. When
  // another process holds that name, the session gets a fresh id and the
  // claim is tried again. The returned handle names the session's id.
  SessionControlResult<SessionHandle> create_session_file(Session& session) const;
  // Binds a session to the file of `handle` for writing: takes the file's
  // writer lock (InUse when another live process holds it) and attaches
  // the path. The file itself is left alone; the first push writes it.
  SessionControlResult<void> bind_session_file(Session& session, const SessionHandle& handle) const;

  // Every session file of this workspace that holds a message, newest
  // first (so `latest` never picks an empty one). One bad file never fails
  // the listing: it is listed with fallback values. A file is read as
  // read_session_summary reads it: its head, and its message lines counted,
  // not parsed (a file whose head loads is listed by it).
  SessionControlResult<std::vector<ManagedSessionSummary>> list_sessions() const;
  // The listing's first row; the other files are read only up to their
  // first message.
  SessionControlResult<ManagedSessionSummary> latest_session() const;

  // The prompts typed in this workspace's sessions, oldest first: at most
  // `limit`, from the newest sessions, each entry once (a fork's copies of
  // its parent's prompts are not counted again). Files that cannot be read
  // add nothing.
  std::vector<SessionPromptEntry> recent_prompts(std::size_t limit) const;

  // An alias ("latest", "last", "recent"), a path (relative to the
  // workspace root) or a session id.
  SessionControlResult<SessionHandle> resolve_reference(std::string_view reference) const;
  SessionControlResult<std::filesystem::path> resolve_managed_path(std::string_view session_id) const;
  // Loads a session to work on: takes its writer lock first (InUse when
  // another live process holds it; the session then is not touched), then
  // loads, validates and repairs it. The lock goes with the session.
  SessionControlResult<LoadedManagedSession> load_session(std::string_view reference) const;
  // Loads a session only to read it (export): no lock, no repair, and the
  // result is bound to no file.
  SessionControlResult<LoadedManagedSession> read_session(std::string_view reference) const;
  SessionControlResult<void> validate_loaded_session(const std::filesystem::path& path, const Session& session) const;

  const std::filesystem::path& sessions_root() const { return sessions_root_; }
  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  const fs_backend::SharedFsBackend& fs() const { return fs_; }

 private:
  SessionStore(std::filesystem::path sessions_root, std::filesystem::path workspace_root,
               fs_backend::SharedFsBackend fs)
      : sessions_root_(std::move(sessions_root)), workspace_root_(std::move(workspace_root)), fs_(std::move(fs)) {}
  std::string fingerprint_dir_name() const;
  SessionControlError not_found(std::string_view reference) const;
  SessionControlResult<std::vector<ManagedSessionSummary>> collect_sessions(MessageTally tally) const;
  // The listing's first row with its message count left uncounted (1).
  SessionControlResult<ManagedSessionSummary> newest_session() const;
  SessionControlResult<void> validate_workspace(const std::filesystem::path& path,
                                                const std::optional<std::filesystem::path>& session_root) const;

  std::filesystem::path sessions_root_;
  std::filesystem::path workspace_root_;
  fs_backend::SharedFsBackend fs_;
};

// 64-bit FNV-1a of the path's UTF-8 text, as 16 lower-case hex digits.
std::string workspace_fingerprint(const std::filesystem::path& path);
// The backend's canonical form of the path, or the path unchanged.
std::filesystem::path canonicalize_for_compare(const std::filesystem::path& path, const fs_backend::FsBackend& fs);
// "last", "latest" or "recent", ignoring ASCII case.
bool is_session_reference_alias(std::string_view text);

}  // namespace runtime::session

namespace runtime {
namespace session_control = session;
}
