// The terminal Markdown renderer, at a width drawn from the input (standard
// output is a pseudo-terminal of that size during the call, since tables
// fit the screen they are shown on) or with no terminal, at each colour
// depth. Whatever the text holds, the output carries no control character
// but line feeds and tabs, no escape sequence but the renderer's own colour
// codes, no C1 or bidi control, and only valid UTF-8.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>

#include "cli/render/markdown.h"
#include "fuzz_support.h"
#include "support/text.h"

namespace {

namespace vr = velq::render;

struct Pty {
  int slave = -1;
  int saved_stdout = -1;
};

const Pty& pty() {
  static const Pty made = [] {
    Pty p;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) std::abort();
    p.slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    p.saved_stdout = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (p.slave < 0 || p.saved_stdout < 0) std::abort();
    return p;
  }();
  return made;
}

bool is_hidden(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

void check_safe(std::string_view out) {
  for (std::size_t i = 0; i < out.size();) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    if (c == 0x1b) {
      // Only the renderer's own SGR codes: ESC [ digits and semicolons m.
      FUZZ_CHECK(i + 1 < out.size() && out[i + 1] == '[');
      std::size_t j = i + 2;
      while (j < out.size() && ((out[j] >= '0' && out[j] <= '9') || out[j] == ';')) ++j;
      FUZZ_CHECK(j < out.size() && out[j] == 'm');
      i = j + 1;
      continue;
    }
    FUZZ_CHECK(c >= 0x20 ? c != 0x7f : c == '\n' || c == '\t');
    const auto decoded = support::text::decode_utf8(out.substr(i));
    FUZZ_CHECK(decoded.scalar.has_value());
    FUZZ_CHECK(!is_hidden(*decoded.scalar));
    i += decoded.length;
  }
}

}  // namespace

VELQ_FUZZ_TARGET(markdown) {
  static const std::array<vr::TerminalRenderer, 4> renderers{
      vr::TerminalRenderer(vr::RenderEnvironment{std::nullopt, "xterm-256color", std::nullopt}),
      vr::TerminalRenderer(vr::RenderEnvironment{std::nullopt, "xterm-256color", "truecolor"}),
      vr::TerminalRenderer(vr::RenderEnvironment{"1", "xterm", std::nullopt}),
      vr::TerminalRenderer(vr::RenderEnvironment{std::nullopt, "dumb", std::nullopt}),
  };
  const std::string_view text = velq_fuzz::as_text(data, size);
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ULL;
  const vr::TerminalRenderer& renderer = renderers[h % renderers.size()];
  const unsigned short columns = static_cast<unsigned short>((h >> 8) % 130);  // 0: no terminal

  std::string out;
  if (columns == 0) {
    out = renderer.render_markdown(text);
  } else {
    const Pty& p = pty();
    winsize size_of_screen{};
    size_of_screen.ws_col = columns;
    size_of_screen.ws_row = 24;
    ::ioctl(p.slave, TIOCSWINSZ, &size_of_screen);
    ::dup2(p.slave, STDOUT_FILENO);
    out = renderer.render_markdown(text);
    ::dup2(p.saved_stdout, STDOUT_FILENO);
  }
  check_safe(out);
  (void)vr::smart_punctuation(text);
  (void)vr::normalize_nested_fences(text);
  (void)vr::visible_width(text);
  (void)vr::parse_token_budget(text);
  return 0;
}
