// The PowerShell tool's runner: one command line through `pwsh` (or
// `powershell`) found on PATH, in a process group of its own, with a
// time-out and the turn's abort signal; the result is the shell tool's
// record (bash.h).
//
// Both output streams are read while the command runs, so any amount of
// output can be written before the time-out; what was written before a kill
// is kept. Each stream keeps at most kMaxCollectedBytes. A time-out or an
// abort kills the whole group. When the command has exited but something it
// started still holds the output open, the collection window (a quarter of
// the time-out, 2 to 10 seconds) bounds the wait for the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/workspace/bash.h"
#include "support/abort_signal.h"

namespace runtime::powershell {

inline constexpr std::string_view kNotFoundMessage =
    "PowerShell executable not found (expected `pwsh` or `powershell` in PATH)";
inline constexpr std::size_t kMaxCollectedBytes = 8 * 1024 * 1024;

// Whether a regular file `name` (links followed) exists in a directory of
// PATH; a relative entry (the empty one too) is read below `base`, the
// directory the command would run in, and skipped when there is none. False
// when PATH is unset. Execute permission is not tested.
bool command_exists(std::string_view name, const std::filesystem::path& base = {});
// The same against the given PATH value.
bool command_exists_in(std::string_view name, std::string_view path_value, const std::filesystem::path& base = {});

// `text` without its trailing white space, a line feed and `line`; just
// `line` when `text` is blank.
std::string append_status_line(std::string_view text, std::string_view line);

// The wait for output after the command has ended: timeout / 4, at least
// 2000 and at most 10000 ms.
std::uint64_t collection_window_ms(std::uint64_t timeout_ms);

// Decodes collected bytes lossily; a stream cut at kMaxCollectedBytes ends
// with a notice naming that size.
std::string collected_text(std::string_view bytes, bool truncated);

struct PowerShellRequest {
  std::string command;
  std::optional<std::uint64_t> timeout;  // milliseconds; absent: 120000
  bool run_in_background = false;
  std::filesystem::path cwd{};  // the session's workspace; empty: the start directory
};

// The record, or the error text for the model (executable missing, start
// failure with the system's message).
std::expected<runtime::bash::BashCommandOutput, std::string> run_powershell(const PowerShellRequest& request,
                                                                           const support::AbortSignal* abort);

}  // namespace runtime::powershell
