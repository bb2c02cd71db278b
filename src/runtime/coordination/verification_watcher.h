// The verification watcher: counts todo items the model marks completed
// without a verification pass, and once the streak reaches the threshold
// hands out one reminder to start a Verification sub-agent.
//
// Process-wide: the set of counted ids and the streak live as long as the
// process and are never stored. Each id counts once per process, even after
// a reminder or a reset. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::verification_watcher {

// 307 bytes; it names 3 whatever the threshold is.
extern const std::string_view kVerificationNudge;

// True when `id` was counted now, false when it had been counted before.
bool record_completion_by_id(std::string_view id);

// The reminder once the streak has reached the threshold (the streak then
// starts again from 0; of two callers racing for one streak only one gets
// it), else nothing.
std::optional<std::string> should_nudge_and_consume();

// Sets the streak to 0; the counted ids stay.
void reset_streak();

// VELLOQ_VERIFICATION_STREAK_THRESHOLD, trimmed: an unsigned decimal with an
// optional "+"; unset, empty or invalid gives 3; 0 (the reminder off) gives
// nothing. Read at every call.
std::optional<std::uint64_t> streak_threshold();

}  // namespace runtime::verification_watcher
