/*
 * Checks when text goes straight to standard output and when it is handed to a pager. The decision
 * tests put a Recorder behind PagerIo, so no process starts and the outcome can be read from the
 * bytes printed, the argv tried and the input fed. The last test uses the PagerIo from
 * from_process instead and starts real children.
 */
#include "cli/admin/pager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velq::cli::pager {
namespace {

// The callbacks made by io() capture this Recorder by pointer, so it must stay in place and
// outlive the PagerIo. They read start_ok when called, so a test may set it at any time before
// printing.
struct Recorder {
  std::string printed;
  std::vector<std::vector<std::string>> started;
  std::string fed;
  bool start_ok = true;

  PagerIo io(bool terminal, std::optional<std::size_t> rows, std::optional<std::string> pager) {
    PagerIo io;
    io.stdout_is_terminal = terminal;
    io.rows = rows;
    io.pager_env = std::move(pager);
    io.write_stdout = [this](std::string_view bytes) { printed += bytes; };
    io.run_pager = [this](const std::vector<std::string>& argv, std::string_view input) {
      // The attempt is recorded before the failure check, so a pager that cannot start still shows
      // up in started while fed stays empty.
      started.push_back(argv);
      if (!start_ok) return false;
      fed += input;
      return true;
    };
    return io;
  }
};

TEST(PagerLines, CountsPiecesBetweenLineFeeds) {
  struct Case {
    std::string_view text;
    std::size_t lines;
  };
  // A line feed ends a line and does not open another: "a\nb\n" is 2 lines, just like "a\nb", and
  // "\n\n" is 2 empty ones.
  for (const auto& c : {Case{"", 0}, Case{"a", 1}, Case{"a\n", 1}, Case{"a\nb", 2}, Case{"a\nb\n", 2},
                        Case{"\n", 1}, Case{"\n\n", 2}, Case{"a\n\nb", 3}}) {
    EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
  }
}

TEST(PagerCommand, SplitsAtRunsOfWhiteSpaceWithoutQuoting) {
  EXPECT_EQ(split_pager_command("less -R"), (std::vector<std::string>{"less", "-R"}));
  EXPECT_EQ(split_pager_command("  more \t -d  -s "), (std::vector<std::string>{"more", "-d", "-s"}));
  EXPECT_EQ(split_pager_command("'my pager' x"), (std::vector<std::string>{"'my", "pager'", "x"}));
  EXPECT_TRUE(split_pager_command("").empty());
  EXPECT_TRUE(split_pager_command(" \t ").empty());
}

TEST(PrintWithPager, PrintsDirectlyWhenItFitsOrCannotPage) {
  struct Case {
    const char* what;
    bool terminal;
    std::optional<std::size_t> rows;
    std::optional<std::string> pager;
  };
  const std::string text = "one\ntwo\nthree";
  // The text has 3 lines, so 3 rows still fit, while the 2-row cases would page but for the
  // missing terminal or the PAGER value. An empty or blank PAGER turns paging off, unlike an unset
  // one, which selects the default pager.
  for (const auto& c : {Case{"not a terminal", false, 2, std::nullopt},
                        Case{"size unknown", true, std::nullopt, std::nullopt}, Case{"zero rows", true, 0, std::nullopt},
                        Case{"exactly fits", true, 3, std::nullopt}, Case{"empty PAGER", true, 2, std::string()},
                        Case{"blank PAGER", true, 2, std::string(" \t ")}}) {
    Recorder rec;
    print_with_pager_with(text, rec.io(c.terminal, c.rows, c.pager));
    EXPECT_EQ(rec.printed, text + "\n") << c.what;
    EXPECT_TRUE(rec.started.empty()) << c.what;
  }
}

TEST(PrintWithPager, OneLineMoreThanRowsStartsTheDefaultPager) {
  Recorder rec;
  print_with_pager_with("one\ntwo\nthree", rec.io(true, 2, std::nullopt));
  ASSERT_EQ(rec.started.size(), 1u);
  EXPECT_EQ(rec.started[0], (std::vector<std::string>{"less", "-R"}));
  // The input had no final line feed, so one is added for the pager.
  EXPECT_EQ(rec.fed, "one\ntwo\nthree\n");
  EXPECT_EQ(rec.printed, "");
}

TEST(PrintWithPager, KeepsAFinalLineFeedAndUsesPager) {
  Recorder rec;
  print_with_pager_with("a\nb\nc\n", rec.io(true, 1, std::string(" more  -d ")));
  ASSERT_EQ(rec.started.size(), 1u);
  EXPECT_EQ(rec.started[0], (std::vector<std::string>{"more", "-d"}));
  // Here the text already ends in a line feed, and the pager gets no second one.
  EXPECT_EQ(rec.fed, "a\nb\nc\n");
}

TEST(PrintWithPager, PagerThatCannotStartFallsBackToPlainPrinting) {
  Recorder rec;
  rec.start_ok = false;
  print_with_pager_with("a\nb\nc\n", rec.io(true, 1, std::string("no-such-pager")));
  EXPECT_EQ(rec.started.size(), 1u);
  // Plain printing appends its line feed even after an existing one, so the fallback output
  // differs from what the pager would have been fed.
  EXPECT_EQ(rec.printed, "a\nb\nc\n\n");
}

// The process runner of from_process: a real child gets the text on its
// standard input; a missing program reports that it could not start.
TEST(PagerProcess, FeedsTheRealPagerAndReportsAMissingProgram) {
  auto dir = std::filesystem::temp_directory_path() / ("velq-pager-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto out = dir / "paged.txt";
  auto io = PagerIo::from_process();
  // The file is read right after this call, so run_pager must not return before the child has
  // finished writing.
  ASSERT_TRUE(io.run_pager({"sh", "-c", "cat > '" + out.string() + "'"}, "x\ny\n"));
  std::ifstream in(out);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "x\ny\n");
  EXPECT_FALSE(io.run_pager({"velq-no-such-pager-program"}, "x\n"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velq::cli::pager
