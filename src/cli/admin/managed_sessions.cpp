/*
 * Connects the command line to the session store for listing, loading, creating, deleting and
 * backing up sessions. The store operations open a SessionStore for a directory, call it and turn
 * its errors into strings or CliError values; variants without a directory argument use the start
 * directory. Listing joins the stored sessions with one lifecycle summary of the workspace, and
 * the formatting functions turn those rows into a list, picker entries or JSON.
 */
#include "cli/admin/managed_sessions.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/term/handover.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::session {

namespace fs = std::filesystem;
using runtime::session::SessionHandle;
using runtime::session::SessionStore;

namespace {

// Wraps the start directory in an expected so callers handle it like the other steps; this body
// itself has no failing path.
std::expected<fs::path, std::string> current_dir() {
  const std::filesystem::path& cwd = support::start_directory();
  return cwd;
}

std::expected<SessionStore, std::string> store_for(const fs::path& dir) {
  auto store = SessionStore::from_cwd(dir);
  if (!store) return std::unexpected(store.error().to_string());
  return std::move(*store);
}

std::optional<std::uint64_t> now_epoch_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives a negative count, which the cast below would turn into a huge
  // unsigned number.
  if (ms < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

// Creates a session in memory and ties it to the start directory; giving it a file is left to
// bind_new_managed_session.
std::expected<runtime::session::Session, std::string> new_cli_session() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  auto session = runtime::session::Session::create();
  session.workspace_root = *cwd;
  return session;
}

std::expected<SessionStore, std::string> current_session_store() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  return store_for(*cwd);
}

std::expected<std::vector<ManagedSessionSummary>, std::string> list_managed_sessions_with(
    const fs::path& cwd, const std::function<lifecycle::SessionLifecycleSummary(const fs::path&)>& classify) {
  auto store = store_for(cwd);
  if (!store) return std::unexpected(store.error());
  // Classification runs once for the whole workspace, and each row gets a copy. The lifecycle
  // shown beside a session therefore describes the workspace, not that one session.
  auto lifecycle = classify(store->workspace_root());
  auto listed = store->list_sessions();
  if (!listed) return std::unexpected(listed.error().to_string());
  std::vector<ManagedSessionSummary> rows;
  rows.reserve(listed->size());
  for (auto& s : *listed) {
    // The strings are moved out of the listing, so *listed must not be read after this loop. The
    // values follow the field order of ManagedSessionSummary.
    rows.push_back({std::move(s.id), std::move(s.path), s.modified_epoch_millis, s.message_count,
                    std::move(s.parent_session_id), std::move(s.branch_name), s.updated_at_ms, lifecycle,
                    std::move(s.unreadable)});
  }
  return rows;
}

std::expected<std::vector<ManagedSessionSummary>, std::string> list_managed_sessions() {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  return list_managed_sessions_with(*cwd, lifecycle::classify_session_lifecycle_for);
}

// Each part brings its own leading space, so the result can be appended directly: " branch=fix
// from=abc", or nothing for a session without either.
std::string format_fork_suffix(const ManagedSessionSummary& session) {
  std::string out;
  if (session.branch_name) out += " branch=" + *session.branch_name;
  if (session.parent_session_id) out += " from=" + *session.parent_session_id;
  return out;
}

std::string render_session_list_rows(const fs::path& sessions_dir, const std::vector<ManagedSessionSummary>& sessions,
                                     std::string_view current_session_id) {
  std::string out = "Sessions\n  Directory         " + sessions_dir.string();
  if (sessions.empty()) return out + "\n  No managed sessions saved yet.";
  for (const auto& s : sessions) {
    // An unreadable session still gets a row with its reason and path, but no age or message
    // count.
    if (s.unreadable) {
      out += fmt::format("\n  {:<20} unreadable: {} path={}", s.id, *s.unreadable, s.path.string());
      continue;
    }
    // The marker holds a multi-byte bullet: pad by characters, not bytes.
    std::string marker = s.id == current_session_id ? "● current" : "○ saved";
    auto width = support::text::char_count(marker);
    // "● current" has 9 characters and gets one space, "○ saved" has 7 and gets three. The test
    // also keeps 10 - width from dropping below zero.
    if (width < 10) marker += std::string(10 - width, ' ');
    out += fmt::format("\n  {:<20} {} lifecycle={} msgs={:<4} modified={}{} path={}", s.id, marker,
                       s.lifecycle.signal(), s.message_count, format_session_modified_age(s.modified_epoch_ms),
                       format_fork_suffix(s), s.path.string());
  }
  return out;
}

// The rows come from list_managed_sessions, which keeps its store to itself, so a second store is
// opened here for the directory shown in the heading.
std::expected<std::string, std::string> render_session_list(std::string_view current_session_id) {
  auto sessions = list_managed_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  auto store = current_session_store();
  if (!store) return std::unexpected(store.error());
  return render_session_list_rows(store->sessions_root(), *sessions, current_session_id);
}

std::string format_session_picker_entry(const ManagedSessionSummary& session, std::string_view current_session_id) {
  return fmt::format("{} {:<20}  msgs={:<4}  modified={}  lifecycle={}{}",
                     session.id == current_session_id ? "●" : "○", session.id, session.message_count,
                     format_session_modified_age(session.modified_epoch_ms), session.lifecycle.signal(),
                     format_fork_suffix(session));
}

// Takes the clock as an argument so that the result depends on its inputs alone. Units are cut,
// not rounded: 119999 ms gives "1m-ago", and 120000 ms gives "2m-ago".
std::string format_session_modified_age_at(std::uint64_t modified_epoch_ms, std::optional<std::uint64_t> now_ms) {
  if (!now_ms) return "just-now";
  // A modification time in the future counts as no time elapsed, since the unsigned subtraction
  // would otherwise wrap to an enormous age.
  std::uint64_t elapsed = *now_ms > modified_epoch_ms ? *now_ms - modified_epoch_ms : 0;
  if (elapsed < 5000) return "just-now";
  if (elapsed < 60000) return fmt::format("{}s-ago", elapsed / 1000);
  if (elapsed < 3600000) return fmt::format("{}m-ago", elapsed / 60000);
  if (elapsed < 86400000) return fmt::format("{}h-ago", elapsed / 3600000);
  return fmt::format("{}d-ago", elapsed / 86400000);
}

std::string format_session_modified_age(std::uint64_t modified_epoch_ms) {
  return format_session_modified_age_at(modified_epoch_ms, now_epoch_ms());
}

// Two kinds of failure are kept apart: a store that cannot be opened becomes an outside error,
// while an error about the reference goes through session_error.
CliResult<SessionHandle> resolve_session_reference(std::string_view reference) {
  auto store = current_session_store();
  if (!store) return std::unexpected(CliError::outside(store.error()));
  auto handle = store->resolve_reference(reference);
  if (!handle) return std::unexpected(session_error(handle.error()));
  return std::move(*handle);
}

CliResult<runtime::session::LoadedManagedSession> load_session_reference(std::string_view reference) {
  return load_session_reference_for(support::start_directory(), reference);
}

CliResult<runtime::session::LoadedManagedSession> load_session_reference_for(const fs::path& dir,
                                                                             std::string_view reference) {
  auto store = store_for(dir);
  if (!store) return std::unexpected(CliError::outside(store.error()));
  auto loaded = store->load_session(reference);
  if (!loaded) return std::unexpected(session_error(loaded.error()));
  return std::move(*loaded);
}

// Returns nothing when no torn line was dropped, so callers can print the note whenever there is
// one. The path is passed separately because the session alone does not supply it here.
std::optional<std::string> torn_line_note(const runtime::session::Session& session, const fs::path& path) {
  const auto bytes = session.dropped_torn_line_bytes;
  if (!bytes) return std::nullopt;
  return fmt::format(
      "note: the last line of {} was cut short ({} bytes, a write that did not finish) and was left out; the "
      "session goes on from the record before it",
      path.string(), *bytes);
}

std::optional<std::string> torn_line_note(const runtime::session::LoadedManagedSession& loaded) {
  return torn_line_note(loaded.session, loaded.handle.path);
}

CliResult<runtime::session::LoadedManagedSession> read_session_reference(std::string_view reference) {
  auto store = current_session_store();
  if (!store) return std::unexpected(CliError::outside(store.error()));
  auto loaded = store->read_session(reference);
  if (!loaded) return std::unexpected(session_error(loaded.error()));
  return std::move(*loaded);
}

std::expected<SessionHandle, std::string> bind_new_managed_session(runtime::session::Session& session) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  return bind_new_managed_session_for(*cwd, session);
}

// The handle is derived from the session's own id, and it is returned only after binding has
// succeeded. The session is taken by reference so that the binding applies to the caller's object.
std::expected<SessionHandle, std::string> bind_new_managed_session_for(const fs::path& dir,
                                                                      runtime::session::Session& session) {
  auto store = store_for(dir);
  if (!store) return std::unexpected(store.error());
  auto handle = store->create_handle(session.session_id);
  if (auto bound = store->bind_session_file(session, handle); !bound) return std::unexpected(bound.error().to_string());
  return handle;
}

// Creates just the handle for an id; no session is bound to it here, unlike in
// bind_new_managed_session_for.
std::expected<SessionHandle, std::string> create_managed_session_handle_for(const fs::path& dir,
                                                                           std::string_view session_id) {
  auto store = store_for(dir);
  if (!store) return std::unexpected(store.error());
  return store->create_handle(session_id);
}

std::expected<SessionHandle, std::string> create_managed_session_handle(std::string_view session_id) {
  auto cwd = current_dir();
  if (!cwd) return std::unexpected(cwd.error());
  return create_managed_session_handle_for(*cwd, session_id);
}

std::expected<void, std::string> delete_managed_session(const fs::path& path) {
  std::error_code ec;
  // symlink_status: a dangling link is still a file to remove.
  auto status = fs::symlink_status(path, ec);
  // A status that cannot be read and a missing entry give the same message.
  if (ec || !fs::exists(status)) return std::unexpected("session file does not exist: " + path.string());
  // remove also returns false, without an error, when the file vanished after the check above.
  // That counts as success, since the file is gone either way.
  if (!fs::remove(path, ec) && ec) return std::unexpected(ec.message());
  return {};
}

// Anything but these five spellings means no, including an empty line and mixed forms such as
// "yEs".
bool is_deletion_confirmed(std::string_view line) {
  auto answer = support::text::trim_unicode_ws(line);
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "Yes" || answer == "YES";
}

bool confirm_session_deletion_with(std::string_view session_id, std::FILE* in, std::FILE* out) {
  auto prompt = fmt::format("Delete session '{}'? This cannot be undone. [y/N]: ", session_id);
  std::fwrite(prompt.data(), 1, prompt.size(), out);
  std::fflush(out);
  std::string line;
  bool any = false;
  // Reading by character accepts a line of any length, and a last line that ends without a line
  // feed still counts as an answer.
  for (int c; (c = std::fgetc(in)) != EOF;) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  // Immediate end of input is a refusal, and a read error discards what was typed so far, so a
  // partial "y" cannot confirm.
  if (!any || std::ferror(in)) return false;
  return is_deletion_confirmed(line);
}

bool confirm_session_deletion(std::string_view session_id) {
  // The object must stay alive until the answer has been read; its scope covers both the prompt
  // and the input.
  term::Handover handover;
  return confirm_session_deletion_with(session_id, stdin, stdout);
}

// Saves the session beside its original file under a name with the given time: "a.jsonl" at 1700
// becomes "a.jsonl.before-clear-1700.bak". The original file is not touched here.
std::expected<fs::path, std::string> write_session_clear_backup_at(const runtime::session::Session& session,
                                                                  const fs::path& session_path,
                                                                  std::uint64_t now_ms) {
  std::string name = session_path.filename().string();
  // A path without a usable file name still gets a backup, under a fixed base name.
  if (name.empty() || !support::text::is_valid_utf8(name)) name = "session.jsonl";
  auto backup = session_path;
  backup.replace_filename(fmt::format("{}.before-clear-{}.bak", name, now_ms));
  // Saving works on a copy, so the caller's const session stays unchanged.
  auto copy = session;
  if (auto saved = copy.save_to_path(backup); !saved) return std::unexpected(saved.error().to_string());
  return backup;
}

std::expected<fs::path, std::string> write_session_clear_backup(const runtime::session::Session& session,
                                                               const fs::path& session_path) {
  // Without a usable clock the name ends in 0 instead of the backup being refused.
  return write_session_clear_backup_at(session, session_path, now_epoch_ms().value_or(0));
}

// A session without a branch gets null, so the key is present in every row.
nlohmann::json session_json_row(const ManagedSessionSummary& session) {
  return nlohmann::json{
      {"branch", session.branch_name ? nlohmann::json(*session.branch_name) : nlohmann::json(nullptr)},
      {"id", session.id},
      {"messages", session.message_count},
      {"modified_ms", session.modified_epoch_ms},
      {"path", session.path.string()},
  };
}

}  // namespace velq::cli::session
