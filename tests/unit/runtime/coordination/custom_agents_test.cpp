/*
 * Checks how agent definitions are read from Markdown text with front matter, how they are found
 * on disk, and how a text is given a color. The front matter tests pass strings straight to the
 * parser, so they need no files. The search tests write small agent files into temporary home and
 * project folders and tell by the body which file was picked. They depend on HOME and USERPROFILE,
 * which the fixture sets before a search runs.
 */
#include "runtime/coordination/custom_agents.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/coordination/agent_color.h"
#include "test_support.h"

namespace {

using namespace runtime::custom_agents;
namespace fs = std::filesystem;
using Tools = std::optional<std::vector<std::string>>;

// Rejected rows stop at valid; the defaults after it are not compared for them.
struct FrontMatterCase {
  const char* label;
  std::string text;
  bool valid;
  std::string name = {};
  std::string description = {};
  std::string body = {};
  // Three states: nullopt without a tools line, an empty list for a bare line or "*", and
  // otherwise the names, sorted and without repeats.
  Tools tools = std::nullopt;
};

TEST(CustomAgentFrontMatter, ReadsOrRejects) {
  // Blank lines before the body are dropped only when they are bare line feeds: the first row
  // loses two, while the CRLF row keeps its "\r\n". Quotes come off only as a pair, so the name
  // "rev with a lone opening quote keeps it. A value ends the key at the first colon, which is why
  // "a: b" survives whole.
  const std::vector<FrontMatterCase> cases = {
      {"blank lines then front matter", "\n\n  \n---\nname: rev\ndescription: Reviews code\n---\n\n\nBody line\nmore\n",
       true, "rev", "Reviews code", "Body line\nmore\n"},
      {"no closing line", "---\nname: rev\ndescription: d\nbody\n", false},
      {"no name", "---\ndescription: d\n---\nbody", false},
      {"no description or whenToUse", "---\nname: rev\nmodel: m\n---\nbody", false},
      {"whenToUse stands in for description", "---\nname: rev\nwhenToUse: when asked\n---\nbody", true, "rev",
       "when asked", "body"},
      {"closing line at the very end without a line feed", "---\nname: rev\ndescription: d\n---", false},
      {"capitalised keys are other keys", "---\nName: rev\nTools: bash\ndescription: d\n---\nb", false},
      {"single-quoted name with a blank", "---\nname: 'code reviewer'\ndescription: \"d\"\n---\nb", true,
       "code reviewer", "d", "b"},
      {"only an opening quote stays", "---\nname: \"rev\ndescription: d\n---\nb", true, "\"rev", "d", "b"},
      {"comments, lines without a colon, the last repeat wins, value split at the first colon",
       "---\n# name: hidden\nname: first\njunk line\nname: second\ndescription: a: b\n---\nb", true, "second", "a: b",
       "b"},
      {"empty values still count", "---\nname: ''\ndescription:\n---\n", true, "", "", ""},
      {"bracketed tools, quoted, repeated",
       "---\nname: r\ndescription: d\ntools: [read_file, \"grep_search\", read_file]\n---\n", true, "r", "d", "",
       Tools{{"grep_search", "read_file"}}},
      {"tools star", "---\nname: r\ndescription: d\ntools: \"*\"\n---\n", true, "r", "d", "",
       Tools{std::vector<std::string>{}}},
      {"tools empty", "---\nname: r\ndescription: d\ntools:\n---\n", true, "r", "d", "",
       Tools{std::vector<std::string>{}}},
      {"star among tools dropped", "---\nname: r\ndescription: d\ntools: [*, bash]\n---\n", true, "r", "d", "",
       Tools{{"bash"}}},
      {"names kept as written", "---\nname: r\ndescription: d\ntools: Read, Grep\n---\n", true, "r", "d", "",
       Tools{{"Grep", "Read"}}},
      {"CRLF file", "---\r\nname: rev\r\ndescription: d\r\n---\r\n\r\nbody\r\n", true, "rev", "d", "\r\nbody\r\n"},
      {"no opening line", "name: rev\ndescription: d\n---\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The text is passed in and the path is only expected back as source_path.
    auto def = load_md_agent_from_str(c.text, "/x/rev.md");
    ASSERT_EQ(def.has_value(), c.valid);
    if (!def) continue;
    EXPECT_EQ(def->name, c.name);
    EXPECT_EQ(def->description, c.description);
    EXPECT_EQ(def->body, c.body);
    EXPECT_EQ(def->tools, c.tools);
    EXPECT_EQ(def->source_path, fs::path("/x/rev.md"));
  }
}

TEST(CustomAgentFrontMatter, KeptFieldsAndOmitFlag) {
  struct Case {
    const char* line;
    bool omit;
  };
  // Both key spellings work. The value loses its quotes, then its outer blanks, and is compared
  // without regard to case, so " on " counts as true; 2 and an empty value count as false.
  for (const Case& c : std::vector<Case>{{"omit_claude_md: YES", true},
                                         {"omitClaudeMd: \" on \"", true},
                                         {"omit_claude_md: 1", true},
                                         {"omit_claude_md: no", false},
                                         {"omit_claude_md: 2", false},
                                         {"omit_claude_md:", false}}) {
    SCOPED_TRACE(c.line);
    auto def = load_md_agent_from_str(std::string("---\nname: r\ndescription: d\n") + c.line + "\n---\n", "p");
    ASSERT_TRUE(def.has_value());
    EXPECT_EQ(def->omit_claude_md, c.omit);
  }
  // With both spellings of the permission key present, the expected value is that of
  // permissionMode, which is also the later line.
  auto def = load_md_agent_from_str(
      "---\nname: r\ndescription: d\nmodel: 'opus'\nmemory: project\npermission_mode: plan\npermissionMode: "
      "danger-full-access\n---\n",
      "p");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->model, "opus");
  EXPECT_EQ(def->memory, "project");
  EXPECT_EQ(def->permission_mode, "danger-full-access");
  EXPECT_EQ(def->tools, std::nullopt);
}

// The folders are declared before the variables because home_env is built from home.str(), and
// members are initialized in declaration order. They are destroyed in reverse, so the variables go
// before the folders they point to. USERPROFILE is cleared to keep the machine's own profile out
// of the search.
struct SearchFixture {
  velq_test::TempDir home;
  velq_test::TempDir cwd;
  velq_test::ScopedEnvVar home_env{"HOME", home.str()};
  velq_test::ScopedEnvVar profile_env{"USERPROFILE", std::nullopt};

  static std::string agent(const std::string& name, const std::string& body) {
    return "---\nname: " + name + "\ndescription: d\n---\n" + body;
  }
};

TEST(CustomAgentSearch, FolderOrderAndHomeRules) {
  SearchFixture f;
  EXPECT_EQ(standard_custom_agent_dirs(f.cwd.path()),
            (std::vector<fs::path>{f.home.path() / ".claude/agents", f.home.path() / ".orvane/velloq/agents",
                                   f.cwd.path() / ".claude/agents", f.cwd.path() / ".velloq/agents"}));

  // Both files declare the same agent, and the home folder wins because it comes earlier in the
  // list. The match is on the name in the front matter, with case, and not on the file name:
  // mine.md answers for "reviewer".
  f.cwd.write(".velloq/agents/rev.md", SearchFixture::agent("reviewer", "project"));
  f.home.write(".claude/agents/mine.md", SearchFixture::agent("reviewer", "home"));
  auto found = find_custom_agent("reviewer", f.cwd.path());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->body, "home");
  EXPECT_EQ(found->source_path, f.home.path() / ".claude/agents/mine.md");
  EXPECT_FALSE(find_custom_agent("Reviewer", f.cwd.path()).has_value());

  {
    // A HOME of blanks alone counts as not set. As USERPROFILE is absent at this point, the home
    // folders drop out and the project's agent is found.
    velq_test::ScopedEnvVar blank_home{"HOME", "   "};
    EXPECT_EQ(standard_custom_agent_dirs(f.cwd.path()),
              (std::vector<fs::path>{f.cwd.path() / ".claude/agents", f.cwd.path() / ".velloq/agents"}));
    found = find_custom_agent("reviewer", f.cwd.path());
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->body, "project");
    // USERPROFILE stands in for a blank HOME, its value used untrimmed.
    velq_test::ScopedEnvVar profile{"USERPROFILE", f.home.str() + " "};
    EXPECT_EQ(standard_custom_agent_dirs(f.cwd.path()).front(), fs::path(f.home.str() + " ") / ".claude/agents");
  }
}

TEST(CustomAgentSearch, OnlyLowerCaseMdFilesThatRead) {
  SearchFixture f;
  const fs::path dir = f.cwd.path() / ".claude/agents";
  f.cwd.write(".claude/agents/upper.MD", SearchFixture::agent("upper", ""));
  f.cwd.write(".claude/agents/plain.txt", SearchFixture::agent("plain", ""));
  // The byte 0xff cannot occur in UTF-8, so this file fails to read. It must be passed over
  // without stopping the load of good.md.
  f.cwd.write(".claude/agents/bad.md", "---\nname: bad\ndescription: \xff\n---\n");
  f.cwd.write(".claude/agents/nested/deep.md", SearchFixture::agent("deep", ""));
  // A folder whose name ends in .md must not be taken for an agent file.
  fs::create_directories(dir / "folder.md");
  f.cwd.write(".claude/agents/good.md", SearchFixture::agent("good", "ok"));
  const auto defs = load_md_agents(dir);
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(defs[0].name, "good");
  // A missing folder gives an empty list, not an error, so a search can go through folders that
  // were never created.
  EXPECT_TRUE(load_md_agents(f.cwd.path() / "missing").empty());
}

TEST(AgentColor, HashesToTheTable) {
  struct Case {
    std::string text;
    std::optional<std::string_view> color;
  };
  // Each byte is added after multiplying by 31: "a" stays 97, and "abc" becomes (97 * 31 + 98) *
  // 31 + 99 = 96354. Empty text gets no color.
  for (const Case& c : std::vector<Case>{{"abc", "green"},
                                         {"a", "blue"},
                                         {"", std::nullopt},
                                         // h = -2147483648, its own absolute value
                                         {"aabggclrg", "red"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runtime::agent_color::assign_agent_color(c.text), c.color);
  }
  // A byte above 127 counts as unsigned: "\xc3\xa9" is 195*31 + 169 = 6214, index 6.
  EXPECT_EQ(runtime::agent_color::assign_agent_color("\xc3\xa9"), "pink");
}

}  // namespace
