/*
 * Prepares and runs shell commands, with an optional private home and an optional Landlock
 * confinement, and shapes their results as JSON. execute_bash_with gathers the settings, the
 * container facts and the private directories into a ShellCall, then hands it to run_background or
 * execute_bash_streaming. The ShellCall builds the process and later turns the kernel's
 * confinement outcome into a status. Around a confined command a ControlWatch compares the
 * workspace's control files before and after. The private directories must exist before the
 * command is built into a process and started, and the watch must be made before the start.
 */
#include "runtime/workspace/bash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "json/object_builder.h"
#include "json/record.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/config/trust.h"
#include "runtime/workspace/control_paths.h"
#include "runtime/workspace/powershell.h"
#include "runtime/workspace/shell_runner.h"
#include "runtime/workspace/ship_prepared.h"
#include "support/atomic_file.h"
#include "support/crypto.h"
#include "support/git.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"
#include "support/thread_name.h"

namespace runtime::bash {

namespace process = support::process;
using runtime::sandbox::FilesystemIsolationMode;
using runtime::sandbox::SandboxConfig;
using runtime::sandbox::SandboxRequest;
using runtime::sandbox::SandboxStatus;

namespace {

constexpr ::json::EnumName<FilesystemIsolationMode> kFilesystemModes[] = {
    {"off", FilesystemIsolationMode::Off},
    {"workspace-only", FilesystemIsolationMode::WorkspaceOnly},
    {"allow-list", FilesystemIsolationMode::AllowList},
};
constexpr auto kFilesystemMode = ::json::enumeration(kFilesystemModes);

SandboxConfig load_sandbox_settings(const std::filesystem::path& cwd) {
  // Deprecation warnings are the settings commands' business, not every
  // shell command's: they are dropped here.
  std::ostringstream warnings;
  auto loaded = runtime::config::ConfigLoader::default_for(cwd).load_with(warnings);
  // Settings that fail to load do not stop the command; it runs with the default sandbox
  // configuration.
  if (!loaded) return SandboxConfig{};
  return loaded->sandbox();
}

// A confined background command is watched like a foreground one: what it
// changed among the control files is caught when it ends. Until then the
// trust store marks it running, so that a session started after velq
// itself ended, with the command still going, withholds the grants too.
BashResult run_background(const BashCommandInput& input, const ShellCall& call,
                          const std::filesystem::path& config_home) {
  std::optional<ControlWatch> watch;
  std::string token;
  const std::filesystem::path home = config_home.empty() ? runtime::config::default_config_home() : config_home;
  if (call.confine != Confine::none) {
    static std::atomic<std::uint64_t> started{0};
    // The process id, the start time and a counter make the token: the counter separates commands
    // started within one clock tick, the other two separate processes. The same token later clears
    // the record.
    token = fmt::format("{}-{}-{}", ::getpid(), std::chrono::system_clock::now().time_since_epoch().count(),
                        started.fetch_add(1));
    // The snapshot and the running mark both come before the spawn. Taken later, the snapshot
    // could already hold the command's own changes, and the command could run for a moment without
    // being marked.
    watch.emplace(call.workspace_root, home);
    (void)runtime::config::WorkspaceTrust(call.workspace_root, home).record_background_command(token, input.command);
  }
  process::Command command = call.command(input.command);
  // The call returns while the command is still running and keeps no pipe to read, so its output
  // is discarded.
  command.stdout_mode = process::Stdio::null;
  command.stderr_mode = process::Stdio::null;
  auto child = process::Child::spawn(command);
  if (!child) {
    // Nothing was started, so the running mark is taken back; otherwise the store would go on
    // listing a command that does not exist.
    if (watch) (void)runtime::config::WorkspaceTrust(call.workspace_root, home).finish_background_command(token);
    return std::unexpected(child.error());
  }
  BashCommandOutput out;
  out.background_task_id = std::to_string(child->pid());
  out.backgrounded_by_user = false;
  out.assistant_auto_backgrounded = false;
  out.dangerously_disable_sandbox = input.dangerously_disable_sandbox;
  out.no_output_expected = true;
  // Read after the spawn, since the status reports what became of the confinement and not just
  // what was asked for.
  out.sandbox_status = call.status(child->confinement());
  // Left running; velq's end does not stop it.
  child->set_kill_on_drop(false);
  if (watch) {
    // The detached thread outlives this call, so it owns all it uses: the child and the watch are
    // moved in, the token and the paths copied. A reference to input or call would dangle. Waiting
    // for the child comes first, then the comparison, and the running mark is cleared last, so
    // that a change is recorded before the mark goes.
    std::thread([child = std::move(*child), watch = std::move(*watch), token, workspace = call.workspace_root,
                 home]() mutable {
      support::name_this_thread("bg-watch");
      (void)child.wait();
      // The call's result went back long ago: the change is told on
      // standard error and held in the trust store only.
      std::string result_text;
      (void)watch.report(result_text);
      (void)runtime::config::WorkspaceTrust(workspace, home).finish_background_command(token);
    }).detach();
  }
  return out;
}

}  // namespace

const ::json::Table<BashCommandInput>& BashCommandInput::json_table() {
  using R = BashCommandInput;
  // Built on the first call and shared afterwards. The key spellings are the external format and
  // mix two styles, such as run_in_background and isolateNetwork, so a key cannot be derived from
  // its member's name.
  static const ::json::Table<R> table{
      "BashCommandInput",
      ::json::field("command", &R::command, ::json::text),
      ::json::field("timeout", &R::timeout, ::json::u64),
      ::json::field("description", &R::description, ::json::text),
      ::json::field("run_in_background", &R::run_in_background, ::json::boolean),
      ::json::field("dangerouslyDisableSandbox", &R::dangerously_disable_sandbox, ::json::boolean),
      ::json::field("namespaceRestrictions", &R::namespace_restrictions, ::json::boolean),
      ::json::field("isolateNetwork", &R::isolate_network, ::json::boolean),
      ::json::field("filesystemMode", &R::filesystem_mode, kFilesystemMode),
      ::json::field("allowedMounts", &R::allowed_mounts, ::json::texts)};
  return table;
}

nlohmann::ordered_json to_json(const BashCommandOutput& o) {
  // Absent content is written as null, while a present but empty list becomes an empty array.
  nlohmann::ordered_json structured = nullptr;
  if (o.structured_content) {
    structured = nlohmann::ordered_json::array();
    for (const auto& item : *o.structured_content) structured.push_back(item);
  }
  return ::json::object()
      .add("stdout", o.stdout_text)
      .add("stderr", o.stderr_text)
      .add_or_null("rawOutputPath", o.raw_output_path)
      .add("interrupted", o.interrupted)
      .add_or_null("isImage", o.is_image)
      .add_or_null("backgroundTaskId", o.background_task_id)
      .add_or_null("backgroundedByUser", o.backgrounded_by_user)
      .add_or_null("assistantAutoBackgrounded", o.assistant_auto_backgrounded)
      .add_or_null("dangerouslyDisableSandbox", o.dangerously_disable_sandbox)
      .add_or_null("returnCodeInterpretation", o.return_code_interpretation)
      .add_or_null("noOutputExpected", o.no_output_expected)
      .add("structuredContent", std::move(structured))
      .add_or_null("persistedOutputPath", o.persisted_output_path)
      .add_or_null("persistedOutputSize", o.persisted_output_size)
      .add_or_null("sandboxStatus", o.sandbox_status)
      .take();
}

std::string render_pretty(const BashCommandOutput& output) { return ::json::dump(to_json(output), ::json::Layout::pretty); }

// Starts from the settings and lets each field the call gives replace its counterpart; fields left
// out keep the configured value. allowed_mounts replaces the configured list and is not merged
// with it.
SandboxRequest sandbox_request(const BashCommandInput& input, const SandboxConfig& settings) {
  SandboxRequest request = runtime::sandbox::request_from_config(settings);
  // The flag is inverted, and it works in both directions: true turns the sandbox off, while an
  // explicit false turns it on even where the settings have it off.
  if (input.dangerously_disable_sandbox) request.enabled = !*input.dangerously_disable_sandbox;
  if (input.namespace_restrictions) request.namespace_restrictions = *input.namespace_restrictions;
  if (input.isolate_network) request.network_isolation = *input.isolate_network;
  if (input.filesystem_mode) request.filesystem_mode = *input.filesystem_mode;
  if (input.allowed_mounts) request.allowed_mounts = *input.allowed_mounts;
  return request;
}

// Turns the kernel's answer into the enforcement facts the status is resolved from. Only applied
// marks the filesystem as enforced; unavailable and refused each give their own reason, and none,
// where no confinement took part, leaves the defaults.
SandboxStatus resolve_shell_sandbox_status(const SandboxRequest& request, const std::filesystem::path& cwd,
                                           const runtime::sandbox::ContainerEnvironment& container,
                                           support::landlock::Outcome confinement) {
  runtime::sandbox::SandboxEnforcement enforcement;
  switch (confinement) {
    case support::landlock::Outcome::applied:
      enforcement.filesystem = true;
      break;
    case support::landlock::Outcome::unavailable:
      enforcement.filesystem_reason = runtime::sandbox::kFilesystemNoLandlock;
      break;
    case support::landlock::Outcome::refused:
      enforcement.filesystem_reason = runtime::sandbox::kFilesystemLandlockRefused;
      break;
    case support::landlock::Outcome::none:
      break;
  }
  return runtime::sandbox::resolve_sandbox_status_with(request, cwd, container, enforcement);
}

// Decides both whether HOME and TMPDIR are redirected and whether the identity file is written, so
// the two stay in step.
bool uses_private_home(const SandboxRequest& request) {
  return request.enabled && request.filesystem_mode != FilesystemIsolationMode::Off;
}

namespace {

// Whether `inner` is `outer` or lies beneath it, by components.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // Whole components are compared, not characters: "/work/app2" does not lie within "/work/app",
    // though the text starts the same.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Chooses the parent of the "shell" folder: the config home, else XDG_RUNTIME_DIR, else a folder
// in /tmp named after the user id, such as /tmp/velq-1000. A config home inside the workspace is
// passed over, because a workspace-write command may write there and could then change its own
// private home. Relative paths are passed over too, as their meaning would depend on the current
// directory.
std::filesystem::path private_base(const std::filesystem::path& workspace, const std::filesystem::path& config_home) {
  const std::filesystem::path home = config_home.lexically_normal();
  if (home.is_absolute() && !lies_within(home, workspace.lexically_normal())) return home;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && std::filesystem::path(run).is_absolute()) {
    return std::filesystem::path(run) / "velq";
  }
  return std::filesystem::path(fmt::format("/tmp/velq-{}", ::geteuid()));
}

std::string folder_label(const std::filesystem::path& workspace) {
  std::string name = workspace.lexically_normal().filename().string();
  if (name.empty()) name = workspace.lexically_normal().parent_path().filename().string();  // "a/b/" is "b"
  std::string out;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    // Works byte by byte, so a character of two UTF-8 bytes becomes two underscores; "my app"
    // becomes "my_app". The label stops at 48 bytes. It need not be unique, since private_dirs
    // adds a digest.
    out += plain ? c : '_';
    if (out.size() == 48) break;
  }
  // The file system root has no name of its own and ends up here.
  if (out.empty() || out == "." || out == "..") out = "root";
  return out;
}

BashError private_dir_error(const std::filesystem::path& dir, std::string_view why) {
  return BashError{process::ProcessErrorKind::permission_denied, EPERM,
                   fmt::format("velq will not use {} as the shell's private directory: {}", dir.string(), why)};
}

// Makes `dir` (0700) when missing and checks it is a folder of ours that
// no link leads to.
std::expected<void, BashError> own_dir(const std::filesystem::path& dir) {
  // A folder that already exists is fine at this point; the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(BashError{process::ProcessErrorKind::os, errno, support::os_error_text(errno)});
  }
  struct stat st {};
  // lstat describes the link itself. stat would follow it and report the target, and the link test
  // below could never succeed.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(BashError{process::ProcessErrorKind::os, errno, support::os_error_text(errno)});
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(private_dir_error(dir, "it is a symbolic link"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(private_dir_error(dir, "it is not a directory"));
  if (st.st_uid != ::geteuid()) return std::unexpected(private_dir_error(dir, "another user owns it"));
  // The mask covers the set-id and sticky bits as well as the permissions, so a folder of ours
  // left at 0755 is brought back to 0700 instead of being turned down.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(BashError{process::ProcessErrorKind::os, errno, support::os_error_text(errno)});
  }
  return {};
}

}  // namespace

// Only computes the paths; ensure_private_dirs creates them. The digest covers the whole
// normalized path, so /a/app and /b/app share the label "app" but get different folders, and the
// same workspace finds its own folder again on the next call.
PrivateDirs private_dirs(const std::filesystem::path& workspace, const std::filesystem::path& config_home) {
  const std::filesystem::path root = workspace.lexically_normal();
  const std::string digest = support::crypto::sha256_hex(root.string()).substr(0, 16);
  const std::filesystem::path dir =
      private_base(root, config_home) / "shell" / fmt::format("{}-{}", folder_label(root), digest);
  return {dir / "home", dir / "tmp"};
}

std::expected<void, BashError> ensure_private_dirs(const PrivateDirs& dirs) {
  // The base (the config home, or the runtime folder) is made as the user's
  // own settings folder would be; from the "shell" folder down every step
  // is velq's and checked.
  const std::filesystem::path workspace_dir = dirs.home.parent_path();
  const std::filesystem::path shell_dir = workspace_dir.parent_path();
  const std::filesystem::path base = shell_dir.parent_path();
  std::error_code ec;
  // The error code is not looked at: if the base is missing, making the shell folder below fails
  // and reports it.
  std::filesystem::create_directories(base, ec);
  // /tmp is shared by all users, so a base there could belong to someone else and gets the same
  // checks as the folders beneath it.
  if (base.string().starts_with("/tmp/velq-")) {
    if (auto r = own_dir(base); !r) return r;
  }
  // Parents come before children, because own_dir makes a single level and each folder needs its
  // parent in place. The first failure ends the loop.
  for (const auto& dir : {shell_dir, workspace_dir, dirs.home, dirs.tmp}) {
    if (auto r = own_dir(dir); !r) return r;
  }
  return {};
}

namespace {

// A value as git's config files read it back: quoted, with "\" and '"'
// escaped; none for one that holds a line break.
std::optional<std::string> git_config_value(std::string_view value) {
  if (value.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// The text of the private home's .gitconfig: the user's identity, or
// nothing when their own config names none.
const std::string& identity_config() {
  // git is asked once per process and the text kept, so an identity changed later is seen only
  // after a restart. Initialization of a local static also makes concurrent first callers wait for
  // the one result.
  static const std::string text = [] {
    std::string out;
    for (const char* key : {"name", "email"}) {
      process::Command c =
          support::git::command_outside_repository({"config", "--global", "--get", fmt::format("user.{}", key)});
      c.stderr_mode = process::Stdio::null;
      process::RunOptions options;
      // Each of the two lookups has its own limit, so a git that hangs delays the first command by
      // about ten seconds at most.
      options.deadline = process::Clock::now() + std::chrono::seconds(5);
      options.max_capture_bytes = 4096;
      auto run = process::run(c, options);
      // A missing key makes git exit with an error, so it is skipped like a failed or timed-out
      // run. The other key is still tried: a name without an email gives a section with the name
      // alone.
      if (!run || !run->status.success() || run->timed_out) continue;
      std::string value = run->stdout_bytes;
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
      if (auto quoted = git_config_value(value); quoted && !value.empty())
        out += fmt::format("\t{} = {}\n", key, *quoted);
    }
    return out.empty() ? out : "[user]\n" + out;
  }();
  return text;
}

}  // namespace

// With HOME redirected, git no longer finds the user's own global config, so name and email are
// copied into the private home. This is best effort: a failed write is ignored and the command
// runs anyway. With no identity to copy, a file from an earlier run is left as it is.
void give_git_identity(const PrivateDirs& dirs) {
  const std::string& text = identity_config();
  if (text.empty()) return;
  const std::filesystem::path file = dirs.home / ".gitconfig";
  // An unchanged file is left alone, which spares a write before each command.
  if (auto current = support::read_small_file(file); current && *current == text) return;
  support::AtomicWriteOptions options;
  options.mode = 0600;
  (void)support::write_file_atomically(file, text, options);
}

// Lists what a confined command may write: the temp directory in both modes, and the workspace too
// under workspace_write. An empty result means that no confinement is requested.
std::optional<support::landlock::Confinement> shell_confinement(Confine confine, const std::filesystem::path& workspace,
                                                                const PrivateDirs& dirs) {
  switch (confine) {
    case Confine::workspace_write:
      // The home stays read-only: a profile, .bashrc or .gitconfig a command
      // left there would run in every later command, read-only ones too.
      // TMPDIR is the writable part.
      return support::landlock::workspace_write(workspace, {dirs.tmp});
    case Confine::read_only:
      return support::landlock::read_only({dirs.tmp});
    case Confine::none:
      break;
  }
  return std::nullopt;
}

// completed_bash_output calls this only for a confined command, so whatever is not read_only can
// be worded as workspace-write.
std::string_view blocked_write_note(Confine confine) {
  if (confine == Confine::read_only) {
    return "velq: read-only mode lets this command write only to its temp directory; the user can widen it with "
           "/permissions workspace-write or danger-full-access (or --permission-mode)";
  }
  return "velq: workspace-write confines this command's writes to the workspace and the temp directory; the user can "
         "widen it with /permissions danger-full-access (or --permission-mode danger-full-access)";
}

void note_unconfined_once(support::landlock::Outcome outcome) {
  if (outcome != support::landlock::Outcome::unavailable && outcome != support::landlock::Outcome::refused) return;
  static std::atomic<bool> said{false};
  // exchange sets the flag and returns the old value in one step, so of several threads arriving
  // together just one prints. The outcomes that need no message return above and do not use up the
  // single notice.
  if (said.exchange(true)) return;
  const std::string_view line =
      outcome == support::landlock::Outcome::unavailable
          ? "velq: the kernel offers no Landlock; workspace-write for shell commands rests on reading the command\n"
          : "velq: the kernel refused Landlock; workspace-write for shell commands rests on reading the command\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string shell_program() { return runtime::powershell::command_exists("bash") ? "bash" : "sh"; }

process::Command prepare_shell_command(std::string command, const std::filesystem::path& cwd, bool private_home,
                                       const PrivateDirs& dirs,
                                       std::optional<support::landlock::Confinement> confinement) {
  std::vector<std::pair<std::string, std::string>> set;
  if (private_home) {
    set.emplace_back("HOME", dirs.home.string());
    set.emplace_back("TMPDIR", dirs.tmp.string());
  }
  std::optional<std::string> path;
  if (const char* p = std::getenv("PATH")) path = p;
  // The -l makes a login shell, which reads the profile files before it runs the -c text. Those
  // files may reset PATH, HOME or TMPDIR, so the text itself exports them again.
  process::Command c = process::Command::argv({shell_program(), "-lc", login_shell_text(command, path, set)});
  c.current_dir(cwd);
  c.stdin_mode = process::Stdio::null;
  c.without_terminal();
  // The same values also go into the process environment, because the shell looks for the user's
  // profile through HOME before it reaches the exports in the text.
  for (auto& [key, value] : set) c.set_env(key, value);
  // A plain `tmux` finds no server of the user's through its default
  // socket folder either (TMUX itself is not inherited when confined).
  if (confinement && private_home) c.set_env("TMUX_TMPDIR", dirs.tmp.string());
  c.confinement = std::move(confinement);
  return c;
}

process::Command ShellCall::command(std::string text) const {
  return prepare_shell_command(std::move(text), cwd, uses_private_home(sandbox), dirs,
                               shell_confinement(confine, workspace_root, dirs));
}

nlohmann::ordered_json ShellCall::status(support::landlock::Outcome confinement) const {
  // The notice goes out before the status is built, so foreground and background commands both
  // give it by way of this method.
  note_unconfined_once(confinement);
  return runtime::sandbox::sandbox_status_to_json(resolve_shell_sandbox_status(sandbox, cwd, container, confinement));
}

namespace {

// A word the shell reads back as exactly `value`.
std::string single_quoted(std::string_view value) {
  std::string out = "'";
  for (char ch : value) {
    if (ch == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += ch;
    }
  }
  out += '\'';
  return out;
}

}  // namespace

// Puts one export in front of the command, PATH first and then the pairs in their given order, for
// example export PATH='/usr/bin' HOME='/h'; ls. With no PATH and no pairs the command is returned
// unchanged.
std::string login_shell_text(std::string_view command, const std::optional<std::string>& path,
                             const std::vector<std::pair<std::string, std::string>>& set) {
  std::string assignments;
  auto add = [&](std::string_view key, std::string_view value) {
    assignments += fmt::format(" {}={}", key, single_quoted(value));
  };
  if (path) add("PATH", *path);
  for (const auto& [key, value] : set) add(key, value);
  if (assignments.empty()) return std::string(command);
  // One line, so the shell's line numbers in its messages stay the command's.
  return fmt::format("export{}; {}", assignments, command);
}

std::string truncate_output(std::string_view text) {
  if (text.size() <= kOutputCapBytes) return std::string(text);
  std::size_t cut = kOutputCapBytes;
  // text[cut] is the first byte to be dropped. While it is a continuation byte, the cut would
  // split a character, so it moves back; three steps are enough, as a UTF-8 character has at most
  // four bytes. If the cut falls before the third byte of a character, it moves back by two and
  // drops that character whole. The notice is added on top, so the result can exceed the cap by
  // its length.
  for (int step = 0; step < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++step) --cut;
  std::string out(text.substr(0, cut));
  out += kTruncationNotice;
  return out;
}

std::string capped_text(std::string_view capture) {
  // Converted first and cut second, so the cap is measured on the text that is returned and not on
  // the raw capture.
  return truncate_output(support::text::to_utf8_lossy(capture));
}

// The result for a command that was stopped: the message takes the place of its standard error,
// and stdout_text is not filled in.
BashCommandOutput interrupted_bash_output(std::string message, std::string interpretation,
                                          std::optional<bool> dangerously_disable_sandbox,
                                          std::optional<nlohmann::ordered_json> sandbox_status) {
  BashCommandOutput out;
  out.stderr_text = std::move(message);
  out.interrupted = true;
  out.return_code_interpretation = std::move(interpretation);
  out.no_output_expected = true;
  out.dangerously_disable_sandbox = dangerously_disable_sandbox;
  out.sandbox_status = std::move(sandbox_status);
  return out;
}

BashCommandOutput completed_bash_output(const process::RunResult& run, std::optional<bool> dangerously_disable_sandbox,
                                        std::optional<nlohmann::ordered_json> sandbox_status, Confine confine) {
  BashCommandOutput out;
  out.stdout_text = capped_text(run.stdout_bytes);
  out.stderr_text = capped_text(run.stderr_bytes);
  // The note is added only when the kernel really applied the confinement and the errors look like
  // a refused write. The search reads the raw bytes, so a message beyond the output cap is still
  // found, and the note is appended after the cut, so it is not cut off itself.
  if (confine != Confine::none && run.confinement == support::landlock::Outcome::applied &&
      support::landlock::shows_refused_write(run.stderr_bytes)) {
    if (!out.stderr_text.empty() && !out.stderr_text.ends_with('\n')) out.stderr_text += '\n';
    out.stderr_text += blocked_write_note(confine);
    out.stderr_text += '\n';
  }
  // Worked out after the note was added: a command whose only text is that note does not count as
  // silent.
  out.no_output_expected = support::text::trim_unicode_ws(out.stdout_text).empty() &&
                           support::text::trim_unicode_ws(out.stderr_text).empty();
  // An exit code of 2 gives "exit_code:2". A code of 0, or a status without a code, leaves the
  // interpretation unset.
  if (run.status.code && *run.status.code != 0) {
    out.return_code_interpretation = fmt::format("exit_code:{}", *run.status.code);
  }
  out.dangerously_disable_sandbox = dangerously_disable_sandbox;
  out.sandbox_status = std::move(sandbox_status);
  return out;
}

std::string timeout_message(std::uint64_t timeout_ms) {
  return fmt::format("Command exceeded timeout of {} ms", timeout_ms);
}

std::optional<process::Clock::time_point> deadline_after(std::uint64_t timeout_ms) {
  // Past about a century no wait ends anyway, and the clock's range is
  // finite: treat such a time-out as none.
  constexpr std::uint64_t kNoDeadlineBeyondMs = 100ULL * 365 * 24 * 3600 * 1000;
  // The limit is 3,153,600,000,000 ms, and that value itself still gets a deadline. A time-out of
  // 0 gives a deadline that is already due, not an unlimited wait.
  if (timeout_ms > kNoDeadlineBeyondMs) return std::nullopt;
  return process::Clock::now() + std::chrono::milliseconds(timeout_ms);
}

BashResult execute_bash_with(BashCommandInput input, const support::AbortSignal* abort, BashProgressCallback progress,
                             const BashEnvironment& environment) {
  std::filesystem::path cwd = environment.cwd;
  const SandboxConfig settings =
      environment.sandbox_settings ? *environment.sandbox_settings : load_sandbox_settings(cwd);
  ShellCall call;
  call.sandbox = sandbox_request(input, settings);
  call.container = environment.container ? *environment.container : runtime::sandbox::detect_container_environment();
  call.confine = environment.confine;
  // Without a workspace root the working directory serves as one. It is copied here, before the
  // next statement moves cwd away.
  call.workspace_root = environment.workspace_root.empty() ? cwd : environment.workspace_root;
  call.cwd = std::move(cwd);
  call.dirs = private_dirs(call.workspace_root, environment.config_home.empty()
                                                    ? runtime::config::default_config_home()
                                                    : environment.config_home);
  // Confinement needs these folders even without a private home, since its rules name the temp
  // directory as writable. A failure returns here, before any command has started.
  if (uses_private_home(call.sandbox) || call.confine != Confine::none) {
    if (auto made = ensure_private_dirs(call.dirs); !made) return std::unexpected(made.error());
  }
  // Follows the creation above, because the file is written into the private home.
  if (uses_private_home(call.sandbox)) give_git_identity(call.dirs);

  // The background path takes neither the abort signal nor the progress callback: the call returns
  // as soon as the command has started.
  if (input.run_in_background.value_or(false)) return run_background(input, call, environment.config_home);
  if (call.confine == Confine::none) return execute_bash_streaming(input, call, abort, std::move(progress));
  // The kernel lets a confined command write the whole workspace, control
  // files included: what it changed there is caught after it ends.
  const ControlWatch watch(call.workspace_root, environment.config_home);
  auto out = execute_bash_streaming(input, call, abort, std::move(progress));
  // report appends its note to the command's standard error, so a result marked as silent has to
  // lose that mark.
  if (out && watch.report(out->stderr_text)) out->no_output_expected = false;
  return out;
}

// before_ is filled from workspace_. Members are initialized in the order the class declares them,
// so workspace_ has to stay declared ahead of before_.
ControlWatch::ControlWatch(std::filesystem::path workspace, std::filesystem::path config_home)
    : workspace_(std::move(workspace)),
      config_home_(config_home.empty() ? runtime::config::default_config_home() : std::move(config_home)),
      before_(runtime::workspace::snapshot_control_files(workspace_)) {}

// Compares the control files with the snapshot from construction and returns true when it has told
// of a change. The text goes to two readers: the note joins the command's own errors, and a
// shorter line goes to this process's standard error, which is the one that remains visible for a
// background command.
bool ControlWatch::report(std::string& stderr_text) const {
  const runtime::workspace::ControlSnapshot after = runtime::workspace::snapshot_control_files(workspace_);
  if (after == before_) return false;
  const std::vector<std::string> changed = runtime::workspace::changed_control_files(before_, after);
  if (changed.empty()) return false;
  // No .git entry in the first snapshot means the repository appeared while the command ran, as
  // after git init. Its files are still listed in the message but are not recorded in the trust
  // store.
  const bool fresh_repository =
      std::none_of(before_.files.begin(), before_.files.end(), [](const auto& f) { return f.first == ".git"; });
  std::string listed;
  std::vector<std::string> held;
  for (const std::string& file : changed) {
    listed += listed.empty() ? file : ", " + file;
    // The slash matters: .git/config belongs to the repository, while .gitmodules merely begins
    // with the same letters.
    const bool in_git = file == ".git" || file.starts_with(".git/");
    if (!(fresh_repository && in_git)) held.push_back(file);
  }
  // Recorded before the messages are written. When a new repository accounts for all the changes,
  // held is empty and the store is not touched.
  if (!held.empty()) (void)runtime::config::WorkspaceTrust(workspace_, config_home_).record_changed_by_command(held);
  const std::string note = fmt::format(
      "velq: this command changed velq's control files ({}); no later session applies them until the user confirms "
      "them at velq's trust question",
      listed);
  if (!stderr_text.empty() && !stderr_text.ends_with('\n')) stderr_text += '\n';
  stderr_text += note + "\n";
  const std::string line =
      fmt::format("velq: a shell command changed control files of {}: {}\n", workspace_.string(), listed);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  return true;
}

}  // namespace runtime::bash
