// The slash commands that switch the model, the permission mode and the
// authentication mode of a running session without losing its conversation,
// and `/config set` for the full-screen REPL's input queue.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/session/session_controller.h"

namespace velq {

// Model, permission and auth switches; true when switched.
std::expected<bool, std::string> set_model(SessionController& live, const std::optional<std::string>& model);
std::expected<bool, std::string> set_permissions(SessionController& live, const std::optional<std::string>& mode);
std::expected<bool, std::string> set_auth(SessionController& live, const std::optional<std::string>& mode);

// `/config set KEY VALUE` on the full-screen REPL's queue-mode cell (bit 0
// queue, bit 1 auto-interrupt); `cell` is null in the line-editor REPL.
// Every outcome is printed; rejections go to standard error.
void handle_config_set(std::atomic<std::uint8_t>* cell, const std::string& key, const std::string& value,
                       const SessionController::Reports& reports = SessionController::Reports::stdio());
// "on"/"1"/"true" and "off"/"0"/"false", ASCII case ignored; none otherwise.
std::optional<bool> parse_on_off(std::string_view text);

}  // namespace velq
