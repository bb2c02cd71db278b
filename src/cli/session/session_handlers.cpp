// The slash commands that change which saved session the live session works
// on, or what is kept of it: /session, /resume, /clear, /compact, /export,
// /history, the recording of each prompt, and /undo.
//
// Changing the session always builds a new runtime around the new
// conversation and puts it in place; the live handle changes only after
// that succeeded, so a failure leaves the live session on the one it had.
#include <unistd.h>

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
#include "cli/session/live_cli.h"
#include "cli/session/prompters.h"
#include "cli/session/select_menu.h"
#include "runtime/session/compact.h"
#include "runtime/session/fs_backend.h"

namespace velq {

namespace {

bool stdio_are_terminals() { return ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1; }

// Milliseconds since the epoch, saturating; none before the epoch.
std::optional<std::uint64_t> now_epoch_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::nullopt;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (static_cast<unsigned long long>(ms) > std::numeric_limits<std::uint64_t>::max())
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ms);
}

}  // namespace

std::optional<std::expected<bool, std::string>> LiveCli::handle_session_slash(const commands::SlashCommand& command) {
  using Cmd = commands::SlashCommand;
  if (const auto* clear = command.get_if<Cmd::Clear>()) return clear_session(clear->confirm);
  if (const auto* resume = command.get_if<Cmd::Resume>()) {
    auto loaded = load_session(resume->session_path);
    if (!loaded || !*loaded) return loaded;
    out_println(cli::format::format_resume_report(session_.path.string(), runtime_.engine().session().messages.size(),
                                                  runtime_.engine().usage_tracker().turns()));
    return true;
  }
  if (const auto* s = command.get_if<Cmd::Session>()) return handle_session_command(s->action, s->target);
  if (command.get_if<Cmd::Compact>()) {
    if (auto r = compact(); !r) return std::unexpected(r.error());
    return false;
  }
  if (const auto* e = command.get_if<Cmd::Export>()) {
    if (auto r = export_session(e->path); !r) return std::unexpected(r.error());
    return false;
  }
  if (const auto* h = command.get_if<Cmd::History>()) {
    print_prompt_history(h->count);
    return false;
  }
  if (command.get_if<Cmd::Undo>()) {
    handle_undo();
    return false;
  }
  return std::nullopt;
}

std::expected<void, std::string> LiveCli::adopt_session(runtime::session::Session session,
                                                        runtime::session::SessionHandle handle,
                                                        std::optional<std::string> runtime_id) {
  auto next = build_replacement_runtime(std::move(session), runtime_id ? *runtime_id : handle.id, config_);
  if (!next) return std::unexpected(next.error());
  if (auto r = replace_runtime(std::move(*next)); !r) return r;
  session_ = std::move(handle);
  return {};
}

std::expected<void, std::string> LiveCli::adopt_loaded_session(runtime::session::LoadedManagedSession loaded) {
  runtime::session::SessionHandle handle{loaded.session.session_id, loaded.handle.path};
  auto runtime_id = loaded.handle.id;
  return adopt_session(std::move(loaded.session), std::move(handle), std::move(runtime_id));
}

// ---- /session ----

std::expected<bool, std::string> LiveCli::pick_session_from_menu() {
  auto sessions = cli::session::list_managed_sessions();
  if (!sessions) return std::unexpected(sessions.error());
  if (sessions->empty()) {
    auto text = cli::session::render_session_list(session_.id);
    if (!text) return std::unexpected(text.error());
    out_println(*text);
    return false;
  }
  std::vector<std::string> items;
  std::size_t preselected = 0;
  for (std::size_t i = 0; i < sessions->size(); ++i) {
    const auto& s = (*sessions)[i];
    items.push_back(cli::session::format_session_picker_entry(s, session_.id));
    if (s.id == session_.id && preselected == 0) preselected = i;
  }
  auto chosen = select({"Select a session (type to filter, Esc to cancel)", items, preselected, true});
  if (!chosen) return std::unexpected(chosen.error());
  if (!*chosen) return false;
  const auto& picked = (*sessions)[**chosen];
  if (picked.id == session_.id) {
    out_println(fmt::format("Session unchanged (already active: {}).", picked.id));
    return false;
  }
  return handle_session_command(std::string("switch"), picked.id);
}

std::expected<bool, std::string> LiveCli::handle_session_command(const std::optional<std::string>& action,
                                                                 const std::optional<std::string>& target) {
  if (!action || *action == "list") {
    if (stdio_are_terminals()) return pick_session_from_menu();
    auto text = cli::session::render_session_list(session_.id);
    if (!text) return std::unexpected(text.error());
    out_println(*text);
    return false;
  }

  if (*action == "switch") {
    if (!target) {
      out_println("Usage: /session switch <session-id>");
      return false;
    }
    auto loaded = cli::session::load_session_reference(*target);
    if (!loaded) return std::unexpected(loaded.error());
    auto count = loaded->session.messages.size();
    if (auto r = adopt_loaded_session(std::move(*loaded)); !r) return std::unexpected(r.error());
    out_println(fmt::format("Session switched\n  Active session   {}\n  File             {}\n  Messages         {}",
                            session_.id, session_.path.string(), count));
    return true;
  }

  if (*action == "fork") {
    auto parent_id = session_.id;
    auto fork = runtime_.engine().session().fork(target ? std::optional<std::string_view>(*target) : std::nullopt);
    auto handle = cli::session::bind_new_managed_session(fork);
    if (!handle) return std::unexpected(handle.error());
    if (auto saved = fork.save_to_path(handle->path); !saved) return std::unexpected(saved.error().to_string());
    std::string branch = fork.fork_origin && fork.fork_origin->branch_name ? *fork.fork_origin->branch_name
                                                                           : "(unnamed)";
    auto count = fork.messages.size();
    if (auto r = adopt_session(std::move(fork), *handle); !r) return std::unexpected(r.error());
    out_println(fmt::format(
        "Session forked\n  Parent session   {}\n  Active session   {}\n  Branch           {}\n"
        "  File             {}\n  Messages         {}",
        parent_id, session_.id, branch, session_.path.string(), count));
    return true;
  }

  if (*action == "delete" || *action == "delete-force") {
    if (!target) {
      out_println("Usage: /session delete <session-id> [--force]");
      return false;
    }
    auto handle = cli::session::resolve_session_reference(*target);
    if (!handle) return std::unexpected(handle.error());
    if (handle->id == session_.id) {
      out_println(fmt::format(
          "delete: refusing to delete the active session '{}'.\nSwitch to another session first with /session "
          "switch <session-id>.",
          handle->id));
      return false;
    }
    if (*action != "delete-force" && !cli::session::confirm_session_deletion(handle->id)) {
      out_println("delete: cancelled.");
      return false;
    }
    if (auto r = cli::session::delete_managed_session(handle->path); !r) return std::unexpected(r.error());
    out_println(fmt::format("Session deleted\n  Deleted session  {}\n  File             {}", handle->id,
                            handle->path.string()));
    return false;
  }

  out_println(fmt::format(
      "Unknown /session action '{}'. Use /session list, /session switch <session-id>, /session fork "
      "[branch-name], or /session delete <session-id> [--force].",
      *action));
  return false;
}

// ---- /resume ----

std::expected<bool, std::string> LiveCli::load_session(const std::optional<std::string>& reference) {
  if (!reference) {
    auto sessions = cli::session::list_managed_sessions();
    if (!sessions) return std::unexpected(sessions.error());
    if (sessions->empty()) {
      out_println("No sessions found.");
      return false;
    }
    std::vector<std::string> items;
    for (const auto& s : *sessions) items.push_back(fmt::format("{} ({} msgs)", s.id, s.message_count));
    auto chosen = select({"Select session to resume", items, 0, false});
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) return false;
    return load_session(std::optional<std::string>((*sessions)[**chosen].id));
  }
  auto loaded = cli::session::load_session_reference(*reference);
  if (!loaded) return std::unexpected(loaded.error());
  if (auto r = adopt_loaded_session(std::move(*loaded)); !r) return std::unexpected(r.error());
  return true;
}

// ---- /clear ----

std::expected<bool, std::string> LiveCli::clear_session(bool confirm) {
  if (!confirm) {
    out_println("clear: confirmation required; run /clear --confirm to start a fresh session.");
    return false;
  }
  auto previous_id = session_.id;
  auto fresh = cli::session::new_cli_session();
  if (!fresh) return std::unexpected(fresh.error());
  auto session = std::move(*fresh);
  auto handle = cli::session::bind_new_managed_session(session);
  if (!handle) return std::unexpected(handle.error());
  if (auto r = adopt_session(std::move(session), *handle); !r) return std::unexpected(r.error());
  out_println(fmt::format(
      "Session cleared\n  Mode             fresh session\n  Previous session {}\n  Resume previous  /resume {}\n"
      "  Preserved model  {}\n  Permission mode  {}\n  New session      {}\n  Session file     {}",
      previous_id, previous_id, config_.model, runtime::permissions::to_string(config_.permission_mode), session_.id,
      session_.path.string()));
  return true;
}

// ---- /compact ----

std::expected<void, std::string> LiveCli::compact() {
  auto result = runtime_.engine().compact(runtime::compact::CompactionConfig{4, 10000}, std::nullopt);
  auto removed = result.removed_message_count;
  auto kept = result.compacted_session.messages.size();
  auto next = build_replacement_runtime(std::move(result.compacted_session), session_.id, config_);
  if (!next) return std::unexpected(next.error());
  if (auto r = replace_runtime(std::move(*next)); !r) return r;
  if (auto r = persist_session(); !r) return r;
  if (removed > 0) {
    out_println(fmt::format("Compact\n  Result           compacted\n  Messages removed {}\n  Messages kept    {}",
                            removed, kept));
  } else {
    out_println(fmt::format(
        "Compact\n  Result           skipped\n  Reason           session below compaction threshold\n"
        "  Messages kept    {}",
        kept));
  }
  return {};
}

// ---- /export ----

std::expected<void, std::string> LiveCli::export_session(const std::optional<std::string>& path) {
  const auto& session = runtime_.engine().session();
  auto target = cli::export_::export_transcript(path, session);
  if (!target) return std::unexpected(target.error());
  out_println(cli::export_::format_export_report(*target, session.messages.size()));
  return {};
}

// ---- prompt history ----

void LiveCli::print_prompt_history(const std::optional<std::string>& count) {
  auto limit = cli::export_::parse_history_count(count);
  if (!limit) {
    err_println(limit.error());
    return;
  }
  const auto& session = runtime_.engine().session();
  std::vector<cli::export_::PromptHistoryEntry> entries;
  if (session.prompt_history.empty() && !prompt_history_.empty()) {
    for (const auto& entry : prompt_history_) entries.push_back({entry.timestamp_ms, entry.text});
  } else {
    entries = cli::export_::collect_session_prompt_history(session);
  }
  out_println(cli::export_::render_prompt_history_report(entries, *limit));
}

void LiveCli::record_prompt_history(const std::string& text) {
  auto& session = runtime_.engine().session();
  prompt_history_.push_back({now_epoch_ms().value_or(session.updated_at_ms), text});
  if (auto r = session.push_prompt_entry(text); !r)
    err_println("warning: failed to persist prompt history: " + r.error().to_string());
}

// ---- /undo ----

void LiveCli::handle_undo() {
  auto edit = cli::undo::find_last_undoable_edit(runtime_.engine().session().messages, undone_edits_);
  if (!edit) {
    out_println(
        "Nothing to undo in this session. /undo only restores edit_file and write_file results recorded in the live "
        "session.");
    return;
  }
  auto applied = cli::undo::apply_undo(*edit);
  if (!applied) {
    err_println(fmt::format("undo failed for {}: {}", edit->file_path, applied.error()));
    return;
  }
  undone_edits_.insert(edit->tool_use_id);
  out_println(*applied);
}

}  // namespace velq
