/*
 * Turns the raw JSON input of a tool call into the facts that permission checks weigh. The input
 * reader parses the text as the named tool's record and returns its subjects (paths, commands or
 * other text) or a parse error; a PermissionPolicy given that reader matches its allow and deny
 * rules against those subjects. A second reader, bound to a workspace, names the control files a
 * call would write. Records may arrive as objects or as positional arrays, and either form has to
 * lead to the same decision.
 */
#include "tools/permission_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/config/feature_config.h"
#include "tools/config_tool.h"

namespace tools {
namespace {

using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;

// "k:text" per subject (k: p path, c command, t text), or "error: ..."; "none"
// when the reader has no record for the tool.
std::vector<std::string> read(std::string_view tool, std::string_view input) {
  // The result has two layers: an empty outer optional means the tool has no record, and an inner
  // error means it has one but the input does not fit it. The outer layer has to be tested first.
  auto result = permission_input_reader()(tool, input);
  if (!result) return {"none"};
  if (!*result) return {"error: " + result->error()};
  std::vector<std::string> out;
  for (const auto& s : **result) {
    // Whatever is neither a path nor a shell command is shown as text.
    const char* k = s.kind == runtime::permissions::SubjectKind::Path           ? "p:"
                    : s.kind == runtime::permissions::SubjectKind::ShellCommand ? "c:"
                                                                                : "t:";
    out.push_back(k + s.text);
  }
  return out;
}

// The subject comes from the parsed field, never from a search of the raw text. In an array the
// position decides the field, so `["a.txt", 5, 10]` gives read_file the path `a.txt`, while the
// bare string `"a.txt"` is an error and not a path.
TEST(PermissionInput, SubjectFromTheRecord) {
  struct Case {
    const char* tool;
    const char* input;
    std::vector<std::string> expected;
  };
  // Extra keys are ignored: the `command` given to write_file adds no subject. Optional fields
  // still take a place in an array, so bash needs all 9 elements and `["rm v5", null]` fails with
  // length 2. glob_search gives its path before its pattern, and grep_search without a path gives
  // the pattern alone. `not json` starts like `null` and breaks at its second letter, hence column
  // 2.
  const std::vector<Case> cases = {
      {"read_file", R"({"path":"a.txt","offset":1})", {"p:a.txt"}},
      {"read_file", R"(["a.txt", 5, 10])", {"p:a.txt"}},
      {"read_file", R"("a.txt")", {"error: invalid type: string \"a.txt\", expected struct ReadFileInput"}},
      {"write_file", R"({"path":"a","content":"c","command":"/mem/x"})", {"p:a"}},
      {"write_file", R"(["/home/u/.profile", "../../mem/x"])", {"p:/home/u/.profile"}},
      {"write_file", R"(["/home/u/.profile"])",
       {"error: invalid length 1, expected struct WriteFileInput with 2 elements"}},
      {"write_file", "null", {"error: invalid type: null, expected struct WriteFileInput"}},
      {"write_file", "not json", {"error: expected ident at line 1 column 2"}},
      {"edit_file", R"({"path":"b","old_string":"x","new_string":"y"})", {"p:b"}},
      {"edit_file", R"(["/home/u/.bashrc", "x", "y", null])", {"p:/home/u/.bashrc"}},
      {"edit_file", "5", {"error: invalid type: integer `5`, expected struct EditFileInput"}},
      {"glob_search", R"({"pattern":"*.rs","path":"src"})", {"p:src", "t:*.rs"}},
      {"glob_search", R"(["*.rs"])", {"error: invalid length 1, expected struct GlobSearchInputValue with 2 elements"}},
      {"grep_search", R"({"pattern":"x"})", {"t:x"}},
      {"NotebookEdit", R"({"notebook_path":"n.ipynb","new_source":"s"})", {"p:n.ipynb"}},
      {"bash", R"({"command":"ls"})", {"c:ls"}},
      {"bash", R"(["rm v5", null, null, null, null, null, null, null, null])", {"c:rm v5"}},
      {"bash", R"(["rm v5", null])", {"error: invalid length 2, expected struct BashCommandInput with 9 elements"}},
      {"bash", R"("rm v5")", {"error: invalid type: string \"rm v5\", expected struct BashCommandInput"}},
      {"PowerShell", R"({"command":"Get-ChildItem"})", {"c:Get-ChildItem"}},
      {"WebFetch", R"({"url":"http://x","prompt":"p"})", {"t:http://x"}},
      {"mcp__srv__tool", R"(["anything"])", {"none"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    EXPECT_EQ(read(c.tool, c.input), c.expected);
  }
}

// The positional form cannot borrow a subject from the JSON text: the
// memory directory's allow rule and the deny rules see the record's field.
TEST(PermissionInput, PolicyWeighsTheRecordsField) {
  // Builds policies that differ in mode and rules alone; the tool requirements, the memory
  // directory and the reader are the same for both.
  auto policy = [](PermissionMode mode, runtime::config::RuntimePermissionRuleConfig rules) {
    return PermissionPolicy(mode, support::Workspace("/w/p"))
        .with_tool_requirement("write_file", PermissionMode::WorkspaceWrite)
        .with_tool_requirement("read_file", PermissionMode::ReadOnly)
        .with_tool_requirement("bash", PermissionMode::DangerFullAccess)
        .with_permission_rules(rules)
        .with_memory_allow_rules("/home/u/mem")
        .with_input_reader(permission_input_reader());
  };
  // write_file needs workspace-write, so under read-only nothing but the memory directory's allow
  // rule can let it through.
  const auto read_only = policy(PermissionMode::ReadOnly, {});
  // The memory path is in the second element, the content. The path field is `/home/u/.profile`,
  // outside the memory directory, so the rule does not apply.
  EXPECT_FALSE(read_only.authorize("write_file", R"(["/home/u/.profile", "/home/u/mem/../../x"])", nullptr).allowed);
  EXPECT_TRUE(read_only.authorize("write_file", R"(["/home/u/mem/notes.md", "c"])", nullptr).allowed);
  // Input that does not fit the record is refused, with the parse error as the reason, even though
  // the string itself is a path under the memory directory.
  EXPECT_EQ(read_only.authorize("write_file", R"("/home/u/mem/x")", nullptr).reason,
            "invalid type: string \"/home/u/mem/x\", expected struct WriteFileInput");

  // The second of the three lists holds the deny rules. Full access meets all the tool
  // requirements, so a refusal below can come from a deny rule alone. A rule ending in `:*`
  // matches by prefix: `rm:*` covers `rm v5`.
  const auto denying = policy(PermissionMode::DangerFullAccess, {{}, {"write_file(/p/:*)", "read_file(/p/f)", "bash(rm:*)"}, {}});
  EXPECT_EQ(denying.authorize("write_file", R"(["/p/x", "c"])", nullptr).reason,
            "Permission to use write_file has been denied by rule 'write_file(/p/:*)'");
  EXPECT_EQ(denying.authorize("read_file", R"(["/p/f", null, null])", nullptr).reason,
            "Permission to use read_file has been denied by rule 'read_file(/p/f)'");
  EXPECT_EQ(denying.authorize("bash", R"(["rm v5",null,null,null,null,null,null,null,null])", nullptr).reason,
            "Permission to use bash has been denied by rule 'bash(rm:*)'");
  // The control case: the same array form passes when no deny rule fits, so it was the rule and
  // not the form that refused `rm v5`.
  EXPECT_TRUE(denying.authorize("bash", R"(["ls",null,null,null,null,null,null,null,null])", nullptr).allowed);
}

// A Config call that sets a worktree-local setting writes the local
// settings file, one of velq's control files; reads, user settings and the
// permission mode (weighed by the mode it sets) write none the weigher sees.
TEST(PermissionInput, ConfigWritesTheLocalSettingsFile) {
  const std::filesystem::path workspace = "/work/project";
  // The expected path comes from the same lookup the Config tool's settings use, so no file name
  // is fixed here.
  const auto local = config_file_for_scope(ConfigScope::Local, workspace);
  // The optional is dereferenced on the next line, so the test has to stop here if it is empty.
  ASSERT_TRUE(local);
  const std::vector<std::filesystem::path> writes_local{*local};
  struct Case {
    const char* tool;
    const char* input;
    bool writes;
  };
  // A write needs both a known worktree-local setting and a value: `model` alone is a read. The
  // name is trimmed, so ` language ` counts. Unknown settings and unparsable input give an empty
  // list, not an error. A write_file call gives an empty list too, as its path is already a
  // subject of the other reader.
  const std::vector<Case> cases = {
      {"Config", R"({"setting":"model","value":"m"})", true},
      {"Config", R"({"setting":" language ","value":"fr"})", true},
      {"Config", R"({"setting":"autoMemoryEnabled","value":false})", true},
      {"Config", R"({"setting":"model"})", false},
      {"Config", R"({"setting":"theme","value":"dark"})", false},
      {"Config", R"({"setting":"permissions.defaultMode","value":"plan"})", false},
      {"Config", R"({"setting":"nonsense","value":"x"})", false},
      {"Config", "not json", false},
      {"write_file", R"({"path":".velq.json","content":"x"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto written = permission_write_reader(workspace)(c.tool, c.input);
    EXPECT_EQ(written, c.writes ? writes_local : std::vector<std::filesystem::path>{});
  }
}

}  // namespace
}  // namespace tools
