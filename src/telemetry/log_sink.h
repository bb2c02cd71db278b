// The JSON-lines telemetry log: one compact object per event, appended to
// $VELQ_LOG_PATH, else ~/.orvane/logs/quennet.log in a child process
// (HALDRAK_CHILD_PROCESS set) and ~/.orvane/logs/velq.log otherwise. The
// file is rotated once it has reached 10 MiB, keeping velq.log.1 (newest) to
// velq.log.3. Created directories are 0700 and created files 0600: the log
// holds request bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "telemetry/events.h"

#include "telemetry/session_tracer.h"

namespace telemetry {

inline constexpr std::uint64_t kLogRotateBytes = 10 * 1024 * 1024;
inline constexpr int kLogBackups = 3;

struct LogSinkError {
  std::error_code code;
  std::string message;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The log path chosen from the environment (VELQ_LOG_PATH, HOME or the
// account's home directory, HALDRAK_CHILD_PROCESS). Without any home: the
// not-found error "Could not determine home directory".
std::expected<std::filesystem::path, LogSinkError> log_path_with(const EnvLookup& env);

// The session id, event name and attributes a log line carries for `event`.
struct EventInfo {
  std::string session_id;
  std::string event;
  ::json::Value attributes;  // an object
};
EventInfo extract_event_info(const TelemetryEvent& event);
// "info", "warn" or "debug".
std::string_view level_of(const TelemetryEvent& event);

// The request headers as they may be logged: authorization and x-api-key
// values become "... (hidden)" (after "Bearer " where it stood), showing
// none of the secret's characters.
nlohmann::json mask_sensitive_headers(const std::vector<std::pair<std::string, std::string>>& pairs);

class QuennetLogSink final : public TelemetrySink {
 public:
  // Chooses the path from the process environment, creates the missing
  // parent directories and opens the file; while a sink for that file is
  // open in the process, that same sink is handed out (shared_at).
  static std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> open();
  static std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> open_with(const EnvLookup& env);
  // The process's open sink for `path`, else a new one (open_at).
  static std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> shared_at(const std::filesystem::path& path);
  // A sink of its own on `path`.
  static std::expected<std::shared_ptr<QuennetLogSink>, LogSinkError> open_at(const std::filesystem::path& path);
  // open(), or on failure one warning on standard error and a sink that
  // records nothing: telemetry never stops a session.
  static std::shared_ptr<QuennetLogSink> open_or_disabled();

  ~QuennetLogSink() override;
  QuennetLogSink(const QuennetLogSink&) = delete;
  QuennetLogSink& operator=(const QuennetLogSink&) = delete;

  void record(TelemetryEvent event) override;

  const std::filesystem::path& path() const { return path_; }
  bool enabled() const { return fd_ >= 0; }

  // Where failure messages go (standard error by default); for tests.
  void set_error_writer(std::function<void(std::string_view)> writer);

 private:
  QuennetLogSink(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  void rotate_locked();
  void report(std::string_view message);

  std::filesystem::path path_;
  std::mutex mu_;
  int fd_ = -1;
  std::function<void(std::string_view)> error_writer_;
};

}  // namespace telemetry
