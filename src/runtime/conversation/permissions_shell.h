// A shell command text read the way sh would run it, far enough for the
// permission rules: every simple command it holds (after comments, line
// breaks, ";", "&&", "||", "|", "&", subshells, groups, "$(...)", backticks,
// here-documents and process substitution), what each one runs once
// assignments, reserved words and wrapper commands are looked through, and
// the files its redirections write. What find runs is a command of its own:
// the command of each -exec, -execdir, -ok and -okdir, and for -delete an
// `rm -rf` of its starting points.
//
// Nothing is expanded or run. What cannot be read with certainty (an
// unterminated quote, loops, case and function syntax, an expansion that
// names the command) is marked so that no allow rule can cover it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace runtime::permissions {

struct ShellRedirect {
  std::string target;     // quotes and backslashes removed
  bool computed = false;  // the target holds an expansion or substitution
  bool tilde = false;     // begins with an unquoted "~"
};

// A file (or with `tree`, everything beneath a folder) that a command's
// arguments name for writing: cp, mv, install, ln and rsync destinations
// (and mv's sources, which it removes), tee's files, dd's of=, sed -i's
// files, tar -x's folder, git config's file.
struct ShellWriteTarget {
  std::string target;     // quotes and backslashes removed
  bool computed = false;  // holds an expansion, a substitution or a glob
  bool tilde = false;     // begins with an unquoted "~"
  bool tree = false;      // anything beneath the folder may be written
};

struct ShellCommand {
  // The command as written, trimmed: what a deny rule may also name.
  std::string text;
  // What runs: the command word reduced to its base name, then its
  // arguments, quotes and backslashes removed, assignments, reserved words
  // and wrappers (env, nice, nohup, setsid, stdbuf, ionice, chrt, taskset,
  // flock, timeout, sudo, xargs, ...) looked through with their options.
  std::vector<std::string> words;
  // The command word is computed ($VAR, $(...), backticks, globs, eval), or
  // a shell or interpreter runs a program the text does not show (sh -c
  // STRING, a script file, its standard input, `| sh`), or a wrapper whose
  // options are not read one by one runs a command (strace, unshare,
  // chroot, watch, su, ...): it could run anything.
  bool computed = false;
  // Output redirections to files ("> f", ">> f", "&> f", "<> f", ">| f");
  // descriptors ("2>&1", ">&-") are not files.
  std::vector<ShellRedirect> writes;
  // The files its arguments name for writing (ShellWriteTarget).
  std::vector<ShellWriteTarget> file_writes;
  // The command changes the working directory (cd, pushd, popd).
  bool changes_directory = false;

  // The words joined by single blanks.
  std::string normalized() const;
};

struct ShellParse {
  std::vector<ShellCommand> commands;
  // False when something was not understood with certainty.
  bool certain = true;
};

ShellParse parse_shell_command(std::string_view text);

}  // namespace runtime::permissions
