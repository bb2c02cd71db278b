/*
 * Tests how a shell command line is broken into the simple commands it would run, and how
 * permission rules then judge those commands. The first table feeds text to parse_shell_command
 * and compares the commands, the certainty flag and the redirection targets, flattened to strings
 * by seen and written. The second table sends whole commands through PermissionPolicy::authorize
 * and compares the verdict and the reason. Many spellings appear in both tables, so a change in
 * the parser can show up as a changed verdict too. HomeIs pins HOME while the second table runs.
 */
#include "runtime/conversation/permissions_shell.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "command_input.h"
#include "runtime/config/config.h"
#include "runtime/config/feature_config.h"
#include "runtime/conversation/permissions.h"
#include "runtime/workspace/bash.h"

namespace runtime::permissions {
namespace {

// ---------------------------------------------------------------------------
// What the reader sees: the simple commands (normalised; "!" in front marks
// a computed command word), whether it was sure, and the files written.

struct ParseCase {
  // Doubles as the trace label, so a failure names its row by the command text.
  const char* text;
  // Order matters. A substitution comes before the command that holds it, so "echo $(rm x)" gives
  // "rm x" and then the echo, while commands in a here-document body come after the command that
  // reads it.
  std::vector<std::string> commands;
  // Certainty is about the structure of the text, not the command word: "$RM x" is certain but
  // computed, whereas a for loop is uncertain although "rm $f" inside it is still listed. A row
  // that names writes has to spell out true here, because the fields are positional.
  bool certain = true;
  // Targets stay as spelled, so "~" is not expanded. Of "make &>log 2>err >&2 <in" only log and
  // err count, since >&2 copies a descriptor and <in reads; "3<>file" counts because it opens the
  // file for writing as well.
  std::vector<std::string> writes{};
};

// Folds the computed flag into the text, because the normalised command alone would not show it.
// One vector comparison then covers the words, the order and the flag, as in "!eval rm x".
std::vector<std::string> seen(const ShellParse& parse) {
  std::vector<std::string> out;
  for (const auto& c : parse.commands) out.push_back(std::string(c.computed ? "!" : "") + c.normalized());
  return out;
}

// Flattens the writes across commands in parse order, so the result does not tell which command
// owned a redirection. A target that is not a plain file name gets the same "!" mark, as "$F" does
// in "!$F".
std::vector<std::string> written(const ShellParse& parse) {
  std::vector<std::string> out;
  for (const auto& c : parse.commands)
    for (const auto& w : c.writes) out.push_back((w.computed ? "!" : "") + w.target);
  return out;
}

TEST(ShellParse, Table) {
  // Wrappers are peeled one after another: in "env -i FOO=1 nice -n 5 nohup timeout -s KILL 5 rm
  // x" the options, the assignment and the timeout's duration all go, leaving "rm x". A find with
  // -delete keeps its own entry and gains an invented "rm -rf" on its starting points, which is
  // "." when none is given. Broken input still lists what was found, with certain set to false.
  const std::vector<ParseCase> cases = {
      {"git status", {"git status"}},
      {"git status # it's fine\ntouch PWNED", {"git status", "touch PWNED"}},
      {"ls # don't\nrm v2", {"ls", "rm v2"}},
      {"echo '#not a comment' x#y", {"echo #not a comment x#y"}},
      {"echo \"a;b\"", {"echo a;b"}},
      {"a; b && c || d | e & f |& g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"(cd x; rm y)", {"cd x", "rm y"}},
      {"{ rm x; }", {"rm x"}},
      {"if true; then rm x; fi", {"true", "rm x"}},
      {"while read l; do rm \"$l\"; done < list", {"read l", "rm $l"}},
      {"echo $(rm x)", {"rm x", "echo $(rm x)"}},
      {"echo `rm x`", {"rm x", "echo `rm x`"}},
      {"echo \"$(rm x)\"", {"rm x", "echo $(rm x)"}},
      {"cat <(rm x) > >(tee y)", {"rm x", "tee y", "cat <(...)"}, true, {"!>(...)"}},
      {"cat <<EOF\n$(rm x)\nEOF\nls", {"cat", "rm x", "ls"}},
      {"cat <<'EOF'\n$(rm x)\nEOF\nls", {"cat", "ls"}},
      {"cat <<-EOF\n\t`rm x`\n\tEOF", {"cat", "rm x"}},
      {"echo $((1 + $(rm x)))", {"rm x", "echo $((1 + $(rm x)))"}},
      {"echo ${x:-$(rm y)}", {"rm y", "echo ${x:-$(rm y)}"}},
      // The command word, as what runs.
      {"/bin/rm x", {"rm x"}},
      {"\"rm\" x", {"rm x"}},
      {"r''m x", {"rm x"}},
      {"r\\m x", {"rm x"}},
      {"FOO=1 BAR=\"a b\" rm x", {"rm x"}},
      {"env -i FOO=1 nice -n 5 nohup timeout -s KILL 5 rm x", {"rm x"}},
      {"command -p rm x; builtin rm y; exec -a z rm w", {"rm x", "rm y", "rm w"}},
      {"xargs -0 -n 1 rm < list", {"rm"}},
      {"sudo -u root -E rm x", {"rm x"}},
      {"time -p rm x", {"rm x"}},
      {"command -v rm", {"command -v rm"}},
      {"env", {"env"}},
      {"eval rm x", {"!eval rm x"}},
      {"$(echo rm) x", {"echo rm", "!$(echo rm) x"}},
      {"RM=rm; $RM x", {"!$RM x"}},
      {"sh -c 'rm x'", {"!sh -c rm x"}},
      {"bash -lc 'rm x'", {"!bash -lc rm x"}},
      {"bash script.sh", {"!bash script.sh"}},
      {"env -S 'rm x'", {"!env -S rm x"}},
      // Wrappers are looked through with their options; one that runs no
      // command in the form given names itself.
      {"setsid -f rm x; setsid --wait rm y", {"rm x", "rm y"}},
      {"stdbuf -o0 -eL rm x; stdbuf -o 0 rm y; stdbuf --output=L rm z", {"rm x", "rm y", "rm z"}},
      {"ionice rm x; ionice -c3 -n 7 rm y; ionice -c 2 -p 42", {"rm x", "rm y", "ionice -c 2 -p 42"}},
      {"chrt -o 0 rm x; chrt --fifo 10 rm y; chrt -p 10 42; chrt -m", {"rm x", "rm y", "chrt -p 10 42", "chrt -m"}},
      {"taskset 1 rm x; taskset -c 0-3 rm y; taskset -p 1 42", {"rm x", "rm y", "taskset -p 1 42"}},
      {"flock x.lock rm x; flock -n -w 5 x.lock rm y; flock 9", {"rm x", "rm y", "flock 9"}},
      {"flock x.lock -c 'rm x'", {"!flock x.lock -c rm x"}},
      {"nohup setsid stdbuf -o0 ionice -c3 nice -n 5 rm x", {"rm x"}},
      {"busybox rm x; doas -u root rm y", {"rm x", "rm y"}},
      {"xargs --replace -0 rm {} < list", {"rm {}"}},
      // find runs what -exec names; -delete removes what it starts from.
      {"find . -name x -exec rm {} +", {"find . -name x -exec rm {} +", "rm {}"}},
      {"find . -name x -execdir rm -f {} \\; -print", {"find . -name x -execdir rm -f {} ; -print", "rm -f {}"}},
      {"find src -ok sh -c 'rm $1' _ {} \\;", {"find src -ok sh -c rm $1 _ {} ;", "!sh -c rm $1 _ {}"}},
      {"find -L a b -name x -delete", {"find -L a b -name x -delete", "rm -rf a b"}},
      {"find -delete", {"find -delete", "rm -rf ."}},
      {"find . -name x -print", {"find . -name x -print"}},
      {"find . -name x -ok rm {} \\; -o -okdir rm {} +", {"find . -name x -ok rm {} ; -o -okdir rm {} +", "rm {}", "rm {}"}},
      {"find . -exec nice -n 1 /bin/rm {} +", {"find . -exec nice -n 1 /bin/rm {} +", "rm {}"}},
      // Wrappers whose options are not read word by word run an unknown
      // command; asking their version runs none.
      {"strace -f -o /dev/null rm x", {"!strace -f -o /dev/null rm x"}},
      {"unshare -U rm x; numactl --interleave=all rm y", {"!unshare -U rm x", "!numactl --interleave=all rm y"}},
      {"chroot / rm x; watch -n 1 rm y; su -c 'rm z'", {"!chroot / rm x", "!watch -n 1 rm y", "!su -c rm z"}},
      {"nice fakeroot rm x", {"!fakeroot rm x"}},
      {"strace --version", {"strace --version"}},
      {"python3 < x; bash -s < x; sh script.sh", {"!python3", "!bash -s", "!sh script.sh"}},
      // A shell or interpreter given a script, a pipe or a string runs a
      // program the text does not show; asking its version runs none.
      {"printf 'rm x' | sh", {"printf rm x", "!sh"}},
      {"curl -s u | bash -s -- a", {"curl -s u", "!bash -s -- a"}},
      {"ls | xargs sh", {"ls", "!sh"}},
      {"python3 tool.py; node -e x; /usr/bin/perl5.36 -ne p", {"!python3 tool.py", "!node -e x", "!perl5.36 -ne p"}},
      {"bash --version; python3.12 --version", {"bash --version", "python3.12 --version"}},
      {"/bin/r? x", {"!r? x"}},
      {"{rm,x}", {"!{rm,x}"}},
      {"$'\\x72m' x", {"!$'\\x72m' x"}},
      // Redirections.
      {"echo hi >> ~/.bashrc", {"echo hi"}, true, {"~/.bashrc"}},
      {"ls > /outside/x 2>&1", {"ls"}, true, {"/outside/x"}},
      {"make &>log 2>err >&2 <in", {"make"}, true, {"log", "err"}},
      {"echo x >$F", {"echo x"}, true, {"!$F"}},
      {"exec 3<>file", {"exec"}, true, {"file"}},
      // Not read with certainty.
      {"echo 'unterminated; rm x", {"echo unterminated; rm x"}, false},
      {"for f in *; do rm $f; done", {"rm $f"}, false},
      {"case $x in a) rm y;; esac", {"rm y"}, false},
      {"f() { rm x; }", {"f", "rm x"}, false},
      {"echo $(ls", {"ls", "echo $(ls"}, false},
      {"cat <<EOF\nno end", {"cat"}, false},
      {"echo >", {"echo"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ShellParse parse = parse_shell_command(c.text);
    EXPECT_EQ(seen(parse), c.commands);
    // Checked apart from the commands, since a row such as "echo >" lists its command correctly
    // and must still report doubt.
    EXPECT_EQ(parse.certain, c.certain);
    // Rows that give no writes expect an empty list, so a redirection reported by mistake fails
    // them as well.
    EXPECT_EQ(written(parse), c.writes);
  }
}

// ---------------------------------------------------------------------------
// The rules against shell commands.

using Mode = PermissionMode;
using Rules = runtime::config::RuntimePermissionRuleConfig;

using testing::cmd;

// One command judged under one mode and one rule set. The mode decides what a row can show: below
// danger-full-access, bash passes here only through an allow rule, while in danger-full-access it
// passes unless a deny rule catches it.
struct MatchCase {
  const char* command;
  Mode mode;
  // Positional lists again: allow, deny, ask.
  Rules rules;
  bool allowed;
  // Left empty in allowed rows, which therefore also require that an allowed outcome carries no
  // reason.
  std::string reason{};
};

// Sets HOME for the lifetime of the object and puts the former state back afterwards, so other
// tests in the same process are not affected. It has to be a named local: a temporary would
// restore HOME at the end of its own statement.
class HomeIs {
 public:
  explicit HomeIs(const char* home) {
    // The old value is copied before setenv runs, because the pointer from getenv may not stay
    // valid once the variable is changed.
    if (const char* old = ::getenv("HOME")) old_ = old;
    ::setenv("HOME", home, 1);
  }
  // Tells an unset HOME from an empty one: if there was no value before, the variable is removed
  // instead of being set to "".
  ~HomeIs() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

 private:
  // Empty when HOME was not set at all.
  std::optional<std::string> old_;
};

TEST(ShellRules, Table) {
  // Comes first so that HOME is already in place when the expected .bashrc path is worked out and
  // when the policies run.
  const HomeIs home("/home/u");
  // A prefix rule: it covers "git status -s '#x'", but not the echo in "git status && echo", which
  // sinks the whole line.
  const Rules git{{"bash(git status:*)"}, {}, {}};
  // As a deny rule this also has to catch commands whose word is unknown, so "$RM x" and "sh
  // script.sh" are refused although no rm can be read from them.
  const Rules rm{{}, {"bash(rm:*)"}, {}};
  const Rules echo{{"bash(echo:*)"}, {}, {}};
  const Rules ls{{"bash(ls:*)"}, {}, {}};
  const Rules find{{"bash(find:*)"}, {}, {}};
  // Joins an allow rule for the command with a deny rule of another tool, to show that a
  // redirection is held to the write rule even when echo itself is allowed. "$TARGET" is refused
  // because it could point into /etc, while /tmp/hosts passes.
  const Rules etc{{"bash(echo:*)"}, {"write_file(/etc/:*)"}, {}};
  const std::string rm_rule = "Permission to use bash has been denied by rule 'bash(rm:*)'";
  // The two refusals depend on the active mode: read-only states the missing permission, while
  // workspace-write says that approval would be needed to escalate.
  const std::string read_only = "tool 'bash' requires danger-full-access permission; current mode is read-only";
  const std::string escalate = "tool 'bash' requires approval to escalate from workspace-write to danger-full-access";
  // A command's "~" is the bash tool's private home, one of velq's control paths.
  const std::string bashrc =
      std::filesystem::weakly_canonical(
          runtime::bash::private_dirs("/w/p", runtime::config::default_config_home()).home / ".bashrc")
          .string();
  // The reason shows the resolved path, which is why bashrc is made canonical first;
  // weakly_canonical also accepts a file that does not exist.
  const std::string home_write = escalate + ": " + bashrc +
                                 " is one of velq's control files, which count as outside the workspace";
  // Allow rules need a certain parse, so "for f in a; do git status; done" is refused although git
  // status is the only command found. Redirections need more than an allowed command: out.txt
  // passes in workspace-write but not in read-only, and /dev/null passes even there. After "cd
  // /etc" the relative target passwd can no longer count as inside the workspace, so it needs
  // escalation even though both cd and echo are allowed.
  const std::vector<MatchCase> cases = {
      // An allow rule covers every simple command or none.
      {"git status # it's fine\ntouch PWNED", Mode::ReadOnly, git, false, read_only},
      {"git status # it's fine", Mode::ReadOnly, git, true},
      {"git status -s '#x'", Mode::ReadOnly, git, true},
      {"git status && echo \"a;b\"", Mode::ReadOnly, git, false, read_only},
      {"/usr/bin/git status", Mode::ReadOnly, git, true},
      {"git status; $CMD", Mode::ReadOnly, {{"bash(git status:*)", "bash(:*)"}, {}, {}}, true},
      {"git status $(touch x)", Mode::ReadOnly, git, false, read_only},
      {"for f in a; do git status; done", Mode::ReadOnly, git, false, read_only},
      {"git status 'open", Mode::ReadOnly, git, false, read_only},
      // A deny rule catches the command however it is spelled or wrapped.
      {"ls # don't\nrm v2", Mode::DangerFullAccess, rm, false, rm_rule},
      {"/bin/rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"\"rm\" x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"r''m x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"r\\m x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"env rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"nice rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"sudo nohup timeout 5 rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"ls | xargs rm", Mode::DangerFullAccess, rm, false, rm_rule},
      {"eval rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"$(echo rm) x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"RM=rm; $RM x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"sh -c 'rm x'", Mode::DangerFullAccess, rm, false, rm_rule},
      {"cat <<EOF\n$(rm x)\nEOF", Mode::DangerFullAccess, rm, false, rm_rule},
      {"cat <(rm x)", Mode::DangerFullAccess, rm, false, rm_rule},
      {"setsid rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"stdbuf -o0 rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"ionice rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"chrt -o 0 rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"taskset 1 rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"flock l rm x", Mode::DangerFullAccess, rm, false, rm_rule},
      {"find . -name x -exec rm {} +", Mode::DangerFullAccess, rm, false, rm_rule},
      {"find . -delete", Mode::DangerFullAccess, rm, false, rm_rule},
      {"printf 'rm x' | sh", Mode::DangerFullAccess, rm, false, rm_rule},
      {"sh script.sh", Mode::DangerFullAccess, rm, false, rm_rule},
      {"ls | xargs sh", Mode::DangerFullAccess, rm, false, rm_rule},
      // ... and leaves other commands alone.
      {"echo rm x", Mode::DangerFullAccess, rm, true},
      {"grep -r 'rm x' .", Mode::DangerFullAccess, rm, true},
      {"ls # rm x", Mode::DangerFullAccess, rm, true},
      {"cat <<'EOF'\n$(rm x)\nEOF", Mode::DangerFullAccess, rm, true},
      {"command -v rm", Mode::DangerFullAccess, rm, true},
      {"find . -name x -print", Mode::DangerFullAccess, rm, true},
      {"ionice -c 2 -p 42", Mode::DangerFullAccess, rm, true},
      {"bash --version", Mode::DangerFullAccess, rm, true},
      // An allow rule for find or a shell covers neither what find runs
      // nor a program the shell reads.
      {"find . -name x -exec rm {} +", Mode::ReadOnly, find, false, read_only},
      {"find . -delete", Mode::ReadOnly, find, false, read_only},
      {"find . -name x -print", Mode::ReadOnly, find, true},
      {"printf x | sh", Mode::ReadOnly, {{"bash(printf:*)", "bash(sh:*)"}, {}, {}}, false, read_only},
      // Redirections are writes, weighed under the mode.
      {"echo hi >> ~/.bashrc", Mode::WorkspaceWrite, echo, false, home_write},
      {"ls > /outside/x", Mode::WorkspaceWrite, ls, false, escalate},
      {"echo hi > $F", Mode::WorkspaceWrite, echo, false, escalate},
      {"cd /etc && echo hi > passwd", Mode::WorkspaceWrite, {{"bash(echo:*)", "bash(cd:*)"}, {}, {}}, false, escalate},
      {"echo hi > out.txt", Mode::WorkspaceWrite, echo, true},
      {"echo hi > out.txt", Mode::ReadOnly, echo, false, read_only},
      {"echo hi > /dev/null 2>&1", Mode::ReadOnly, echo, true},
      {"echo hi >> ~/.bashrc", Mode::DangerFullAccess, echo, true},
      // ... and the write tools' deny rules apply to them.
      {"echo x > /etc/hosts", Mode::DangerFullAccess, etc, false,
       "Permission to use bash has been denied by rule 'write_file(/etc/:*)'"},
      {"echo x > $TARGET", Mode::DangerFullAccess, etc, false,
       "Permission to use bash has been denied by rule 'write_file(/etc/:*)'"},
      {"echo x > /tmp/hosts", Mode::DangerFullAccess, etc, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // The workspace root must stay the same /w/p that was used to work out the .bashrc path, or
    // the expected reason would name a different file. Relative targets such as out.txt are judged
    // against this root.
    const PermissionPolicy policy = PermissionPolicy(c.mode, support::Workspace("/w/p"))
                                        .with_tool_requirement("bash", Mode::DangerFullAccess)
                                        .with_tool_requirement("write_file", Mode::WorkspaceWrite)
                                        .with_permission_rules(c.rules);
    // No prompter is passed, so a call that would need approval comes back as a refusal that can
    // be compared, instead of waiting for an answer.
    const PermissionOutcome outcome = policy.authorize("bash", cmd(c.command), nullptr);
    EXPECT_EQ(outcome.allowed, c.allowed);
    // Comparing the text as well as the verdict shows which check refused the command, so a row
    // cannot pass by being denied for the wrong cause.
    EXPECT_EQ(outcome.reason, c.reason);
  }
}

}  // namespace
}  // namespace runtime::permissions
