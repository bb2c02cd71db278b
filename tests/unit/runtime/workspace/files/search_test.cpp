#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/write.h"
#include "runtime/workspace/glob_search.h"
#include "runtime/workspace/grep_search.h"
#include "runtime/workspace/ignore_rules.h"
#include "support/abort_signal.h"
#include "../../../test_support/temp_dir.h"

namespace {

using namespace runtime::file_ops;
using velq_test::TempDir;

TEST(GlobPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.rs", "src/deep/main.rs", true},  // "*" crosses "/"
      {"*.rs", "main.rst", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"src/**/*.rs", "src/main.rs", true},  // "**/" may stand for no folder
      {"src/**/*.rs", "src/a/b/main.rs", true},
      {"src/**/x", "src/ax", false},  // "**/" ends at a "/"
      {"**/*.toml", "Cargo.toml", true},
      {"src/**", "src/a/b/main.rs", true},  // a trailing "**" takes everything below
      {"src/**", "src/main.rs", true},
      {"src/**", "lib/main.rs", false},
      {"**", "/any/path", true},
      {"[a-c]at", "bat", true},
      {"[a-c]at", "dat", false},
      {"[!a-c]at", "dat", true},
      {"[!a-c]at", "cat", false},
      {"[]]x", "]x", true},  // first member may be "]"
      {"*", ".hidden", true},  // no literal dot needed
      {"CASE", "case", false},
      {"*é?", "café!", true},  // characters, not bytes
      {"a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.text));
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->matches(c.text), c.match);
  }
}

TEST(GlobPattern, SyntaxErrors) {
  const std::pair<const char*, const char*> cases[] = {
      {"[a", "Pattern syntax error near position 0: invalid range pattern"},
      {"a/***", "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`"},
      {"a**/b", "Pattern syntax error near position 0: recursive wildcards must form a single path component"},
      {"a/**b", "Pattern syntax error near position 4: recursive wildcards must form a single path component"},
      {"[!]", "Pattern syntax error near position 0: invalid range pattern"},
  };
  for (const auto& [pattern, message] : cases) {
    SCOPED_TRACE(pattern);
    auto p = GlobPattern::compile(pattern);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(p.error().message, message);
  }
}

TEST(ExpandBraces, Alternatives) {
  using V = std::vector<std::string>;
  EXPECT_EQ(expand_braces("*.{rs,toml}"), (V{"*.rs", "*.toml"}));
  EXPECT_EQ(expand_braces("{a,b}{c,d}"), (V{"ac", "ad", "bc", "bd"}));
  EXPECT_EQ(expand_braces("x{}y"), (V{"xy"}));
  EXPECT_EQ(expand_braces("{a,{b,c}}"), (V{"a}", "b", "c}"}));  // no nesting; "{b}" expands again
  EXPECT_EQ(expand_braces("no{brace"), (V{"no{brace"}));
}

void set_mtime(const std::string& path, time_t t) {
  struct utimbuf times {t, t};
  ::utime(path.c_str(), &times);
}

TEST(GlobSearch, NewestFirstRecursiveDedupedAndPruned) {
  TempDir dir;
  set_mtime(dir.write("old.rs", ""), 1000);
  set_mtime(dir.write("src/new.rs", ""), 3000);
  set_mtime(dir.write("src/mid.toml", ""), 2000);
  dir.write("target/skip.rs", "");
  dir.write("node_modules/x/skip.rs", "");
  dir.write("dist", "");  // a file named like a pruned folder is still listed
  std::filesystem::create_symlink(dir.path() / "src", dir.path() / "linkdir");

  auto out = glob_search(support::Workspace(dir.str()), "**/*.{rs,toml}", dir.str());
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->filenames, (std::vector<std::string>{dir.str("src/new.rs"), dir.str("src/mid.toml"), dir.str("old.rs")}));
  EXPECT_FALSE(out->truncated);

  auto dist = glob_search(support::Workspace(dir.str()), "dist", dir.str());
  ASSERT_TRUE(dist);
  EXPECT_EQ(dist->filenames, std::vector<std::string>{dir.str("dist")});
  auto below_pruned = glob_search(support::Workspace(dir.str()), "target/*.rs", dir.str());
  ASSERT_TRUE(below_pruned);
  EXPECT_TRUE(below_pruned->filenames.empty());
  auto missing_root = glob_search(support::Workspace(dir.str()), "nowhere/*.rs", dir.str());
  ASSERT_TRUE(missing_root);
  EXPECT_TRUE(missing_root->filenames.empty());
  // The root itself is followed when it is a link.
  auto via_link = glob_search(support::Workspace(dir.str()), "linkdir/*.rs", dir.str());
  ASSERT_TRUE(via_link);
  EXPECT_EQ(via_link->filenames, std::vector<std::string>{dir.str("linkdir/new.rs")});
  // A trailing "**" lists every file below, and only regular files.
  ASSERT_EQ(::mkfifo(dir.str("src/pipe").c_str(), 0600), 0);
  auto below = glob_search(support::Workspace(dir.str()), "src/**", dir.str());
  ASSERT_TRUE(below);
  EXPECT_EQ(below->filenames, (std::vector<std::string>{dir.str("src/new.rs"), dir.str("src/mid.toml")}));
  auto everything = glob_search(support::Workspace(dir.str()), "**", dir.str());
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->filenames.size(), 4u);  // old.rs, src/new.rs, src/mid.toml, dist
}

TEST(GlobSearch, CapsAtOneHundred) {
  for (const int n : {100, 101}) {
    SCOPED_TRACE(n);
    TempDir dir;
    for (int i = 0; i < n; ++i) dir.write(fmt::format("f{}.txt", i), "");
    auto out = glob_search(support::Workspace(dir.str()), "*.txt", dir.str());
    ASSERT_TRUE(out);
    EXPECT_EQ(out->filenames.size(), 100u);
    EXPECT_EQ(out->truncated, n > 100);
    const auto j = to_json(*out);
    EXPECT_EQ(j["numFiles"], 100);
    EXPECT_EQ(std::vector<std::string>({"durationMs", "numFiles", "filenames", "truncated"}),
              [&] {
                std::vector<std::string> keys;
                for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
                return keys;
              }());
  }
}

TEST(GlobSearch, InvalidPatternFailsWhole) {
  TempDir dir;
  dir.write("a.rs", "");
  auto out = glob_search(support::Workspace(dir.str()), "{*.rs,[a}", dir.str());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::invalid_input);
  EXPECT_TRUE(out.error().message.starts_with("Pattern syntax error near position"));
}

// A small tree for grep; walk order is the file system's, so the cases
// compare sorted lists where more than one file matches.
class GrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    numbered_ = dir_.write("ten.txt", "l1\nl2\nl3\nl4\nmatch5\nmatch6\nl7\nl8\nl9\nl10\n");
    dir_.write("src/main.rs", "fn main() { foo(); foo(); }\n");
    dir_.write("src/main.RS", "foo\n");
    dir_.write("Makefile", "foo:\n");
    dir_.write("bin.dat", std::string("foo\0bar\n", 8));  // a zero byte, still UTF-8
    dir_.write("latin1.txt", "foo caf\xe9\n");             // not UTF-8: skipped
    dir_.write("multi.txt", "a\nb\n");
  }
  GrepOptions opts(std::string pattern) {
    GrepOptions o{.workspace = support::Workspace(dir_.str())};
    o.pattern = std::move(pattern);
    o.path = dir_.str();
    return o;
  }
  static std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  TempDir dir_;
  std::string numbered_;
};

TEST_F(GrepTest, FilesWithMatchesByDefault) {
  auto out = grep_search(opts("foo"));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->mode, "files_with_matches");
  EXPECT_EQ(sorted(out->filenames),
            sorted({dir_.str("src/main.rs"), dir_.str("src/main.RS"), dir_.str("Makefile"), dir_.str("bin.dat")}));
  EXPECT_EQ(::json::dump(to_json(*out))
                    .find(R"("content":null,"numLines":null,"numMatches":null,"appliedLimit":null,)"
                          R"("appliedOffset":null})") == std::string::npos,
            false);
}

TEST_F(GrepTest, ContentWindowsAreNotMerged) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> before, after, c_short, context;
    std::optional<bool> numbers;
    std::vector<std::string> lines;  // "N:text" before the path prefix is added
  };
  const Case cases[] = {
      {"context 1", {}, {}, {}, 1, {}, {"4:l4", "5:match5", "6:match6", "5:match5", "6:match6", "7:l7"}},
      {"context beats -C", {}, {}, 5, 0, {}, {"5:match5", "6:match6"}},
      {"-B 0 with context 3", 0, {}, {}, 3, {}, {"5:match5", "6:match6", "7:l7", "8:l8", "6:match6", "7:l7", "8:l8",
                                                 "9:l9"}},
      {"-C when no context", {}, {}, 1, {}, {}, {"4:l4", "5:match5", "6:match6", "5:match5", "6:match6", "7:l7"}},
      {"without line numbers", {}, {}, {}, {}, false, {"match5", "match6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = opts("^match");
    o.path = numbered_;
    o.output_mode = "content";
    o.before = c.before;
    o.after = c.after;
    o.context_short = c.c_short;
    o.context = c.context;
    o.line_numbers = c.numbers;
    auto out = grep_search(o);
    ASSERT_TRUE(out) << out.error().message;
    std::vector<std::string> expected;
    for (const auto& l : c.lines) expected.push_back(numbered_ + ":" + l);
    std::string joined;
    for (std::size_t i = 0; i < expected.size(); ++i) joined += (i ? "\n" : "") + expected[i];
    EXPECT_EQ(out->content, joined);
    EXPECT_EQ(out->num_lines, expected.size());
    EXPECT_EQ(out->num_matches, std::nullopt);
  }
}

TEST_F(GrepTest, CountModeCountsMatchesAndSpansLines) {
  auto o = opts("foo");
  o.output_mode = "count";
  o.glob = "*.rs";
  auto out = grep_search(o);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->num_matches, 2u);  // two on one line of main.rs; main.RS is not *.rs
  EXPECT_EQ(out->filenames, std::vector<std::string>{dir_.str("src/main.rs")});

  auto ml = opts("a.b");
  ml.path = dir_.str("multi.txt");
  ml.output_mode = "count";
  ml.multiline = true;
  auto spanning = grep_search(ml);
  ASSERT_TRUE(spanning);
  EXPECT_EQ(spanning->num_matches, 1u);
  ml.output_mode = "content";
  auto per_line = grep_search(ml);
  ASSERT_TRUE(per_line);
  EXPECT_TRUE(per_line->filenames.empty());
  EXPECT_EQ(per_line->content, "");
}

// Count mode searches a whole text at once; "^" and "$" still mean a line's
// start and end there, as in the other modes, so the modes agree.
TEST_F(GrepTest, CountModeAnchorsMatchAtEveryLine) {
  const std::string file = dir_.write("anchors.txt", "foo\nbar foo\nfoo bar\nfoo");
  struct Case {
    const char* pattern;
    std::uint64_t count;
  };
  const Case cases[] = {{"foo$", 3}, {"^foo", 3}, {"^foo$", 2}, {"bar$", 1}, {"(?i)^FOO bar$", 1}, {"\\Afoo", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto o = opts(c.pattern);
    o.path = file;
    o.output_mode = "count";
    auto count = grep_search(o);
    ASSERT_TRUE(count) << count.error().message;
    EXPECT_EQ(count->num_matches, c.count);
    o.output_mode = "content";
    auto content = grep_search(o);
    ASSERT_TRUE(content) << content.error().message;
    if (std::string_view(c.pattern) != "\\Afoo") {
      EXPECT_EQ(content->num_lines, c.count);
    }
  }
}

// Patterns RE2 cannot run go to PCRE2, whose JIT stack a long line can
// outgrow: the interpreter then finds the match instead of failing.
TEST_F(GrepTest, LongLinesPastTheJitStackStillMatch) {
  const std::string line = std::string(200 * 1024, 'a') + ";";
  const std::string file = dir_.write("long.txt", "x\n" + line + "\n");
  for (const char* mode : {"content", "count", "files_with_matches"}) {
    SCOPED_TRACE(mode);
    auto o = opts("[^\\W]+;$");
    o.path = file;
    o.output_mode = mode;
    auto out = grep_search(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->filenames, std::vector<std::string>{file});
    if (std::string_view(mode) == "count") {
      EXPECT_EQ(out->num_matches, 1u);
    }
  }
}

// Hidden files and folders below the base (git's store, velq's sessions)
// are passed over; one given as the path is searched.
TEST_F(GrepTest, HiddenEntriesAreSearchedOnlyWhenAsked) {
  dir_.write(".git/config", "foo\n");
  dir_.write(".git/objects/ab/cdef", "foo\n");
  dir_.write("sub/.git/HEAD", "foo\n");
  dir_.write("sub/.env", "foo\n");
  auto out = grep_search(opts("foo"));
  ASSERT_TRUE(out) << out.error().message;
  for (const auto& f : out->filenames) EXPECT_EQ(f.find("/."), std::string::npos) << f;
  EXPECT_FALSE(out->filenames.empty());
  auto file = opts("foo");
  file.path = dir_.str("sub/.env");
  auto named = grep_search(file);
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->filenames, std::vector<std::string>{dir_.str("sub/.env")});
  auto inside = opts("foo");
  inside.path = dir_.str(".git");
  auto found = grep_search(inside);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->filenames.size(), 2u);
}

TEST_F(GrepTest, EmptyMatchesEndAndCountPerCharacter) {
  auto o = opts("x*");
  o.path = dir_.write("e.txt", "ab\xc3\xa9");  // a, b, é
  o.output_mode = "count";
  auto out = grep_search(o);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->num_matches, 4u);  // before each of 3 characters and at the end
}

TEST_F(GrepTest, FiltersByTypeGlobAndCase) {
  auto typed = opts("foo");
  typed.file_type = "rs";
  auto t = grep_search(typed);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->filenames, std::vector<std::string>{dir_.str("src/main.rs")});

  auto rel_glob = opts("foo");
  rel_glob.glob = "src/*.rs";  // the filter sees the whole absolute path
  auto g = grep_search(rel_glob);
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->filenames.empty());

  auto caseless = opts("FOO\\(");
  caseless.case_insensitive = true;
  auto ci = grep_search(caseless);
  ASSERT_TRUE(ci);
  EXPECT_EQ(ci->filenames, std::vector<std::string>{dir_.str("src/main.rs")});
}

TEST_F(GrepTest, Paging) {
  TempDir many;
  for (int i = 0; i < 300; ++i) many.write(fmt::format("f{}.txt", i), "hit\n");
  GrepOptions o{.workspace = support::Workspace(many.str())};
  o.pattern = "hit";
  o.path = many.str();
  auto def = grep_search(o);
  ASSERT_TRUE(def);
  EXPECT_EQ(def->filenames.size(), 250u);
  EXPECT_EQ(def->applied_limit, 250u);
  EXPECT_EQ(def->applied_offset, std::nullopt);
  o.head_limit = 0;
  auto all = grep_search(o);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->filenames.size(), 300u);
  EXPECT_EQ(all->applied_limit, std::nullopt);
  o.head_limit = 10;
  o.offset = 295;
  auto tail = grep_search(o);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->filenames.size(), 5u);
  EXPECT_EQ(tail->applied_limit, std::nullopt);
  EXPECT_EQ(tail->applied_offset, 295u);
  o.offset = 1000;
  auto none = grep_search(o);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->filenames.empty());
  EXPECT_EQ(none->applied_offset, 1000u);
  // Count totals include files cut off by paging.
  o.output_mode = "count";
  o.offset = 0;
  o.head_limit = 1;
  auto counted = grep_search(o);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->filenames.size(), 1u);
  EXPECT_EQ(counted->num_matches, 300u);
}

TEST_F(GrepTest, Refusals) {
  struct Case {
    const char* name;
    std::string pattern;
    std::string message_start;
  };
  const Case cases[] = {
      {"syntax error", "(abc", "regex parse error:"},
      {"backreference", "(a)\\1", "regex parse error:"},
      {"look-ahead", "a(?=b)", "regex parse error:"},
      {"look-behind verb", "(*plb:a)b", "regex parse error:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = grep_search(opts(c.pattern));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, IoErrorKind::invalid_input);
    EXPECT_TRUE(out.error().message.starts_with(c.message_start)) << out.error().message;
  }
  // A "(?=" inside a class or quoted is a literal, not a look-ahead.
  EXPECT_TRUE(grep_search(opts("[(?=]")));
  EXPECT_TRUE(grep_search(opts("\\Q(?=\\E")));

  auto bad_glob = opts("x");
  bad_glob.glob = "[z";
  auto g = grep_search(bad_glob);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message, "Pattern syntax error near position 0: invalid range pattern");

  auto missing = opts("x");
  missing.path = dir_.str("absent");
  auto m = grep_search(missing);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, IoErrorKind::not_found);
}

// Patterns that backtracking engines take exponential time over: each
// gives its answer, as RE2 runs them in time linear in the input.
TEST_F(GrepTest, RunawayPatternsGiveTheirAnswer) {
  // A minified line of 131 KB: words and commas, no semicolon at the end.
  std::string minified;
  while (minified.size() < 131 * 1024) minified += "abc,de,fghij,";
  const std::string minified_path = dir_.write("min.js", minified + "\n");
  const std::string a_run = dir_.write("as.txt", std::string(50000, 'a') + "b\n" + std::string(50000, 'a') + "\n");
  struct Case {
    const char* pattern;
    std::string path;
    std::string mode;
    std::string content;
  };
  const Case cases[] = {
      {"(\\w+,?)*;$", minified_path, "files_with_matches", ""},
      {"(a+)+$", a_run, "content", fmt::format("{}:2:{}", a_run, std::string(50000, 'a'))},
      {"(a|aa)+\\n$|(x+x+)+y", a_run, "count", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto o = opts(c.pattern);
    o.path = c.path;
    o.output_mode = c.mode;
    auto out = grep_search(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_TRUE(out->errors.empty());
    if (c.mode == "content") {
      EXPECT_EQ(out->content, c.content);
    } else if (c.mode == "count") {
      EXPECT_EQ(out->num_matches, 1u);
    } else {
      EXPECT_TRUE(out->filenames.empty());
    }
  }
}

// A pattern only PCRE2 can run (a possessive repeat) that hits its limit in
// one file: that file is reported, the others are still searched.
TEST_F(GrepTest, FileWhereTheLimitIsHitIsReportedAndTheSearchGoesOn) {
  TempDir tree;
  const std::string heavy = tree.write("heavy.txt", std::string(5000, 'x'));
  const std::string light = tree.write("light.txt", "qzz\n");
  auto o = opts("(a|aa)+$|(x+x+)+y|qz*+");
  o.path = tree.str();
  auto out = grep_search(o);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->filenames, std::vector<std::string>{light});
  ASSERT_EQ(out->errors.size(), 1u);
  EXPECT_TRUE(out->errors[0].starts_with(heavy + ": regex search failed: ")) << out->errors[0];
  const auto j = to_json(*out);
  EXPECT_EQ(j["errors"], nlohmann::ordered_json(out->errors));
  // Without failures the record has no "errors" key.
  EXPECT_FALSE(to_json(GrepSearchOutput{}).contains("errors"));
}

// \d \s \w and \b are Unicode-aware whichever engine runs the pattern.
TEST_F(GrepTest, PerlClassesAreUnicode) {
  const std::string path = dir_.write("uni.txt", "caf\xc3\xa9\nun caf\xc3\xa9 noir\n\xd9\xa3\nx\xc2\xa0y\n");
  struct Case {
    const char* pattern;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"^\\w+$", {"1:caf\xc3\xa9", "3:\xd9\xa3"}},
      {"\\bcaf\xc3\xa9\\b", {"1:caf\xc3\xa9", "2:un caf\xc3\xa9 noir"}},
      {"caf\\B", {"1:caf\xc3\xa9", "2:un caf\xc3\xa9 noir"}},
      {"^\\d$", {"3:\xd9\xa3"}},
      {"x\\sy", {"4:x\xc2\xa0y"}},
      {"^[\\w\\s]+$", {"1:caf\xc3\xa9", "2:un caf\xc3\xa9 noir", "3:\xd9\xa3", "4:x\xc2\xa0y"}},
      {"^[^\\W]+$", {"1:caf\xc3\xa9", "3:\xd9\xa3"}},  // a negated class in a set: PCRE2 runs it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto o = opts(c.pattern);
    o.path = path;
    o.output_mode = "content";
    auto out = grep_search(o);
    ASSERT_TRUE(out) << out.error().message;
    std::string expected;
    for (const auto& l : c.lines) expected += (expected.empty() ? "" : "\n") + path + ":" + l;
    EXPECT_EQ(out->content, expected);
  }
}

// FIFOs and devices are never opened for reading: no hang, no endless read.
TEST_F(GrepTest, SpecialFilesAreSkipped) {
  TempDir tree;
  const std::string fifo = tree.str("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string text = tree.write("text.txt", "foo\n");
  std::filesystem::create_symlink("/dev/zero", tree.path() / "zero");
  for (const std::string& base : {fifo, std::string("/dev/zero"), tree.str()}) {
    SCOPED_TRACE(base);
    auto o = opts("foo|\\x00");
    o.path = base;
    auto out = grep_search(o);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->filenames, base == tree.str() ? std::vector<std::string>{text} : std::vector<std::string>{});
  }
}

// Files larger than a read block: lines that straddle blocks, context from
// an earlier block, anchors at every line in count mode too, a character cut
// by a block edge, and a bad byte at the very end.
TEST_F(GrepTest, LargeFilesAreSearchedBlockByBlock) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += fmt::format("line {} caf\xc3\xa9{}\n", i, i % 50000 == 49999 ? " needle" : "");
  const std::string big = dir_.write("big.txt", text);
  auto o = opts("needle");
  o.path = big;
  o.output_mode = "content";
  o.context = 1;
  o.head_limit = 0;
  auto content = grep_search(o);
  ASSERT_TRUE(content) << content.error().message;
  EXPECT_EQ(content->num_lines, 11u);  // the last line matches: no line after it
  const std::string window = fmt::format("{0}:149999:line 149998 caf\xc3\xa9\n{0}:150000:line 149999 caf\xc3\xa9 needle\n"
                                         "{0}:150001:line 150000 caf\xc3\xa9",
                                         big);
  EXPECT_NE(content->content->find(window), std::string::npos);

  struct Count {
    const char* pattern;
    std::uint64_t matches;
  };
  for (const Count& c : {Count{"needle", 4}, Count{"^line", 200000}, Count{"needle\n$", 1}, Count{"\\n", 200000}}) {
    SCOPED_TRACE(c.pattern);
    auto n = opts(c.pattern);
    n.path = big;
    n.output_mode = "count";
    auto out = grep_search(n);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->num_matches, c.matches);
  }

  // The default page keeps 250 lines and says the limit cut them.
  auto paged = opts("caf");
  paged.path = big;
  paged.output_mode = "content";
  auto page = grep_search(paged);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->num_lines, 250u);
  EXPECT_EQ(page->applied_limit, 250u);

  dir_.write("big.txt", text + "\xff\n");
  auto bad = grep_search(o);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->filenames.empty());
}

// A line longer than the 8 MiB held whole: dropped while it holds no byte a
// match needs; one that might match fails its file only.
TEST_F(GrepTest, OverlongLines) {
  TempDir tree;
  tree.write("zeros.bin", std::string(20u << 20, '\0'));
  const std::string long_hit = tree.write("long.txt", std::string(9u << 20, 'a') + "needle\n");
  const std::string after = tree.write("after.txt", std::string(9u << 20, 'a') + "\nneedle\n");
  auto o = opts("needle");
  o.path = tree.str();
  auto out = grep_search(o);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->filenames, std::vector<std::string>{after});
  ASSERT_EQ(out->errors.size(), 1u);
  EXPECT_EQ(out->errors[0], long_hit + ": line 1 is longer than 8388608 bytes");
}

TEST(SearchAbort, AnAbortedSearchStops) {
  TempDir tree;
  tree.write("a/b.txt", "foo\n");
  support::AbortSignal abort;
  abort.abort();
  GrepOptions o{.workspace = support::Workspace(tree.str())};
  o.pattern = "foo";
  o.path = tree.str();
  auto grep = grep_search(o, &abort);
  ASSERT_FALSE(grep);
  EXPECT_EQ(grep.error().message, kSearchInterrupted);
  auto glob = glob_search(support::Workspace(tree.str()), "**/*.txt", tree.str(), &abort);
  ASSERT_FALSE(glob);
  EXPECT_EQ(glob.error().message, kSearchInterrupted);
  abort.reset();
  EXPECT_TRUE(grep_search(o, &abort));
}

TEST_F(GrepTest, UnreadableFolderFailsTheWalk) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const auto locked = dir_.path() / "locked";
  std::filesystem::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  auto out = grep_search(opts("foo"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::other);
  EXPECT_EQ(out.error().message,
            fmt::format("IO error for operation on {}: Permission denied (os error 13)", locked.string()));
}

TEST(IgnoreRules, PatternsFollowGitsSyntax) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "debug.log", true},
      {"*.log", "a/debug.log", false},  // "*" stays in a component
      {"**/build", "build", true},       // "**/" may stand for no folder
      {"**/build", "x/y/build", true},
      {"out/**", "out/a/b", true},
      {"out/**", "out", false},  // a trailing "**" is what is below
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/xb", false},
      {"doc/*.txt", "doc/n.txt", true},
      {"doc/*.txt", "doc/x/n.txt", false},
      {"?.c", "a.c", true},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"\\*x", "*x", true},
      {"\\*x", "ax", false},
      {"[ab", "[ab", true},  // a set that never closes is plain text
      {"a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", c.pattern, c.text));
    EXPECT_EQ(ignore_pattern_matches(c.pattern, c.text), c.match);
  }
  const auto rules = parse_ignore_rules("# note\n\n/build/\n!keep.log  \r\nsrc/gen\n\\#hash\n   \n");
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0].pattern, "build");
  EXPECT_TRUE(rules[0].dir_only && rules[0].anchored && !rules[0].negated);
  EXPECT_EQ(rules[1].pattern, "keep.log");
  EXPECT_TRUE(rules[1].negated && !rules[1].anchored);
  EXPECT_TRUE(rules[2].anchored && !rules[2].dir_only);
  EXPECT_EQ(rules[3].pattern, "\\#hash");
}

// A git work tree: git's store, hidden entries and what the ignore files
// name are left out of both searches, the way `rg` and `git status` leave
// them out; named on purpose, they are searched.
TEST(IgnoreRules, SearchesLeaveOutWhatTheWorkTreeIgnores) {
  TempDir dir;
  dir.write(".git/HEAD", "ref: refs/heads/main needle\n");
  dir.write(".git/info/exclude", "excluded.txt\n");
  dir.write(".gitignore", "build/\n*.log\n!keep.log\n/top.txt\n");
  dir.write(".ignore", "vendor\n");
  dir.write("src/.gitignore", "gen/\n!/build/\n");
  const char* kept[] = {"src/a.rs", "keep.log", "src/top.txt", "src/build/b.rs", "docs/keep.log"};
  const char* dropped[] = {"build/out.rs",  "x.log",          "top.txt",       "src/gen/g.rs",  "excluded.txt",
                           "vendor/v.rs",   "src/vendor/w.rs", ".env",         "src/.cache/c.rs"};
  for (const char* f : kept) dir.write(f, "needle\n");
  for (const char* f : dropped) dir.write(f, "needle\n");
  std::vector<std::string> want;
  for (const char* f : kept) want.push_back(dir.str(f));
  std::sort(want.begin(), want.end());

  GrepOptions o{.workspace = support::Workspace(dir.str())};
  o.pattern = "needle";
  o.path = dir.str();
  auto grep = grep_search(o);
  ASSERT_TRUE(grep) << grep.error().message;
  auto found = grep->filenames;
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, want);

  auto glob = glob_search(support::Workspace(dir.str()), "**/*", dir.str());
  ASSERT_TRUE(glob) << glob.error().message;
  auto listed = glob->filenames;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, want);

  // Named on purpose: an ignored folder as the base or the walk root, and
  // hidden names a pattern spells out.
  o.path = dir.str("build");
  auto named = grep_search(o);
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(named->filenames, std::vector<std::string>{dir.str("build/out.rs")});
  auto root = glob_search(support::Workspace(dir.str()), "build/*.rs", dir.str());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->filenames, std::vector<std::string>{dir.str("build/out.rs")});
  auto hidden = glob_search(support::Workspace(dir.str()), "**/.env", dir.str());
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->filenames, std::vector<std::string>{dir.str(".env")});

  // From a folder below the work tree's top, the rules above still hold.
  o.path = dir.str("src");
  auto below = grep_search(o);
  ASSERT_TRUE(below) << below.error().message;
  auto sub = below->filenames;
  std::sort(sub.begin(), sub.end());
  EXPECT_EQ(sub, (std::vector<std::string>{dir.str("src/a.rs"), dir.str("src/build/b.rs"), dir.str("src/top.txt")}));
}

// Outside a git work tree ".gitignore" means nothing (as for `rg`); ".ignore" still counts.
TEST(IgnoreRules, GitignoreCountsOnlyInAWorkTree) {
  TempDir dir;
  dir.write(".gitignore", "*.txt\n");
  dir.write(".ignore", "*.md\n");
  dir.write("a.txt", "needle\n");
  dir.write("b.md", "needle\n");
  GrepOptions o{.workspace = support::Workspace(dir.str())};
  o.pattern = "needle";
  o.path = dir.str();
  auto out = grep_search(o);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->filenames, std::vector<std::string>{dir.str("a.txt")});
}

}  // namespace
