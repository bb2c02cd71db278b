// The mode switches and /config set (mode_handlers.h).
#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>

#include "cli/render/reports.h"
#include "cli/session/mode_handlers.h"
#include "cli/session/select_menu.h"
#include "runtime/config/config.h"
#include "support/text.h"

namespace velq {

// Without a name this offers a menu and then calls itself with the picked id, so a pick passes
// through the same alias resolution and same-model check as a typed name. False covers a printed
// report and a cancelled menu; errors come only from the menu or from the switch itself.
std::expected<bool, std::string> set_model(SessionController& live, const std::optional<std::string>& model) {
  const auto& engine = live.runtime().engine();
  if (!model) {
    // An interactive pick among the models velloq.json configures: a known
    // id it does not map could not be switched to.
    std::vector<std::string> ids;
    // A configuration that does not load is treated like one without models: the list stays empty
    // and the command ends in the plain report, not in an error.
    if (auto velloq = runtime::config::ConfigLoader::default_for(live.workspace()).load_velloq_config()) {
      for (const auto& entry : velloq->models) ids.push_back(entry.first);
    }
    std::sort(ids.begin(), ids.end());
    // unique drops only neighbouring duplicates, so it depends on the sort above, which also sets
    // the order of the menu.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    if (ids.empty()) {
      live.out_println(cli::format::format_model_report(live.config().model, engine.session().messages.size(),
                                                   engine.usage_tracker().turns()));
      return false;
    }
    auto current = std::find(ids.begin(), ids.end(), live.config().model);
    // The stored model may not be among the configured ids, and the cursor then starts on the
    // first entry. With ids a, b, c and the model b it starts at 1.
    std::size_t preselected = current == ids.end() ? 0 : static_cast<std::size_t>(current - ids.begin());
    auto chosen = live.select({"Select model (type to filter)", ids, preselected, true});
    if (!chosen) return std::unexpected(chosen.error());
    // Two layers are unwrapped here: the outer one held a menu error, the inner one is empty on
    // cancel. The range check protects the indexing below.
    if (!*chosen || **chosen >= ids.size()) return false;
    return set_model(live, ids[**chosen]);
  }
  // With no resolver set, the name is only trimmed. The comparison below uses the resolved name,
  // so typing an alias of the current model changes nothing and just prints the report.
  auto resolved = live.resolve_model_alias ? live.resolve_model_alias(*model)
                                      : std::string(support::text::trim_unicode_ws(*model));
  if (resolved == live.config().model) {
    live.out_println(cli::format::format_model_report(live.config().model, engine.session().messages.size(),
                                                 engine.usage_tracker().turns()));
    return false;
  }
  // The old name and the message count are copied before the switch, because the config and the
  // engine belong to the live session that the switch alters.
  auto previous = live.config().model;
  auto count = engine.session().messages.size();
  // In place: the MCP servers, plugins and conversation stay; on failure
  // the session keeps its model.
  if (auto r = live.switch_model(resolved); !r) return std::unexpected(r.error());
  live.out_println("Model updated\n  Previous         " + previous + "\n  Current          " + resolved +
              "\n  Preserved msgs   " + std::to_string(count));
  return true;
}

// Three exact spellings are accepted after trimming, and case matters: " read-only " works,
// "Read-Only" is rejected. A missing mode or the current one prints the report and returns false.
std::expected<bool, std::string> set_permissions(SessionController& live, const std::optional<std::string>& mode) {
  using runtime::permissions::PermissionMode;
  if (!mode) {
    live.out_println(cli::format::format_permissions_report(runtime::permissions::to_string(live.config().permission_mode)));
    return false;
  }
  std::string trimmed(support::text::trim_unicode_ws(*mode));
  std::optional<PermissionMode> requested;
  if (trimmed == "read-only") requested = PermissionMode::ReadOnly;
  if (trimmed == "workspace-write") requested = PermissionMode::WorkspaceWrite;
  if (trimmed == "danger-full-access") requested = PermissionMode::DangerFullAccess;
  if (!requested) {
    // The message quotes the text as typed, before trimming.
    return std::unexpected("unsupported permission mode '" + *mode +
                           "'. Use read-only, workspace-write, or danger-full-access.");
  }
  if (*requested == live.config().permission_mode) {
    live.out_println(cli::format::format_permissions_report(runtime::permissions::to_string(live.config().permission_mode)));
    return false;
  }
  // Taken by value before the switch; read afterwards, it would no longer be the mode to report as
  // previous.
  auto previous = live.config().permission_mode;
  live.switch_permission_mode(*requested);
  live.out_println("Permissions updated\n  Result           mode switched\n  Previous mode    " +
              std::string(runtime::permissions::to_string(previous)) + "\n  Active mode      " + trimmed +
              "\n  Applies to       subsequent tool calls\n  Usage            /permissions to inspect current mode");
  return true;
}

// Works like the permission switch, but the spelling is checked by parse_auth_mode and the switch
// itself can fail; either error goes back to the caller with nothing printed.
std::expected<bool, std::string> set_auth(SessionController& live, const std::optional<std::string>& mode) {
  auto label = [](api::providers::AuthMode m) -> std::string {
    switch (m) {
      case api::providers::AuthMode::Subscription: return "subscription";
      case api::providers::AuthMode::Proxy: return "proxy";
      case api::providers::AuthMode::ApiKey: return "api-key";
    }
    // Reached only by a value outside the listed enumerators; the switch has no default case, and
    // this return keeps every path returning a string.
    return "api-key";
  };
  if (!mode) {
    live.out_println(cli::format::format_auth_report(label(live.config().auth_mode)));
    return false;
  }
  auto parsed = api::providers::parse_auth_mode(*mode);
  if (!parsed) return std::unexpected(parsed.error());
  // Choosing the mode already in use returns before switch_auth_mode, so the current client is
  // left alone.
  if (*parsed == live.config().auth_mode) {
    live.out_println(cli::format::format_auth_report(label(live.config().auth_mode)));
    return false;
  }
  auto previous = live.config().auth_mode;
  // On failure the old client stays, and the session says so by keeping
  // the old mode.
  if (auto r = live.switch_auth_mode(*parsed); !r) return std::unexpected(r.error());
  live.out_println("Auth updated\n  Result           mode switched\n  Previous mode    " + label(previous) +
              "\n  Active mode      " + label(*parsed) +
              "\n  Applies to       subsequent API calls\n  Usage            /auth to inspect current mode");
  return true;
}

std::optional<bool> parse_on_off(std::string_view text) {
  auto lowered = support::text::to_ascii_lower(text);
  if (lowered == "on" || lowered == "1" || lowered == "true") return true;
  if (lowered == "off" || lowered == "0" || lowered == "false") return false;
  return std::nullopt;
}

// The checks run in the order key, value, cell. A misspelled key or value is therefore reported as
// such even in the line editor, where the cell is null.
void handle_config_set(std::atomic<std::uint8_t>* cell, const std::string& key, const std::string& value,
                       const SessionController::Reports& reports) {
  auto to_stderr = [&](const std::string& text) { reports.err(text + "\n"); };
  std::string_view name;
  std::uint8_t bit = 0;
  if (key == "queue" || key == "messageQueue") {
    name = "queue";
    // This is a mask, not a bit number: 1 selects bit 0, and the 2 below selects bit 1.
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
  // Only the chosen bit changes. From mode 1, auto-interrupt on gives 1 | 2 = 3; queue off then
  // gives 3 & ~1 = 2. The operators work on int, hence the casts back to eight bits.
  cell->store(*on ? static_cast<std::uint8_t>(mode | bit) : static_cast<std::uint8_t>(mode & ~bit));
  reports.out("\x1b[2m" + std::string(name) + ": " + (*on ? "on" : "off") + "\x1b[0m\n");
}

}  // namespace velq
