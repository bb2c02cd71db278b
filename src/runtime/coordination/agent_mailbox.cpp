/*
 * Keeps one JSON-lines file per recipient and moves envelopes in and out of it. An append checks
 * the recipient, fills in defaults, renders the line and only then takes two locks, a mutex for
 * the threads of this process and an flock for other processes. Reading takes neither lock; it
 * loads the whole file and passes over lines that do not parse. Parsing follows json_table while
 * render_envelope names the keys itself, so a new field has to be added in both places.
 */
#include "runtime/coordination/agent_mailbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/object_builder.h"
#include "json/write.h"
#include "support/fd.h"
#include "support/os_error.h"
#include "support/text.h"
#include "support/time.h"

namespace runtime::agent_mailbox {

namespace {

// One mutex serves all recipients, so appends to different mailboxes in this process also wait for
// each other. It is built on the first call, which the language makes thread-safe.
std::mutex& write_lock() {
  static std::mutex mu;
  return mu;
}

std::string invalid_recipient(std::string_view name) { return fmt::format("invalid mailbox recipient: {}", name); }

// Writes all of `bytes`; an interrupted write is retried, one that accepts
// nothing is an error.
std::expected<void, int> write_all(int fd, std::string_view bytes) {
  // After a short write only the unwritten tail stays in view: if 10 of 25 bytes were accepted,
  // the next round offers the remaining 15.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // A write of zero bytes sets no errno, so EIO is reported in its place; retrying could loop
    // forever.
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Whether a non-empty file's last byte is something other than a line feed.
bool ends_torn(int fd) {
  struct stat st {};
  // An empty file has no last byte, and the offset below would be -1. A failed fstat also counts
  // as not torn.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return false;
  char last = '\n';
  // pread looks at the last byte without moving the file position. If it fails, the answer is "not
  // torn" and the append goes on as usual.
  return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
}

}  // namespace

const ::json::Table<MailboxEnvelope>& MailboxEnvelope::json_table() {
  using R = MailboxEnvelope;
  static const ::json::Table<R> table{"MailboxEnvelope",
                                      ::json::field("from", &R::from, ::json::text),
                                      ::json::field("to", &R::to, ::json::text),
                                      ::json::field("text", &R::text, ::json::text),
                                      ::json::field("summary", &R::summary, ::json::text),
                                      ::json::field("timestamp", &R::timestamp, ::json::u64),
                                      ::json::field("color", &R::color, ::json::text),
                                      ::json::field("kind", &R::kind, ::json::text),
                                      ::json::field("request_id", &R::request_id, ::json::text)};
  return table;
}

std::string render_envelope(const MailboxEnvelope& e) {
  return ::json::dump(::json::object()
                          .add("from", e.from)
                          .add("to", e.to)
                          .add("text", e.text)
                          .add_if("summary", e.summary)
                          .add("timestamp", e.timestamp)
                          .add_if("color", e.color)
                          .add("kind", e.kind)
                          .add_if("request_id", e.request_id)
                          .take());
}

std::optional<MailboxEnvelope> parse_envelope(std::string_view line) {
  auto read = ::json::from_text<MailboxEnvelope>(line);
  if (!read) return std::nullopt;
  return std::move(*read);
}

std::filesystem::path mailbox_dir(const std::filesystem::path& workspace) { return workspace / ".velloq-inbox"; }

std::filesystem::path mailbox_path(const std::filesystem::path& workspace, std::string_view recipient) {
  return mailbox_dir(workspace) / (std::string(recipient) + ".jsonl");
}

bool is_valid_recipient(std::string_view recipient) {
  // all_of is true for an empty range, so the empty name needs its own test.
  if (recipient.empty()) return false;
  // The ranges are compared directly because isalnum depends on the locale. A dot or a slash fails
  // here, which rules out names such as "..".
  return std::all_of(recipient.begin(), recipient.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::expected<std::filesystem::path, std::string> append_envelope(const std::filesystem::path& workspace,
                                                                  std::string_view recipient,
                                                                  MailboxEnvelope envelope) {
  // The name is checked before anything touches the disk, so a refused recipient leaves no folder
  // or file behind.
  if (!is_valid_recipient(recipient)) return std::unexpected(invalid_recipient(recipient));
  if (envelope.timestamp == 0) {
    const std::int64_t now = support::time::unix_seconds();
    // A clock set before 1970 gives a negative number; it becomes 0 here instead of wrapping to a
    // huge unsigned value.
    envelope.timestamp = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  }
  if (envelope.to.empty()) envelope.to = std::string(recipient);

  const std::filesystem::path dir = mailbox_dir(workspace);
  {
    std::error_code ec;
    // The parents as the umask has them; only the mailbox folder is private.
    if (dir.has_parent_path() && !dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST is the normal outcome from the second append on, and also when another process made
    // the folder first.
    if (!ec && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ec = std::error_code(errno, std::generic_category());
    if (ec) return std::unexpected("create mailbox dir: " + support::os_error_text(ec));
  }
  // The line is completed, line feed included, before the locks are taken, so they are held only
  // for the file work.
  std::string line = render_envelope(envelope);
  line += '\n';

  const std::filesystem::path path = mailbox_path(workspace, recipient);
  std::lock_guard guard(write_lock());
  // Read and write: the last byte is looked at before appending.
  support::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid())
    return std::unexpected(fmt::format("open mailbox {}: {}", path.string(), support::os_error_text(errno)));
  // Other velq processes append to the same files.
  while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
  }
  // This has to come after the flock, since another process could otherwise append between the
  // look and the write. A file ending in a cut-off {"from":"a gets a line feed first, so the
  // fragment becomes a line of its own that read_all skips.
  if (ends_torn(fd.get())) line.insert(line.begin(), '\n');
  auto written = write_all(fd.get(), line);
  ::flock(fd.get(), LOCK_UN);
  // Closing can still report a write error, so its result is kept and checked. A failure of the
  // write itself is reported first.
  const int closed = fd.close();
  if (!written)
    return std::unexpected(fmt::format("write mailbox {}: {}", path.string(), support::os_error_text(written.error())));
  if (closed != 0)
    return std::unexpected(fmt::format("write mailbox {}: {}", path.string(), support::os_error_text(closed)));
  return path;
}

std::expected<std::vector<MailboxEnvelope>, std::string> read_all(const std::filesystem::path& workspace,
                                                                  std::string_view recipient) {
  if (!is_valid_recipient(recipient)) return std::unexpected(invalid_recipient(recipient));
  const std::filesystem::path path = mailbox_path(workspace, recipient);
  std::vector<MailboxEnvelope> out;
  struct stat st {};
  // Testing with stat first lets a mailbox nobody has written to count as empty, while a failing
  // open below is an error.
  if (::stat(path.c_str(), &st) != 0) return out;

  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("read mailbox {}: {}", path.string(), why));
  };
  support::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail(support::os_error_text(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(support::os_error_text(errno));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // The check covers the whole file: one invalid byte sequence fails the read, whereas a line with
  // bad JSON is merely skipped.
  if (!support::text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");

  std::string_view rest = text;
  while (!rest.empty()) {
    // Without a further line feed lf is npos, so substr takes all that is left and the loop ends
    // after this line.
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = support::text::trim_unicode_ws(line);
    if (line.empty()) continue;
    // Skipped lines leave no gap in the result, so an index counts valid envelopes, not file
    // lines. The coordinator's consumed count is such an index and relies on the same lines being
    // skipped on every read.
    if (auto envelope = parse_envelope(line)) out.push_back(std::move(*envelope));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> list_recipients(const std::filesystem::path& workspace) {
  const std::filesystem::path dir = mailbox_dir(workspace);
  std::vector<std::string> names;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::unexpected("read mailbox dir: " + support::os_error_text(ec));
  // When increment fails it sets ec and turns the iterator into the end iterator, so the loop
  // stops and the error is picked up after it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kExt = ".jsonl";
    // The size test drops a file named just ".jsonl", whose stem would be empty. The stem is not
    // held against is_valid_recipient: "a.b.jsonl" is listed as "a.b", a name read_all refuses.
    if (name.size() <= kExt.size() || !name.ends_with(kExt) || !support::text::is_valid_utf8(name)) continue;
    names.push_back(name.substr(0, name.size() - kExt.size()));
  }
  if (ec) return std::unexpected("read mailbox dir entry: " + support::os_error_text(ec));
  // Directory iteration has no defined order, so sorting is what makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace runtime::agent_mailbox
