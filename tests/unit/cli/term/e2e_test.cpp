// Both REPLs on a real terminal: tmux runs the driver, the test types and
// reads the pane. Skipped when tmux is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The pane's rows with trailing blanks removed.
std::vector<std::string> rows_of(const std::string& screen) {
  std::vector<std::string> rows;
  std::size_t start = 0;
  while (start < screen.size()) {
    auto nl = screen.find('\n', start);
    std::string row = screen.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    rows.push_back(std::move(row));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return rows;
}

bool has_row(const std::string& screen, const std::string& row) {
  auto rows = rows_of(screen);
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

std::size_t count_of(const std::string& screen, const std::string& text) {
  std::size_t n = 0;
  for (auto p = screen.find(text); p != std::string::npos; p = screen.find(text, p + 1)) ++n;
  return n;
}

class Tmux {
 public:
  // A server of its own per run (a previous one may still be shutting
  // down), without the user's configuration; the pane stays after the
  // driver exits so that its last words can still be read.
  explicit Tmux(const std::string& args)
      : sock_("velq-term-" + std::to_string(::getpid()) + "-" + std::to_string(next_id())) {
    run(fmt("-f /dev/null new-session -d -s t -x 100 -y 30 '" + std::string(VELQ_TERM_E2E_DRIVER) + " " + args +
            "' \\; set-option -t t remain-on-exit on"));
  }
  ~Tmux() { run(fmt("kill-server") + " 2>/dev/null"); }
  void keys(const std::string& k) { run(fmt("send-keys -t t " + k)); }
  std::string screen() { return run(fmt("capture-pane -p -t t")); }
  // Polls the pane until `ok` holds or the deadline passes: a sanitizer
  // build on a loaded machine can take seconds to draw, so no fixed pause
  // is ever long enough and none is used.
  template <typename Pred>
  bool wait_until(Pred ok) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ok(screen())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  bool wait_for(const std::string& text) {
    return wait_until([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  bool wait_for_row(const std::string& row) {
    return wait_until([&](const std::string& s) { return has_row(s, row); });
  }
  bool wait_for_count(const std::string& text, std::size_t n) {
    return wait_until([&](const std::string& s) { return count_of(s, text) >= n; });
  }

 private:
  static int next_id() {
    static int id = 0;
    return ++id;
  }
  std::string fmt(const std::string& rest) const { return "tmux -L " + sock_ + " " + rest; }
  std::string sock_;
};

bool have_tmux() { return std::system("command -v tmux >/dev/null 2>&1") == 0; }

TEST(TmuxE2E, ClassicEditor) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t("classic");
  ASSERT_TRUE(t.wait_for("workspace write mode · /help for commands")) << t.screen();
  t.keys("hello Enter");
  ASSERT_TRUE(t.wait_for("GOT:hello")) << t.screen();
  t.keys("/he Tab Enter");
  ASSERT_TRUE(t.wait_for("GOT:/help")) << t.screen();
  t.keys("C-c");
  ASSERT_TRUE(t.wait_for("Press Ctrl-C again to exit")) << t.screen();
  t.keys("C-c");
  EXPECT_TRUE(t.wait_for("EXIT")) << t.screen();
}

TEST(TmuxE2E, ClassicEditorReverseSearch) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t("classic");
  ASSERT_TRUE(t.wait_for("workspace write mode · /help for commands")) << t.screen();
  t.keys("'git status' Enter");
  ASSERT_TRUE(t.wait_for("GOT:git status")) << t.screen();
  t.keys("'git push' Enter");
  ASSERT_TRUE(t.wait_for("GOT:git push")) << t.screen();
  t.keys("draft C-r");
  ASSERT_TRUE(t.wait_for_row("(reverse-i-search)`': draft")) << t.screen();
  t.keys("git");
  ASSERT_TRUE(t.wait_for_row("(reverse-i-search)`git': git push")) << t.screen();
  t.keys("C-r");
  ASSERT_TRUE(t.wait_for_row("(reverse-i-search)`git': git status")) << t.screen();
  t.keys("x");
  ASSERT_TRUE(t.wait_for_row("(failed reverse-i-search)`gitx': git status")) << t.screen();
  // Ctrl-G leaves the buffer as it was, inside the frame.
  t.keys("C-g");
  ASSERT_TRUE(t.wait_for_row("❯ draft")) << t.screen();
  t.keys("C-u C-r stat");
  ASSERT_TRUE(t.wait_for_row("(reverse-i-search)`stat': git status")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.wait_for_count("GOT:git status", 2)) << t.screen();
  EXPECT_TRUE(t.wait_for_row("❯ git status")) << t.screen();  // accepted under the normal prompt
  t.keys("C-d");
  EXPECT_TRUE(t.wait_for("EXIT")) << t.screen();
}

TEST(TmuxE2E, ClassicEditorCompletionList) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t("classic");
  ASSERT_TRUE(t.wait_for("workspace write mode · /help for commands")) << t.screen();
  const std::string help = "/help                    — Show help";
  t.keys("/h Tab");
  ASSERT_TRUE(t.wait_until([&](const std::string& s) {
    return has_row(s, "❯ /help") && has_row(s, "> " + help) && has_row(s, "  /history");
  })) << t.screen();
  t.keys("Tab");
  ASSERT_TRUE(t.wait_until([&](const std::string& s) {
    return has_row(s, "❯ /history") && has_row(s, "  " + help) && has_row(s, "> /history");
  })) << t.screen();
  // The frame stands under the list.
  auto rows = rows_of(t.screen());
  auto at = std::find(rows.begin(), rows.end(), "> /history");
  ASSERT_NE(at, rows.end());
  ASSERT_NE(at + 2, rows.end());
  EXPECT_TRUE((at + 1)->starts_with("────")) << t.screen();
  EXPECT_NE((at + 2)->find("workspace write mode"), std::string::npos) << t.screen();
  // Esc puts the typed text back and takes the list away.
  t.keys("Escape");
  ASSERT_TRUE(t.wait_until([&](const std::string& s) {
    return has_row(s, "❯ /h") && !has_row(s, "  /history") && !has_row(s, "  " + help);
  })) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.wait_for("GOT:/h")) << t.screen();
  // Accepting a listed candidate clears the list before the line is handed on.
  t.keys("/h Tab Tab Enter");
  ASSERT_TRUE(t.wait_for("GOT:/history")) << t.screen();
  EXPECT_FALSE(has_row(t.screen(), "  " + help)) << t.screen();
  t.keys("C-d");
  EXPECT_TRUE(t.wait_for("EXIT")) << t.screen();
}

TEST(TmuxE2E, FullScreen) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed";
  Tmux t("full");
  ASSERT_TRUE(t.wait_for("⏵⏵ workspace-write · /help · /exit to quit")) << t.screen();
  t.keys("hello Enter");
  ASSERT_TRUE(t.wait_for("GOT:hello")) << t.screen();
  EXPECT_TRUE(t.wait_for("❯ hello")) << t.screen();
  EXPECT_TRUE(t.wait_for("status ok")) << t.screen();
  t.keys("/he Tab");
  ASSERT_TRUE(t.wait_for("❯ /help")) << t.screen();
  t.keys("C-c");
  ASSERT_TRUE(t.wait_for("Press Ctrl-C again to exit")) << t.screen();
  t.keys("C-c");
  EXPECT_TRUE(t.wait_for("EXIT")) << t.screen();
}

}  // namespace
