/*
 * Runs the scheduled-prompt commands for the shell (run) and for `/cron` in a session (run_slash),
 * both working on a CronRegistry opened on the store and sharing add_entry, enable_entry and the
 * line formatters. A firing takes one path: an entry is claimed, fire_and_record checks its
 * directory, calls env.run_turn and stores the outcome with the next run. tick repeats this until
 * nothing is due, and the daemon repeats tick with a pause between cycles, in a child process when
 * tick_argv is set. StopSignals keeps its state in process-wide globals, so one instance at a time
 * may exist.
 */
#include "cli/admin/cron.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "json/write.h"
#include "runtime/coordination/cron_schedule.h"
#include "support/os_error.h"
#include "support/process.h"
#include "support/process_owner.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace cli::cron {

namespace {

// What `velq cron help` and `velq cron --help` print; 80 columns.
constexpr std::string_view kCronUsage =
    "Scheduled prompts, stored in crons.json in the config home\n"
    "\n"
    "Usage: velq cron [list]\n"
    "       velq cron add --prompt TEXT (--every SECS | --schedule CRON [--tz ZONE]\n"
    "                     | --at UNIX_SECONDS) [--cwd DIR] [--name NAME]\n"
    "       velq cron remove|enable|disable|run ID\n"
    "       velq cron tick | daemon\n"
    "\n"
    "  add      store a prompt; it fires in DIR, else the directory add ran in\n"
    "  list     the entries: schedule, runs, directory, zone, next run\n"
    "  run      fire one entry now; tick fires what is due\n"
    "  daemon   tick every 60 seconds until SIGINT or SIGTERM\n"
    "\n"
    "A firing is one turn with the --model, --auth and permission options given\n"
    "to `velq cron`; nobody is asked, so a tool that needs approval is refused.\n";

using runtime::cron_registry::CronCreateRequest;
using runtime::cron_registry::CronKind;
namespace schedule = runtime::cron_schedule;

// The pause between daemon cycles. The usage text above spells out "60 seconds" by hand, so the
// two must change together.
constexpr std::uint32_t kTickSeconds = 60;

// A clock set before 1970 gives 0, since casting the negative count to unsigned would turn it into
// a huge time that makes every entry look overdue.
std::uint64_t now_secs() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

// A bare "--" counts as a flag with an empty name. A single dash does not count, so "-5" can still
// be taken as the value of the flag before it.
bool is_flag(std::string_view arg) { return arg.size() >= 2 && arg.starts_with("--"); }

// The entry as the store writes it, keys in ascending order.
nlohmann::json entry_json(const CronEntry& e) {
  // An unset optional becomes null instead of being left out, so readers of the JSON find the same
  // keys on every entry.
  auto opt = [](const auto& v) -> nlohmann::json {
    if (v) return *v;
    return nullptr;
  };
  return nlohmann::json{{"cron_id", e.cron_id},
                        {"schedule", e.schedule},
                        {"prompt", e.prompt},
                        {"description", opt(e.description)},
                        {"enabled", e.enabled},
                        {"created_at", e.created_at},
                        {"updated_at", e.updated_at},
                        {"last_run_at", opt(e.last_run_at)},
                        {"run_count", e.run_count},
                        {"name", opt(e.name)},
                        {"kind", std::string(runtime::cron_registry::to_string(e.kind))},
                        {"tz", opt(e.tz)},
                        {"cwd", opt(e.cwd)},
                        {"next_run_at", opt(e.next_run_at)},
                        {"last_status", opt(e.last_status)},
                        {"last_error", opt(e.last_error)},
                        {"retry_count", e.retry_count},
                        {"max_retries", e.max_retries}};
}

void print_json(const CronEnv& env, const nlohmann::json& value) {
  env.out(::json::dump(value, ::json::Layout::pretty) + "\n");
}

// Shared by the commands that change one entry. The JSON form wraps the entry with the action,
// while the text form is the same line that `list` prints, with the action in front.
void emit_entry(const CronEnv& env, std::string_view action, const CronEntry& entry, bool json) {
  if (json) {
    print_json(env, nlohmann::json{{"action", action}, {"cron", entry_json(entry)}});
  } else {
    env.out(fmt::format("{}: {}\n", action, format_entry_line(entry)));
  }
}

// The error texts of add, which differ between the command and `/cron`.
struct AddTexts {
  std::string_view no_prompt;
  std::string_view no_schedule;
  std::string_view two_schedules;
};
// The members are views, so the texts have to outlive them; string literals do.
constexpr AddTexts kCommandTexts{"`cron add` requires --prompt <text>",
                                 "`cron add` requires one of --schedule <cron> | --every <secs> | --at <unix_ts>",
                                 "`cron add` accepts exactly one of --schedule | --every | --at"};
constexpr AddTexts kSlashTexts{"`/cron add` requires --prompt <text>",
                               "`/cron add` requires one of --schedule | --every | --at",
                               "`/cron add` accepts exactly one of --schedule | --every | --at"};

// Checks, creates and stores the first run; gives the entry as re-read.
std::expected<CronEntry, std::string> add_entry(CronRegistry& registry, const std::vector<std::string>& args,
                                                const AddTexts& texts) {
  // Everything up to validate only reads the arguments. A missing prompt, a wrong number of
  // schedules or a bad expression therefore returns before anything is stored.
  const FlagMap flags = FlagMap::parse(args);
  auto prompt = flags.get("prompt");
  if (!prompt) return std::unexpected(std::string(texts.no_prompt));
  std::optional<std::pair<CronKind, std::string>> chosen;
  // Counts the schedule flags that carry a value. `--every 60 --at 1700000000` gives 2 and is
  // refused, while `--every= --at 1700000000` gives 1, because FlagMap::get treats an empty value
  // as absent. chosen keeps the last match, which is unambiguous once given is 1.
  int given = 0;
  for (auto [name, kind] :
       {std::pair{"schedule", CronKind::cron}, std::pair{"every", CronKind::every}, std::pair{"at", CronKind::at}}) {
    if (auto v = flags.get(name)) {
      ++given;
      chosen = {kind, *v};
    }
  }
  if (given == 0) return std::unexpected(std::string(texts.no_schedule));
  if (given > 1) return std::unexpected(std::string(texts.two_schedules));
  auto tz = flags.get("tz");
  if (auto valid = schedule::validate(chosen->first, chosen->second, tz); !valid) return std::unexpected(valid.error());

  CronCreateRequest request;
  request.schedule = chosen->second;
  request.prompt = *prompt;
  request.description = flags.get("description");
  request.name = flags.get("name");
  request.tz = tz;
  // The entry fires where it was added unless --cwd says otherwise; a
  // relative --cwd is taken from here too, so `cron run` anywhere else
  // still fires in that directory.
  std::filesystem::path cwd = support::start_directory();
  // Joining with an absolute path replaces the left side, so an absolute --cwd is used as it is.
  // From /home/a, `--cwd ../b` becomes /home/b once normalised. The normalising is purely textual:
  // links are not resolved and nothing checks that the directory exists until fire_and_record
  // does.
  if (auto given = flags.get("cwd")) cwd = cwd / *given;
  request.cwd = cwd.lexically_normal().string();
  request.kind = chosen->first;
  auto created = registry.create_full(std::move(request));
  if (!created) return std::unexpected(created.error());
  // The first run is a second write after the creation, because first_run_at takes the stored
  // entry. If set_next_run fails, the caller gets the error although the entry already exists in
  // the store.
  if (auto first = schedule::first_run_at(*created, now_secs())) {
    if (auto set = registry.set_next_run(created->cron_id, *first); !set) return std::unexpected(set.error());
  }
  // Read again so that the printed entry shows the next run just set; created was copied before
  // that. If the entry cannot be found any more, the earlier copy is shown instead.
  return registry.get(created->cron_id).value_or(*created);
}

// Enables and recomputes the first run from now.
std::expected<void, std::string> enable_entry(CronRegistry& registry, const std::string& id) {
  // Enabling comes first and is where a failure for the id is reported. The next run is then
  // worked out from the present time, since the stored one dates from before the entry was
  // switched off and may long be past. When first_run_at gives nothing, the stored value stays.
  if (auto set = registry.set_enabled(id, true); !set) return set;
  if (auto entry = registry.get(id)) {
    if (auto first = schedule::first_run_at(*entry, now_secs())) {
      if (auto set = registry.set_next_run(id, *first); !set) return set;
    }
  }
  return {};
}

// Error texts name the verb in its long form, so `cron rm` without an id complains about `cron
// remove`. Other verbs pass through unchanged.
std::string_view long_verb(std::string_view verb) {
  if (verb == "rm" || verb == "delete") return "remove";
  return verb;
}

std::expected<std::string, std::string> required_id(std::string_view verb, const std::vector<std::string>& args) {
  auto id = entry_id(args);
  if (!id) return std::unexpected(fmt::format("`cron {}` requires a <cron_id>", long_verb(verb)));
  return *id;
}

// Looks for the id before touching the registry, and prints the entry as re-read after the change.
// The second lookup can fail even though the change succeeded, for instance when another process
// removes the entry in between.
std::expected<void, std::string> set_enabled(CronRegistry& registry, const std::vector<std::string>& args, bool enable,
                                             bool json, const CronEnv& env) {
  auto id = required_id(enable ? "enable" : "disable", args);
  if (!id) return std::unexpected(id.error());
  if (enable) {
    if (auto done = enable_entry(registry, *id); !done) return done;
  } else if (auto done = registry.set_enabled(*id, false); !done) {
    return done;
  }
  auto entry = registry.get(*id);
  if (!entry) return std::unexpected(fmt::format("cron not found: {}", *id));
  emit_entry(env, enable ? "enabled" : "disabled", *entry, json);
  return {};
}

std::expected<void, std::string> list(CronRegistry& registry, bool json, const CronEnv& env) {
  auto listed = registry.list_checked(false);
  if (!listed) return std::unexpected(listed.error());
  const auto& entries = *listed;
  // Handled before the empty check so that JSON output keeps its shape: with no entries it is
  // still an object, with count 0 and an empty array, and not the hint for people.
  if (json) {
    auto crons = nlohmann::json::array();
    for (const auto& e : entries) crons.push_back(entry_json(e));
    print_json(env, nlohmann::json{{"count", entries.size()}, {"crons", std::move(crons)}});
    return {};
  }
  if (entries.empty()) {
    env.out("No scheduled tasks. Add one with: velq cron add --schedule \"0 9 * * *\" --prompt \"…\"\n");
    return {};
  }
  std::string text;
  for (const auto& e : entries) text += format_entry_line(e) + "\n" + format_entry_place(e) + "\n";
  env.out(text);
  return {};
}

// Diagnostics go to stderr, which keeps them out of the listing or JSON on stdout. The line is
// built first and handed over in one write.
void warn(std::string_view text) {
  const std::string line = fmt::format("velq: {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The signal that ended a pause; 0 while none did.
volatile std::sig_atomic_t g_stop_signal = 0;
// Read end and write end of a pipe that lets on_stop_signal wake the poll in StopSignals::wait.
// Both are -1 while there is no pipe. Once made, it is kept for the life of the process and reused
// by later instances.
int g_wake_pipe[2] = {-1, -1};

// Runs in signal context, so it does no more than set a sig_atomic_t and call write, both allowed
// there. The flag is set before the byte is written, so whoever wakes on the pipe already sees it.
// A full pipe loses the byte harmlessly, as the flag carries the information.
extern "C" void on_stop_signal(int sig) {
  g_stop_signal = sig;
  if (g_wake_pipe[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto n = ::write(g_wake_pipe[1], &byte, 1);
  }
}

// A tick started by the daemon ties itself to it; false when the daemon
// is already gone (then nothing may fire).
bool tie_to_daemon() {
  const char* raw = std::getenv(std::string(kDaemonPidVar).c_str());
  // Without the variable the tick was not started by a daemon, for example by hand, and runs
  // untied.
  if (raw == nullptr || *raw == '\0') return true;
  const auto pid = support::text::parse_u64_decimal(raw);
  // A value that is no usable pid is treated like a missing one. The upper bound matters for the
  // cast below: with a 32-bit pid_t, 4294967297 would turn into 1 and tie the tick to the wrong
  // process.
  if (!pid || *pid == 0 || *pid > static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max())) return true;
  return support::process_owner::die_with_parent(static_cast<pid_t>(*pid), SIGTERM);
}

// What the daemon learns from a child tick. `left` means the child exited with kLeftStatus and the
// daemon should end as well; `ran` covers all other endings, including a failed firing or a child
// that could not be started.
enum class ChildTick { ran, left };


}  // namespace

// Accepts `--name=value`, `--name value` and a lone `--name`, which is stored with an empty value.
// Words that belong to no flag are skipped, and a repeated flag keeps its last value.
FlagMap FlagMap::parse(const std::vector<std::string>& args) {
  FlagMap map;
  for (std::size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (!is_flag(arg)) {
      ++i;
      continue;
    }
    std::string name = arg.substr(2);
    // Splits at the first '=' only, so `--prompt=a=b` gives the value "a=b". This form is also the
    // one way to pass a value that itself starts with "--", since the next branch takes such a
    // word for another flag.
    if (auto eq = name.find('='); eq != std::string::npos) {
      map.values.insert_or_assign(name.substr(0, eq), name.substr(eq + 1));
      ++i;
    } else if (i + 1 < args.size() && !is_flag(args[i + 1])) {
      map.values.insert_or_assign(std::move(name), args[i + 1]);
      i += 2;
    } else {
      map.values.insert_or_assign(std::move(name), std::string());
      ++i;
    }
  }
  return map;
}

// An empty value reads as not given, so a lone `--prompt` at the end of the line leads to the same
// error as leaving it out.
std::optional<std::string> FlagMap::get(const std::string& name) const {
  auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Takes the first word without a leading dash, wherever it stands. It knows nothing of flags with
// values: in `--name x ID` it would return "x". An empty word is returned too, as an empty id.
std::optional<std::string> entry_id(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a.empty() || a.front() != '-') return a;
  return std::nullopt;
}

std::string format_entry_place(const CronEntry& e) {
  std::string next = "-";
  // The time is converted with the process's own time zone, also when the entry has a tz; the zone
  // printed at the end tells which one it is. If the conversion fails, the "-" stays.
  if (e.next_run_at) {
    const auto when = static_cast<std::time_t>(*e.next_run_at);
    std::tm local{};
    char text[64];
    if (::localtime_r(&when, &local) != nullptr && std::strftime(text, sizeof text, "%Y-%m-%d %H:%M %Z", &local) > 0)
      next = text;
  }
  return fmt::format("    dir={}  tz={}  next run {}",
                     e.cwd ? ::json::quote_string(*e.cwd) : std::string("(where velq cron runs)"),
                     e.tz.value_or("local"), next);
}

std::string format_entry_line(const CronEntry& e) {
  std::string prompt = e.prompt;
  // Counted and cut in characters, not bytes, so a multi-byte character is never split. A prompt
  // of exactly 60 characters is shown whole; one of 61 loses its last character and gains the
  // ellipsis.
  if (support::text::char_count(prompt) > 60) prompt = support::text::truncate_chars(prompt, 60) + "…";
  return fmt::format("{}  [{}] {}({}) next={} runs={} last={}  name={}  prompt={}", e.cron_id,
                     e.enabled ? "enabled" : "disabled", runtime::cron_registry::to_string(e.kind), e.schedule,
                     e.next_run_at ? std::to_string(*e.next_run_at) : "-", e.run_count, e.last_status.value_or("-"),
                     e.name.value_or("-"), ::json::quote_string(prompt));
}

CronEnv process_env(TurnRunner run_turn) {
  CronEnv env;
  env.store = runtime::cron_registry::cron_store_path();
  env.run_turn = std::move(run_turn);
  // Flushed after each text because stdout is buffered when it goes to a pipe or file, and a
  // long-running daemon's messages would otherwise show up much later.
  env.out = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  return env;
}

// The handlers that were in place before resume took over. They mean something only while
// installed_ is true; suspend puts them back.
struct StopSignals::Saved {
  struct sigaction old_int {};
  struct sigaction old_term {};
};

StopSignals::StopSignals() : saved_(std::make_unique<Saved>()) {
  // Both ends are non-blocking: a write to a full pipe must not hang the signal handler, and the
  // draining loop in wait relies on read failing once the pipe is empty. Close-on-exec keeps the
  // pipe out of started programs. On failure both ends are set to -1 and wait falls back to short
  // sleeps.
  if (g_wake_pipe[0] < 0 && ::pipe2(g_wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_wake_pipe[0] = g_wake_pipe[1] = -1;
  // Cleared before the handlers go in, so a signal arriving right after resume is kept, and a stop
  // noted by an earlier instance does not end this one.
  g_stop_signal = 0;
  resume();
}

StopSignals::~StopSignals() { suspend(); }

void StopSignals::resume() {
  // A second installation would save on_stop_signal itself as the old handler, and suspend could
  // then no longer restore the real one.
  if (installed_) return;
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &saved_->old_int);
  ::sigaction(SIGTERM, &sa, &saved_->old_term);
  installed_ = true;
}

void StopSignals::hand_interrupts_to_child() {
  resume();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, nullptr);
}

void StopSignals::suspend() {
  // Makes repeated calls harmless, which the destructor needs when the signals are already
  // suspended. Without the check, handlers that someone else installed in the meantime would be
  // overwritten with the saved ones.
  if (!installed_) return;
  ::sigaction(SIGINT, &saved_->old_int, nullptr);
  ::sigaction(SIGTERM, &saved_->old_term, nullptr);
  installed_ = false;
}

// The flag stays set until the next StopSignals is constructed, so a stop that arrives between two
// checks is not lost.
bool StopSignals::stopped() const { return g_stop_signal != 0; }

// Returns true when the whole time went by and false once a stop signal was noted, at once if that
// happened before the call. The steady clock keeps changes of the system time from stretching or
// cutting the pause.
bool StopSignals::wait(std::uint32_t seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!stopped()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    // Without a pipe the count of descriptors passed is 0, and poll is a plain sleep of at most a
    // second. A 60-second pause therefore goes through many short rounds, each of which looks at
    // stopped() again.
    pollfd p{g_wake_pipe[0], POLLIN, 0};
    // The one-second cap covers a pipe that could not be made.
    const int n = ::poll(&p, g_wake_pipe[0] >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left, 1000)));
    // Empties the pipe so that the next poll does not return at once for an old byte. A leftover
    // byte alone does not end the pause: the loop goes on unless the flag is set.
    if (n > 0) {
      char drain[16];
      while (::read(g_wake_pipe[0], drain, sizeof drain) > 0) {
      }
    }
  }
  return !stopped();
}

namespace {

// One cycle of the daemon in a child `velq … cron tick`. The child stays in
// the daemon's process group and keeps its terminal, so a Ctrl-C reaches
// the firing's turn as it would in the daemon itself, while the daemon
// ignores it; SIGTERM to the daemon ends the child first.
ChildTick run_tick_child(const CronEnv& env, StopSignals& signals) {
  namespace proc = support::process;
  proc::Command command = proc::Command::argv(env.tick_argv);
  command.stdin_mode = proc::Stdio::inherit;
  command.stdout_mode = proc::Stdio::inherit;
  command.stderr_mode = proc::Stdio::inherit;
  command.new_process_group = false;
  // tie_to_daemon in the child reads this pid and asks to be ended with SIGTERM when that process
  // dies.
  command.set_env(std::string(kDaemonPidVar), std::to_string(::getpid()));
  // The child is velq itself and needs the credentials velq was given.
  for (std::string_view name : proc::kCredentialEnvVars) {
    if (const char* value = std::getenv(std::string(name).c_str())) command.set_env(std::string(name), value);
  }
  auto child = proc::Child::spawn(command);
  if (!child) {
    // A failed start is reported as an ordinary cycle, so the daemon stays up and tries again
    // after its pause.
    warn(fmt::format("cron daemon: cannot start the tick: {}", child.error().message));
    return ChildTick::ran;
  }
  signals.hand_interrupts_to_child();
  std::optional<proc::ExitStatus> status;
  bool terminated = false;
  // Waits in steps of 100 ms instead of blocking, so that a stop signal to the daemon is noticed
  // while the child is still working. status stays empty when waiting fails, and the result is
  // then `ran`.
  while (!status) {
    auto waited = child->try_wait();
    if (!waited) break;
    if (*waited) {
      status = **waited;
      break;
    }
    if (signals.stopped() && !terminated) {
      terminated = true;
      if (auto ended = child->terminate(std::chrono::seconds(2))) status = *ended;
      break;
    }
    (void)child->wait_for_exit(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
  }
  signals.resume();
  if (status && status->code == kLeftStatus) return ChildTick::left;
  return ChildTick::ran;
}

}  // namespace

// Expects an entry that the caller has claimed. Returns "ok" or "error: " and the reason; tick and
// run compare the result with "ok", so that word is part of the contract.
std::string fire_and_record(CronRegistry& registry, const CronEntry& entry, const CronEnv& env) {
  // The firing's session works in the entry's directory; the process's
  // stays where it is.
  std::filesystem::path directory = support::start_directory();
  // Holds the first thing that went wrong. A directory problem skips the turn but not the
  // recording below, so the failure shows up as the entry's last status.
  std::optional<std::string> failure;
  if (entry.cwd) {
    directory = directory / *entry.cwd;
    struct ::stat st {};
    if (::stat(directory.c_str(), &st) != 0) {
      failure = fmt::format("cwd {}: {}", ::json::quote_string(*entry.cwd), support::os_error_text(errno));
    } else if (!S_ISDIR(st.st_mode)) {
      failure = fmt::format("cwd {}: {}", ::json::quote_string(*entry.cwd), support::os_error_text(ENOTDIR));
    } else if (::access(directory.c_str(), X_OK) != 0) {
      failure = fmt::format("cwd {}: {}", ::json::quote_string(*entry.cwd), support::os_error_text(errno));
    }
  }
  if (!failure) {
    if (!env.run_turn) {
      failure = "no turn runner";
    } else if (auto ran = env.run_turn(entry.prompt, directory); !ran) {
      failure = ran.error();
    }
  }

  std::optional<std::uint64_t> next;
  // Computed after the turn, so the time the turn took has already passed when the next run is
  // chosen. An `at` entry gets no next run and is disabled below, as it is meant to fire once.
  if (entry.kind != CronKind::at) next = schedule::next_run_after(entry, now_secs());
  if (auto recorded = registry.record_result(entry.cron_id, failure ? "error" : "ok", failure, next); !recorded)
    warn(fmt::format("cron {}: the outcome was not recorded: {}", entry.cron_id, recorded.error()));
  if (entry.kind == CronKind::at) {
    if (auto off = registry.disable(entry.cron_id); !off)
      warn(fmt::format("cron {}: not disabled: {}", entry.cron_id, off.error()));
  }
  return failure ? "error: " + *failure : "ok";
}

bool tick(CronRegistry& registry, const CronEnv& env) {
  // Taken once for the whole cycle, so entries are claimed against the time the tick began,
  // however long the turns take.
  const std::uint64_t now = now_secs();
  bool all_ok = true;
  for (;;) {
    // Both requests are checked before claiming, so a stop never leaves an entry claimed but not
    // fired. Returning all_ok keeps a failure from earlier in the cycle visible.
    if (env.stop_requested && env.stop_requested()) return all_ok;
    if (env.leave_requested && env.leave_requested()) return all_ok;
    auto claimed =
        registry.claim_next_due(now, [](const CronEntry& e) { return schedule::next_run_after(e, now_secs()); });
    if (!claimed) {
      // When the store cannot be claimed from, the cycle ends at once; trying again inside this
      // loop could repeat the same error forever.
      warn(fmt::format("cron tick: {}", claimed.error()));
      return false;
    }
    if (!*claimed) return all_ok;
    const std::string outcome = fire_and_record(registry, **claimed, env);
    env.out(fmt::format("[cron] fired {}: {}\n", (*claimed)->cron_id, outcome));
    // One failed firing does not keep the remaining due entries from running; it only changes the
    // result.
    if (outcome != "ok") all_ok = false;
  }
}

// Tells a wrong command line from a command that failed, without opening the store. Its verbs and
// conditions mirror those in run and have to be kept in step. Values are not judged: `add --prompt
// x --every abc` is no usage error here and is left to add_entry's validation.
bool usage_error_of(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& verb = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  for (const char* known : {"list", "ls", "help"}) {
    if (verb == known) return false;
  }
  if (verb == "tick" || verb == "daemon") return !rest.empty();
  for (const char* with_id : {"remove", "rm", "delete", "enable", "disable", "run"}) {
    if (verb == with_id) return !entry_id(rest);
  }
  if (verb == "add" || verb == "create") {
    const FlagMap flags = FlagMap::parse(rest);
    int schedules = 0;
    for (const char* name : {"schedule", "every", "at"}) schedules += flags.get(name) ? 1 : 0;
    return !flags.get("prompt") || schedules != 1;
  }
  return true;
}

std::expected<int, std::string> run(const std::vector<std::string>& args, bool json, const CronEnv& env) {
  CronRegistry registry = CronRegistry::open(env.store);
  const auto listing = [&]() -> std::expected<int, std::string> {
    if (auto listed = list(registry, json, env); !listed) return std::unexpected(listed.error());
    return 0;
  };
  if (args.empty()) return listing();
  const std::string& verb = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (verb == "help") {
    env.out(std::string(kCronUsage));
    return 0;
  }
  if (verb == "add" || verb == "create") {
    auto entry = add_entry(registry, rest, kCommandTexts);
    if (!entry) return std::unexpected(entry.error());
    emit_entry(env, "created", *entry, json);
    // An empty initialiser is a value of 0 here, so this returns exit status 0, not an error.
    return {};
  }
  if (verb == "list" || verb == "ls") return listing();
  if (verb == "remove" || verb == "rm" || verb == "delete") {
    auto id = required_id(verb, rest);
    if (!id) return std::unexpected(id.error());
    auto removed = registry.remove(*id);
    if (!removed) return std::unexpected(removed.error());
    emit_entry(env, "removed", *removed, json);
    return {};
  }
  if (verb == "enable" || verb == "disable") {
    if (auto done = set_enabled(registry, rest, verb == "enable", json, env); !done)
      return std::unexpected(done.error());
    return 0;
  }
  if (verb == "run") {
    auto id = required_id(verb, rest);
    if (!id) return std::unexpected(id.error());
    // Claimed like a tick's firing, so a run cut short is found later.
    auto entry = registry.claim(*id);
    if (!entry) return std::unexpected(entry.error());
    const std::string outcome = fire_and_record(registry, *entry, env);
    env.out(fmt::format("run {}: {}\n", *id, outcome));
    // The firing failed: the line above says why, the status says so too.
    return outcome == "ok" ? 0 : 1;
  }
  // Nothing may fire on a command line that was not understood.
  if ((verb == "tick" || verb == "daemon") && !rest.empty())
    return std::unexpected(fmt::format("`cron {}` takes no arguments; unexpected {}", verb,
                                       ::json::quote_string(rest.front())));
  if (verb == "tick") {
    // The daemon's child: its firing must not outlive the daemon.
    if (!tie_to_daemon()) return {};
    // As for `run`: the lines above say why, the status says so too.
    return tick(registry, env) ? 0 : 1;
  }
  if (verb == "daemon") {
    // A failed firing is recorded and the daemon goes on: it ends, with 0,
    // only at SIGINT or SIGTERM (or when the user leaves a firing).
    // Without a pause of the caller's, SIGINT and SIGTERM stop the daemon
    // between firings (exit status 0); during one, its live session's own
    // handling applies.
    std::optional<StopSignals> signals;
    // A copy, so the hooks set below stay within the daemon. An env that brings its own pause
    // keeps its own stop and turn hooks, gets no StopSignals, and so runs its ticks in this
    // process.
    CronEnv daemon_env = env;
    if (!daemon_env.pause) {
      signals.emplace();
      daemon_env.pause = [&signals] { return signals->wait(kTickSeconds); };
      daemon_env.stop_requested = [&signals] { return signals->stopped(); };
      // Gives the signals back to their former handlers while a turn runs in this process and
      // takes them over again afterwards. As this wrapper is itself never empty, fire_and_record
      // cannot notice a missing runner, which is why it is checked here.
      daemon_env.run_turn = [&signals, &env](const std::string& prompt, const std::filesystem::path& directory) {
        signals->suspend();
        auto ran = env.run_turn ? env.run_turn(prompt, directory)
                                : std::expected<void, std::string>(std::unexpected(std::string("no turn runner")));
        signals->resume();
        return ran;
      };
    }
    daemon_env.out(fmt::format("[cron] daemon started (tick every {}s); Ctrl-C to stop\n", kTickSeconds));
    for (;;) {
      if (!daemon_env.tick_argv.empty() && signals) {
        if (run_tick_child(daemon_env, *signals) == ChildTick::left) return {};
      } else {
        // Afresh every cycle: what other processes changed is seen.
        CronRegistry cycle = CronRegistry::open(daemon_env.store);
        (void)tick(cycle, daemon_env);
      }
      // Checked before pausing so that a stop seen during the cycle ends the daemon now. A pause
      // returning false ends it too. All these exits give status 0.
      if (daemon_env.stop_requested && daemon_env.stop_requested()) return {};
      if (daemon_env.leave_requested && daemon_env.leave_requested()) return {};
      if (!daemon_env.pause()) return {};
    }
  }
  return std::unexpected(
      fmt::format("unknown cron subcommand {}; expected: add | list | remove | enable | disable | run | tick | daemon",
                  ::json::quote_string(verb)));
}

// Splits on Unicode whitespace, with single or double quotes grouping words: `add --prompt "say
// hi"` gives add, --prompt and say hi. Quotes may open in the middle of a word, so `--prompt="a
// b"` is one token. There are no backslash escapes, and an unclosed quote runs to the end of the
// text.
std::vector<std::string> tokenize_slash(std::string_view text) {
  std::vector<std::string> tokens;
  std::string current;
  // Kept apart from current being empty, so that `""` still yields a token, an empty one.
  bool in_token = false;
  std::optional<char32_t> quote;
  while (!text.empty()) {
    const auto d = support::text::decode_utf8(text);
    const std::string_view unit = text.substr(0, d.length);
    text.remove_prefix(d.length);
    const char32_t c = d.scalar.value_or(support::text::kReplacementChar);
    if (quote) {
      if (c == *quote) {
        quote.reset();
      } else {
        // Copies the original bytes, not the decoded character, so input that is not valid UTF-8
        // passes through unchanged.
        current += unit;
      }
    } else if (support::text::is_unicode_whitespace(c)) {
      if (in_token) {
        tokens.push_back(std::move(current));
        current.clear();
        in_token = false;
      }
    } else if (c == U'"' || c == U'\'') {
      quote = c;
      in_token = true;
    } else {
      current += unit;
      in_token = true;
    }
  }
  if (in_token) tokens.push_back(std::move(current));
  return tokens;
}

std::expected<std::string, std::string> run_slash(const std::optional<std::string>& args,
                                                  const std::filesystem::path& store) {
  const std::vector<std::string> tokens = tokenize_slash(args.value_or(""));
  const std::string verb = tokens.empty() ? "list" : tokens.front();
  // Without the check for no tokens, begin() + 1 would lie past the end of an empty vector.
  const std::vector<std::string> rest(tokens.empty() ? tokens.end() : tokens.begin() + 1, tokens.end());
  CronRegistry registry = CronRegistry::open(store);
  auto slash_id = [&]() -> std::expected<std::string, std::string> {
    auto id = entry_id(rest);
    if (!id) return std::unexpected(std::string("expected a <cron_id>"));
    return *id;
  };

  // The verb is empty when the user typed an empty pair of quotes; that lists, like no argument at
  // all.
  if (verb == "list" || verb == "ls" || verb.empty()) {
    auto listed = registry.list_checked(false);
    if (!listed) return std::unexpected(listed.error());
    const auto& entries = *listed;
    if (entries.empty())
      return std::string("No scheduled tasks. Add one: /cron add --schedule \"0 9 * * *\" --prompt \"…\"");
    std::string text;
    for (const auto& e : entries) {
      // Line feeds go between entries only, so the returned text has none at its end, unlike the
      // output of `cron list`.
      if (!text.empty()) text += '\n';
      text += format_entry_line(e) + "\n" + format_entry_place(e);
    }
    return text;
  }
  if (verb == "add" || verb == "create") {
    auto entry = add_entry(registry, rest, kSlashTexts);
    if (!entry) return std::unexpected(entry.error());
    return "created: " + format_entry_line(*entry);
  }
  if (verb == "remove" || verb == "rm" || verb == "delete") {
    auto id = slash_id();
    if (!id) return std::unexpected(id.error());
    if (auto removed = registry.remove(*id); !removed) return std::unexpected(removed.error());
    return "removed cron " + *id;
  }
  if (verb == "enable" || verb == "disable") {
    auto id = slash_id();
    if (!id) return std::unexpected(id.error());
    if (verb == "enable") {
      if (auto done = enable_entry(registry, *id); !done) return std::unexpected(done.error());
      return "enabled cron " + *id;
    }
    if (auto done = registry.set_enabled(*id, false); !done) return std::unexpected(done.error());
    return "disabled cron " + *id;
  }
  if (verb == "run" || verb == "tick" || verb == "daemon")
    return fmt::format("run `velq cron {}` from the shell — firing from inside a REPL session isn't supported", verb);
  return std::unexpected(fmt::format("unknown /cron subcommand {}; try: list | add | remove | enable | disable",
                                     ::json::quote_string(verb)));
}

}  // namespace cli::cron
