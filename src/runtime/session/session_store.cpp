/*
 * Keeps the saved sessions of one project under a directory named by a hash of its root, and turns
 * what a user typed into a session file. Listing, picking the newest and recalling prompts share
 * one directory scan, which filters and sorts the rows; resolving an alias uses that scan too.
 * Creating, binding and loading a session take the file's writer lock first, attach the path and
 * then hand the lock to the session's persistence, while a read-only load takes no lock and drops
 * the binding. Failures travel as SessionControlError values, whose kind decides which fields are
 * filled and printed.
 */
#include "runtime/session/session_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "runtime/session/session_lock.h"
#include "support/path_text.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace runtime::session {
namespace {

// Existence as the operating system sees it, following links.
bool os_exists(const std::filesystem::path& path) {
  // The struct keyword is required here, because stat also names the function called below.
  struct stat st {};
  // A stat that fails for whatever reason counts as absence, so a dangling link or a directory
  // that may not be searched gives false. A directory itself counts as existing.
  return ::stat(path.c_str(), &st) == 0;
}

// Iterating a path yields an empty last part after a trailing separator, which is skipped: "abc/"
// counts 1, "sub/abc" counts 2, and "/abc" also counts 2 because the root directory is a part.
std::size_t component_count(const std::filesystem::path& path) {
  std::size_t n = 0;
  for (const auto& part : path) {
    if (!part.empty()) ++n;
  }
  return n;
}

// Rotations ("<stem>.rot-<ms>.jsonl") are a session's history, not sessions.
bool is_rotation_file_name(std::string_view name) {
  constexpr std::string_view kExt = ".jsonl";
  if (!name.ends_with(kExt)) return false;
  // Worked through for "a.rot-123.jsonl": the base is "a.rot-123", the last ".rot-" starts at 1,
  // and the 5 characters of the marker are skipped, leaving "123". With nothing after the marker,
  // or with a non-digit there, the file is treated as a session.
  const std::string_view base = name.substr(0, name.size() - kExt.size());
  const auto rot = base.rfind(".rot-");
  if (rot == std::string_view::npos) return false;
  const std::string_view digits = base.substr(rot + 5);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares part by part, not as text, so "/w/ab" is not within "/w/a". A path equal to the root is
// within it. Links and ".." are not resolved here, so callers pass both sides through
// canonicalization first.
bool is_within(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator on the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

// ---- errors ----

SessionControlError SessionControlError::from_io(std::error_code ec) { return {.kind = Kind::Io, .io = ec}; }

SessionControlError SessionControlError::from_session(SessionError s) {
  return {.kind = Kind::Session, .session = std::move(s)};
}

SessionControlError SessionControlError::format(std::string msg) { return with_text(Kind::Format, std::move(msg)); }

SessionControlError SessionControlError::with_text(Kind kind, std::string msg) {
  return {.kind = kind, .message = std::move(msg)};
}

SessionControlError SessionControlError::workspace_mismatch(std::filesystem::path expected,
                                                            std::filesystem::path actual) {
  return {.kind = Kind::WorkspaceMismatch, .expected = std::move(expected), .actual = std::move(actual)};
}

SessionControlError SessionControlError::in_use(std::string session_id, std::filesystem::path path,
                                                std::optional<long> pid) {
  // The session id travels in message and the file in actual. Both text forms below read them back
  // from there, so a change of field has to be made in all three places.
  return {.kind = Kind::InUse, .message = std::move(session_id), .actual = std::move(path), .holder_pid = pid};
}

std::string SessionControlError::to_string() const {
  // Each kind reads only the fields its factory fills; the others still hold their defaults.
  switch (kind) {
    case Kind::Io: return io.message();
    case Kind::Session: return session.to_string();
    case Kind::Format:
    case Kind::NotFound:
    case Kind::NoManagedSessions: return message;
    case Kind::WorkspaceMismatch:
      return fmt::format("session workspace mismatch: expected {}, found {}", support::text::path_text(expected),
                         support::text::path_text(actual));
    case Kind::InUse:
      return fmt::format(
          "session {} is in use by another velq process (pid {}): {}\nOne velq at a time writes a session. Exit "
          "that velq (pid {}) and run this again, or start a new session by running velq without --resume.",
          message, holder_pid ? std::to_string(*holder_pid) : "unknown", support::text::path_text(actual),
          holder_pid ? std::to_string(*holder_pid) : "unknown");
  }
  return message;
}

std::string SessionControlError::debug_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io({})", support::text::debug_quote(io.message()));
    case Kind::Session: return fmt::format("Session({})", session.debug_string());
    // The two kinds split from Format keep its debugging form.
    case Kind::Format:
    case Kind::NotFound:
    case Kind::NoManagedSessions: return fmt::format("Format({})", support::text::debug_quote(message));
    case Kind::WorkspaceMismatch:
      // Doubled braces are fmt's escape for a single literal brace.
      return fmt::format("WorkspaceMismatch {{ expected: {}, actual: {} }}",
                         support::text::debug_quote(support::text::path_text(expected)),
                         support::text::debug_quote(support::text::path_text(actual)));
    case Kind::InUse:
      return fmt::format("InUse {{ session_id: {}, path: {}, holder_pid: {} }}", support::text::debug_quote(message),
                         support::text::debug_quote(support::text::path_text(actual)),
                         holder_pid ? std::to_string(*holder_pid) : "None");
  }
  return {};
}

// ---- free functions ----

std::string workspace_fingerprint(const std::filesystem::path& path) {
  // The on-disk directory name of a workspace's sessions: FNV-1a, not a
  // cryptographic hash, because existing session directories are named so.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // The byte must be unsigned: a signed char of 0x80 or above would be sign-extended and flip the
  // upper bits of the hash as well, giving non-ASCII paths a different directory name.
  for (unsigned char byte : support::text::path_text(path)) {
    hash ^= byte;
    // The product wraps modulo 2^64, which is well defined for an unsigned type and part of the
    // algorithm. The xor has to come before the multiplication; swapping them gives FNV-1 and
    // other names.
    hash *= 0x100000001b3ULL;
  }
  // Padded to 16 digits so that a hash with leading zeros keeps the same width. With no bytes to
  // hash, the result is the start value, cbf29ce484222325.
  return fmt::format("{:016x}", hash);
}

std::filesystem::path canonicalize_for_compare(const std::filesystem::path& path, const fs_backend::FsBackend& fs) {
  auto canonical = fs.canonicalize(support::text::path_text(path));
  // A path that cannot be resolved, for instance because it no longer exists, is compared as it
  // was written instead of failing the caller.
  if (!canonical) return path;
  return std::filesystem::path(*canonical);
}

bool is_session_reference_alias(std::string_view text) {
  return support::text::eq_ignore_ascii_case(text, "last") || support::text::eq_ignore_ascii_case(text, "latest") ||
         support::text::eq_ignore_ascii_case(text, "recent");
}

// ---- the store ----

SessionControlResult<SessionStore> SessionStore::from_cwd(const std::filesystem::path& cwd) {
  auto fs = std::make_shared<const fs_backend::StdFsBackend>();
  // The project's sessions, wherever in it velq started.
  std::filesystem::path root = canonicalize_for_compare(support::project_root_of(cwd), *fs);
  // The fingerprint is taken from the canonical root, so entering the project through a link leads
  // to the same session directory. Hashing the path as given would split one project's sessions
  // over several directories.
  std::filesystem::path sessions_root = root / ".velq" / "sessions" / workspace_fingerprint(root);
  // Sessions hold whatever the conversation held: open to their owner only.
  if (auto r = fs->create_private_dir_all(support::text::path_text(sessions_root)); !r) {
    return std::unexpected(SessionControlError::from_io(r.error()));
  }
  // So that `git add -A` in the checkout never commits a conversation.
  const std::string ignore = support::text::path_text(sessions_root.parent_path() / ".gitignore");
  // Written only when the file was just created, so an ignore file that is already there keeps its
  // content. A failure is dropped on purpose: the store works without it.
  if (fs->create_new_private(ignore)) (void)fs->write_atomic(ignore, "*\n");
  return SessionStore(std::move(sessions_root), std::move(root), std::move(fs));
}

SessionHandle SessionStore::create_handle(std::string_view session_id) const {
  return SessionHandle{std::string(session_id), sessions_root_ / fmt::format("{}.jsonl", session_id)};
}

// Each round settles one name in two steps, the lock and then the exclusive create, and moves on
// to a fresh id when either shows the name is taken. Errors other than a taken name end the loop
// at once.
SessionControlResult<SessionHandle> SessionStore::create_session_file(Session& session) const {
  constexpr int kAttempts = 8;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The first round keeps the id the session came with. A replaced id stays on the session even
    // when the call fails in the end.
    if (attempt > 0) session.session_id = generate_session_id();
    SessionHandle handle = create_handle(session.session_id);
    const std::string path = support::text::path_text(handle.path);
    // Locked before the file exists, so no other process can take a session
    // that has just appeared in the listing.
    auto lock = lock_session_file(handle.path);
    if (!lock) {
      // Another process works on a session of this name, so the name counts as taken and is not
      // reported as in use.
      if (lock.error().kind == SessionLockError::Kind::Held) continue;
      return std::unexpected(SessionControlError::from_io(lock.error().io));
    }
    // The lock alone does not settle the claim: a name this process already holds gives back the
    // shared lock, and the file of a finished session has no holder. The exclusive create turns
    // both away.
    if (auto claimed = fs_->create_new_private(path); !claimed) {
      if (claimed.error() == std::errc::file_exists) continue;
      return std::unexpected(SessionControlError::from_session(SessionError::from_io(claimed.error(), path)));
    }
    // Rendered only now, after the retries have settled the session's id.
    auto snapshot = session.render_jsonl_snapshot();
    // A failed rendering is folded into the same result as a failed write, so both go through the
    // one cleanup below.
    SessionResult<void> written = snapshot ? write_atomic_with(*fs_, handle.path, *snapshot)
                                           : SessionResult<void>(std::unexpected(std::move(snapshot.error())));
    // The claimed file is deleted again, or it would stay behind without a snapshot and keep the
    // name occupied. The local lock is still held during the deletion and goes on return.
    if (!written) {
      (void)fs_->delete_file(path);
      return std::unexpected(SessionControlError::from_session(std::move(written.error())));
    }
    // Binding comes before the next line because that line dereferences persistence. Once the lock
    // is moved there, it lives as long as the session's persistence keeps it and no longer ends
    // with this call.
    session = std::move(session).with_persistence_path_with(handle.path, fs_);
    session.persistence->lock = std::move(*lock);
    return handle;
  }
  // Reached only when all 8 names were taken.
  return std::unexpected(SessionControlError::format(
      fmt::format("could not create a session file with a new name in {}", support::text::path_text(sessions_root_))));
}

std::string SessionStore::fingerprint_dir_name() const {
  // from_cwd makes the fingerprint the last part of the root. The placeholder keeps bytes that are
  // not valid UTF-8 out of the messages built from this name.
  const std::string name = sessions_root_.filename().native();
  if (name.empty() || !support::text::is_valid_utf8(name)) return "<unknown>";
  return name;
}

SessionControlError SessionStore::not_found(std::string_view reference) const {
  return SessionControlError::with_text(SessionControlError::Kind::NotFound, fmt::format(
      "session not found: {}\nHint: managed sessions live in .velq/sessions/{}/ (workspace-specific partition).\n"
      "Try `{}` for the most recent session or `/session list` in the REPL.",
      reference, fingerprint_dir_name(), "latest"));
}

SessionControlResult<std::vector<ManagedSessionSummary>> SessionStore::list_sessions() const {
  return collect_sessions(MessageTally::All);
}

// The tally is handed to read_session_summary and decides how far each file is read. Filtering and
// order are the same for either value, so a cheap scan and a full listing agree on which row is
// first.
SessionControlResult<std::vector<ManagedSessionSummary>> SessionStore::collect_sessions(MessageTally tally) const {
  auto entries = fs_->readdir(support::text::path_text(sessions_root_));
  if (!entries) {
    // A directory that is gone means no sessions, not a failure; any other error is reported.
    if (entries.error() == std::errc::no_such_file_or_directory) return std::vector<ManagedSessionSummary>{};
    return std::unexpected(SessionControlError::from_io(entries.error()));
  }
  std::vector<ManagedSessionSummary> summaries;
  for (const fs_backend::FsDirEntry& entry : *entries) {
    const std::filesystem::path path = sessions_root_ / entry.name;
    const std::string ext = path.extension().native();
    // This also drops the lock files, which sit in the same directory: the extension of
    // "abc.jsonl.lock" is ".lock".
    if (ext != ".json" && ext != ".jsonl") continue;
    if (is_rotation_file_name(entry.name)) continue;

    ManagedSessionSummary summary;
    summary.path = path;
    const std::string stem = path.stem().native();
    // A link is read only when it stays in the session folder: the folder
    // sits in the checkout, and a link there could lead anywhere.
    if (auto link = fs_->symlink_metadata(support::text::path_text(path)); link && link->is_symlink) {
      auto target = fs_->canonicalize(support::text::path_text(path));
      // Both sides are canonical because is_within compares parts literally. A link whose target
      // cannot be resolved is treated like one that leads out: it gets a row with a reason, and
      // its content is not read.
      if (!target || !is_within(std::filesystem::path(*target), canonicalize_for_compare(sessions_root_, *fs_))) {
        summary.id = support::text::is_valid_utf8(stem) ? stem : "unknown";
        summary.unreadable = "a link that leads out of the session folder";
        summaries.push_back(std::move(summary));
        continue;
      }
    }
    if (auto meta = fs_->stat(support::text::path_text(path)); meta && meta->modified) {
      const auto since_epoch = meta->modified->time_since_epoch();
      // A time before the epoch would wrap when cast to unsigned: -1 ms would become
      // 18446744073709551615 and put the file at the top. It stays 0 instead, and the order then
      // rests on updated_at_ms.
      if (since_epoch.count() >= 0) {
        summary.modified_epoch_millis =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
      }
    }
    // Its head and a count of its message lines, not its messages: a
    // listing costs little per file however long the sessions grow.
    auto session = read_session_summary(path, tally);
    if (session) {
      // A session of another workspace is not ours to show.
      if (!validate_workspace(path, session->workspace_root)) continue;
      // Nor one that never got a message (a run that failed before it, an
      // older velq's REPL opened and closed): there is nothing to resume.
      if (session->message_count == 0) continue;
      // The id stored in the file wins over the file name; the two can differ when a file was
      // renamed.
      summary.id = std::move(session->session_id);
      summary.message_count = session->message_count;
      summary.updated_at_ms = session->updated_at_ms;
      if (session->fork_origin) {
        summary.parent_session_id = std::move(session->fork_origin->parent_session_id);
        summary.branch_name = std::move(session->fork_origin->branch_name);
      }
    } else {
      // A file that does not load still gets a row, with its reason, so the user can see that it
      // exists. The empty-session filter above does not apply to it.
      summary.id = support::text::is_valid_utf8(stem) ? stem : "unknown";
      summary.unreadable = session.error().to_string();
    }
    summaries.push_back(std::move(summary));
  }
  // A session's last write counts: appended messages leave the snapshot's
  // updated_at behind, so the file's own time can be the later one.
  auto recency = [](const ManagedSessionSummary& s) {
    return std::max<std::uint64_t>(s.updated_at_ms, s.modified_epoch_millis);
  };
  // Readable rows come first whatever their times; newest_session relies on this. Then the later
  // of the two times decides: updated 1000 with file time 5000 beats 3000 with 3000. At equal
  // recency the larger updated_at_ms wins, then the file time, and the id last, so that the order
  // does not hang on the directory's.
  std::stable_sort(summaries.begin(), summaries.end(), [&](const auto& a, const auto& b) {
    if (a.unreadable.has_value() != b.unreadable.has_value()) return !a.unreadable.has_value();
    if (recency(a) != recency(b)) return recency(a) > recency(b);
    if (a.updated_at_ms != b.updated_at_ms) return a.updated_at_ms > b.updated_at_ms;
    if (a.modified_epoch_millis != b.modified_epoch_millis) return a.modified_epoch_millis > b.modified_epoch_millis;
    return a.id > b.id;
  });
  return summaries;
}

std::vector<SessionPromptEntry> SessionStore::recent_prompts(std::size_t limit) const {
  std::vector<SessionPromptEntry> out;
  // Knowing that a session has at least one message is enough here, since the scan only has to
  // drop empty sessions and sort the rest.
  auto sessions = collect_sessions(MessageTally::AtLeastOne);
  if (!sessions || limit == 0) return out;
  // The key is time plus text: a prompt copied into a fork has both in common with its original
  // and is dropped, while the same text typed at two different times is kept twice.
  std::set<std::pair<std::uint64_t, std::string>> seen;
  for (const auto& summary : *sessions) {
    auto entries = read_prompt_entries(summary.path);
    if (!entries) continue;
    for (auto& entry : *entries) {
      // The set copies the text before the entry is moved out; moving first would record an
      // emptied string.
      if (seen.emplace(entry.timestamp_ms, entry.text).second) out.push_back(std::move(entry));
    }
    // The newest sessions come first: once they hold enough, older ones
    // are not read.
    if (out.size() >= limit) break;
  }
  // Entries were gathered session by session, newest session first, so they need one sort by time
  // across sessions before the oldest can be cut.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.timestamp_ms < b.timestamp_ms; });
  // A session is always added whole, so the list can overshoot. With a limit of 3 and sessions
  // giving 2 and 4 entries, all 6 are gathered and the first 3 erased, which leaves the latest 3.
  if (out.size() > limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(limit));
  return out;
}

SessionControlResult<ManagedSessionSummary> SessionStore::newest_session() const {
  // Which session is newest needs no message counts: the files are read
  // only up to their first message.
  auto sessions = collect_sessions(MessageTally::AtLeastOne);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // Unreadable files sort last: the first row is readable when any is.
  if (sessions->empty() || sessions->front().unreadable) {
    // A directory holding nothing but unreadable files gives this same answer as an empty one.
    return std::unexpected(SessionControlError::with_text(SessionControlError::Kind::NoManagedSessions, fmt::format(
        "no managed sessions found in .velq/sessions/{}/\nStart `velq` to create a session, then rerun with "
        "`--resume {}`.\nNote: velq partitions sessions per workspace fingerprint; sessions from other CWDs are "
        "invisible.",
        fingerprint_dir_name(), "latest")));
  }
  return std::move(sessions->front());
}

// Picks the row with the cheap scan, then counts messages in that one file only. Callers that need
// no count use newest_session and save the second read.
SessionControlResult<ManagedSessionSummary> SessionStore::latest_session() const {
  auto latest = newest_session();
  if (!latest) return latest;
  // The listing's first row, counted as the listing counts it (a file that
  // does not load keeps its 0).
  if (auto counted = read_session_summary(latest->path, MessageTally::All)) latest->message_count = counted->message_count;
  return latest;
}

SessionControlResult<SessionHandle> SessionStore::resolve_reference(std::string_view reference) const {
  // An alias is checked before the file system, so a file actually named "latest" needs another
  // spelling, such as "./latest".
  if (is_session_reference_alias(reference)) {
    auto latest = newest_session();
    if (!latest) return std::unexpected(std::move(latest.error()));
    return SessionHandle{std::move(latest->id), std::move(latest->path)};
  }
  const std::filesystem::path given(reference);
  // Relative references start at the workspace root, not at the current directory, which may be a
  // subdirectory of the project.
  const std::filesystem::path candidate = given.is_absolute() ? given : workspace_root_ / given;
  // "abc" can be a session id; "abc.jsonl" and "sub/abc" are taken as paths, and when missing they
  // are not looked up among the managed sessions. An id with a dot inside counts as a path too.
  const bool looks_like_path = given.has_extension() || component_count(given) > 1;

  std::filesystem::path found;
  // Existence is tried first even for a bare id, so an entry of that name in the workspace root
  // wins over the managed session.
  if (os_exists(candidate)) {
    found = candidate;
  } else if (looks_like_path) {
    return std::unexpected(not_found(reference));
  } else {
    auto managed = resolve_managed_path(reference);
    if (!managed) return std::unexpected(std::move(managed.error()));
    found = std::move(*managed);
  }

  // The id is the file name without its extension: "abc.jsonl" loses 6 characters, "abc.json" 5.
  // With another extension the reference text stands. It is provisional: the load functions
  // replace it with the id stored in the file.
  std::string id(reference);
  const std::string name = found.filename().native();
  if (!name.empty() && support::text::is_valid_utf8(name)) {
    if (name.ends_with(".jsonl")) {
      id = name.substr(0, name.size() - 6);
    } else if (name.ends_with(".json")) {
      id = name.substr(0, name.size() - 5);
    }
  }
  return SessionHandle{std::move(id), std::move(found)};
}

SessionControlResult<std::filesystem::path> SessionStore::resolve_managed_path(std::string_view session_id) const {
  // The order matters: when both files exist for one id, the .jsonl file is the one opened.
  for (const char* ext : {"jsonl", "json"}) {
    std::filesystem::path path = sessions_root_ / fmt::format("{}.{}", session_id, ext);
    if (os_exists(path)) return path;
  }
  return std::unexpected(not_found(session_id));
}

SessionControlResult<void> SessionStore::bind_session_file(Session& session, const SessionHandle& handle) const {
  // Taken before the session is touched, so a refusal leaves the session as it was, including any
  // earlier binding.
  auto lock = lock_session_file(handle.path);
  if (!lock) {
    if (lock.error().kind == SessionLockError::Kind::Held) {
      return std::unexpected(SessionControlError::in_use(handle.id, handle.path, lock.error().holder_pid));
    }
    return std::unexpected(SessionControlError::from_io(lock.error().io));
  }
  session = std::move(session).with_persistence_path_with(handle.path, fs_);
  // The reference can be null, when the directory does not let this process create the lock file.
  // The session is then bound without a lock, and code that uses the field has to allow for that.
  session.persistence->lock = std::move(*lock);
  return {};
}

SessionControlResult<LoadedManagedSession> SessionStore::load_session(std::string_view reference) const {
  auto handle = resolve_reference(reference);
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Locked before it is read: what another process is still writing is
  // neither shown nor repaired here.
  auto lock = lock_session_file(handle->path);
  if (!lock) {
    if (lock.error().kind == SessionLockError::Kind::Held) {
      return std::unexpected(SessionControlError::in_use(handle->id, handle->path, lock.error().holder_pid));
    }
    return std::unexpected(SessionControlError::from_io(lock.error().io));
  }
  auto session = Session::load_from_path(handle->path);
  // This and the next early return drop the local lock reference, so a failed load leaves the file
  // free again unless another session in this process shares the lock.
  if (!session) return std::unexpected(SessionControlError::from_session(std::move(session.error())));
  // Checked before the repair, so a session of another workspace is refused with its file
  // unchanged.
  if (auto valid = validate_loaded_session(handle->path, *session); !valid) return std::unexpected(valid.error());
  // Handed over before the repair below, which may write to the file and so has to run under the
  // lock.
  session->persistence->lock = std::move(*lock);
  // A process that died mid-turn leaves tool uses without results, which a
  // provider refuses for every later request. A file that cannot take the
  // repair (read-only, say) still loads: the repair stands in memory and is
  // written with the next snapshot.
  (void)repair_unmatched_tool_uses(*session);
  // The handle gets the stored id, not the one derived from the reference. Braced initializers run
  // left to right, so the id is copied before the session is moved from; the two members must keep
  // this order.
  return LoadedManagedSession{SessionHandle{session->session_id, std::move(handle->path)}, std::move(*session)};
}

SessionControlResult<LoadedManagedSession> SessionStore::read_session(std::string_view reference) const {
  auto handle = resolve_reference(reference);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto session = Session::load_from_path(handle->path);
  if (!session) return std::unexpected(SessionControlError::from_session(std::move(session.error())));
  if (auto valid = validate_loaded_session(handle->path, *session); !valid) return std::unexpected(valid.error());
  // Loading attaches the file to the session. Without this reset, later changes to the copy could
  // be written to a file whose lock was not taken.
  session->persistence.reset();
  return LoadedManagedSession{SessionHandle{session->session_id, std::move(handle->path)}, std::move(*session)};
}

SessionControlResult<void> SessionStore::validate_loaded_session(const std::filesystem::path& path,
                                                                 const Session& session) const {
  return validate_workspace(path, session.workspace_root);
}

// A recorded workspace root decides alone; where the file lies counts only when none is recorded.
// The listing uses the same check to hide rows, the load functions to refuse.
SessionControlResult<void> SessionStore::validate_workspace(
    const std::filesystem::path& path, const std::optional<std::filesystem::path>& session_root) const {
  // Both sides of each comparison are canonical, so a root recorded through a link still matches.
  const std::filesystem::path root = canonicalize_for_compare(workspace_root_, *fs_);
  if (session_root) {
    // A session begun in a subdirectory of the project is the project's.
    if (canonicalize_for_compare(*session_root, *fs_) == root ||
        canonicalize_for_compare(support::project_root_of(*session_root), *fs_) == root)
      return {};
    // The error carries the roots as stored, not their canonical forms, so the message shows the
    // recorded path unchanged.
    return std::unexpected(SessionControlError::workspace_mismatch(workspace_root_, *session_root));
  }
  // Without a recorded root, a file inside the workspace is accepted as belonging to it, and one
  // outside is refused because nothing ties it to this project.
  if (is_within(canonicalize_for_compare(path, *fs_), root)) return {};
  return std::unexpected(SessionControlError::format(fmt::format(
      "session is missing workspace binding: {}\nOpen it from its original workspace or re-save it from {}.",
      support::text::path_text(path), support::text::path_text(workspace_root_))));
}

}  // namespace runtime::session
