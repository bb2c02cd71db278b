// The cron registry: the user's scheduled prompts, kept in one store file
// (crons.json) that every velq process shares.
//
// Each operation takes the registry's mutex and an exclusive flock on the
// sibling "<store>.lock", re-reads the store, applies its change and writes
// the whole store through a temporary file that is flushed and renamed. So
// registries in several processes (the tools, `velq cron`, a sub-agent's
// clean-up) never undo each other's changes, and ids stay unique across
// them. A failed write is returned as the store's error text and leaves the
// store as it was. A store file that cannot be read as a store is renamed to
// "<store>.corrupt-<unix seconds>" before the first write, with one line on
// standard error; until then the registry reads as empty.
//
// The registry never fires anything; schedules are interpreted by
// runtime::cron_schedule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "support/process_owner.h"

namespace support::time {
class Clock;
}  // namespace support::time

namespace runtime::cron_registry {

// Written "cron", "every" and "at".
enum class CronKind { cron, every, at };
std::string_view to_string(CronKind kind);

// Who is firing an entry right now, written before the turn starts and
// cleared with its outcome. A claim whose owner is gone (killed, crashed)
// marks an occurrence that was cut short.
struct CronClaim {
  std::int64_t pid = 0;
  std::uint64_t start_time = 0;  // the owner's, from /proc (clock ticks since boot)
  std::uint64_t claimed_at = 0;  // Unix seconds

  support::process_owner::Owner owner() const { return {pid, start_time}; }
  bool operator==(const CronClaim&) const = default;
  static const ::json::Table<CronClaim>& json_table();
};

// The status recorded for an occurrence whose firing process ended before
// its outcome was written.
inline constexpr std::string_view kInterruptedStatus = "interrupted";

// One scheduled prompt. Fields in the order of the store's keys; every
// optional is written as null when absent.
struct CronEntry {
  std::string cron_id;
  std::string schedule;  // as the caller passed it, untrimmed
  std::string prompt;
  std::optional<std::string> description;
  bool enabled = true;
  std::uint64_t created_at = 0;  // Unix seconds
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> last_run_at;
  std::uint64_t run_count = 0;
  std::optional<std::string> name;
  CronKind kind = CronKind::cron;    // "cron" when the key is absent
  std::optional<std::string> tz;     // IANA zone; absent: the local zone
  std::optional<std::string> cwd;
  std::optional<std::uint64_t> next_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::uint32_t retry_count = 0;  // 0 when the key is absent
  std::uint32_t max_retries = 3;  // 3 when the key is absent
  std::optional<CronClaim> claim;  // while a firing runs

  bool operator==(const CronEntry&) const = default;
  static const ::json::Table<CronEntry>& json_table();
};

// The store file.
struct CronStoreDoc {
  std::uint32_t version = 0;  // written as 1, ignored on read
  std::uint64_t counter = 0;
  std::vector<CronEntry> crons;

  static const ::json::Table<CronStoreDoc>& json_table();
};

// Pretty JSON, keys in field order, no line feed after the last brace.
std::string render_store(const CronStoreDoc& doc);
// Unknown keys are skipped; a repeated key, a wrong type or a missing
// required key fails with the reader's text and position.
std::expected<CronStoreDoc, std::string> parse_store(std::string_view text);

// The number after an id's last "_" (the whole id without one): digits with
// an optional "+"; anything else, or an overflow, gives 0.
std::uint64_t entry_counter_hint(std::string_view cron_id);

// The store every user of the registry opens: VELLOQ_CRON_STORE when it is
// set and not empty, else crons.json in the configuration home.
std::filesystem::path cron_store_path();

struct CronCreateRequest {
  std::string schedule;
  std::string prompt;
  std::optional<std::string> description;
  std::optional<std::string> name;
  std::optional<std::string> tz;
  std::optional<std::string> cwd;
  CronKind kind = CronKind::cron;
};

// A shared handle: copies refer to the same registry. Any thread may call.
// Errors are texts: "cron not found: {id}", or the store's own ("write
// crons.json: {cause}" and the like).
class CronRegistry {
 public:
  // Whether a claim's owner is known to be gone.
  using OwnerGone = std::function<bool(const support::process_owner::Owner&)>;

  // Reads nothing yet and never fails; every operation reads the store.
  static CronRegistry open(std::filesystem::path store);
  // The same with the clock that gives "now" (tests).
  static CronRegistry open_with(std::filesystem::path store, std::shared_ptr<const support::time::Clock> clock);
  // And with the claims' owner (this process by default) and the check of
  // other owners (tests).
  static CronRegistry open_with(std::filesystem::path store, std::shared_ptr<const support::time::Clock> clock,
                                support::process_owner::Owner self, OwnerGone owner_gone);

  // Adds an entry with a fresh id ("cron_<hex seconds>_<counter>"). Validates
  // nothing: callers check the schedule first (cron_schedule::validate).
  std::expected<CronEntry, std::string> create_full(CronCreateRequest request);
  // create_full with no name, tz or cwd and kind cron.
  std::expected<CronEntry, std::string> create(std::string schedule, std::string prompt,
                                               std::optional<std::string> description);
  // Enabling also clears retry_count; both set updated_at.
  std::expected<void, std::string> set_enabled(std::string_view id, bool enabled);
  std::expected<void, std::string> disable(std::string_view id);
  // Leaves updated_at alone.
  std::expected<void, std::string> set_next_run(std::string_view id, std::optional<std::uint64_t> at);
  // "ok" and "error" count a run (last_run_at, run_count, retry_count 0);
  // every status sets last_status, last_error, next_run_at and updated_at.
  // This process's claim on the entry goes with it.
  std::expected<void, std::string> record_result(std::string_view id, std::string_view status,
                                                 std::optional<std::string> error, std::optional<std::uint64_t> next);
  // One occurrence fires once: under the store's lock, first records every
  // claim whose owner is gone as interrupted (see below), then takes the
  // first entry (in list order) that is enabled, due at or before `now` and
  // not claimed by a live owner, and writes its claim (this process, now)
  // before anyone fires it: next_run_at becomes `next(entry)`, and an "at"
  // entry is disabled. Gives the entry as it was before the claim; nothing
  // when none is due. A store that cannot be written claims nothing (so
  // nothing fires twice or in a loop).
  //
  // An interrupted occurrence counts as a run: last_run_at is the claim's
  // time, run_count goes up, last_status is "interrupted" and last_error
  // names the process that ended. A recurring entry keeps the next
  // occurrence its claim planned; a one-shot entry stays disabled, for the
  // user to re-enable or remove.
  std::expected<std::optional<CronEntry>, std::string> claim_next_due(
      std::uint64_t now, const std::function<std::optional<std::uint64_t>(const CronEntry&)>& next);
  // The claim of a firing asked for by id (`velq cron run`), whatever the
  // entry's schedule: interrupted claims are recorded first; a live claim of
  // another process refuses ("cron {id} is already being fired by pid
  // {pid}"). Gives the entry as it was before the claim.
  std::expected<CronEntry, std::string> claim(std::string_view id);
  std::optional<CronEntry> get(std::string_view id) const;
  std::size_t len() const;
  // Sorted by created_at, then cron_id in byte order.
  std::vector<CronEntry> list(bool enabled_only) const;
  // The same, but a store file that exists and cannot be read as a store
  // is an error naming the file ("cannot read the cron store {path}:
  // {why}"), not an empty list.
  std::expected<std::vector<CronEntry>, std::string> list_checked(bool enabled_only) const;
  // The store's "delete": removes the entry and gives it back.
  std::expected<CronEntry, std::string> remove(std::string_view id);

  const std::filesystem::path& path() const;

  struct Inner;

 private:
  explicit CronRegistry(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

// The process's registry on cron_store_path(), opened at the first call;
// the cron tools and a finished sub-agent's cron clean-up share it.
CronRegistry& global_cron_registry();

}  // namespace runtime::cron_registry
