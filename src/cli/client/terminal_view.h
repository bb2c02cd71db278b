// What a command-line turn shows, drawn from the engine's events: the reply
// as Markdown with its bullet and wrapping, thinking notices, the tool-call
// line, live tool progress and the tool result blocks, with the spinner
// paused around every write. The model client and the tool executor draw
// none of this themselves (the ExitPlanMode review writes to its own
// terminal, with live status stopped meanwhile); the classic REPL and
// `velq prompt` point the view at standard output, the full-screen REPL at
// its output channel.
//
// One view serves one turn, on the turn's thread (progress may come from a
// tool's reader thread, never at the same time as another event).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "cli/client/output.h"
#include "cli/client/progress_reporter.h"
#include "cli/client/text_layout.h"
#include "cli/render/markdown.h"
#include "cli/render/spinner.h"
#include "runtime/conversation/observer.h"
#include "support/abort_signal.h"

namespace velq::cli::view {

struct TerminalViewOptions {
  // Where streamed text goes.
  std::shared_ptr<output::OutputWriter> out;
  // Where whole lines go (progress lines, result blocks); none: `out`, each
  // with a line feed, the spinner paused around it.
  std::optional<output::OutputLineSender> lines;
  std::optional<render::SpinnerRef> spinner;
  std::optional<InternalPromptProgressReporter> progress_reporter;
  render::RenderEnvironment render_env = render::RenderEnvironment::from_process();
  std::size_t width = 80;
  // Read before each piece of the reply is laid out, so text written after a
  // resize takes the new width; none: `width` throughout.
  std::function<std::size_t()> width_now;
  // The turn's signal: a successful call finished after it fired is shown
  // failed, and a failed write fires it so the turn stops.
  std::optional<support::AbortSignal> abort;
};

class TerminalView final : public runtime::conversation::RuntimeObserver {
 public:
  explicit TerminalView(TerminalViewOptions options);

  void on_model_request(std::uint64_t iteration) override;
  void on_thinking_delta(std::string_view text) override;
  void on_thinking_block(std::optional<std::size_t> chars, bool redacted) override;
  void on_text_delta(std::string_view text) override;
  void on_message_stop() override;
  void on_tool_use(std::string_view id, std::string_view name, std::string_view input) override;
  void on_tool_started(std::string_view id, std::string_view name) override;
  void on_tool_progress(std::string_view tool_name, std::string_view line) override;
  void on_tool_result(std::string_view tool_use_id, std::string_view tool_name, std::string_view output,
                      bool is_error) override;
  void on_user_dialogue(bool active) override;

  // The first write that failed; the turn's outcome then is this error.
  const std::optional<std::string>& write_error() const { return write_error_; }

 private:
  void write(std::string_view text);
  void write_line(const std::string& line);
  void flush_markdown();
  // The piece of the reply before `cut`, rendered; a code block cut open is
  // carried on by the next piece without a second frame.
  std::string render_piece(std::string_view piece, const api_client::MarkdownCut& cut);
  std::string lay_out(std::string_view rendered);
  // Reply text, with the spinner off while it is written.
  void write_reply(std::string_view text);
  void end_thinking();

  TerminalViewOptions options_;
  render::TerminalRenderer renderer_;
  api_client::ResponseGlyphState glyph_;
  std::string markdown_;
  api_client::MarkdownCutScanner scanner_;
  // A fenced code block that a forced cut left open on the screen, with the
  // head of its frame, which its next piece does not show again.
  struct ContinuedFence {
    api_client::OpenFence fence;
    std::string head;
  };
  std::optional<ContinuedFence> continued_;
  bool thinking_shown_ = false;
  // Calls that passed their checks and have no result yet: a call that
  // finished without starting was refused, and only its reason is shown.
  std::set<std::string, std::less<>> started_;
  // Calls whose block is on the screen: a result told twice shows once.
  std::set<std::string, std::less<>> shown_;
  std::optional<std::string> write_error_;
};

// Standard output laid out for this terminal.
TerminalViewOptions stdout_view_options();

}  // namespace velq::cli::view
