/*
 * Keeps scheduled prompts in a JSON file and treats that file as the truth: the entries in memory
 * are a copy rebuilt at the start of each operation. A changing operation goes through
 * Inner::locked, which takes the mutex, then the file lock, then refreshes, and only then runs the
 * operation's lambda, which edits the map and ends in persist. Reads go through read_locked and
 * skip the write. Firing is a two-step protocol across this state: claim_next_due or claim writes
 * who is firing, and record_result later stores the outcome and drops that claim. A claim left by
 * a process that has ended is turned into an interrupted run by the next claiming call.
 */
#include "runtime/coordination/cron_registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"
#include "support/time.h"

namespace runtime::cron_registry {

namespace {

// One table serves both directions: to_string looks names up here for writing, and the CronEntry
// table uses it to read "kind" back, so the two cannot drift apart.
constexpr auto kKinds = ::json::enumeration<CronKind>({
    {"cron", CronKind::cron},
    {"every", CronKind::every},
    {"at", CronKind::at},
});

// A clock set before 1970 gives 0 rather than wrapping to a huge unsigned number, which would make
// a timestamp lie far in the future.
std::uint64_t now_seconds(const support::time::Clock& clock) {
  const std::int64_t s = support::time::unix_seconds_with(clock);
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string not_found(std::string_view id) { return fmt::format("cron not found: {}", id); }

std::string cause(std::error_code ec) { return support::os_error_text(ec); }
std::string cause(int err) { return support::os_error_text(err); }

nlohmann::ordered_json claim_json(const std::optional<CronClaim>& c) {
  if (!c) return nullptr;
  return ::json::object().add("pid", c->pid).add("start_time", c->start_time).add("claimed_at", c->claimed_at).take();
}

// The keys must match those in CronEntry::json_table. Unknown keys are skipped on reading, so a
// key renamed only here would be written and then lost or reported missing at the next refresh.
nlohmann::ordered_json entry_json(const CronEntry& e) {
  return ::json::object()
      .add("cron_id", e.cron_id)
      .add("schedule", e.schedule)
      .add("prompt", e.prompt)
      .add_or_null("description", e.description)
      .add("enabled", e.enabled)
      .add("created_at", e.created_at)
      .add("updated_at", e.updated_at)
      .add_or_null("last_run_at", e.last_run_at)
      .add("run_count", e.run_count)
      .add_or_null("name", e.name)
      .add("kind", std::string(to_string(e.kind)))
      .add_or_null("tz", e.tz)
      .add_or_null("cwd", e.cwd)
      .add_or_null("next_run_at", e.next_run_at)
      .add_or_null("last_status", e.last_status)
      .add_or_null("last_error", e.last_error)
      .add("retry_count", e.retry_count)
      .add("max_retries", e.max_retries)
      .add("claim", claim_json(e.claim))
      .take();
}

// The id breaks ties, so entries made in the same second still have one fixed order. That order is
// by bytes, not by counter: with equal times, an id ending in "_10" sorts before one ending in
// "_9".
bool sorted_before(const CronEntry& a, const CronEntry& b) {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  return a.cron_id < b.cron_id;
}

// An flock held for one operation; released when it goes.
class StoreLock {
 public:
  StoreLock() = default;
  explicit StoreLock(support::Fd fd) : fd_(std::move(fd)) {}
  StoreLock(StoreLock&&) = default;
  StoreLock& operator=(StoreLock&&) = default;
  // An invalid descriptor means the store went unlocked, so there is nothing to release.
  ~StoreLock() {
    if (fd_.valid()) ::flock(fd_.get(), LOCK_UN);
  }

 private:
  support::Fd fd_;
};

// Opens and locks "<store>.lock". A folder that does not exist (nothing to
// read yet) or that this process may not write (nothing it could write
// either, so the write reports that) goes unlocked.
std::expected<StoreLock, std::string> lock_store(const std::filesystem::path& store, bool exclusive) {
  // The lock sits on a sibling file because persist replaces the store by rename. A lock on the
  // store itself would stay with the old inode, and the next process would lock a different one.
  const std::string lock_path = store.string() + ".lock";
  support::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT || err == EACCES || err == EROFS || err == EPERM) return StoreLock();
    return std::unexpected(fmt::format("lock crons.json: {}", cause(err)));
  }
  // A signal can interrupt the wait for another holder; only EINTR is retried, and other errors
  // end the operation.
  while (::flock(fd.get(), exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) return std::unexpected(fmt::format("lock crons.json: {}", cause(errno)));
  }
  return StoreLock(std::move(fd));
}

// Separates "no store yet", which is a normal empty start, from "a file is there but unusable",
// which persist must set aside instead of overwriting.
struct ReadResult {
  enum class State { missing, read, unreadable } state = State::missing;
  CronStoreDoc doc;
  std::string problem;  // unreadable: why
};

// Three checks in turn can make the store unreadable: the file read, the UTF-8 check and the JSON
// parse. Each leaves doc empty and puts its reason in problem, which later appears in
// unreadable_message.
ReadResult read_store(const std::filesystem::path& path) {
  ReadResult r;
  auto text = support::read_small_file(path);
  if (!text) {
    r.state = text.error().missing() ? ReadResult::State::missing : ReadResult::State::unreadable;
    r.problem = text.error().message();
    return r;
  }
  if (!support::text::is_valid_utf8(*text)) {
    r.state = ReadResult::State::unreadable;
    r.problem = "not UTF-8 text";
    return r;
  }
  auto doc = parse_store(*text);
  if (!doc) {
    r.state = ReadResult::State::unreadable;
    r.problem = doc.error();
    return r;
  }
  r.state = ReadResult::State::read;
  r.doc = std::move(*doc);
  return r;
}

// Makes `dir` and its missing parents, each open to its owner only; folders
// that exist keep their bits.
void create_private_dirs(const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  // Collected from the deepest folder upwards and created in reverse. For "/a/b/c" with only "/a"
  // present, the list is c, b, and b is made before c.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so without this check the walk would not end there.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have made the same folder between the stat
    // and this call.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return;
    }
  }
}

std::expected<void, std::string> write_synced(const std::filesystem::path& path, std::string_view bytes) {
  // Schedules are the user's own: readable by nobody else.
  support::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(cause(errno));
  // write may take only part of the bytes, so the view shrinks by what was written until nothing
  // is left.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(cause(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Flushed before the rename, so a crash leaves the old store or the new one.
  if (::fsync(fd.get()) != 0) return std::unexpected(cause(errno));
  // Closing can also report a write error, so its result counts before the caller renames the file
  // into place.
  if (const int err = fd.close(); err != 0) return std::unexpected(cause(err));
  return {};
}

}  // namespace

std::string_view to_string(CronKind kind) { return kKinds.name_of(kind); }

// Keys marked defaulted may be absent from the file: kind becomes cron, retry_count 0 and
// max_retries 3. The table is built once, on the first call.
const ::json::Table<CronEntry>& CronEntry::json_table() {
  using R = CronEntry;
  static const ::json::Table<R> table{
      "CronEntry",
      ::json::field("cron_id", &R::cron_id, ::json::text),
      ::json::field("schedule", &R::schedule, ::json::text),
      ::json::field("prompt", &R::prompt, ::json::text),
      ::json::field("description", &R::description, ::json::text),
      ::json::field("enabled", &R::enabled, ::json::boolean),
      ::json::field("created_at", &R::created_at, ::json::u64),
      ::json::field("updated_at", &R::updated_at, ::json::u64),
      ::json::field("last_run_at", &R::last_run_at, ::json::u64),
      ::json::field("run_count", &R::run_count, ::json::u64),
      ::json::field("name", &R::name, ::json::text),
      ::json::field("kind", &R::kind, kKinds).defaulted(CronKind::cron),
      ::json::field("tz", &R::tz, ::json::text),
      ::json::field("cwd", &R::cwd, ::json::text),
      ::json::field("next_run_at", &R::next_run_at, ::json::u64),
      ::json::field("last_status", &R::last_status, ::json::text),
      ::json::field("last_error", &R::last_error, ::json::text),
      ::json::field("retry_count", &R::retry_count, ::json::u32).defaulted(0),
      ::json::field("max_retries", &R::max_retries, ::json::u32).defaulted(3),
      ::json::field("claim", &R::claim, ::json::record<CronClaim>)};
  return table;
}

const ::json::Table<CronClaim>& CronClaim::json_table() {
  using R = CronClaim;
  static const ::json::Table<R> table{"CronClaim", ::json::field("pid", &R::pid, ::json::i64),
                                    ::json::field("start_time", &R::start_time, ::json::u64),
                                    ::json::field("claimed_at", &R::claimed_at, ::json::u64)};
  return table;
}

// All three keys have defaults, so a file holding just "{}" parses as an empty store with counter
// 0 instead of counting as unreadable.
const ::json::Table<CronStoreDoc>& CronStoreDoc::json_table() {
  using R = CronStoreDoc;
  static const ::json::Table<R> table{"CronStoreDoc", ::json::field("version", &R::version, ::json::u32).defaulted(0),
                                    ::json::field("counter", &R::counter, ::json::u64).defaulted(0),
                                    ::json::field("crons", &R::crons, ::json::records<CronEntry>).defaulted()};
  return table;
}

// The version is written as the constant 1, whatever doc.version holds. The counter is stored
// beside the entries so that removing the newest entry does not free its number.
std::string render_store(const CronStoreDoc& doc) {
  nlohmann::ordered_json crons = nlohmann::ordered_json::array();
  for (const CronEntry& e : doc.crons) crons.push_back(entry_json(e));
  return ::json::dump(::json::object().add("version", 1).add("counter", doc.counter).add("crons", std::move(crons)).take(),
                    ::json::Layout::pretty);
}

std::expected<CronStoreDoc, std::string> parse_store(std::string_view text) { return ::json::from_text<CronStoreDoc>(text); }

// Reads back the number that create_full put at the end of an id: "cron_6553f100_7" gives 7. Ids
// of another shape, such as "job", give 0, which has no effect in the maximum taken by refresh.
std::uint64_t entry_counter_hint(std::string_view cron_id) {
  const std::size_t underscore = cron_id.rfind('_');
  const std::string_view part = underscore == std::string_view::npos ? cron_id : cron_id.substr(underscore + 1);
  return support::text::parse_u64_decimal(part).value_or(0);
}

std::filesystem::path cron_store_path() {
  if (const char* v = std::getenv("VELLOQ_CRON_STORE"); v != nullptr && *v != '\0') return v;
  return runtime::config::default_config_home() / "crons.json";
}

// The state shared by all copies of a CronRegistry handle. mu guards entries, counter, unreadable
// and read_problem; path, clock, self and owner_gone are set in open_with and not changed
// afterwards.
struct CronRegistry::Inner {
  std::filesystem::path path;
  std::shared_ptr<const support::time::Clock> clock;
  support::process_owner::Owner self;
  OwnerGone owner_gone;
  std::mutex mu;
  // The transparent comparison lets find take a string_view without building a string for the
  // lookup.
  std::map<std::string, CronEntry, std::less<>> entries;
  std::uint64_t counter = 0;
  // Set by refresh when a file exists but cannot be used. entries is then empty, so persist has to
  // know that the file still holds something worth keeping.
  bool unreadable = false;
  std::string read_problem;

  std::uint64_t now() const { return now_seconds(*clock); }

  std::string unreadable_message() const {
    return fmt::format("cannot read the cron store {}: {}", path.string(), read_problem);
  }

  // The store as it is on disk now. The counter never goes back, so ids
  // stay fresh even when the file was replaced by an older copy.
  void refresh() {
    ReadResult r = read_store(path);
    // Cleared before the state is looked at, so a missing or unreadable store leaves no entries
    // from an earlier read. This also drops edits whose persist failed.
    entries.clear();
    unreadable = r.state == ReadResult::State::unreadable;
    read_problem = std::move(r.problem);
    if (r.state != ReadResult::State::read) return;
    counter = std::max(counter, r.doc.counter);
    for (CronEntry& e : r.doc.crons) {
      // The ids are checked as well as the stored counter. With a stored counter of 5 and an id
      // ending in "_9", counter becomes 9 and the next entry gets 10.
      counter = std::max(counter, entry_counter_hint(e.cron_id));
      // Copied first because the entry itself is moved into the map in the next statement. When an
      // id occurs twice in the file, the later entry wins.
      std::string id = e.cron_id;
      entries.insert_or_assign(std::move(id), std::move(e));
    }
  }

  // Returns copies in list order, so callers may change the map while walking the result, and the
  // store file comes out in the same order each time.
  std::vector<CronEntry> sorted(bool enabled_only) const {
    std::vector<CronEntry> out;
    out.reserve(entries.size());
    for (const auto& [id, e] : entries)
      if (!enabled_only || e.enabled) out.push_back(e);
    std::sort(out.begin(), out.end(), sorted_before);
    return out;
  }

  // Writes the whole map, not a single change, so it must run under the lock and after refresh;
  // otherwise it would erase what other processes wrote. On failure the edited map stays in memory
  // until the next refresh discards it.
  std::expected<void, std::string> persist() {
    CronStoreDoc doc{1, counter, sorted(false)};
    const std::string text = render_store(doc);
    if (const auto parent = path.parent_path(); !parent.empty()) {
      std::error_code ec;
      create_private_dirs(parent, ec);
      if (ec) return std::unexpected(fmt::format("create crons.json dir: {}", cause(ec)));
    }
    std::filesystem::path tmp = path;
    // The extension is replaced, not appended: "crons.json" gives "crons.json.tmp". It stays in
    // the store's folder, since rename cannot move a file across file systems.
    tmp.replace_extension("json.tmp");
    if (auto w = write_synced(tmp, text); !w) {
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("write crons.json: {}", w.error()));
    }
    // The old file is moved away only after the new one is completely written, so a full disk
    // leaves the unreadable store under its own name.
    if (unreadable) {
      if (auto kept = set_aside(); !kept) {
        ::unlink(tmp.c_str());
        return kept;
      }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return std::unexpected(fmt::format("rename crons.json: {}", cause(err)));
    }
    unreadable = false;
    return {};
  }

  // Keeps an unreadable store file, byte for byte, under a name of its own.
  std::expected<void, std::string> set_aside() {
    struct stat st {};
    // With no regular file at the path there is no content to keep, and this counts as success.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::string base = fmt::format("{}.corrupt-{}", path.string(), now());
    std::string kept = base;
    // rename would silently replace an existing file, so a free name is sought first. If
    // "crons.json.corrupt-1700000000" is taken, ".1" is added, then ".2" and so on.
    for (int n = 1; ::access(kept.c_str(), F_OK) == 0; ++n) kept = fmt::format("{}.{}", base, n);
    if (::rename(path.c_str(), kept.c_str()) != 0)
      return std::unexpected(fmt::format("set aside crons.json: {}", cause(errno)));
    std::fputs(fmt::format("velq: the cron store {} could not be read; it was kept as {}\n", path.string(), kept).c_str(),
               stderr);
    return {};
  }

  // One operation: the mutex, the store's lock, a fresh read, then `op`.
  template <class Op>
  auto locked(bool writes, Op&& op) -> decltype(op()) {
    std::lock_guard guard(mu);
    if (writes) {
      // The folder has to exist before lock_store runs. Otherwise opening the lock file gives
      // ENOENT and the first write to a new store would go unlocked.
      if (const auto parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        create_private_dirs(parent, ec);
        if (ec) return std::unexpected(fmt::format("create crons.json dir: {}", cause(ec)));
      }
    }
    // Declared after the mutex guard, so it is destroyed first: the file lock is released before
    // another thread can enter. Refreshing under the lock is what makes the read, change and write
    // one step for other processes.
    auto lock = lock_store(path, writes);
    if (!lock) return std::unexpected(lock.error());
    refresh();
    return op();
  }

  template <class Op>
  auto read_locked(Op&& op) {
    std::lock_guard guard(mu);
    // A store that cannot be locked is still read: reading changes nothing.
    auto lock = lock_store(path, false);
    refresh();
    return op();
  }

  // The pointer goes into the map and is good only within the current operation, since the next
  // refresh clears the entries.
  CronEntry* find(std::string_view id) {
    auto it = entries.find(id);
    return it == entries.end() ? nullptr : &it->second;
  }

  // This process's own claims count as live too; a caller that wants to allow them has to compare
  // the owner itself, as claim does.
  bool live_claim(const CronEntry& e) const { return e.claim && !owner_gone(e.claim->owner()); }

  // Every claim whose owner is gone becomes an interrupted occurrence. Not
  // persisted here: the caller writes once for all its changes.
  std::size_t settle_interrupted() {
    std::size_t settled = 0;
    const std::uint64_t t = now();
    for (auto& [id, e] : entries) {
      if (!e.claim || !owner_gone(e.claim->owner())) continue;
      // The run is dated to when it was claimed, as the moment its process ended is not known.
      // next_run_at and enabled are left as the claim set them.
      e.last_run_at = e.claim->claimed_at;
      ++e.run_count;
      e.last_status = std::string(kInterruptedStatus);
      e.last_error = fmt::format("the velq process that fired it (pid {}) ended before the run finished", e.claim->pid);
      e.updated_at = t;
      // Clearing the claim makes this happen once per occurrence; the next call finds nothing to
      // settle and run_count does not rise again.
      e.claim.reset();
      ++settled;
    }
    return settled;
  }

  CronClaim claim_now() const { return CronClaim{self.pid, self.start_time, now()}; }
};

CronRegistry CronRegistry::open(std::filesystem::path store) {
  // The system clock is a singleton that this pointer does not own, hence the deleter that does
  // nothing.
  static const std::shared_ptr<const support::time::Clock> system(&support::time::SystemClock::instance(),
                                                                   [](const support::time::Clock*) {});
  return open_with(std::move(store), system);
}

CronRegistry CronRegistry::open_with(std::filesystem::path store, std::shared_ptr<const support::time::Clock> clock) {
  return open_with(std::move(store), std::move(clock), support::process_owner::current(),
                   [](const support::process_owner::Owner& o) { return support::process_owner::gone(o); });
}

CronRegistry CronRegistry::open_with(std::filesystem::path store, std::shared_ptr<const support::time::Clock> clock,
                                     support::process_owner::Owner self, OwnerGone owner_gone) {
  auto inner = std::make_shared<Inner>();
  inner->path = std::move(store);
  inner->clock = std::move(clock);
  inner->self = self;
  inner->owner_gone = std::move(owner_gone);
  return CronRegistry(std::move(inner));
}

std::expected<CronEntry, std::string> CronRegistry::create_full(CronCreateRequest request) {
  return inner_->locked(true, [&]() -> std::expected<CronEntry, std::string> {
    Inner& in = *inner_;
    // Taken after the refresh, so it is above each number already in the file. If persist fails
    // the number stays used in this process, which leaves a gap but no duplicate.
    const std::uint64_t n = ++in.counter;
    const std::uint64_t now = in.now();
    CronEntry e;
    // At time 1700000000 with counter 7 the id is "cron_6553f100_7".
    e.cron_id = fmt::format("cron_{:08x}_{}", now, n);
    e.schedule = std::move(request.schedule);
    e.prompt = std::move(request.prompt);
    e.description = std::move(request.description);
    e.enabled = true;
    e.created_at = e.updated_at = now;
    e.name = std::move(request.name);
    e.kind = request.kind;
    e.tz = std::move(request.tz);
    e.cwd = std::move(request.cwd);
    // Stores a copy, because persist writes from the map while e is still needed as the return
    // value. next_run_at is still empty, so the entry is not due until set_next_run gives it a
    // time.
    in.entries.insert_or_assign(e.cron_id, e);
    if (auto w = in.persist(); !w) return std::unexpected(w.error());
    return e;
  });
}

std::expected<CronEntry, std::string> CronRegistry::create(std::string schedule, std::string prompt,
                                                           std::optional<std::string> description) {
  // The values are matched by position, and name, tz and cwd share one type. Reordering the fields
  // of CronCreateRequest would misplace them without a compile error.
  return create_full({std::move(schedule), std::move(prompt), std::move(description), std::nullopt, std::nullopt,
                      std::nullopt, CronKind::cron});
}

std::expected<void, std::string> CronRegistry::set_enabled(std::string_view id, bool enabled) {
  return inner_->locked(true, [&]() -> std::expected<void, std::string> {
    CronEntry* e = inner_->find(id);
    if (e == nullptr) return std::unexpected(not_found(id));
    // next_run_at is left alone, so an entry enabled again with a time already past is due at the
    // next claim_next_due.
    e->enabled = enabled;
    if (enabled) e->retry_count = 0;
    e->updated_at = inner_->now();
    return inner_->persist();
  });
}

std::expected<void, std::string> CronRegistry::disable(std::string_view id) { return set_enabled(id, false); }

std::expected<void, std::string> CronRegistry::set_next_run(std::string_view id, std::optional<std::uint64_t> at) {
  return inner_->locked(true, [&]() -> std::expected<void, std::string> {
    CronEntry* e = inner_->find(id);
    if (e == nullptr) return std::unexpected(not_found(id));
    e->next_run_at = at;
    return inner_->persist();
  });
}

std::expected<void, std::string> CronRegistry::record_result(std::string_view id, std::string_view status,
                                                             std::optional<std::string> error,
                                                             std::optional<std::uint64_t> next) {
  return inner_->locked(true, [&]() -> std::expected<void, std::string> {
    CronEntry* e = inner_->find(id);
    if (e == nullptr) return std::unexpected(not_found(id));
    const std::uint64_t now = inner_->now();
    // Any other status is recorded without counting as a run, and retry_count keeps its value.
    if (status == "ok" || status == "error") {
      e->last_run_at = now;
      ++e->run_count;
      e->retry_count = 0;
    }
    e->last_status = std::string(status);
    // An absent error clears the previous one, and an absent `next` below likewise leaves the
    // entry with no due time.
    e->last_error = std::move(error);
    e->next_run_at = next;
    e->updated_at = now;
    // A claim held by another process stays, since that process is still to report its own
    // outcome.
    if (e->claim && e->claim->owner() == inner_->self) e->claim.reset();
    return inner_->persist();
  });
}

// `next` runs while the mutex and the store's lock are held, so it must not call back into this
// registry. The `now` passed in decides what is due; the claim is stamped from the registry's own
// clock.
std::expected<std::optional<CronEntry>, std::string> CronRegistry::claim_next_due(
    std::uint64_t now, const std::function<std::optional<std::uint64_t>(const CronEntry&)>& next) {
  return inner_->locked(true, [&]() -> std::expected<std::optional<CronEntry>, std::string> {
    Inner& in = *inner_;
    // Nothing is due in a store that cannot be read, and nothing is written
    // over it: the caller says so, every time it looks.
    if (in.unreadable) return std::unexpected(in.unreadable_message());
    const bool settled = in.settle_interrupted() > 0;
    // Picks the first due entry in list order, not the one longest overdue. With now at 1000 and
    // entries A, B and C due at 1200, 990 and 900, B is taken, and C waits for the next call.
    for (const CronEntry& candidate : in.sorted(false)) {
      // An entry without next_run_at is not due at any time.
      if (!candidate.enabled || !candidate.next_run_at || *candidate.next_run_at > now) continue;
      if (in.live_claim(candidate)) continue;
      CronEntry* e = in.find(candidate.cron_id);
      // `next` gets the untouched copy, so it still sees the due time being claimed. The following
      // occurrence is fixed before the firing starts, so a crash during the run does not make this
      // one due again.
      e->next_run_at = next(candidate);
      e->claim = in.claim_now();
      if (e->kind == CronKind::at) {
        e->enabled = false;
        e->updated_at = in.now();
      }
      if (auto w = in.persist(); !w) return std::unexpected(w.error());
      // The caller gets the copy from the sorted list: interrupted runs are already settled in it,
      // but it has no new claim and keeps the old next_run_at.
      return candidate;
    }
    // Reached only when nothing was claimed; otherwise the persist in the loop has already written
    // the settled entries.
    if (settled) {
      if (auto w = in.persist(); !w) return std::unexpected(w.error());
    }
    return std::nullopt;
  });
}

std::expected<CronEntry, std::string> CronRegistry::claim(std::string_view id) {
  return inner_->locked(true, [&]() -> std::expected<CronEntry, std::string> {
    Inner& in = *inner_;
    // What was settled is written even when this claim is refused.
    const bool settled = in.settle_interrupted() > 0;
    auto refuse = [&](std::string why) -> std::expected<CronEntry, std::string> {
      // The write's result is dropped because the caller is owed the reason for the refusal. If it
      // fails, the stale claims are still in the file and the next claiming call settles them
      // again.
      if (settled) (void)in.persist();
      return std::unexpected(std::move(why));
    };
    CronEntry* e = in.find(id);
    if (e == nullptr) return refuse(not_found(id));
    // A claim of this same process does not refuse; it is replaced by a new one with the current
    // time.
    if (in.live_claim(*e) && e->claim->owner() != in.self)
      return refuse(fmt::format("cron {} is already being fired by pid {}", id, e->claim->pid));
    // Copied after settling and before the new claim. Unlike claim_next_due, this path leaves
    // next_run_at and enabled as they are.
    const CronEntry before = *e;
    e->claim = in.claim_now();
    if (auto w = in.persist(); !w) return std::unexpected(w.error());
    return before;
  });
}

// Returns a copy, because the map entry does not outlive the next refresh.
std::optional<CronEntry> CronRegistry::get(std::string_view id) const {
  return inner_->read_locked([&]() -> std::optional<CronEntry> {
    const CronEntry* e = inner_->find(id);
    if (e == nullptr) return std::nullopt;
    return *e;
  });
}

std::size_t CronRegistry::len() const {
  return inner_->read_locked([&] { return inner_->entries.size(); });
}

std::vector<CronEntry> CronRegistry::list(bool enabled_only) const {
  return inner_->read_locked([&] { return inner_->sorted(enabled_only); });
}

std::expected<std::vector<CronEntry>, std::string> CronRegistry::list_checked(bool enabled_only) const {
  return inner_->read_locked([&]() -> std::expected<std::vector<CronEntry>, std::string> {
    // The flag describes the read just made under the same mutex, so the error matches the file as
    // this call found it.
    if (inner_->unreadable) return std::unexpected(inner_->unreadable_message());
    return inner_->sorted(enabled_only);
  });
}

std::expected<CronEntry, std::string> CronRegistry::remove(std::string_view id) {
  return inner_->locked(true, [&]() -> std::expected<CronEntry, std::string> {
    auto it = inner_->entries.find(id);
    if (it == inner_->entries.end()) return std::unexpected(not_found(id));
    // Moved out before the erase destroys the node. A claim on the entry does not prevent removal;
    // a later record_result for that id then reports it as not found.
    CronEntry removed = std::move(it->second);
    inner_->entries.erase(it);
    if (auto w = inner_->persist(); !w) return std::unexpected(w.error());
    return removed;
  });
}

// Takes no lock: the path is fixed when the registry is opened. The reference lasts as long as
// some handle keeps the shared state alive.
const std::filesystem::path& CronRegistry::path() const { return inner_->path; }

CronRegistry& global_cron_registry() {
  // C++ makes this initialization run once even with several threads calling. The store path is
  // read at that moment, so a later change of the environment variable has no effect on this
  // registry.
  static CronRegistry registry = CronRegistry::open(cron_store_path());
  return registry;
}

}  // namespace runtime::cron_registry
