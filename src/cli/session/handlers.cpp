// The slash commands that switch the model, the permission mode and the
// authentication mode of a running session without losing its conversation.
#include <string>

#include "cli/render/reports.h"
#include "cli/session/live_cli.h"
#include "support/text.h"

namespace velq {

std::expected<void, std::string> LiveCli::rebuild_with(runtime::session::Session session, RuntimeConfig config) {
  auto next = build_replacement_runtime(std::move(session), session_.id, std::move(config));
  if (!next) return std::unexpected(next.error());
  return replace_runtime(std::move(*next));
}

std::expected<bool, std::string> LiveCli::set_model(const std::optional<std::string>& model) {
  const auto& engine = runtime_.engine();
  if (!model) {
    out_println(cli::format::format_model_report(config_.model, engine.session().messages.size(),
                                                 engine.usage_tracker().turns()));
    return false;
  }
  auto resolved = resolve_model_alias ? resolve_model_alias(*model)
                                      : std::string(support::text::trim_unicode_ws(*model));
  if (resolved == config_.model) {
    out_println(cli::format::format_model_report(config_.model, engine.session().messages.size(),
                                                 engine.usage_tracker().turns()));
    return false;
  }
  auto previous = config_.model;
  auto session = engine.session();
  session.model = resolved;
  auto count = session.messages.size();
  auto config = config_;
  config.model = resolved;
  if (auto r = rebuild_with(std::move(session), std::move(config)); !r) return std::unexpected(r.error());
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
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed == config_.auth_mode) {
    out_println(cli::format::format_auth_report(label(config_.auth_mode)));
    return false;
  }
  auto previous = config_.auth_mode;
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

}  // namespace velq
