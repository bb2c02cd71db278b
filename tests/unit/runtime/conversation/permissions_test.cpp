/*
 * Exercises the path a tool call takes to a permission decision. Rule text is parsed into a tool
 * name and a matcher, the call's JSON input is reduced to subjects, and shell text is split and
 * file paths are resolved before matching. The policy then weighs deny rules, hook decisions, ask
 * rules, allow rules and modes, and may turn to a prompter. The helpers are tested first and the
 * whole decision afterwards, mostly as tables whose rows run against freshly built policies. One
 * table changes TMPDIR for the process and restores it when the test ends.
 */
#include "runtime/conversation/permissions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "../../test_support/dispatch_context.h"
#include "../../test_support/temp_dir.h"
#include "command_input.h"
#include "runtime/config/feature_config.h"
#include "runtime/conversation/permissions.h"

namespace runtime::permissions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using velq_test::TempDir;

// ---------------------------------------------------------------------------
// Rule syntax

struct RuleCase {
  // Rule text as a user would write it, including stray blanks and escapes.
  const char* text;
  const char* tool;
  PermissionRuleMatcher matcher;
  // The text the parsed rule keeps for messages. Outer blanks are trimmed but inner blanks and
  // escapes stay, so "  Bash ( ls )  " becomes "Bash ( ls )" here while its matcher holds just
  // "ls".
  const char* raw;
};

TEST(PermissionRuleParse, Table) {
  // Text that does not form a proper name(content) pair is not an error: the whole text becomes
  // the tool name with a match-any matcher. This happens with an empty name, with text after the
  // closing parenthesis, and when the deciding parenthesis is escaped. In bash(a\\) the two
  // backslashes unescape to one, so the parenthesis after them still closes the rule. A content
  // ending in ":*" is a prefix, and ":*" alone is the empty prefix, which is distinct from
  // match-any.
  const std::vector<RuleCase> cases = {
      {"bash", "bash", RuleAny{}, "bash"},
      {"bash()", "bash", RuleAny{}, "bash()"},
      {"bash(*)", "bash", RuleAny{}, "bash(*)"},
      {"bash(git status)", "bash", RuleExact{"git status"}, "bash(git status)"},
      {"bash(git:*)", "bash", RulePrefix{"git"}, "bash(git:*)"},
      {"bash(:*)", "bash", RulePrefix{""}, "bash(:*)"},
      {R"(bash(echo \(hi\)))", "bash", RuleExact{"echo (hi)"}, R"(bash(echo \(hi\)))"},
      {R"(bash(a\\))", "bash", RuleExact{R"(a\)"}, R"(bash(a\\))"},
      {"  Bash ( ls )  ", "Bash", RuleExact{"ls"}, "Bash ( ls )"},
      {"(x)", "(x)", RuleAny{}, "(x)"},
      {"bash(x) y", "bash(x) y", RuleAny{}, "bash(x) y"},
      {R"(bash(x\))", R"(bash(x\))", RuleAny{}, R"(bash(x\))"},
      {R"(bash\(x))", R"(bash\(x))", RuleAny{}, R"(bash\(x))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const PermissionRule rule = PermissionRule::parse(c.text);
    EXPECT_EQ(rule.tool_name, c.tool);
    // Compares the kind of matcher as well as its text, so an exact "git" and a prefix "git" would
    // not be equal.
    EXPECT_EQ(rule.matcher, c.matcher);
    EXPECT_EQ(rule.raw, c.raw);
  }
}

// ---------------------------------------------------------------------------
// Subjects

TEST(PermissionSubject, FirstSubjectKeyOrWholeInput) {
  // A subject key counts when its value is a string: "path":5 is passed over and "file_path"
  // supplies a.txt. Input without a usable key, JSON or not, stands for itself as a whole, while
  // blank input yields no subject.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"({"command":"ls"})", "ls"},
      {R"({"path":5,"file_path":"a.txt"})", "a.txt"},
      {R"({"url":"https://x","pattern":"p"})", "https://x"},
      {"ls -la", "ls -la"},
      {R"({"other":1})", R"({"other":1})"},
      {"[1]", "[1]"},
      {"   ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(extract_permission_subject(input), expected);
  }
}

// Flattens the result to plain strings for the matchers below. An empty list means the call was
// accepted but has no subject, which differs from a refusal.
std::vector<std::string> subject_texts(std::string_view tool, std::string_view input) {
  std::vector<std::string> out;
  auto subjects = permission_subjects(tool, input);
  // A refusal becomes a single marked entry, so a test expecting subjects or an empty list fails
  // with the error text in view.
  if (!subjects) return {"refused: " + subjects.error()};
  for (const auto& s : *subjects) out.push_back(s.text);
  return out;
}

TEST(PermissionSubject, TheKeyTheToolActsOn) {
  // write_file writes to "path": a "command" member must not stand in for it.
  EXPECT_THAT(subject_texts("write_file", R"({"command":"/home/u/mem/x","path":"/etc/passwd"})"),
              ElementsAre("/etc/passwd"));
  // The order of members in the JSON does not matter, and "path" means nothing to bash, so it adds
  // no second subject.
  EXPECT_THAT(subject_texts("bash", R"({"path":"/tmp","command":"ls"})"), ElementsAre("ls"));
  // One call can have several subjects. They come out in the tool's own order, path before
  // pattern, although the input names the pattern first.
  EXPECT_THAT(subject_texts("grep_search", R"({"pattern":"x","path":"src"})"), ElementsAre("src", "x"));
  // A built-in tool without its key has no subject at all.
  EXPECT_TRUE(subject_texts("write_file", R"({"file_path":"a"})").empty());
  // Tools velq does not know: every subject-like key counts.
  EXPECT_THAT(subject_texts("mcp__x__run", R"({"path":"/etc","command":"ok"})"), ElementsAre("ok", "/etc"));
  // For an unknown tool, input that cannot be read as JSON still gives rules something to match:
  // the whole text.
  EXPECT_THAT(subject_texts("mcp__x__run", "not json"), ElementsAre("not json"));
}

// ---------------------------------------------------------------------------
// Shell commands

TEST(SplitShellCommands, Table) {
  // A nested command is listed before the command that holds it, and the outer one keeps its full
  // text: "git log $(rm -rf /)" gives "rm -rf /" and then itself. Double quotes still let $()
  // through, whereas separators inside quotes or after a backslash do not split. The & in 2>&1 and
  // &> belongs to a redirection. A parenthesised group yields its members and no entry of its own,
  // and an unclosed quote keeps the rest in one piece.
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"git status", {"git status"}},
      {"  git status  ", {"git status"}},
      {"git status; rm -rf /", {"git status", "rm -rf /"}},
      {"a && b || c | d & e", {"a", "b", "c", "d", "e"}},
      {"a\nb\r\nc", {"a", "b", "c"}},
      {"git log $(rm -rf /)", {"rm -rf /", "git log $(rm -rf /)"}},
      {"git log `rm -rf /`", {"rm -rf /", "git log `rm -rf /`"}},
      {"echo \"$(rm x; ls)\"", {"rm x", "ls", "echo \"$(rm x; ls)\""}},
      {"echo $(echo $(rm x))", {"rm x", "echo $(rm x)", "echo $(echo $(rm x))"}},
      {"(cd x && rm y)", {"cd x", "rm y"}},
      {"cat <(rm x)", {"rm x", "cat <(rm x)"}},
      {"echo 'a; b' \"c && d\"", {"echo 'a; b' \"c && d\""}},
      {R"(echo a\;b)", {R"(echo a\;b)"}},
      {"git status 2>&1 >/dev/null", {"git status 2>&1 >/dev/null"}},
      {"make &>log", {"make &>log"}},
      {";;\n", {}},
      {"echo 'unterminated; rm x", {"echo 'unterminated; rm x"}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(split_shell_commands(text), expected);
  }
}

// ---------------------------------------------------------------------------
// Paths

TEST(NormalizePermissionPath, ResolvesDotsAndSymlinks) {
  TempDir tmp;
  // The expected values are built from this path as it stands, so it must hold no symlinks itself;
  // otherwise the resolved results would begin differently.
  const fs::path& base = tmp.path();
  fs::create_directories(base / "allowed");
  fs::create_directories(base / "secret");
  // The link sits inside "allowed" but leads to "secret", so a path can look permitted by its text
  // and still end elsewhere.
  fs::create_directory_symlink(base / "secret", base / "allowed" / "link");
  const std::string b = base.string();

  // Parts that do not exist are still folded: allowed/new/../../secret drops "new", then
  // "allowed", and ends at secret. A trailing slash survives, which matters to prefix rules ending
  // in one. Relative paths start at the workspace and may climb out of it, as
  // "allowed/../../escape" does. Empty input stays empty instead of turning into the workspace
  // root.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {b + "/allowed/x.txt", b + "/allowed/x.txt"},
      {b + "/allowed/../secret/x", b + "/secret/x"},
      {b + "/allowed/new/../../secret", b + "/secret"},
      {b + "/allowed//./x", b + "/allowed/x"},
      {b + "/allowed/", b + "/allowed/"},
      {b + "/allowed/link/key", b + "/secret/key"},
      {"allowed/x", b + "/allowed/x"},
      {"allowed/../../escape", base.parent_path().string() + "/escape"},
      {"/nonexistent-velq/a/../b", "/nonexistent-velq/b"},
      {"", ""},
  };
  for (const auto& [in, expected] : cases) {
    SCOPED_TRACE(in);
    // The workspace is passed in explicitly, so relative inputs resolve against the temp directory
    // and not the directory the test process runs in.
    EXPECT_EQ(normalize_permission_path(in, support::Workspace(base)), expected);
  }
}

// ---------------------------------------------------------------------------
// Deciding

class RecordingPrompter : public PermissionPrompter {
 public:
  // The answer is fixed at construction and given to every request, so a test chooses the user's
  // reply before the policy runs.
  explicit RecordingPrompter(PermissionPromptDecision answer) : answer_(std::move(answer)) {}
  PermissionPromptDecision decide(const PermissionRequest& request) override {
    // Stores a copy before answering, which lets a test check both that the policy asked and what
    // it said. An empty list afterwards shows the decision was reached without the user.
    requests.push_back(request);
    return answer_;
  }
  std::vector<PermissionRequest> requests;

 private:
  PermissionPromptDecision answer_;
};

// None passes a null prompter. That is a different case from Denies: the policy then has nobody to
// ask and refuses with its own reason, not the user's.
enum class Prompter { None, Allows, Denies };

// Rows fill these members by position, so their order is part of the table's format. The defaults
// describe a call with no hook decision and no prompter that is refused, and trailing members can
// be left off.
struct DecisionCase {
  const char* name;
  PermissionMode mode;
  runtime::config::RuntimePermissionRuleConfig rules;
  const char* tool;
  std::string input;
  PermissionContext context{};
  Prompter prompter = Prompter::None;
  bool allowed = false;
  // Stays empty for an allowed call; the test compares it in both cases.
  std::string reason{};
  // The reason shown to the prompter, when it is asked.
  std::optional<std::string> prompt_reason{};
};

// A hook's decision, its members set after construction: braced in the
// case table, GCC 12 warns (falsely) of an uninitialised optional there.
PermissionContext hook(PermissionOverride decision, const char* reason = nullptr) {
  PermissionContext context;
  context.override_decision = decision;
  // Without a reason the member stays unset, and the policy words its own message, such as "tool
  // 'bash' denied by hook". A given reason replaces that message entirely.
  if (reason != nullptr) context.override_reason = reason;
  return context;
}

// Gives every table the same tools, so rows differ in mode, rules and input. A tool not registered
// here, such as "mystery", falls back to requiring danger-full-access. The memory directory rules
// let write_file and edit_file work under /home/u/mem even in read-only mode.
PermissionPolicy make_policy(PermissionMode mode, const runtime::config::RuntimePermissionRuleConfig& rules) {
  return PermissionPolicy(mode, velq_test::start_workspace())
      .with_tool_requirement("bash", PermissionMode::DangerFullAccess)
      .with_tool_requirement("read_file", PermissionMode::ReadOnly)
      .with_tool_requirement("write_file", PermissionMode::WorkspaceWrite)
      .with_tool_requirement("edit_file", PermissionMode::WorkspaceWrite)
      .with_tool_requirement("sudo_tool", PermissionMode::Allow)
      .with_permission_rules(rules)
      .with_memory_allow_rules("/home/u/mem");
}

using testing::cmd;
// Pastes the path into JSON without escaping, so it must hold no quotes, backslashes or control
// characters.
std::string path(std::string_view p) { return std::string(R"({"path":")") + std::string(p) + "\"}"; }

using Mode = PermissionMode;
// The three lists are positional: allow, deny, ask. Swapping two of them would still compile and
// would reverse what a row tests.
const runtime::config::RuntimePermissionRuleConfig kNoRules{};
const runtime::config::RuntimePermissionRuleConfig kGitAllowed{{"bash(git:*)"}, {}, {}};
// Allows all of bash while denying rm, so a row using it passes only if the deny rule outranks an
// allow rule that matches the same call.
const runtime::config::RuntimePermissionRuleConfig kRmDenied{{"bash"}, {"bash(rm:*)"}, {}};

// The text of a flat refusal, given without asking. The "requires approval to escalate" texts
// below belong to calls the user could have approved.
std::string needs_full(const char* tool, const char* mode) {
  return std::string("tool '") + tool + "' requires danger-full-access permission; current mode is " + mode;
}

TEST(PermissionPolicyDecision, Table) {
  // Serves two purposes: it is the reason shown to the prompter, and it is also the final reason
  // when there is no prompter to ask.
  const std::string escalate = "tool 'bash' requires approval to escalate from workspace-write to danger-full-access";
  const std::string rm_rule = "Permission to use bash has been denied by rule 'bash(rm:*)'";
  const std::string write_needs = "tool 'write_file' requires workspace-write permission; current mode is read-only";
  // A write outside the workspace root and the temp directory.
  const std::string write_outside = needs_full("write_file", "read-only");
  // Deny and allow rules treat compound commands in opposite ways: one matching part is enough to
  // deny or ask, while allowing needs every part to match. With bash(git:*), "git status; rm -rf
  // /" splits in two and "rm -rf /" has no allow rule, so read-only refuses it. Prefixes compare
  // plain text, which is why "gitk" passes the same rule. Input errors come before rules: three
  // blanks fail at column 3 although bash(:*) would match any subject.
  const std::vector<DecisionCase> cases = {
      // Modes and requirements.
      {"mode meets requirement", Mode::DangerFullAccess, kNoRules, "bash", cmd("ls"), {}, Prompter::None, true},
      {"read-only refuses a writer without asking", Mode::ReadOnly, kNoRules, "write_file", path("a"), {},
       Prompter::Allows, false, write_needs},
      {"unknown tool requires danger-full-access", Mode::ReadOnly, kNoRules, "mystery", "{}", {}, Prompter::Allows,
       false, needs_full("mystery", "read-only")},
      {"escalation is prompted", Mode::WorkspaceWrite, kNoRules, "bash", cmd("ls"), {}, Prompter::Allows, true, "",
       escalate},
      {"escalation refused by the user", Mode::WorkspaceWrite, kNoRules, "bash", cmd("ls"), {}, Prompter::Denies, false,
       "user said no", escalate},
      {"escalation without a prompter", Mode::WorkspaceWrite, kNoRules, "bash", cmd("ls"), {}, Prompter::None, false,
       escalate},
      {"prompt mode passes danger-full-access", Mode::Prompt, kNoRules, "bash", cmd("ls"), {}, Prompter::Denies, true},
      {"prompt mode asks for mode allow", Mode::Prompt, kNoRules, "sudo_tool", "{}", {}, Prompter::None, false,
       "tool 'sudo_tool' requires approval to escalate from prompt to allow"},
      {"allow mode passes everything", Mode::Allow, kNoRules, "sudo_tool", "{}", {}, Prompter::None, true},

      // Rules and hook decisions.
      {"deny rule beats allow rule, ask rule and hook allow", Mode::DangerFullAccess,
       {{"bash"}, {"bash(rm:*)"}, {"bash"}}, "bash", cmd("rm -rf x"), hook(PermissionOverride::Allow, "ok"),
       Prompter::Allows, false, rm_rule},
      {"hook deny without reason", Mode::DangerFullAccess, kNoRules, "bash", cmd("ls"), hook(PermissionOverride::Deny),
       Prompter::Allows, false, "tool 'bash' denied by hook"},
      {"hook deny with reason", Mode::DangerFullAccess, kNoRules, "bash", cmd("ls"),
       hook(PermissionOverride::Deny, "blocked by policy"), Prompter::Allows, false, "blocked by policy"},
      {"hook ask is prompted", Mode::DangerFullAccess, kNoRules, "bash", cmd("ls"), hook(PermissionOverride::Ask),
       Prompter::Allows, true, "", "tool 'bash' requires approval due to hook guidance"},
      {"hook ask without a prompter", Mode::DangerFullAccess, kNoRules, "bash", cmd("ls"),
       hook(PermissionOverride::Ask, "check this"), Prompter::None, false, "check this"},
      {"hook allow does not skip an ask rule", Mode::DangerFullAccess, {{}, {}, {"bash(git push:*)"}}, "bash",
       cmd("git push origin"), hook(PermissionOverride::Allow), Prompter::Denies, false, "user said no",
       "tool 'bash' requires approval due to ask rule 'bash(git push:*)'"},
      {"hook allow does not lower the required mode", Mode::ReadOnly, kNoRules, "bash", cmd("ls"),
       hook(PermissionOverride::Allow), Prompter::None, false, needs_full("bash", "read-only")},
      {"allow rule lifts the mode", Mode::ReadOnly, kGitAllowed, "bash", cmd("git status"), {}, Prompter::None, true},
      {"exact rule is exact", Mode::ReadOnly, {{"bash(git status)"}, {}, {}}, "bash", cmd("git status -s"), {},
       Prompter::None, false, needs_full("bash", "read-only")},
      {"prefix has no word boundary", Mode::ReadOnly, kGitAllowed, "bash", cmd("gitk"), {}, Prompter::None, true},
      {"blank input is refused before any rule", Mode::ReadOnly, {{"bash(:*)"}, {}, {}}, "bash", "   ", {},
       Prompter::None, false, "invalid tool input: EOF while parsing a value at line 1 column 3"},
      {"input without a subject matches only whole-tool rules", Mode::ReadOnly, {{"bash(:*)"}, {}, {}}, "bash",
       R"({"cmd":"ls"})", {}, Prompter::None, false, needs_full("bash", "read-only")},
      {"any-input rule matches any subject", Mode::ReadOnly, {{"bash(:*)"}, {}, {}}, "bash", cmd("anything; at all"),
       {}, Prompter::None, true},

      // Compound commands under an allow rule: every simple command must match.
      {"allow: ;", Mode::ReadOnly, kGitAllowed, "bash", cmd("git status; rm -rf /"), {}, Prompter::None, false,
       needs_full("bash", "read-only")},
      {"allow: &&", Mode::ReadOnly, kGitAllowed, "bash", cmd("git status && rm -rf /"), {}, Prompter::None, false,
       needs_full("bash", "read-only")},
      {"allow: ||", Mode::ReadOnly, kGitAllowed, "bash", cmd("git status || rm -rf /"), {}, Prompter::None, false,
       needs_full("bash", "read-only")},
      {"allow: |", Mode::ReadOnly, kGitAllowed, "bash", cmd("git log | sh"), {}, Prompter::None, false,
       needs_full("bash", "read-only")},
      {"allow: newline", Mode::ReadOnly, kGitAllowed, "bash", cmd("git status\nrm -rf /"), {}, Prompter::None, false,
       needs_full("bash", "read-only")},
      {"allow: $()", Mode::ReadOnly, kGitAllowed, "bash", cmd("git log $(rm -rf /)"), {}, Prompter::None, false,
       needs_full("bash", "read-only")},
      {"allow: backticks", Mode::ReadOnly, kGitAllowed, "bash", cmd("git log `rm -rf /`"), {}, Prompter::None, false,
       needs_full("bash", "read-only")},
      {"allow: a shell input that is not JSON is refused", Mode::ReadOnly, kGitAllowed, "bash",
       "git status; rm -rf /", {}, Prompter::None, false, "invalid tool input: expected value at line 1 column 1"},
      {"allow: a positional input is refused without a reader", Mode::ReadOnly, kGitAllowed, "bash",
       R"(["git status"])", {}, Prompter::None, false, "invalid type: sequence, expected a map"},
      {"allow: every part matches", Mode::ReadOnly, kGitAllowed, "bash", cmd("git add . && git commit -m x 2>&1"), {},
       Prompter::None, true},

      // Compound commands under a deny rule: any simple command denies.
      {"deny: &&", Mode::DangerFullAccess, kRmDenied, "bash", cmd("echo hi && rm -rf /"), {}, Prompter::None, false,
       rm_rule},
      {"deny: |", Mode::DangerFullAccess, kRmDenied, "bash", cmd("ls | rm x"), {}, Prompter::None, false, rm_rule},
      {"deny: newline", Mode::DangerFullAccess, kRmDenied, "bash", cmd("true\nrm x"), {}, Prompter::None, false,
       rm_rule},
      {"deny: $()", Mode::DangerFullAccess, kRmDenied, "bash", cmd("echo \"$(rm x)\""), {}, Prompter::None, false,
       rm_rule},
      {"deny: backticks", Mode::DangerFullAccess, kRmDenied, "bash", cmd("echo `rm x`"), {}, Prompter::None, false,
       rm_rule},
      {"deny: assignment in front", Mode::DangerFullAccess, kRmDenied, "bash", cmd("FOO=1 rm x"), {}, Prompter::None,
       false, rm_rule},
      {"deny: group", Mode::DangerFullAccess, kRmDenied, "bash", cmd("{ rm x; }"), {}, Prompter::None, false, rm_rule},
      {"deny: not mentioned", Mode::DangerFullAccess, kRmDenied, "bash", cmd("echo rm"), {}, Prompter::None, true},
      {"ask: any part asks", Mode::DangerFullAccess, {{}, {}, {"bash(git push:*)"}}, "bash",
       cmd("git status; git push"), {}, Prompter::None, false,
       "tool 'bash' requires approval due to ask rule 'bash(git push:*)'"},

      // Paths.
      {"memory dir write in read-only", Mode::ReadOnly, kNoRules, "write_file", path("/home/u/mem/notes.md"), {},
       Prompter::None, true},
      {"memory rule needs the separator", Mode::ReadOnly, kNoRules, "edit_file", path("/home/u/memory/x"), {},
       Prompter::None, false, needs_full("edit_file", "read-only")},
      {"memory dir escape with ..", Mode::ReadOnly, kNoRules, "write_file", path("/home/u/mem/../../../etc/passwd"),
       {}, Prompter::None, false, write_outside},
      {"relative allow escape with ..", Mode::ReadOnly, {{"write_file(src/:*)"}, {}, {}}, "write_file",
       path("src/../../outside"), {}, Prompter::None, false, write_outside},
      {"relative allow inside", Mode::ReadOnly, {{"write_file(src/:*)"}, {}, {}}, "write_file", path("src/./a.txt"),
       {}, Prompter::None, true},
      {"deny rule path through ..", Mode::DangerFullAccess, {{}, {"read_file(/etc/:*)"}, {}}, "read_file",
       path("/tmp/../etc/passwd"), {}, Prompter::None, false,
       "Permission to use read_file has been denied by rule 'read_file(/etc/:*)'"},

      // The subject is the key the tool acts on.
      {"stray command key cannot claim the memory dir", Mode::ReadOnly, kNoRules, "write_file",
       R"({"command":"/home/u/mem/x","path":"/etc/passwd"})", {}, Prompter::None, false, write_outside},
      {"stray command key cannot dodge a deny rule", Mode::DangerFullAccess, {{}, {"write_file(/etc/:*)"}, {}},
       "write_file", R"({"command":"ok","path":"/etc/passwd"})", {}, Prompter::None, false,
       "Permission to use write_file has been denied by rule 'write_file(/etc/:*)'"},
      {"unknown tool: allow must cover every key", Mode::ReadOnly, {{"mcp__x(safe:*)"}, {}, {}}, "mcp__x",
       R"({"command":"safe","path":"/etc"})", {}, Prompter::None, false, needs_full("mcp__x", "read-only")},
      {"unknown tool: deny catches any key", Mode::DangerFullAccess, {{}, {"mcp__x(/etc/:*)"}, {}}, "mcp__x",
       R"({"command":"safe","path":"/etc/shadow"})", {}, Prompter::None, false,
       "Permission to use mcp__x has been denied by rule 'mcp__x(/etc/:*)'"},
  };
  // The temp directory counts as writable under workspace-write; point it at
  // the workspace itself so "outside" cases stay outside wherever the
  // checkout lives (a clone under /tmp would otherwise hold them).
  struct TempDirIsWorkspace {
    // Empty when TMPDIR was unset, which is not the same as set to an empty string; the destructor
    // needs the difference to restore the environment exactly.
    std::optional<std::string> old;
    TempDirIsWorkspace() {
      // Copies the value into a string at once, because the pointer from getenv may become invalid
      // when setenv changes the same variable.
      if (const char* v = std::getenv("TMPDIR")) old = v;
      ::setenv("TMPDIR", std::filesystem::current_path().c_str(), 1);
    }
    // Restoring in a destructor also covers the early return of a failed ASSERT in the loop.
    // Otherwise later tests in the process would inherit the changed temp directory.
    ~TempDirIsWorkspace() { old ? ::setenv("TMPDIR", old->c_str(), 1) : ::unsetenv("TMPDIR"); }
  } temp_dir_is_workspace;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, while the TMPDIR override is in force.
    const PermissionPolicy policy = make_policy(c.mode, c.rules);
    // New prompters for each row keep the recorded requests apart; a shared one would carry its
    // count into the next row.
    RecordingPrompter allows(PermissionPromptDecision::allow());
    RecordingPrompter denies(PermissionPromptDecision::deny("user said no"));
    RecordingPrompter* prompter = c.prompter == Prompter::Allows   ? &allows
                                  : c.prompter == Prompter::Denies ? &denies
                                                                   : nullptr;
    const PermissionOutcome outcome = policy.authorize_with_context(c.tool, c.input, c.context, prompter);
    EXPECT_EQ(outcome.allowed, c.allowed);
    // Checked for allowed calls too, where the expected reason is empty even after the user was
    // asked and agreed.
    EXPECT_EQ(outcome.reason, c.reason);
    // With no prompter there are no recorded requests to examine.
    if (prompter == nullptr) continue;
    if (c.prompt_reason) {
      // Must be an ASSERT, since the next line reads the first element and would be undefined on
      // an empty list. It also rules out asking twice for one call.
      ASSERT_EQ(prompter->requests.size(), 1u);
      const PermissionRequest& request = prompter->requests[0];
      EXPECT_EQ(request.tool_name, c.tool);
      EXPECT_EQ(request.input, c.input);
      EXPECT_EQ(request.current_mode, c.mode);
      // For the prompted rows the required mode is the one registered for the tool; neither the
      // hook nor the ask rule alters it.
      EXPECT_EQ(request.required_mode, policy.required_mode_for(c.tool));
      EXPECT_EQ(request.reason, c.prompt_reason);
    } else {
      // A row that supplies a prompter but no prompt reason claims the user is not asked. The
      // read-only rows rely on this: the prompter would say yes, yet the policy must refuse
      // without consulting it.
      EXPECT_TRUE(prompter->requests.empty());
    }
  }
}

// Only the user's yes to a call that needs danger-full-access lifts the
// kernel confinement of its children; a rule, the mode or a yes to a call
// that stays in the workspace does not.
TEST(PermissionPolicyDecision, ApprovalForFullAccessIsMarked) {
  const struct {
    const char* name;
    Mode mode;
    runtime::config::RuntimePermissionRuleConfig rules;
    const char* tool;
    std::string input;
    // Expected to be true only where the user's answer itself granted danger-full-access. In the
    // ask-rule row the user also says yes, but write_file on a.txt needs just workspace-write, so
    // the mark stays false.
    bool full_access_approved;
  } cases[] = {
      {"escalation approved", Mode::WorkspaceWrite, kNoRules, "bash", cmd("ls"), true},
      {"ask rule approved inside the workspace", Mode::WorkspaceWrite, {{}, {}, {"write_file"}}, "write_file",
       path("a.txt"), false},
      {"allowed by a rule", Mode::WorkspaceWrite, {{"bash"}, {}, {}}, "bash", cmd("ls"), false},
      {"allowed by the mode", Mode::DangerFullAccess, kNoRules, "bash", cmd("ls"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPrompter allows(PermissionPromptDecision::allow());
    // Each row gets a prompter that would agree, including those decided by a rule or the mode, so
    // a false mark there cannot be put down to having nobody to ask.
    const PermissionOutcome outcome = make_policy(c.mode, c.rules).authorize(c.tool, c.input, &allows);
    // Every row must be allowed, which leaves the mark as the one thing that separates them. The
    // reason is printed if a row is refused.
    EXPECT_TRUE(outcome.allowed) << outcome.reason;
    EXPECT_EQ(outcome.full_access_approved, c.full_access_approved);
  }
}

TEST(PermissionPolicyDecision, PlanModeLeavesOnlyItsWayOut) {
  // A session in workspace-write entered plan mode: its mode is read-only
  // now, and ExitPlanMode is weighed in the mode plan mode replaced. (The
  // catalogue asks only read-only of ExitPlanMode; a wider requirement is
  // set here to see that weighing.)
  auto plan = std::make_shared<SessionPlanMode>();
  // The policy shares the plan state instead of taking a snapshot, so the enter and exit calls
  // below change the decisions of this already built policy. Its own mode stays read-only
  // throughout.
  PermissionPolicy policy = PermissionPolicy(Mode::ReadOnly, velq_test::start_workspace())
                                .with_tool_requirement("write_file", Mode::WorkspaceWrite)
                                .with_tool_requirement("ExitPlanMode", Mode::WorkspaceWrite)
                                .with_tool_requirement("bash", Mode::DangerFullAccess)
                                .with_plan_mode(plan);
  RecordingPrompter allows(PermissionPromptDecision::allow());
  // Not in plan mode: read-only refuses ExitPlanMode like any writer.
  EXPECT_FALSE(policy.authorize("ExitPlanMode", "{}", nullptr).allowed);
  plan->enter(Mode::WorkspaceWrite);
  plan->enter(Mode::ReadOnly);  // a second EnterPlanMode keeps the first mode
  EXPECT_EQ(plan->replaced(), Mode::WorkspaceWrite);
  // The same call was refused a few lines earlier. Now it is weighed in workspace-write, which
  // meets its requirement, so no prompter is needed.
  EXPECT_TRUE(policy.authorize("ExitPlanMode", "{}", nullptr).allowed);
  // Passes a prompter that would agree. The request count checked further down shows it was not
  // asked here: plan mode widens ExitPlanMode alone, and other writers still meet read-only.
  const auto write = policy.authorize("write_file", path("a.txt"), &allows);
  EXPECT_FALSE(write.allowed);
  // The refusal names the way out, which the model may not know of.
  EXPECT_EQ(write.reason,
            "tool 'write_file' requires workspace-write permission; current mode is read-only (plan mode is on; "
            "ExitPlanMode leaves it)");
  // The way out asks no more than the replaced mode could give: from
  // workspace-write a danger-full-access need is still asked for.
  policy.with_tool_requirement("ExitPlanMode", Mode::DangerFullAccess);
  // The raised requirement now exceeds the replaced workspace-write mode, so the call becomes an
  // escalation: refused with nobody to ask, allowed once the user agrees.
  EXPECT_FALSE(policy.authorize("ExitPlanMode", "{}", nullptr).allowed);
  EXPECT_TRUE(policy.authorize("ExitPlanMode", "{}", &allows).allowed);
  // Counts over the whole test so far. The single request is the approved ExitPlanMode call just
  // above; the earlier write_file refusal added none.
  EXPECT_EQ(allows.requests.size(), 1u);
  // A deny rule still wins.
  policy.with_permission_rules({{}, {"ExitPlanMode"}, {}});
  // The prompter would agree and plan mode is still on, yet neither gets past the deny rule.
  EXPECT_FALSE(policy.authorize("ExitPlanMode", "{}", &allows).allowed);
  // Leaving hands back the mode that was replaced, so the caller can restore it, and clears it at
  // the same time, as the next check shows.
  EXPECT_EQ(plan->exit(), Mode::WorkspaceWrite);
  EXPECT_EQ(plan->replaced(), std::nullopt);
  // Out of plan mode a refusal names no plan mode.
  EXPECT_EQ(policy.authorize("write_file", path("a.txt"), nullptr).reason,
            "tool 'write_file' requires workspace-write permission; current mode is read-only");
}

TEST(PermissionPolicyDecision, SymlinkOutOfAllowedDirectory) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "allowed");
  fs::create_directories(tmp.path() / "secret");
  // Puts a way out inside the directory the memory rules will allow, so the rule's text matches a
  // path whose real target lies elsewhere.
  fs::create_directory_symlink(tmp.path() / "secret", tmp.path() / "allowed" / "link");
  const std::string allowed = (tmp.path() / "allowed").string();
  const PermissionPolicy policy = PermissionPolicy(Mode::ReadOnly, velq_test::start_workspace())
                                      .with_tool_requirement("write_file", Mode::WorkspaceWrite)
                                      .with_memory_allow_rules(allowed);
  // Shows the rule does work for an ordinary file, so the refusal below comes from the link and
  // not from a rule that matches nothing. The file does not exist yet, and that is no obstacle.
  EXPECT_TRUE(policy.authorize("write_file", path(allowed + "/notes.md"), nullptr).allowed);
  // The path begins with the allowed prefix as written, but resolves to secret/key before
  // matching, and that no longer begins with it.
  const auto escaped = policy.authorize("write_file", path(allowed + "/link/key"), nullptr);
  EXPECT_FALSE(escaped.allowed);
  // The message asks for workspace-write, not danger-full-access, so the resolved target is still
  // judged to be within reach of workspace-write. It is refused because no allow rule lifts the
  // read-only mode for it.
  EXPECT_EQ(escaped.reason, "tool 'write_file' requires workspace-write permission; current mode is read-only");
}

TEST(PermissionPolicyBuild, RulesRequirementsAndMemoryRules) {
  // Registers bash twice on purpose: the later requirement replaces the earlier one, as the check
  // for danger-full-access confirms.
  const PermissionPolicy policy =
      PermissionPolicy(Mode::WorkspaceWrite, velq_test::start_workspace())
          .with_tool_requirement("bash", Mode::ReadOnly)
          .with_tool_requirement("bash", Mode::DangerFullAccess)
          .with_permission_rules({{"read_file", "bash(ls:*)"}, {"bash(rm:*)"}, {"bash(git push)"}})
          .with_memory_allow_rules("/home/u/mem");
  EXPECT_EQ(policy.active_mode(), Mode::WorkspaceWrite);
  EXPECT_EQ(policy.required_mode_for("bash"), Mode::DangerFullAccess);
  // An unregistered tool gets danger-full-access as its requirement, so a forgotten registration
  // makes a tool harder to run, not easier.
  EXPECT_EQ(policy.required_mode_for("nope"), Mode::DangerFullAccess);
  std::vector<std::string> allow;
  for (const auto& r : policy.allow_rules()) allow.push_back(r.raw);
  // Configured rules keep their order and the memory rules follow, one for each of the two write
  // tools.
  EXPECT_THAT(allow, ElementsAre("read_file", "bash(ls:*)", "write_file(/home/u/mem/:*)", "edit_file(/home/u/mem/:*)"));
  // The directory was given without a trailing slash and the rule adds one. Without it, the prefix
  // /home/u/mem would also cover /home/u/memory/x.
  EXPECT_EQ(policy.allow_rules()[2].matcher, PermissionRuleMatcher(RulePrefix{"/home/u/mem/"}));
  // The memory directory adds allow rules alone; the deny and ask lists hold just what was
  // configured.
  ASSERT_EQ(policy.deny_rules().size(), 1u);
  ASSERT_EQ(policy.ask_rules().size(), 1u);
  // With no ":*" at the end the rule is exact, so "git push origin" would not match it.
  EXPECT_EQ(policy.ask_rules()[0].matcher, PermissionRuleMatcher(RuleExact{"git push"}));
}

TEST(PermissionMode, LabelsOrderAndOptionParsing) {
  EXPECT_EQ(permission_mode_label(Mode::ReadOnly), "read-only");
  EXPECT_EQ(permission_mode_label(Mode::WorkspaceWrite), "workspace-write");
  EXPECT_EQ(permission_mode_label(Mode::DangerFullAccess), "danger-full-access");
  EXPECT_EQ(permission_mode_label(Mode::Prompt), "prompt");
  EXPECT_EQ(permission_mode_label(Mode::Allow), "allow");
  // The comparison follows a ranking in which prompt stands at or above danger-full-access. This
  // is why prompt mode runs bash without asking in the decision table.
  EXPECT_TRUE(mode_at_least(Mode::Prompt, Mode::DangerFullAccess));
  EXPECT_FALSE(mode_at_least(Mode::WorkspaceWrite, Mode::DangerFullAccess));
  EXPECT_EQ(parse_permission_mode_option("workspace-write"), Mode::WorkspaceWrite);
  // Having a label does not make a mode selectable: "prompt" and "allow" are labels above but are
  // rejected as options. Matching is case-sensitive, and unknown or empty text gives no value
  // instead of a default mode.
  for (const char* rejected : {"prompt", "allow", "plan", "dontAsk", "Read-Only", ""}) {
    SCOPED_TRACE(rejected);
    EXPECT_EQ(parse_permission_mode_option(rejected), std::nullopt);
  }
}

}  // namespace
}  // namespace runtime::permissions
