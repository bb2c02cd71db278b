// `velq cron` and `/cron`: scheduled prompts in the user's cron store
// (cron_registry::cron_store_path, the same store the cron tools use).
// The command adds, lists, removes, enables and disables entries and fires
// the due ones (run, tick, daemon); the slash command manages the same
// store but never fires.
//
// A firing is one unattended turn in the entry's working directory. The
// turn itself comes from the caller (`TurnRunner`), which builds the live
// session: this layer sits below it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/coordination/cron_registry.h"

namespace cli::cron {

using runtime::cron_registry::CronEntry;
using runtime::cron_registry::CronRegistry;

// "--name value", "--name=value" and a bare "--name" (empty value). A later
// flag replaces an earlier one; an empty value counts as absent; words that
// are no flag are skipped.
struct FlagMap {
  std::unordered_map<std::string, std::string> values;

  static FlagMap parse(const std::vector<std::string>& args);
  // The value when present and not empty.
  std::optional<std::string> get(const std::string& name) const;
};

// The entry id among a verb's arguments: the first that is empty or does
// not begin with "-".
std::optional<std::string> entry_id(const std::vector<std::string>& args);

// "{id}  [enabled] every(60) next=… runs=0 last=-  name=-  prompt=\"…\"",
// the prompt cut to 60 characters plus "…".
std::string format_entry_line(const CronEntry& entry);
// The listing's second line of an entry: its directory, its zone and its
// next run as a local time ("    dir=\"/p\"  tz=local  next run 2026-12-17 09:00 CET").
std::string format_entry_place(const CronEntry& entry);

// One unattended turn on `prompt` in a session of `directory` (the entry's
// cwd, else the start directory). Prints the turn's output itself.
using TurnRunner =
    std::function<std::expected<void, std::string>(const std::string& prompt, const std::filesystem::path& directory)>;

struct CronEnv {
  std::filesystem::path store;
  TurnRunner run_turn;
  // Where the command's own lines go (standard output by default).
  std::function<void(std::string_view)> out;
  // The daemon's pause between ticks, false when the daemon is to stop.
  // Unset: 60 seconds that SIGINT or SIGTERM cut short (StopSignals).
  std::function<bool()> pause;
  // Asked before each firing of a tick; a stop leaves the rest unclaimed.
  std::function<bool()> stop_requested;
  // True once a firing's turn asked the program to leave (a double Ctrl-C
  // while it ran): the tick claims nothing more and the daemon returns.
  std::function<bool()> leave_requested;
  // The daemon runs each cycle's tick as a child process started with this
  // argv (velq itself, its options, then "cron" "tick"), tied to the daemon:
  // when the daemon ends, even by SIGKILL, the child gets SIGTERM and ends
  // the processes its firing started. A child that exits with kLeftStatus
  // (the user left during a firing) ends the daemon. Empty: the tick runs
  // in this process.
  std::vector<std::string> tick_argv;
};

// The exit status of a `cron tick` left by a double Ctrl-C during a firing.
inline constexpr int kLeftStatus = 130;

// The variable that makes a `cron tick` the daemon's child (its pid).
inline constexpr std::string_view kDaemonPidVar = "VELLOQ_CRON_DAEMON_PID";

// The cron store and the process's standard output and signals.
CronEnv process_env(TurnRunner run_turn);

// `velq cron ARGS…`: the exit status (1 when `run` or `tick` fired an entry
// and the firing failed), or the command's error.
std::expected<int, std::string> run(const std::vector<std::string>& args, bool json, const CronEnv& env);
// Whether the words are a wrong command line: an unknown verb, a verb
// without its <cron_id>, an `add` without --prompt or without exactly one
// schedule, words after `tick` or `daemon`. Picks the exit status of the
// command's error.
bool usage_error_of(const std::vector<std::string>& args);

// Fires `entry`: its cwd, the turn, back to the previous directory, the
// outcome recorded (an "at" entry disabled). Gives "ok" or "error: {why}".
std::string fire_and_record(CronRegistry& registry, const CronEntry& entry, const CronEnv& env);

// Fires every entry due now, one at a time, each claimed in the store
// before it fires; one "[cron] fired {id}: {outcome}" line each. False when
// a firing failed or the store could not be read.
bool tick(CronRegistry& registry, const CronEnv& env);

// SIGINT and SIGTERM as the daemon's stop: while installed they only set
// a flag and wake `wait`. `suspend` gives the previous dispositions back for
// the length of a firing, whose live session handles interrupts itself;
// `resume` takes over again. One at a time per process.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  void suspend();
  void resume();
  // While a child tick runs: SIGINT is ignored (the keys belong to the
  // firing's turn), SIGTERM still stops. `resume` takes both back.
  void hand_interrupts_to_child();
  bool stopped() const;
  // Waits `seconds`, or until a stop; false once stopped.
  bool wait(std::uint32_t seconds);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
  bool installed_ = false;
};

// `/cron ARGS`: the result text, or the error text.
std::expected<std::string, std::string> run_slash(const std::optional<std::string>& args,
                                                  const std::filesystem::path& store);
// The slash command's words: both quote kinds, no escapes, split at Unicode
// White_Space outside quotes; an open quote runs to the end.
std::vector<std::string> tokenize_slash(std::string_view text);

}  // namespace cli::cron
