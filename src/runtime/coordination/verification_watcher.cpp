/*
 * Counts completed items through one process-wide set of ids and one atomic counter, and trades a
 * full streak for a reminder text. A caller reports ids through record_completion_by_id and then
 * asks should_nudge_and_consume, which zeroes the counter when it hands the text out. The set
 * needs its mutex, while the counter is changed atomically, so consuming or resetting the streak
 * takes no lock.
 */
#include "runtime/coordination/verification_watcher.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include "support/text.h"

namespace runtime::verification_watcher {

const std::string_view kVerificationNudge =
    "<system-reminder>\n"
    "3 or more tasks have been closed without a Verification pass. Spawn `Agent(subagent_type=\"Verification\", "
    "\xE2\x80\xA6)` to prove the changes actually work \xE2\x80\x94 running the code, exercising edge cases, checking "
    "failures \xE2\x80\x94 before continuing. Rubber-stamping is worse than nothing.\n"
    "</system-reminder>";

namespace {

constexpr std::uint64_t kDefaultThreshold = 3;

std::atomic<std::uint64_t>& streak() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

struct Seen {
  std::mutex mu;
  std::set<std::string, std::less<>> ids;
};
Seen& seen() {
  static Seen s;
  return s;
}

}  // namespace

bool record_completion_by_id(std::string_view id) {
  Seen& s = seen();
  std::lock_guard lock(s.mu);
  if (s.ids.contains(id)) return false;
  s.ids.emplace(id);
  streak().fetch_add(1);
  return true;
}

std::optional<std::string> should_nudge_and_consume() {
  const auto threshold = streak_threshold();
  if (!threshold) return std::nullopt;
  std::uint64_t current = streak().load();
  while (current >= *threshold) {
    // A failed exchange reloads current, and the loop tests it again. With threshold 3 and streak
    // 4, one caller swaps 4 for 0; the other then sees 0 and leaves with nothing.
    if (streak().compare_exchange_weak(current, 0)) return std::string(kVerificationNudge);
  }
  return std::nullopt;
}

void reset_streak() { streak().store(0); }

std::optional<std::uint64_t> streak_threshold() {
  const char* raw = std::getenv("VELLOQ_VERIFICATION_STREAK_THRESHOLD");
  if (raw == nullptr || !support::text::is_valid_utf8(raw)) return kDefaultThreshold;
  const auto parsed = support::text::parse_u64_decimal(support::text::trim_unicode_ws(raw));
  if (!parsed) return kDefaultThreshold;
  const std::uint64_t value = *parsed;
  if (value == 0) return std::nullopt;
  return value;
}

}  // namespace runtime::verification_watcher
