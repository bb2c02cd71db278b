// The slash commands that switch the model, the permission mode and the
// authentication mode of a running session without losing its conversation,
// and `/config set` for the full-screen REPL's input queue.
#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "cli/render/reports.h"
#include "cli/session/live_cli.h"
#include "cli/session/select_menu.h"
#include "runtime/config/config.h"
#include "runtime/config/model_capabilities.h"
#include "support/text.h"

namespace velq {

// Builds the replacement runtime completely before swapping it in, so a failed build returns its
// error with the current runtime still in place. The new runtime keeps the id in session_, so the
// conversation goes on under the same session. config_ is not touched here: each caller has to
// keep it in step with the runtime that ends up active.
std::expected<void, std::string> LiveCli::rebuild_with(runtime::session::Session session, RuntimeConfig config) {
  auto next = build_replacement_runtime(std::move(session), session_.id, std::move(config));
  if (!next) return std::unexpected(next.error());
  return replace_runtime(std::move(*next));
}

// Returns true only after the runtime was replaced. Showing the report, cancelling the menu or
// naming the current model returns false, and a failed menu or rebuild returns an error.
std::expected<bool, std::string> LiveCli::set_model(const std::optional<std::string>& model) {
  const auto& engine = runtime_.engine();
  if (!model) {
    // An interactive pick among the configured and the known model ids.
    std::vector<std::string> configured;
    // With the error_code overload an unreadable working directory does not throw; the configured
    // models are just left out of the menu. A config that fails to load is passed over in the same
    // way.
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (!ec) {
      if (auto velloq = runtime::config::ConfigLoader::default_for(cwd).load_velloq_config()) {
        for (const auto& entry : velloq->models) configured.push_back(entry.first);
      }
    }
    auto ids = runtime::model_capabilities::merge_discovery_ids(configured);
    // Sorting has to come first, since std::unique removes only adjacent duplicates and an id may
    // be both configured and known.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) {
      out_println(cli::format::format_model_report(config_.model, engine.session().messages.size(),
                                                   engine.usage_tracker().turns()));
      return false;
    }
    auto current = std::find(ids.begin(), ids.end(), config_.model);
    // The menu opens on the current model: with ids a, b, c and b active this is 1. A current
    // model that is not in the list gives 0, the first row.
    std::size_t preselected = current == ids.end() ? 0 : static_cast<std::size_t>(current - ids.begin());
    auto chosen = select({"Select model (type to filter)", ids, preselected, true});
    if (!chosen) return std::unexpected(chosen.error());
    // No choice, or an index past the list, leaves the session as it was.
    if (!*chosen || **chosen >= ids.size()) return false;
    // The second call has a value, so it skips the menu and goes through the same resolving and
    // comparison as a typed name.
    return set_model(ids[**chosen]);
  }
  auto resolved = resolve_model_alias ? resolve_model_alias(*model)
                                      : std::string(support::text::trim_unicode_ws(*model));
  // Compared after resolving, so an alias of the active model does not cause a rebuild.
  if (resolved == config_.model) {
    out_println(cli::format::format_model_report(config_.model, engine.session().messages.size(),
                                                 engine.usage_tracker().turns()));
    return false;
  }
  auto previous = config_.model;
  // A copy, so the running engine's session keeps its old model if the rebuild fails.
  auto session = engine.session();
  session.model = resolved;
  // Counted before the session is moved into the rebuild below.
  auto count = session.messages.size();
  auto config = config_;
  config.model = resolved;
  if (auto r = rebuild_with(std::move(session), std::move(config)); !r) return std::unexpected(r.error());
  // Set only once the rebuild has succeeded; on failure config_ still names the model in use.
  config_.model = resolved;
  out_println("Model updated\n  Previous         " + previous + "\n  Current          " + resolved +
              "\n  Preserved msgs   " + std::to_string(count));
  return true;
}

std::expected<bool, std::string> LiveCli::set_permissions(const std::optional<std::string>& mode) {
  using runtime::permissions::PermissionMode;
  if (!mode) {
    out_println(cli::format::format_permissions_report(runtime::permissions::to_string(config_.permission_mode)));
    return false;
  }
  std::string trimmed(support::text::trim_unicode_ws(*mode));
  // The match is exact and case-sensitive after trimming: " read-only " is accepted, "Read-Only"
  // is refused.
  std::optional<PermissionMode> requested;
  if (trimmed == "read-only") requested = PermissionMode::ReadOnly;
  if (trimmed == "workspace-write") requested = PermissionMode::WorkspaceWrite;
  if (trimmed == "danger-full-access") requested = PermissionMode::DangerFullAccess;
  if (!requested) {
    return std::unexpected("unsupported permission mode '" + *mode +
                           "'. Use read-only, workspace-write, or danger-full-access.");
  }
  if (*requested == config_.permission_mode) {
    out_println(cli::format::format_permissions_report(runtime::permissions::to_string(config_.permission_mode)));
    return false;
  }
  auto previous = config_.permission_mode;
  // Set before the rebuild because config_ itself is what gets copied into it; the failure branch
  // has to put the previous mode back.
  config_.permission_mode = *requested;
  if (auto r = rebuild_with(runtime_.engine().session(), config_); !r) {
    // The old runtime still enforces the old mode; say so by keeping it.
    config_.permission_mode = previous;
    return std::unexpected(r.error());
  }
  out_println("Permissions updated\n  Result           mode switched\n  Previous mode    " +
              std::string(runtime::permissions::to_string(previous)) + "\n  Active mode      " + trimmed +
              "\n  Applies to       subsequent tool calls\n  Usage            /permissions to inspect current mode");
  return true;
}

std::expected<bool, std::string> LiveCli::set_auth(const std::optional<std::string>& mode) {
  auto label = [](api::providers::AuthMode m) -> std::string {
    switch (m) {
      case api::providers::AuthMode::Subscription: return "subscription";
      case api::providers::AuthMode::Proxy: return "proxy";
      case api::providers::AuthMode::ApiKey: return "api-key";
    }
    return "api-key";
  };
  if (!mode) {
    out_println(cli::format::format_auth_report(label(config_.auth_mode)));
    return false;
  }
  auto parsed = api::providers::parse_auth_mode(*mode);
  // A mode that does not parse returns here, before config_ changes.
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed == config_.auth_mode) {
    out_println(cli::format::format_auth_report(label(config_.auth_mode)));
    return false;
  }
  auto previous = config_.auth_mode;
  // Same order as in set_permissions: change config_, rebuild from it, restore the previous value
  // on failure.
  config_.auth_mode = *parsed;
  if (auto r = rebuild_with(runtime_.engine().session(), config_); !r) {
    config_.auth_mode = previous;
    return std::unexpected(r.error());
  }
  out_println("Auth updated\n  Result           mode switched\n  Previous mode    " + label(previous) +
              "\n  Active mode      " + label(*parsed) +
              "\n  Applies to       subsequent API calls\n  Usage            /auth to inspect current mode");
  return true;
}

// Letter case is ignored but spaces are not trimmed: "ON" gives true, while "on " gives nullopt,
// which the caller answers with a usage line.
std::optional<bool> LiveCli::parse_on_off(std::string_view text) {
  auto lowered = support::text::to_ascii_lower(text);
  if (lowered == "on" || lowered == "1" || lowered == "true") return true;
  if (lowered == "off" || lowered == "0" || lowered == "false") return false;
  return std::nullopt;
}

// Checks the key, then the value, then the cell, so a mistyped key or value is reported even in
// the line-editor REPL, where the cell is null. Only the cell is changed, so the setting lasts no
// longer than the running REPL.
void LiveCli::handle_config_set(std::atomic<std::uint8_t>* cell, const std::string& key, const std::string& value,
                                const Reports& reports) {
  auto to_stderr = [&](const std::string& text) { reports.err(text + "\n"); };
  std::string_view name;
  std::uint8_t bit = 0;
  if (key == "queue" || key == "messageQueue") {
    name = "queue";
    // The bits must equal kQueueModeQueue and kQueueModeInterrupt, because the dispatch loop hands
    // the cell's value to InputQueue::push.
    bit = 1;
  } else if (key == "auto-interrupt" || key == "autoInterrupt") {
    name = "auto-interrupt";
    bit = 2;
  } else {
    to_stderr("Unknown config key '" + key + "'. Available: auto-interrupt, queue");
    return;
  }
  auto on = parse_on_off(value);
  if (!on) {
    to_stderr("Usage: /config set " + std::string(name) + " on|off");
    return;
  }
  if (cell == nullptr) {
    to_stderr(std::string(name) + " is only available in async REPL mode");
    return;
  }
  // One store: the dispatch loop reads the old mode or the new one.
  std::uint8_t mode = cell->load();
  // Changes one bit and keeps the other: from 1 (queue), auto-interrupt on gives 1 | 2 = 3, and
  // queue off then gives 3 & ~1 = 2. The casts narrow the int that the bit operators produce.
  cell->store(*on ? static_cast<std::uint8_t>(mode | bit) : static_cast<std::uint8_t>(mode & ~bit));
  reports.out("\x1b[2m" + std::string(name) + ": " + (*on ? "on" : "off") + "\x1b[0m\n");
}

}  // namespace velq
