/*
 * Writes telemetry events as JSON lines to a log file that is rotated by size. Opening picks a
 * path from the environment, creates its directories and hands out one shared sink per path; if
 * that fails, a caller can get a disabled sink whose descriptor is -1 and which drops every event.
 * Recording flattens an event into a name, a session id and attributes, serialises them without
 * the lock, then takes the sink's mutex to rotate if needed and to append. That mutex guards the
 * descriptor and the error writer, and rotation and error reports run while it is held.
 */
#include "telemetry/log_sink.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "json/object_builder.h"
#include "json/write.h"
#include "support/overload.h"
#include "support/text.h"
#include "support/time.h"
#include "telemetry/events.h"

namespace telemetry {
namespace {

LogSinkError os_error(int err, std::string_view what = {}) {
  std::error_code code(err, std::system_category());
  // The code's own message stands alone when `what` is empty, otherwise it follows `what` and a
  // colon.
  return LogSinkError{code, what.empty() ? code.message() : std::string(what) + ": " + code.message()};
}

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> account_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system sets no limit; 16384 bytes are used then. The strings in `pw`
  // point into this buffer, so the result is copied out before returning.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr || pw.pw_dir == nullptr ||
      pw.pw_dir[0] == '\0') {
    return std::nullopt;
  }
  return std::string(pw.pw_dir);
}

// Creates each missing directory of `dir` with mode 0700.
std::expected<void, LogSinkError> create_dirs(const std::filesystem::path& dir) {
  // A bare file name has an empty parent path, and nothing needs creating for it.
  if (dir.empty()) return {};
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // Tries every prefix in turn, for "/a/b" first "/", then "/a", then "/a/b". EEXIST is accepted
    // at each step, so existing directories keep their mode and a concurrent creator does no harm.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  // EEXIST is also what mkdir reports for a plain file, so the final path is checked to be a
  // directory.
  if (!S_ISDIR(st.st_mode)) return std::unexpected(os_error(ENOTDIR));
  return {};
}

// Opens for appending, creating the file owner-only; an existing file of ours
// that others can read is narrowed to 0600.
int open_log_file(const std::filesystem::path& path) {
  // O_APPEND puts each write at the current end of the file, even with several descriptors open on
  // it. The mode given here only matters when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fd;
  struct stat st {};
  // Devices, pipes and files of another user keep their mode; the check goes through the
  // descriptor, so it concerns the very file that was opened.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    ::fchmod(fd, 0600);
  }
  return fd;
}

bool path_exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// The override is used as it stands, while the default is built below the home directory:
// HOME=/home/me gives /home/me/.orvane/logs/velq.log. An empty HOME counts as unset and falls back
// to the account database.
std::expected<std::filesystem::path, LogSinkError> log_path_with(const EnvLookup& env) {
  if (auto p = env("VELQ_LOG_PATH"); p && support::text::is_valid_utf8(*p)) return std::filesystem::path(*p);
  std::optional<std::string> home = env("HOME");
  if (!home || home->empty()) home = account_home();
  if (!home) {
    return std::unexpected(
        LogSinkError{std::make_error_code(std::errc::no_such_file_or_directory), "Could not determine home directory"});
  }
  const auto child = env("HALDRAK_CHILD_PROCESS");
  // Only the variable's presence and its being valid UTF-8 count, not what it says.
  const bool is_child = child && support::text::is_valid_utf8(*child);
  return std::filesystem::path(*home) / ".orvane" / "logs" / (is_child ? "quennet.log" : "velq.log");
}

std::string_view level_of(const TelemetryEvent& event) {
  // These numbers are positions in TelemetryEvent::Variant: 2 is HttpRequestFailed, 3 and 4 are
  // the two debug events. Reordering the variant or inserting an alternative before them shifts
  // the levels without a compile error.
  switch (event.value.index()) {
    case 2: return "warn";
    case 3:
    case 4: return "debug";
    default: return "info";
  }
}

EventInfo extract_event_info(const TelemetryEvent& event) {
  using nlohmann::json;
  // Copies the map, and replaces anything but an object with an empty one, because assigning by
  // key to an array or a scalar makes nlohmann::json throw.
  auto base = [](const ::json::Value& v) {
    const json& m = v.get();
    return m.is_object() ? m : json::object();
  };
  return std::visit(
      support::Overload{
          [&](const HttpRequestStarted& e) {
            // The free-form attributes go in first, so the event's own fields win when a key such
            // as "status" or "path" appears in both.
            json a = base(e.attributes);
            a["request_id"] = e.request_id;
            a["attempt"] = e.attempt;
            a["method"] = e.method;
            a["path"] = e.path;
            a["timestamp_ms"] = e.timestamp_ms;
            return EventInfo{e.session_id, "request_started", std::move(a)};
          },
          [&](const HttpRequestSucceeded& e) {
            json a = base(e.attributes);
            a["request_id"] = e.request_id;
            a["attempt"] = e.attempt;
            a["method"] = e.method;
            a["path"] = e.path;
            a["status"] = e.status;
            a["start_timestamp_ms"] = e.start_timestamp_ms;
            a["end_timestamp_ms"] = e.end_timestamp_ms;
            a["duration_ms"] = e.duration_ms;
            // An absent optional leaves its key out instead of writing null.
            if (e.provider_request_id) a["provider_request_id"] = *e.provider_request_id;
            return EventInfo{e.session_id, "request_succeeded", std::move(a)};
          },
          [&](const HttpRequestFailed& e) {
            json a = base(e.attributes);
            a["request_id"] = e.request_id;
            a["attempt"] = e.attempt;
            a["method"] = e.method;
            a["path"] = e.path;
            a["error"] = e.error;
            a["retryable"] = e.retryable;
            a["start_timestamp_ms"] = e.start_timestamp_ms;
            a["end_timestamp_ms"] = e.end_timestamp_ms;
            a["duration_ms"] = e.duration_ms;
            return EventInfo{e.session_id, "request_failed", std::move(a)};
          },
          [&](const HttpRequestDebug& e) {
            json a = json::object();
            a["request_id"] = e.request_id;
            a["timestamp_ms"] = e.timestamp_ms;
            a["url"] = e.url;
            a["method"] = e.method;
            a["headers"] = base(e.headers);
            a["body"] = e.body.get();
            return EventInfo{e.session_id, "request_debug", std::move(a)};
          },
          [&](const HttpResponseDebug& e) {
            json a = json::object();
            a["request_id"] = e.request_id;
            a["timestamp_ms"] = e.timestamp_ms;
            a["status"] = e.status;
            a["headers"] = base(e.headers);
            a["body"] = e.body.get();
            return EventInfo{e.session_id, "response_debug", std::move(a)};
          },
          [&](const ResponseUsage& e) {
            json a = json::object();
            a["request_id"] = e.request_id;
            a["timestamp_ms"] = e.timestamp_ms;
            a["input_tokens"] = e.input_tokens;
            a["output_tokens"] = e.output_tokens;
            a["cache_creation_input_tokens"] = e.cache_creation_input_tokens;
            a["cache_read_input_tokens"] = e.cache_read_input_tokens;
            if (e.cost_units) a["cost_units"] = *e.cost_units;
            if (e.cost_currency) a["cost_currency"] = *e.cost_currency;
            return EventInfo{e.session_id, "response_usage", std::move(a)};
          },
          [&](const AnalyticsEvent& e) {
            json a = base(e.properties);
            a["namespace"] = e.namespace_;
            a["action"] = e.action;
            // Analytics events carry no session, so the line's session_id is an empty string.
            return EventInfo{std::string(), "event", std::move(a)};
          },
          [&](const TraceRecord& e) { return EventInfo{e.session_id, e.name, base(e.attributes)}; },
          [&](const SessionStarted& e) {
            json a = json::object();
            a["version"] = e.version;
            a["cwd"] = e.cwd;
            a["mode"] = e.mode;
            a["model"] = e.model;
            return EventInfo{e.session_id, "session_started", std::move(a)};
          },
          [&](const SessionEnded& e) {
            json a = json::object();
            a["total_turns"] = e.total_turns;
            a["total_input_tokens"] = e.total_input_tokens;
            a["total_output_tokens"] = e.total_output_tokens;
            a["duration_ms"] = e.duration_ms;
            return EventInfo{e.session_id, "session_ended", std::move(a)};
          },
      },
      event.value);
}

// Names are compared without regard to case but written as given; when a name repeats exactly, the
// last value stays. " Bearer abc" becomes "Bearer ... (hidden)", while a value without that exact
// prefix is replaced entirely.
nlohmann::json mask_sensitive_headers(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // A fixed mask: no character of a key, nor its length, reaches the log.
  constexpr std::string_view kHidden = "... (hidden)";
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, value] : pairs) {
    const std::string lower = support::text::to_ascii_lower(name);
    if (lower != "authorization" && lower != "x-api-key") {
      out[name] = value;
      continue;
    }
    std::string_view secret = support::text::trim_unicode_ws(value);
    std::string masked;
    if (secret.starts_with("Bearer ")) {
      masked = "Bearer ";
      secret.remove_prefix(7);
    }
    masked += kHidden;
    out[name] = masked;
  }
  return out;
}

// ---- the sink ---------------------------------------------------------------

std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> QuennetLogSink::open() { return open_with(process_env); }

std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> QuennetLogSink::open_with(const EnvLookup& env) {
  auto path = log_path_with(env);
  if (!path) return std::unexpected(path.error());
  return shared_at(*path);
}

std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> QuennetLogSink::shared_at(
    const std::filesystem::path& path) {
  // Every session and model client of the process (an ACP server holds many)
  // writes through one descriptor per log file, and all of them see its
  // rotation. The file closes when the last user lets go.
  static std::mutex mu;
  // Weak pointers keep the map from holding a file open. Keys are compared as paths, not as files,
  // so a symlink to the same log gets a sink of its own.
  static std::map<std::filesystem::path, std::weak_ptr<QuennetLogSink>> open_sinks;
  std::lock_guard lock(mu);
  std::weak_ptr<QuennetLogSink>& slot = open_sinks[path];
  // The lock is held through the open below, so two threads asking for one path cannot both open
  // it. A failed open leaves the slot empty, and the next call tries again.
  if (auto live = slot.lock()) return live;
  auto sink = open_at(path);
  if (sink) slot = *sink;
  return sink;
}

std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> QuennetLogSink::open_at(
    const std::filesystem::path& path) {
  if (auto made = create_dirs(path.parent_path()); !made) return std::unexpected(made.error());
  const int fd = open_log_file(path);
  if (fd < 0) return std::unexpected(os_error(errno));
  return std::shared_ptr<QuennetLogSink>(new QuennetLogSink(path, fd));
}

std::shared_ptr<QuennetLogSink> QuennetLogSink::open_or_disabled() {
  auto sink = open();
  if (sink) return *sink;
  // One warning per process: a sink is opened for every runtime assembled.
  static std::atomic<bool> warned{false};
  if (!warned.exchange(true)) {
    std::fprintf(stderr, "[velq telemetry] Failed to open log: %s\n", sink.error().message.c_str());
  }
  // With descriptor -1 record() returns early and the destructor has nothing to close, so callers
  // need no null check.
  return std::shared_ptr<QuennetLogSink>(new QuennetLogSink(std::filesystem::path(), -1));
}

QuennetLogSink::~QuennetLogSink() {
  if (fd_ >= 0) ::close(fd_);
}

void QuennetLogSink::set_error_writer(std::function<void(std::string_view)> writer) {
  std::lock_guard lock(mu_);
  error_writer_ = std::move(writer);
}

// record() and rotate_locked() call this with mu_ held, so an error writer must not call back into
// the same sink.
void QuennetLogSink::report(std::string_view message) {
  if (error_writer_) {
    error_writer_(message);
  } else {
    std::fwrite(message.data(), 1, message.size(), stderr);
  }
}

void QuennetLogSink::record(TelemetryEvent event) {
  {
    // A disabled sink skips the cost of building the line. The lock is released again while the
    // JSON is made, which is why fd_ is checked once more below.
    std::lock_guard lock(mu_);
    if (fd_ < 0) return;
  }
  nlohmann::json line = nlohmann::json::object();
  // This is the time of recording; an event's own timestamp_ms, where it is copied, sits among the
  // attributes.
  line["timestamp"] = support::time::local_iso8601_millis(std::chrono::system_clock::now());
  line["level"] = std::string(level_of(event));
  EventInfo info = extract_event_info(event);
  if (!info.attributes.get().empty()) line["attributes"] = std::move(info.attributes.get());
  line["component"] = "velq";
  line["event"] = std::move(info.event);
  line["session_id"] = std::move(info.session_id);
  std::string text = json::dump(line);
  text.push_back('\n');

  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  struct stat st {};
  // The size is checked before writing, so a file just under the limit still takes a whole line
  // and is rotated at the next record.
  if (::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) >= kLogRotateBytes) {
    rotate_locked();
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    // An interrupted write is repeated and a short one continues with the remaining bytes; any
    // other failure is reported and drops the rest of this line only.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? std::string("failed to write whole buffer")
                                     : std::error_code(errno, std::system_category()).message();
      report("[velq telemetry] Failed to write log: " + why + "\n");
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The caller holds mu_. Backups move up from the oldest, since going the other way would overwrite
// them: with three backups, .3 is deleted, .2 becomes .3, .1 becomes .2 and the log becomes .1.
// Missing numbers are skipped, and the first error ends the rotation.
void QuennetLogSink::rotate_locked() {
  const std::string p = path_.string();
  auto backup = [&](int i) { return p + "." + std::to_string(i); };
  auto fail = [&](int err) {
    report("[velq telemetry] Failed to rotate log: " + std::error_code(err, std::system_category()).message() +
           "\n");
  };
  if (path_exists(backup(kLogBackups)) && ::unlink(backup(kLogBackups).c_str()) != 0) return fail(errno);
  for (int i = kLogBackups - 1; i >= 1; --i) {
    if (path_exists(backup(i)) && ::rename(backup(i).c_str(), backup(i + 1).c_str()) != 0) return fail(errno);
  }
  if (::rename(p.c_str(), backup(1).c_str()) != 0) return fail(errno);
  // The new file is opened before the old descriptor is closed. If that fails, fd_ stays valid and
  // lines go on into the file now named .1.
  const int fd = open_log_file(path_);
  if (fd < 0) return fail(errno);
  ::close(fd_);
  fd_ = fd;
}

}  // namespace telemetry
