/*
 * Passes worker notifications to the coordinator through its mailbox and remembers how many
 * envelopes have been dealt with. emit records the sender and appends; drain takes a mutex and a
 * file lock, reads the whole mailbox and picks out what lies beyond the stored count. The Drained
 * it returns keeps both locks until commit stores the new count or the object is destroyed.
 * Without a commit the count stays as it was, and the next drain offers the same texts again.
 * Because the count is a position among the valid envelopes, the mailbox must only ever grow.
 */
#include "runtime/coordination/coordinator_notification.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "runtime/coordination/agent_mailbox.h"
#include "runtime/coordination/coordinator_mode.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"

namespace runtime::coordinator_notification {

namespace {

constexpr std::string_view kRecipient = "coordinator";
constexpr std::string_view kKind = "task_notification";

// Sender ids live in memory only and are never removed, so a restarted process does not recognise
// its earlier workers' lines. The transparent comparator lets find take a string_view without
// building a string.
struct Senders {
  std::mutex mu;
  std::set<std::string, std::less<>> ids;
};

Senders& senders() {
  static Senders s;
  return s;
}

// Kept apart from the senders' mutex because drain holds this one while is_local_sender locks the
// other. It also means emit need not wait for an open drain.
std::mutex& drain_mutex() {
  static std::mutex mu;
  return mu;
}

std::filesystem::path consumed_path(const std::filesystem::path& workspace) {
  return agent_mailbox::mailbox_dir(workspace) / "coordinator.consumed";
}

// The flock of one drain on "coordinator.lock"; no lock when the mailbox
// folder does not exist yet (then there is nothing to drain either).
std::expected<support::Fd, std::string> lock_inbox(const std::filesystem::path& workspace) {
  const std::filesystem::path path = agent_mailbox::mailbox_dir(workspace) / "coordinator.lock";
  support::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // With O_CREAT a missing file is no error, so ENOENT points to the missing folder. The empty
    // Fd counts as success, and drain then finds no envelopes.
    if (errno == ENOENT) return support::Fd();
    return std::unexpected("lock coordinator inbox: " + support::os_error_text(errno));
  }
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected("lock coordinator inbox: " + support::os_error_text(errno));
  }
  // An flock belongs to the open file, so it lasts until this descriptor is closed; the caller has
  // to keep it for as long as the lock is needed.
  return fd;
}

std::expected<void, std::string> write_consumed(const std::filesystem::path& workspace, std::uint64_t count) {
  const std::filesystem::path dir = agent_mailbox::mailbox_dir(workspace);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("mkdir mailbox: " + support::os_error_text(ec));
  const std::filesystem::path path = consumed_path(workspace);
  // The temporary sits in the same folder because rename cannot cross file systems. Its fixed name
  // relies on the caller holding the drain lock, so that two writers do not share it.
  const std::filesystem::path tmp = dir / "coordinator.consumed.tmp";
  // The error number arrives by value, before unlink can change errno.
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(fmt::format("write consumed offset {}: {}", path.string(), support::os_error_text(err)));
  };
  support::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(errno);
  const std::string text = std::to_string(count);
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // The file is closed before the rename so that a late write error leaves the old count in place.
  if (const int err = fd.close(); err != 0) return fail(err);
  // The rename swaps the file in one step, so a reader sees the old number or the new one, never a
  // part of it such as "1" out of "12".
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace

// Everything an open drain owns. Members are destroyed in reverse order, so the file lock goes
// before the mutex; keep guard declared ahead of lock. The mutex must be released by the thread
// that took it, so a Drained has to end on the thread that called drain.
struct Drained::Held {
  std::unique_lock<std::mutex> guard;
  support::Fd lock;
  std::filesystem::path workspace;
  std::vector<std::string> texts;
  std::uint64_t read_count = 0;
};

Drained::Drained(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Held to destroy it.
Drained::~Drained() = default;
Drained::Drained(Drained&&) noexcept = default;
Drained& Drained::operator=(Drained&&) noexcept = default;

// Needs a live held_: it must not be called after commit or on a moved-from object.
const std::vector<std::string>& Drained::texts() const { return held_->texts; }

std::expected<void, std::string> Drained::commit() {
  // After a commit or a move there is nothing left to store, so a further call succeeds without
  // doing anything.
  if (!held_) return {};
  // The count is written while both locks are still held. If that fails they are released all the
  // same, and the texts come up again in the next drain.
  auto written = write_consumed(held_->workspace, held_->read_count);
  held_.reset();  // the flock, then the mutex
  return written;
}

std::expected<void, std::string> emit(const std::filesystem::path& workspace, std::string_view from,
                                      std::string_view text) {
  if (!coordinator_mode::is_coordinator_mode()) return {};
  {
    // The sender is recorded before the line is appended. The other way round, a drain in between
    // could read the line, take its sender for a foreign one and count it as handled. The block
    // ends before the file work, so the mutex is held only briefly.
    std::lock_guard guard(senders().mu);
    senders().ids.emplace(from);
  }
  agent_mailbox::MailboxEnvelope envelope;
  envelope.from = std::string(from);
  envelope.to = std::string(kRecipient);
  envelope.text = std::string(text);
  envelope.kind = std::string(kKind);
  auto appended = agent_mailbox::append_envelope(workspace, kRecipient, std::move(envelope));
  if (!appended) return std::unexpected(appended.error());
  return {};
}

bool is_local_sender(std::string_view from) {
  std::lock_guard guard(senders().mu);
  return senders().ids.find(from) != senders().ids.end();
}

std::uint64_t read_consumed(const std::filesystem::path& workspace) {
  auto text = support::read_small_file(consumed_path(workspace));
  // Falling back to 0 means notifications may be repeated, but none are lost.
  if (!text) return 0;
  return support::text::parse_u64_decimal(support::text::trim_unicode_ws(*text)).value_or(0);
}

std::expected<std::optional<Drained>, std::string> drain(const std::filesystem::path& workspace) {
  if (!coordinator_mode::is_coordinator_mode()) return std::nullopt;
  auto held = std::make_unique<Drained::Held>();
  // Waits until any other Drained in this process is committed or gone. The mutex is not
  // recursive, so a thread must not drain again while it still holds one.
  held->guard = std::unique_lock<std::mutex>(drain_mutex());
  auto lock = lock_inbox(workspace);
  if (!lock) return std::unexpected(lock.error());
  held->lock = std::move(*lock);

  auto envelopes = agent_mailbox::read_all(workspace, kRecipient);
  if (!envelopes) return std::unexpected(envelopes.error());
  const std::uint64_t n = envelopes->size();
  const std::uint64_t count = read_consumed(workspace);
  // Returning here, as on the error paths above, destroys held and so frees both locks.
  if (count >= n) return std::nullopt;
  // With a count of 3 and 5 envelopes, indexes 3 and 4 are examined.
  for (std::size_t i = static_cast<std::size_t>(count); i < envelopes->size(); ++i) {
    auto& e = (*envelopes)[i];
    if (e.kind == kKind && is_local_sender(e.from)) held->texts.push_back(std::move(e.text));
  }
  held->workspace = workspace;
  // The count covers passed-over envelopes too, so they are not examined again. It is the size as
  // read above: lines appended since then wait for the next drain.
  held->read_count = n;
  return Drained(std::move(held));
}

std::string format_drain_batch(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    out += t;
    out += "\n\n";
  }
  return out;
}

}  // namespace runtime::coordinator_notification
