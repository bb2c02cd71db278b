// A minimal host for the two REPL front ends, driven by the tmux tests:
// every submitted line is echoed back as "GOT:<line>".
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "cli/term/input.h"
#include "cli/term/input_chrome.h"
#include "cli/term/repl_ui.h"

// The first argument picks the front end: "classic", also the default, uses the line editor, and
// any other word the full-screen one. Both print EXIT when they end normally.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "classic";
  if (mode == "classic") {
    velq::input::LineEditor editor("❯ ", {{"/help", "Show help"}, {"/history", ""}});
    for (;;) {
      velq::input_chrome::print_before_prompt("workspace-write");
      auto r = editor.read_line();
      if (!r) return 1;
      // Erases from the cursor to the end of the screen, so nothing drawn below the input line is
      // left under the echo.
      std::fputs("\x1b[J", stdout);
      if (std::holds_alternative<velq::input::Exit>(*r)) break;
      std::printf("GOT:%s\n", std::get<velq::input::Submit>(*r).line.c_str());
      std::fflush(stdout);
    }
    std::puts("EXIT");
    return 0;
  }
  auto ui = velq::repl_ui::spawn_repl_ui("workspace-write", "velq full-screen");
  while (auto ev = ui.input_events->recv()) {
    using K = velq::repl_ui::InputEvent::Kind;
    if (ev->kind == K::Exit) break;
    if (ev->kind == K::Submit) {
      ui.output.println("GOT:" + ev->text);
      ui.commands.set_status_line("status ok");
    }
  }
  // The interface's thread has to finish before EXIT is printed to the same terminal.
  ui.thread.join();
  std::puts("EXIT");
  return 0;
}
