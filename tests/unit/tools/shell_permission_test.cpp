#include "tools/shell_permission.h"

#include <gtest/gtest.h>

namespace tools {
namespace {

using runtime::permissions::PermissionMode;
constexpr auto RO = PermissionMode::ReadOnly;
constexpr auto WW = PermissionMode::WorkspaceWrite;
constexpr auto DFA = PermissionMode::DangerFullAccess;

struct Case {
  const char* command;
  PermissionMode mode;
};

const ShellEnvironment kEnv{"/w/p", "/u"};


TEST(ShellPermission, BashReadingCommands) {
  const Case cases[] = {
      {"ls", RO},
      {"ls -la", RO},
      {"[ -f x ]", RO},
      {"[[ -n x ]] && cat x", RO},
      {"echo hi > out.txt", WW},
      {"echo hi >> logs/out.txt", WW},
      {"cat /w/p/src/a.rs", RO},
      {"cat a/../b", RO},
      {"cat|sort x", RO},
      {"ls | grep x", RO},
      {"ls && cat a.txt", RO},
      {"ls 2>&1", WW},
      {"ls 2>/dev/null", DFA},  // /dev lies outside the working directory
      {"ls;", RO},
      {"grep -rn 'foo$' src", RO},
      {"grep -e 'a;b' src/x", DFA},  // the plain rule still cuts at ";"
      {"rg --type rust 'fn main' src", RO},
      {"find . -name '*.rs' -type f", RO},
      {"find build -name '*.tmp' -delete", WW},
      {"find . -name x -print", RO},
      {"sed -n '1,20p' src/main.rs", RO},
      {"sed 's/a/b/g' a.txt", RO},
      {"sed -i 's/old/new/' a.txt", WW},
      {"sed -n -e '/start/,/end/{p}' a.txt", RO},
      {"sed -n '/^fn/p' src/main.rs", RO},
      {"sed -n '/^fn /p' src/main.rs", DFA},  // the plain rule reads the word "/p'" as a path
      {"awk '/TODO/ {print FILENAME}' a.txt", RO},
      {"grep '/api/' a.txt", DFA},  // a pattern that looks like a path outside
      {"awk '{print $1}' a.txt", RO},
      {"awk -F: '$3 >= 1000' a.txt", RO},
      {"sort -o sorted.txt a.txt", WW},
      {"sort --output=sorted.txt a.txt", WW},
      {"head -n 5 a.txt && tail -n 5 a.txt", RO},
      {"wc -l src/*.rs", RO},
      {"printf '%s\\n' a b", RO},
      {"readlink -f link", RO},
      {"echo \"a > b\"", RO},
      // commands that write nothing, and git's reading subcommands
      {"true", RO},
      {"false && pwd", RO},
      {"date +%Y-%m-%d", RO},
      {"whoami", RO},
      {"which sh", RO},
      {"type ls", RO},
      {"uname -a", RO},
      {"git status", RO},
      {"git log --oneline -5", RO},
      {"git diff -- a.txt", RO},
      {"git show HEAD", RO},
      {"git status > st.txt", WW},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_bash_permission_with(c.command, kEnv), c.mode) << c.command;
}

TEST(ShellPermission, BashOutsideOrUnknown) {
  const Case cases[] = {
      {"echo hi > /etc/x", DFA},
      {"cat /w/project/a.rs", DFA},
      {"cat a/../../b", DFA},
      {"cat ../x", DFA},
      {"/bin/cat a.txt", DFA},
      {"grep -r x ~/notes", DFA},
      {"LS", DFA},
      {"git push", DFA},
      {"git -c core.pager=sh status", DFA},
      {"git diff --output=/w/p/x", DFA},
      {"git log --ext-diff", DFA},
      {"date -s 12:00", DFA},
      {"", DFA},
      {"   ", DFA},
      {"cat a.txt; git push", DFA},
      {"cat a.txt && make", DFA},
      {"echo $(date)", DFA},
      {"echo `date`", DFA},
      {"(ls)", DFA},
      {"{ ls; }", DFA},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_bash_permission_with(c.command, kEnv), c.mode) << c.command;
  EXPECT_EQ(classify_bash_permission_with("grep -r x ~/notes", ShellEnvironment{"/u", "/u"}), RO);
}

// Commands that write, delete or run other programs, or reach outside the
// working directory, dressed up to look like reads.
TEST(ShellPermission, BashBypassAttempts) {
  const Case cases[] = {
      // redirections glued to their target, or aimed outside
      {"echo hi >/etc/passwd", DFA},
      {"cat a.txt 1>/etc/x", DFA},
      {"ls &>/tmp/x", DFA},
      {"cat </etc/shadow", DFA},
      {"cat < ../secret", DFA},
      {">out.txt cat a", DFA},
      {"cat a >", DFA},
      {"cat <<EOF\nhi\nEOF", DFA},
      {"cat a > >(sh)", DFA},
      {"tee out.txt", DFA},
      {"ls | tee /etc/x", DFA},
      // find running programs
      {"find . -exec rm -rf {} +", DFA},
      {"find . -exec curl example.com ;", DFA},
      {"find . -execdir sh -c id \\;", DFA},
      {"find . -ok rm x \\;", DFA},
      {"find / -delete", DFA},
      // sed executing, writing, reading elsewhere
      {"sed -i 's/a/b/' /etc/hosts", DFA},
      {"sed '1e id' a.txt", DFA},
      {"sed 's/x/id/e' a.txt", DFA},
      {"sed 's/x/y/w /etc/x' a.txt", DFA},
      {"sed 's/x/y/wout.txt' a.txt", DFA},
      {"sed -n 'w out.txt' a.txt", DFA},
      {"sed 'r /etc/passwd' a.txt", DFA},
      {"sed -f script.sed a.txt", DFA},
      {"sed --file=script.sed a.txt", DFA},
      {"sed --expression='1e id' a.txt", DFA},
      {"sed -e p -e '1e id' a.txt", DFA},
      {"sed -i.bak/../../x 's/a/b/' a", DFA},
      // awk running programs or writing files
      {"awk 'BEGIN{system(\"id\")}'", DFA},
      {"awk '{print > \"/etc/x\"}' a.txt", DFA},
      {"awk '{print >\"out\"}' a.txt", DFA},
      {"awk '{print | \"sh\"}' a.txt", DFA},
      {"awk 'BEGIN{while ((\"id\" | getline l) > 0) print l}'", DFA},
      {"awk 'BEGIN{print ENVIRON[\"TOKEN\"]}'", DFA},
      {"awk -f prog.awk a.txt", DFA},
      {"awk -v f=/etc/passwd '{print}' a.txt", DFA},
      // sort writing elsewhere or running a compressor
      {"sort -o /etc/x a.txt", DFA},
      {"sort -o/etc/x a.txt", DFA},
      {"sort --output=/etc/x a.txt", DFA},
      {"sort --compress-program=sh a.txt", DFA},
      {"sort --compress=sh a.txt", DFA},
      // rg preprocessors
      {"rg --pre ./evil.sh x", DFA},
      {"rg --pre=sh x", DFA},
      {"rg -z x", DFA},
      {"rg --search-zip x", DFA},
      // pagers with start-up commands
      {"less +!id a.txt", DFA},
      // git, mutating or not, is no reading command
      {"git push origin main", DFA},
      {"git commit -am x", DFA},
      {"git checkout -- .", DFA},
      // expansions
      {"cat $HOME/.ssh/id_rsa", DFA},
      {"cat ${HOME}/x", DFA},
      {"cat \"$HOME/x\"", DFA},
      {"echo $((1+1))", DFA},
      {"cat {a,/etc/passwd}", DFA},
      {"ls ~", DFA},
      {"ls ~root", DFA},
      {"ls ..", DFA},
      {"ls .*", DFA},
      {"cat .?/secret", DFA},
      {"cat /w/p/../x", DFA},
      // quoted, escaped or option-attached paths
      {"cat \"/etc/passwd\"", DFA},
      {"cat '/etc/passwd'", DFA},
      {"cat \\/etc/passwd", DFA},
      {"cat '..'/x", DFA},
      {"grep --file=/etc/passwd x", DFA},
      {"grep -f/etc/passwd x", DFA},
      {"grep --include=../x y", DFA},
      // programs of the workspace under a reading name
      {"./cat a.txt", DFA},
      {"/w/p/bin/ls", DFA},
      {"FOO=1 ls", DFA},
      // things the reader does not follow
      {"ls # ; rm -rf /", DFA},
      {"cat 'unterminated", DFA},
      {"cat \"unterminated", DFA},
      {"cat a\\", DFA},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_bash_permission_with(c.command, kEnv), c.mode) << c.command;
}

// velq's control files count as outside the workspace for every write the
// classifier finds: redirections, sed -i, sort -o, uniq's output and what
// find -delete removes. Reading them stays a read.
TEST(ShellPermission, BashWritesOfControlFiles) {
  const Case cases[] = {
      {"echo x > .velq.json", DFA},
      {"echo x >> .orvane/velloq/settings.local.json", DFA},
      {"echo x > sub/../.mcp.json", DFA},
      {"printf '[core]' > .git/config", DFA},
      {"echo x > .git/hooks/pre-commit", DFA},
      {"cat a > /w/p/.velq.json", DFA},
      {"sed -i 's/a/b/' .velq.json", DFA},
      {"sed --in-place -e 's/a/b/' src/a .git/config", DFA},
      {"sort -o .mcp.json a", DFA},
      {"sort -uo.mcp.json a", DFA},
      {"sort --output=.velq.json a", DFA},
      {"uniq a .velq.json", DFA},
      {"find . -name '*.tmp' -delete", DFA},
      {"find .orvane -delete", DFA},
      {"find src -fprint out.txt", DFA},
      {"cat .velq.json", RO},
      {"grep -r x .git/config .orvane/velloq", RO},
      {"echo x > notes/.velq.json", WW},
      {"echo x > .velq.json.txt", WW},
      {"sed -i 's/a/b/' src/a.rs", WW},
      {"sed 's/a/b/' .velq.json", RO},
      {"sort -o out.txt a", WW},
      // uniq writes its second operand: b, inside the workspace.
      {"uniq .velq.json b", WW},
      {"uniq .velq.json", RO},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_bash_permission_with(c.command, kEnv), c.mode) << c.command;
}

TEST(ShellPermission, BashWithoutWorkingDirectoryTrustsNoAbsolutePath) {
  ShellEnvironment unknown{std::nullopt, "/u"};
  EXPECT_EQ(classify_bash_permission_with("cat /w/p/a", unknown), DFA);
  EXPECT_EQ(classify_bash_permission_with("cat a", unknown), RO);
  EXPECT_EQ(classify_bash_permission_with("ls ~/x", ShellEnvironment{"/w/p", ""}), DFA);
}

TEST(ShellPermission, PowerShell) {
  const Case cases[] = {
      {"Get-Content README.md", RO},
      {"get-content -Path ./a.txt", RO},
      {"Get-Content /w/p/x.txt", RO},
      {"Get-Content /etc/hosts", DFA},
      {"Get-Content -Path ../a.txt", DFA},
      {"Get-Content -Path", DFA},
      {"Get-ChildItem", DFA},
      {"Get-ChildItem src", DFA},
      {"Get-ChildItem ./src -Recurse", RO},
      {"Remove-Item a.txt", DFA},
      {"Test-Path x", RO},
      {"Test-Path -PathType Leaf a.txt", RO},
      {"Test-Path ../x", DFA},
      {"Get-Content a.txt | Remove-Item", DFA},
      {"Get-Content a.txt; Remove-Item b", DFA},
      {"Get-Content \\", DFA},
      {"Select-String -Pattern 'x' -Path ./src/a.txt", RO},
      {"Get-Content 'a b.txt'", DFA},  // the second blank-separated word names no path
      {"Get-Content './a b.txt'", RO},
      // bypass attempts
      {"Get-Content ..\\secret.txt", DFA},
      {"Get-Content a\\..\\..\\x", DFA},
      {"Get-Content C:\\Windows\\win.ini", DFA},
      {"Get-Content \\\\server\\share\\x.txt", DFA},
      {"Get-Content \\x.txt", DFA},
      {"Get-Content //server/share/x", DFA},
      {"Get-Content env:SECRET.x", DFA},
      {"Get-Item HKLM:\\Software", DFA},
      {"Get-Content ~/x.txt", DFA},
      {"Get-Content $HOME/.ssh/id_rsa", DFA},
      {"Get-Content \"$env:USERPROFILE/x\"", DFA},
      {"Get-Content $(Remove-Item x)", DFA},
      {"Get-Content ./a.txt (Remove-Item b)", DFA},
      {"Get-Content @(\"/etc/passwd\")", DFA},
      {"Get-Content ./a.txt,/etc/passwd", DFA},
      {"Get-Content ./a.txt > /etc/x", DFA},
      {"Get-Content ./a.txt *> out", DFA},
      {"Get-Content ./a.txt -Path:/etc/passwd", DFA},
      {"Get-Content ./a.txt /etc/passwd", DFA},
      {"Get-Content ./a.txt --% /etc/passwd", DFA},
      {"Get-Content-Evil ./a.txt", DFA},
      {"Get-Content ./a.txt `\n Remove-Item x", DFA},
      {"Get-Content ./a.txt # x", DFA},
      {"Get-Content \"./a.txt", DFA},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_powershell_permission_with(c.command, kEnv), c.mode) << c.command;
}

}  // namespace
}  // namespace tools
