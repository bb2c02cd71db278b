// Golden files: a document covering headings, lists, nested lists, quotes,
// tables and code, rendered at each colour depth. Set VELQ_UPDATE_GOLDENS=1
// to rewrite them after a deliberate change, then review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/render/markdown.h"
#include "velq_source_dir.h"

namespace velq::render {
namespace {

// Renders one Markdown document under three terminal environments and compares each result byte
// for byte with its stored file. Each parameter names the file, the environment and the colour
// depth expected from it. With the update variable set, the output is first written to the file
// and then read back.
std::string fixture(const std::string& name) { return std::string(VELQ_SOURCE_DIR) + "/tests/fixtures/render/" + name; }

// A file that cannot be opened reads as an empty string, so the test checks the document before
// rendering it.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Golden {
  const char* file;
  RenderEnvironment env;
  ColorDepth depth;
};

class Goldens : public ::testing::TestWithParam<Golden> {};

TEST_P(Goldens, DocumentMatches) {
  const Golden& g = GetParam();
  TerminalRenderer renderer(g.env);
  ASSERT_EQ(renderer.color_depth(), g.depth);
  std::string markdown = read(fixture("document.md"));
  ASSERT_FALSE(markdown.empty());
  std::string out = renderer.render_markdown(markdown);
  const char* update = std::getenv("VELQ_UPDATE_GOLDENS");
  // The temporary stream closes at the end of this statement, so the comparison below reads the
  // complete new file.
  if (update && *update) std::ofstream(fixture(g.file), std::ios::binary) << out;
  EXPECT_EQ(out, read(fixture(g.file))) << "golden " << g.file;
}

INSTANTIATE_TEST_SUITE_P(
    ColourDepths, Goldens,
    ::testing::Values(
        Golden{"document.256.txt", {std::nullopt, std::string("screen-256color"), std::nullopt}, ColorDepth::Ansi256},
        Golden{"document.truecolor.txt", {std::nullopt, std::string("xterm"), std::string("24bit")},
               ColorDepth::TrueColor},
        Golden{"document.nocolor.txt", {std::string("1"), std::string("xterm-256color"), std::nullopt},
               ColorDepth::NoColor}),
    [](const auto& info) {
      std::string n = info.param.file;
      // Nine is the length of "document.", so "document.256.txt" gives the test name "256".
      return n.substr(9, n.find(".txt") - 9);
    });

}  // namespace
}  // namespace velq::render
