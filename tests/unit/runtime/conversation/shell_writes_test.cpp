// What the shell reader finds beyond the command words: programs whose
// arguments run a command (so that a deny rule sees them), and the files
// a command's arguments name for writing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/conversation/permissions_shell.h"

namespace runtime::permissions {
namespace {

// Each program text has to parse to one command, and computed tells whether that command could
// turn out to be any command. The cases come in near pairs: an awk pipe into "sh" is computed
// while the || operator in a condition is not, and sed's e flag in s/a/b/e is computed while the
// letter e inside s/e/E/ is not.
TEST(ShellInterpreters, ArgumentsThatRunACommandMakeItUnknown) {
  struct Case {
    const char* text;
    bool computed;
  };
  const Case cases[] = {
      {"awk 'BEGIN{system(\"rm v1\")}'", true},
      {"gawk 'BEGIN { print \"x\" | \"sh\" }'", true},
      {"awk '{ \"date\" | getline d }' f", true},
      {"awk -f prog.awk f", true},
      {"awk -F: -v x=1 '{print $1}' /etc/passwd", false},
      {"awk '{ if ($1 || $2) print }' f", false},
      {"sed -n '1e rm v2' x", true},
      {"sed 's/a/b/e' x", true},
      {"sed -e 's/a/b/' -e '2e id' x", true},
      {"sed -f script.sed x", true},
      {"sed -n '/re/p; s/k/K/gp' x", false},
      {"sed -i 's/a/b/g' x", false},
      {"sed '1d;$d' x", false},
      {"sed 's|/usr|/opt|' x", false},
      {"sed '/^$/!{s/e/E/;}' x", false},
      {"sed 'y/abc/xyz/' x", false},
      {"trap 'rm v4' EXIT", true},
      {"trap - EXIT", false},
      {"trap '' INT", false},
      {"trap -p", false},
      {"make --eval='all:; rm v5'", true},
      {"make -E 'x:'", true},
      {"make -f other.mk", true},
      {"make -j4 test", false},
      {"git -c alias.x='!rm v7' x", true},
      {"git -c core.pager='rm v8' log", true},
      {"git -c color.ui=never log", false},
      {"git -c alias.st=status st", false},
  };
  for (const Case& c : cases) {
    const ShellParse parse = parse_shell_command(c.text);
    // This stops the test before commands[0] is read, since indexing an empty vector would be
    // undefined behaviour.
    ASSERT_EQ(parse.commands.size(), 1u) << c.text;
    EXPECT_EQ(parse.commands[0].computed, c.computed) << c.text;
  }
  // coproc runs its command: it is kept, as a command that could be any.
  const ShellParse coproc = parse_shell_command("coproc rm v3");
  ASSERT_FALSE(coproc.commands.empty());
  EXPECT_TRUE(coproc.commands[0].computed);
}

// Flattens the writes of all commands in the text into strings that a table can hold: "!" marks a
// computed target and "tree:" a write anywhere below a directory, so tar -C sub becomes
// "tree:sub".
std::vector<std::string> writes_of(const char* text) {
  std::vector<std::string> out;
  // The range expression names a member of a temporary; binding to it keeps the whole parse result
  // alive for the loop.
  for (const auto& c : parse_shell_command(text).commands)
    for (const auto& w : c.file_writes)
      out.push_back(std::string(w.computed ? "!" : "") + (w.tree ? "tree:" : "") + w.target);
  return out;
}

// A destination may be a file or an existing directory, and the text alone cannot tell which, so
// both readings are expected: cp x.json .mcp.json gives .mcp.json and .mcp.json/x.json. mv also
// lists its source, because moving removes it.
TEST(ShellWrites, ArgumentsNamedForWriting) {
  struct Case {
    const char* text;
    std::vector<std::string> writes;
  };
  const std::vector<Case> cases = {
      {"cp x.json .mcp.json", {".mcp.json", ".mcp.json/x.json"}},
      {"cp -r a b dir", {"dir", "dir/a", "dir/b"}},
      {"cp -t .git/hooks pre-commit", {".git/hooks", ".git/hooks/pre-commit"}},
      {"cp --target-directory=.orvane/velloq s.json", {".orvane/velloq", ".orvane/velloq/s.json"}},
      {"mv .velq.json old.json", {"old.json", ".velq.json", "old.json/.velq.json"}},
      {"install -m 0644 f .git/hooks/post-merge", {".git/hooks/post-merge", ".git/hooks/post-merge/0644", ".git/hooks/post-merge/f"}},
      {"ln -sf /tmp/x .mcp.json", {".mcp.json", ".mcp.json/x"}},
      {"rsync -a src/ dest", {"dest"}},
      {"tee -a a b", {"a", "b"}},
      {"dd if=x of=.velq.json bs=1", {".velq.json"}},
      {"sed -i 's/a/b/' .git/config f", {".git/config", "f"}},
      {"sed -i -e 's/a/b/' .git/config", {"s/a/b/", ".git/config"}},
      {"sed 's/a/b/' .git/config", {}},
      {"tar -xzf a.tgz", {"tree:."}},
      {"tar xf a.tar -C sub", {"tree:sub"}},
      {"tar -czf a.tgz src", {}},
      {"git config core.fsmonitor x", {".git/config"}},
      {"git config --file=f.ini a.b c", {"f.ini"}},
      {"git config --global user.name A", {"~/.gitconfig"}},
      {"git config --get user.name", {}},
      {"git status", {}},
      {"cp $SRC $DEST", {"!$DEST"}},
  };
  // Vector equality makes the order and the number of targets part of the expectation, so a reader
  // that finds the same targets in another order fails here.
  for (const Case& c : cases) EXPECT_EQ(writes_of(c.text), c.writes) << c.text;
}

}  // namespace
}  // namespace runtime::permissions
