// The session commands (session_handlers.h): each goes through the
// controller's public interface; what they remember beyond the conversation
// is the front end's CommandContext.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "cli/admin/export.h"
#include "cli/admin/managed_sessions.h"
#include "cli/admin/undo.h"
#include "cli/render/reports.h"
#include "cli/session/prompters.h"
#include "cli/session/repl_loop.h"
#include "cli/session/select_menu.h"
#include "cli/session/session_controller.h"
#include "cli/session/session_handlers.h"
#include "runtime/session/compact.h"
#include "runtime/session/fs_backend.h"
#include "support/text.h"
#include "support/time.h"

namespace velq {

namespace {

// Both ends have to be terminals: a piped standard input or a redirected standard output alone
// makes this false, and /session then prints the plain list instead of opening the menu.
bool stdio_are_terminals() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

// Milliseconds since the epoch, saturating; none before the epoch.
std::optional<std::uint64_t> now_epoch_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives a negative count, which would turn into a huge
  // number in the unsigned cast below. Returning none lets record_prompt_history fall back to the
  // session's own update time.
  if (since.count() < 0) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (static_cast<unsigned long long>(ms) > std::numeric_limits<std::uint64_t>::max())
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

// The result has three layers. An outer nullopt means the command is not one of these, so another
// handler may take it. Otherwise the command was dealt with: an error carries its text, true means
// another session is now live, and false means the same session stays live, also after a cancelled
// menu or a usage message.
std::optional<std::expected<bool, std::string>> handle_session_slash(SessionController& live,
                                                                      CommandContext& context,
                                                                      const commands::SlashCommand& command) {
  using Cmd = commands::SlashCommand;
  if (const auto* clear = command.get_if<Cmd::Clear>()) return clear_session(live, clear->confirm);
  if (const auto* resume = command.get_if<Cmd::Resume>()) {
    auto loaded = load_session(live, resume->session_path);
    // Passes on both an error and a plain false (no saved sessions, or a cancelled menu). Without
    // this check the report below would describe the old session as if it had just been resumed.
    if (!loaded || !*loaded) return loaded;
    const auto& engine = live.runtime().engine();
    live.out_println(cli::format::format_resume_report(live.session_handle().path.string(),
                                                       engine.session().messages.size(),
                                                       engine.usage_tracker().turns()));
    if (auto note = cli::session::torn_line_note(engine.session(), live.session_handle().path)) live.err_println(*note);
    return true;
  }
  if (const auto* s = command.get_if<Cmd::Session>()) return handle_session_command(live, s->action, s->target);
  if (command.get_if<Cmd::Compact>()) {
    if (auto r = compact_session(live); !r) return std::unexpected(r.error());
    // False although the conversation changed: compaction keeps the session's id and file.
    return false;
  }
  if (const auto* e = command.get_if<Cmd::Export>()) {
    if (auto r = export_session(live, e->path); !r) return std::unexpected(r.error());
    return false;
  }
  if (const auto* h = command.get_if<Cmd::History>()) {
    print_prompt_history(live, context, h->count);
    return false;
  }
  if (command.get_if<Cmd::Undo>()) {
    handle_undo(live, context);
    return false;
  }
  return std::nullopt;
}

// Makes a loaded session the live one, for both /resume and /session switch. On failure the error
// is returned and no file is removed.
std::expected<void, std::string> adopt_loaded_session(SessionController& live,
                                                      runtime::session::LoadedManagedSession loaded) {
  // The live handle takes the id stored inside the session, while the model client and the tracer
  // get the id the reference resolved to; the two may differ. Both are copied here, before the
  // session is moved away below.
  runtime::session::SessionHandle handle{loaded.session.session_id, loaded.handle.path};
  auto runtime_id = loaded.handle.id;
  // The session left behind goes with its file when it never got a message
  // (a REPL opened only to resume another).
  const std::filesystem::path previous = live.session_handle().path;
  // Has to be read before adopt_session, after which the live conversation is the new one. The
  // path above is a copy for the same reason: session_handle() returns a reference to the handle
  // that adoption replaces.
  const bool previous_empty = live.runtime().engine().session().messages.empty();
  auto adopted = live.adopt_session(std::move(loaded.session), std::move(handle), std::move(runtime_id));
  // The path comparison covers resuming the session that is already live: its file is then still
  // in use and must stay, even with no message in it.
  if (adopted && previous_empty && live.session_handle().path != previous)
    SessionController::remove_if_without_messages(previous);
  return adopted;
}

// ---- /session ----

namespace {

std::expected<bool, std::string> pick_session_from_menu(SessionController& live) {
  auto sessions = cli::session::list_managed_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  if (sessions->empty()) {
    auto text = cli::session::render_session_list(live.session_handle().id);
    if (!text) return std::unexpected(text.error());
    live.out_println(*text);
    return false;
  }
  std::vector<std::string> items;
  std::size_t preselected = 0;
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    const auto& s = (*sessions)[i];
    items.push_back(cli::session::format_session_picker_entry(s, live.session_handle().id));
    // Puts the cursor on the live session. With that session at index 2, preselected becomes 2 and
    // a later row with the same id no longer moves it. It stays 0 when the live session is not in
    // the list.
    if (s.id == live.session_handle().id && preselected == 0) preselected = i;
  }
  auto chosen = live.select({"Select a session (type to filter, Esc to cancel)", items, preselected, true});
  if (!chosen) return std::unexpected(chosen.error());
  // The outer layer is a menu that failed, the inner one a menu that was cancelled; cancelling is
  // no error and changes nothing.
  if (!*chosen) return false;
  // The chosen index is valid for sessions because items got one row per session in the same
  // order. Filtering or skipping rows while building items would break that.
  const auto& picked = (*sessions)[**chosen];
  if (picked.id == live.session_handle().id) {
    live.out_println(fmt::format("Session unchanged (already active: {}).", picked.id));
    return false;
  }
  // Goes back through the command with an explicit action, so a picked session is loaded, adopted
  // and reported just like a typed one. The action is "switch", so this cannot lead back into the
  // menu.
  return handle_session_command(live, std::string("switch"), picked.id);
}

}  // namespace

// Returns true after a switch or a fork. A missing target, a refused or declined deletion and an
// unknown action are answered with a printed text and false, not with an error.
std::expected<bool, std::string> handle_session_command(SessionController& live,
                                                        const std::optional<std::string>& action,
                                                        const std::optional<std::string>& target) {
  if (!action || *action == "list") {
    if (stdio_are_terminals()) return pick_session_from_menu(live);
    auto text = cli::session::render_session_list(live.session_handle().id);
    if (!text) return std::unexpected(text.error());
    live.out_println(*text);
    return false;
  }

  if (*action == "switch") {
    if (!target) {
      live.out_println("Usage: /session switch <session-id>");
      return false;
    }
    auto loaded = cli::session::load_session_reference(*target);
    if (!loaded) return std::unexpected(loaded.error().message());
    // Counted now because the next line moves the loaded session away.
    auto count = loaded->session.messages.size();
    if (auto r = adopt_loaded_session(live, std::move(*loaded)); !r) return std::unexpected(r.error());
    live.out_println(fmt::format("Session switched\n  Active session   {}\n  File             {}\n  Messages         {}",
                            live.session_handle().id, live.session_handle().path.string(), count));
    if (auto note = cli::session::torn_line_note(live.runtime().engine().session(), live.session_handle().path))
      live.err_println(*note);
    return true;
  }

  if (*action == "fork") {
    // A copy, since the live handle names the fork by the time the report is printed.
    auto parent_id = live.session_handle().id;
    auto fork = live.runtime().engine().session().fork(target ? std::optional<std::string_view>(*target) : std::nullopt);
    auto handle = cli::session::bind_new_managed_session(fork);
    if (!handle) return std::unexpected(handle.error());
    // The fork is written out before it becomes live. If binding or saving fails, the parent is
    // still the live session. The inherited messages also need this full write, as later saves by
    // save_if_changed rewrite the file only after a compaction.
    if (auto saved = fork.save_to_path(handle->path); !saved) return std::unexpected(saved.error().to_string());
    // Read before the fork is moved into adopt_session. A fork without an origin, or with an
    // origin that has no branch name, is reported as "(unnamed)".
    std::string branch = fork.fork_origin && fork.fork_origin->branch_name ? *fork.fork_origin->branch_name
                                                                           : "(unnamed)";
    auto count = fork.messages.size();
    if (auto r = live.adopt_session(std::move(fork), *handle); !r) return std::unexpected(r.error());
    live.out_println(fmt::format(
        "Session forked\n  Parent session   {}\n  Active session   {}\n  Branch           {}\n"
        "  File             {}\n  Messages         {}",
        parent_id, live.session_handle().id, branch, live.session_handle().path.string(), count));
    return true;
  }

  if (*action == "delete" || *action == "delete-force") {
    if (!target) {
      live.out_println("Usage: /session delete <session-id> [--force]");
      return false;
    }
    auto handle = cli::session::resolve_session_reference(*target);
    if (!handle) return std::unexpected(handle.error().message());
    // Compares the resolved id, not the typed text, so another way of referring to the active
    // session is refused too. It stands before the confirmation and holds for "delete-force" as
    // well: the live session's file must not vanish under it.
    if (handle->id == live.session_handle().id) {
      live.out_println(fmt::format(
          "delete: refusing to delete the active session '{}'.\nSwitch to another session first with /session "
          "switch <session-id>.",
          handle->id));
      return false;
    }
    // The order of the two tests matters: with "delete-force" the first is false and the question
    // is never asked.
    if (*action != "delete-force" && !cli::session::confirm_session_deletion(handle->id)) {
      live.out_println("delete: cancelled.");
      return false;
    }
    if (auto r = cli::session::delete_managed_session(handle->path); !r) return std::unexpected(r.error());
    live.out_println(fmt::format("Session deleted\n  Deleted session  {}\n  File             {}", handle->id,
                            handle->path.string()));
    return false;
  }

  live.out_println(fmt::format(
      "Unknown /session action '{}'. Use /session list, /session switch <session-id>, /session fork "
      "[branch-name], or /session delete <session-id> [--force].",
      *action));
  return false;
}

// ---- /resume ----

namespace {

// A menu row for a saved session: when it was last written, its first
// prompt and its size, so a session can be told by what it was about.
std::string resume_menu_item(const cli::session::ManagedSessionSummary& s) {
  std::string when = "unknown time";
  // A modification time of 0 counts as unknown and keeps the placeholder text.
  if (s.modified_epoch_ms > 0) {
    // The first 16 characters of an ISO 8601 time are YYYY-MM-DDTHH:MM, so seconds, milliseconds
    // and any offset are dropped. The T then becomes a blank.
    when = support::time::local_iso8601_millis(
               support::time::from_unix_millis(static_cast<std::int64_t>(s.modified_epoch_ms)))
               .substr(0, 16);
    std::replace(when.begin(), when.end(), 'T', ' ');
  }
  std::string first;
  // Read only: the menu takes no session's writer lock.
  if (auto loaded = runtime::session::Session::load_from_path(s.path)) {
    // Looks for the first non-empty text block in a user message; user messages without one are
    // passed over. A file that cannot be loaded leaves the text empty, and the row shows "(no
    // prompt)".
    for (const auto& message : loaded->messages) {
      if (message.role != runtime::session::MessageRole::User) continue;
      for (const auto& block : message.blocks)
        if (const auto* t = std::get_if<runtime::session::TextBlock>(&block); t && first.empty()) first = t->text;
      if (!first.empty()) break;
    }
  }
  // One row: line breaks and control bytes become blanks, a long prompt is cut.
  for (char& c : first)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  // Trimmed after the control bytes became blanks, so line breaks at either end go too. A prompt
  // of nothing but white space ends up empty and is shown as "(no prompt)".
  first = std::string(support::text::trim_unicode_ws(first));
  constexpr std::size_t kShown = 48;
  // The limit counts characters, not bytes, so a multi-byte character is not split. A prompt of 48
  // characters is shown whole; one of 49 is cut to 47 plus the ellipsis, 48 again.
  if (support::text::char_count(first) > kShown) first = support::text::truncate_chars(first, kShown - 1) + "…";
  return fmt::format("{}  {}  ({} msgs, {})", when, first.empty() ? "(no prompt)" : first, s.message_count, s.id);
}

}  // namespace

// Without a reference it shows the menu and calls itself once with the picked id; with one it
// loads and adopts directly. True means the session is live, false that there was nothing to pick
// or the menu was cancelled.
std::expected<bool, std::string> load_session(SessionController& live, const std::optional<std::string>& reference) {
  if (!reference) {
    auto sessions = cli::session::list_managed_sessions();
    if (!sessions) return std::unexpected(sessions.error());
    if (sessions->empty()) {
      live.out_println("No sessions found.");
      return false;
    }
    std::vector<std::string> items;
    // Building a row loads that session's whole file to find its first prompt, so the time before
    // the menu appears grows with the number and size of the saved sessions.
    for (const auto& s : *sessions) items.push_back(resume_menu_item(s));
    auto chosen = live.select({"Select session to resume", items, 0, false});
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return false;
    auto loaded = load_session(live, std::optional<std::string>((*sessions)[**chosen].id));
    // The picked conversation is shown as --resume shows it.
    if (loaded && *loaded)
      if (auto replay = conversation_replay(live); !replay.empty()) live.out_println(replay);
    return loaded;
  }
  // Loading comes before adoption, so a bad reference or an unreadable file leaves the live
  // session untouched.
  auto loaded = cli::session::load_session_reference(*reference);
  if (!loaded) return std::unexpected(loaded.error().message());
  if (auto r = adopt_loaded_session(live, std::move(*loaded)); !r) return std::unexpected(r.error());
  return true;
}

// ---- /clear ----

std::expected<bool, std::string> clear_session(SessionController& live, bool confirm) {
  if (!confirm) {
    live.out_println("clear: confirmation required; run /clear --confirm to start a fresh session.");
    return false;
  }
  // Copied before adoption replaces the live handle; the report names it twice, once in the
  // /resume hint.
  auto previous_id = live.session_handle().id;
  auto fresh = cli::session::new_cli_session();
  if (!fresh) return std::unexpected(fresh.error());
  auto session = std::move(*fresh);
  auto handle = cli::session::bind_new_managed_session(session);
  if (!handle) return std::unexpected(handle.error());
  // Calls adopt_session directly rather than adopt_loaded_session, so the previous session's file
  // is not removed here and the hint to resume it can work.
  if (auto r = live.adopt_session(std::move(session), *handle); !r) return std::unexpected(r.error());
  live.out_println(fmt::format(
      "Session cleared\n  Mode             fresh session\n  Previous session {}\n  Resume previous  /resume {}\n"
      "  Preserved model  {}\n  Permission mode  {}\n  New session      {}\n  Session file     {}",
      previous_id, previous_id, live.config().model, runtime::permissions::to_string(live.config().permission_mode),
      live.session_handle().id, live.session_handle().path.string()));
  return true;
}

// ---- /compact ----

std::expected<void, std::string> compact_session(SessionController& live) {
  auto result = live.runtime().engine().compact(runtime::compact::CompactionConfig{4, 10000}, std::nullopt);
  auto removed = result.removed_message_count;
  // Both counts are taken before the compacted session is moved into the controller.
  auto kept = result.compacted_session.messages.size();
  live.replace_conversation(std::move(result.compacted_session));
  // The whole file is rewritten, because appending cannot record a compaction. If the write fails,
  // the compacted conversation is already the one in memory; the error is returned and no report
  // is printed.
  if (auto r = live.persist_session(); !r) return r;
  if (removed > 0) {
    live.out_println(fmt::format("Compact\n  Result           compacted\n  Messages removed {}\n  Messages kept    {}",
                            removed, kept));
  } else {
    live.out_println(fmt::format(
        "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n"
        "  Messages kept    {}",
        kept));
  }
  return {};
}

// ---- /export ----

std::expected<void, std::string> export_session(const SessionController& live, const std::optional<std::string>& path) {
  const auto& session = live.runtime().engine().session();
  auto target = cli::export_::export_transcript(path, session);
  if (!target) return std::unexpected(target.error());
  live.out_println(cli::export_::format_export_report(*target, session.messages.size()));
  return {};
}

// ---- prompt history ----

void print_prompt_history(const SessionController& live, const CommandContext& context,
                          const std::optional<std::string>& count) {
  auto limit = cli::export_::parse_history_count(count);
  // A count that does not parse is reported here, and the command still counts as handled.
  if (!limit) {
    live.err_println(limit.error());
    return;
  }
  const auto& session = live.runtime().engine().session();
  std::vector<cli::export_::PromptHistoryEntry> entries;
  // The front end's list is used just when the session has no recorded prompts and the list has
  // some. As soon as the session holds one entry, its own history wins and the two are not merged.
  if (session.prompt_history.empty() && !context.prompt_history.empty()) {
    for (const auto& entry : context.prompt_history) entries.push_back({entry.timestamp_ms, entry.text});
  } else {
    entries = cli::export_::collect_session_prompt_history(session);
  }
  live.out_println(cli::export_::render_prompt_history_report(entries, *limit));
}

void record_prompt_history(SessionController& live, CommandContext& context, const std::string& text) {
  auto& session = live.runtime().engine().session();
  // The front end's list gets the prompt first, so it is remembered for this run even if the
  // session cannot store it. That failure is a warning and does not stop the caller.
  context.prompt_history.push_back({now_epoch_ms().value_or(session.updated_at_ms), text});
  if (auto r = session.push_prompt_entry(text); !r)
    live.err_println("warning: failed to persist prompt history: " + r.error().to_string());
}

// ---- /undo ----

void handle_undo(SessionController& live, CommandContext& context) {
  // The ids of edits already undone go into the search, so that repeated /undo steps back to
  // earlier edits instead of finding the same one again.
  auto edit = cli::undo::find_last_undoable_edit(live.runtime().engine().session().messages, context.undone_edits);
  if (!edit) {
    live.out_println(
        "Nothing to undo in this session. /undo only restores edit_file and write_file results recorded in the live "
        "session.");
    return;
  }
  auto applied = cli::undo::apply_undo(*edit);
  if (!applied) {
    live.err_println(fmt::format("undo failed for {}: {}", edit->file_path, applied.error()));
    return;
  }
  // Marked as undone only after the restore succeeded; an edit whose undo failed stays open for
  // another try.
  context.undone_edits.insert(edit->tool_use_id);
  live.out_println(*applied);
}

}  // namespace velq
