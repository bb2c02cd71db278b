#include "cli/admin/pager.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "cli/term/handover.h"
#include "support/process.h"
#include "support/text.h"

namespace velq::cli::pager {
namespace {

constexpr std::string_view kDefaultPager = "less -R";

void print_plainly(std::string_view text, const PagerIo& io) {
  std::string out(text);
  out += '\n';
  io.write_stdout(out);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = 1;
  for (char c : text) {
    if (c == '\n') ++lines;
  }
  if (text.back() == '\n') --lines;
  return lines;
}

std::vector<std::string> split_pager_command(std::string_view command) {
  std::vector<std::string> words;
  std::string_view rest = support::text::trim_unicode_ws(command);
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && is_ascii_space(rest[i])) ++i;
    std::size_t start = i;
    while (i < rest.size() && !is_ascii_space(rest[i])) ++i;
    if (i > start) words.emplace_back(rest.substr(start, i - start));
  }
  return words;
}

void print_with_pager_with(std::string_view text, const PagerIo& io) {
  if (!io.stdout_is_terminal || !io.rows || *io.rows == 0 || count_lines(text) <= *io.rows) {
    print_plainly(text, io);
    return;
  }
  auto argv = split_pager_command(io.pager_env ? std::string_view(*io.pager_env) : kDefaultPager);
  if (argv.empty()) {
    print_plainly(text, io);
    return;
  }
  std::string input(text);
  if (input.empty() || input.back() != '\n') input += '\n';
  if (!io.run_pager(argv, input)) print_plainly(text, io);
}

PagerIo PagerIo::from_process() {
  PagerIo io;
  io.stdout_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  winsize ws{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) io.rows = ws.ws_row;
  if (const char* pager = std::getenv("PAGER"); pager && support::text::is_valid_utf8(pager)) io.pager_env = pager;
  io.write_stdout = [](std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
  };
  io.run_pager = [](const std::vector<std::string>& argv, std::string_view input) {
    std::fflush(stdout);
    // Ctrl-C in the pager is the pager's, also once the terminal is cooked.
    term::ChildKeyboardSignals keys_to_pager;
    // Whoever reads the keyboard (the abort monitor, the full-screen
    // interface) lets go and puts the terminal's mode back until it quits.
    term::Handover handover;
    auto command = support::process::Command::argv(argv);
    command.stdin_mode = support::process::Stdio::pipe;
    command.stdout_mode = support::process::Stdio::inherit;
    command.stderr_mode = support::process::Stdio::inherit;
    // The pager reads keys from the terminal: it must stay in the
    // terminal's foreground process group.
    command.new_process_group = false;
    auto child = support::process::Child::spawn(command);
    if (!child) return false;
    // A pager quit early closes its end; the rest of the text is dropped.
    (void)child->write_stdin(input);
    child->close_stdin();
    (void)child->wait();
    return true;
  };
  return io;
}

}  // namespace velq::cli::pager
