// Both REPLs on a real terminal: tmux runs the driver, the test types and
// reads the pane. Skipped when tmux is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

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

class Tmux {
 public:
  explicit Tmux(const std::string& args) : sock_("velq-term-" + std::to_string(::getpid())) {
    run(fmt("new-session -d -s t -x 100 -y 30 '" + std::string(VELQ_TERM_E2E_DRIVER) + " " + args + "'"));
  }
  ~Tmux() { run(fmt("kill-server") + " 2>/dev/null"); }
  void keys(const std::string& k) { run(fmt("send-keys -t t " + k)); }
  std::string screen() { return run(fmt("capture-pane -p -t t")); }
  // Waits up to ten seconds for `text` on the screen: a sanitizer build on a
  // loaded two-core machine can take seconds to draw.
  bool wait_for(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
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
