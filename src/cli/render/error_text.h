// The text shown for a provider error: a dedicated report when the request
// did not fit the model's context window, the failure class with session and
// trace for a provider's generic failure, else the error's own message.
// Texts from the provider are neutralized before they are shown.
#pragma once

#include <string>
#include <string_view>

#include "api/error.h"

namespace velq::cli::format {

std::string format_user_visible_api_error(std::string_view session_id, const api::error::ApiError& error);

// "Context window blocked" with the failure's figures and the recovery steps.
std::string format_context_window_blocked_error(std::string_view session_id, const api::error::ApiError& error);

}  // namespace velq::cli::format
