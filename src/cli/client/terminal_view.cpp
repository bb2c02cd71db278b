#include "cli/client/terminal_view.h"

#include <utility>

#include <fmt/format.h>

#include "cli/render/neutralize.h"
#include "cli/render/tool_format.h"
#include "cli/render/tool_result.h"
#include "support/text.h"

namespace velq::cli::view {

TerminalView::TerminalView(TerminalViewOptions options)
    : options_(std::move(options)), renderer_(options_.render_env), glyph_(options_.width) {
  if (!options_.out) options_.out = output::stdout_writer();
}

TerminalViewOptions stdout_view_options() {
  TerminalViewOptions options;
  options.out = output::stdout_writer();
  options.width = api_client::terminal_layout_width();
  options.width_now = api_client::terminal_layout_width;
  return options;
}

void TerminalView::write(std::string_view text) {
  if (text.empty() || write_error_) return;
  if (auto w = options_.out->write(text); !w) {
    write_error_ = std::move(w.error());
    // Nobody sees the turn any more: stop it rather than run tools blind.
    if (options_.abort) options_.abort->abort();
  }
}

void TerminalView::write_line(const std::string& line) {
  if (options_.lines) {
    (void)(*options_.lines)(line);
    return;
  }
  if (options_.spinner) {
    options_.spinner->suspend([&] { write(line + "\n"); });
  } else {
    write(line + "\n");
  }
}

std::string TerminalView::lay_out(std::string_view rendered) {
  if (options_.width_now) glyph_.width = options_.width_now();
  return glyph_.apply(rendered);
}

std::string TerminalView::render_piece(std::string_view piece, const api_client::MarkdownCut& cut) {
  std::string text;
  std::optional<std::string> head;
  if (continued_) {
    text = continued_->fence.opening_line();
    head = std::move(continued_->head);
    continued_.reset();
  }
  text += piece;
  std::optional<std::string> foot;
  if (cut.forced && cut.fence) {
    // The fence is closed for this piece only; its frame's foot is dropped
    // and its head is not shown again by the next piece.
    text += cut.fence->closing_line();
    std::string frame = renderer_.render_markdown(cut.fence->opening_line() + cut.fence->closing_line());
    std::size_t nl = frame.find('\n');
    if (nl != std::string::npos) {
      continued_ = ContinuedFence{*cut.fence, frame.substr(0, nl + 1)};
      foot = frame.substr(nl + 1);
    }
  }
  std::string rendered = renderer_.render_markdown(text);
  if (head && rendered.starts_with(*head)) rendered.erase(0, head->size());
  if (foot && rendered.ends_with(*foot)) {
    rendered.erase(rendered.size() - foot->size());
  } else if (cut.forced && !cut.fence && rendered.ends_with("\n\n")) {
    // A paragraph cut at a line end goes on on the next line.
    rendered.pop_back();
  }
  return rendered;
}

void TerminalView::flush_markdown() {
  std::string text = std::exchange(markdown_, {});
  scanner_.reset();
  if (!continued_ && support::text::trim_unicode_ws(text).empty()) return;
  write_reply(lay_out(render_piece(text, api_client::MarkdownCut{text.size(), false, std::nullopt})));
}

void TerminalView::write_reply(std::string_view text) {
  const auto& spinner = options_.spinner;
  if (spinner) spinner->pause();
  write(text);
  // The turn waits for more: the line comes back below what was written
  // (a piece ends at a line end, so it draws on a line of its own).
  if (spinner && glyph_.column == 0) spinner->resume();
}

void TerminalView::end_thinking() {
  if (thinking_shown_ && options_.spinner) options_.spinner->set_reasoning(false);
  thinking_shown_ = false;
}

void TerminalView::on_model_request(std::uint64_t) {
  // Each reply starts with its own bullet and layout.
  markdown_.clear();
  scanner_.reset();
  continued_.reset();
  glyph_ = api_client::ResponseGlyphState(options_.width);
  thinking_shown_ = false;
  if (options_.progress_reporter) options_.progress_reporter->mark_model_phase();
}

void TerminalView::on_thinking_block(std::optional<std::size_t> chars, bool redacted) {
  end_thinking();
  flush_markdown();
  output::CaptureWriter notice;
  (void)api_client::render_thinking_block_summary(notice, chars, redacted);
  glyph_.column = 0;
  write_reply(notice.text);
  thinking_shown_ = true;
}

void TerminalView::on_thinking_delta(std::string_view text) {
  const auto& spinner = options_.spinner;
  if (spinner) spinner->add_output_chars(static_cast<std::uint32_t>(text.size()));
  if (thinking_shown_) return;
  // Thinking that came without its block's notice gets the plain one.
  if (spinner) spinner->pause();
  output::CaptureWriter notice;
  (void)api_client::render_thinking_block_summary(notice, std::nullopt, false);
  write(notice.text);
  thinking_shown_ = true;
  glyph_.column = 0;
  if (spinner) {
    spinner->set_reasoning(true);
    spinner->resume();
  }
}

void TerminalView::on_text_delta(std::string_view text) {
  if (text.empty()) return;
  end_thinking();
  const auto& spinner = options_.spinner;
  if (spinner) spinner->add_output_chars(static_cast<std::uint32_t>(text.size()));
  if (options_.progress_reporter) options_.progress_reporter->mark_text_phase(text);
  markdown_ += text;
  // Only what renders correctly on its own is drawn; the rest waits.
  if (auto cut = scanner_.scan(markdown_)) {
    std::string piece = markdown_.substr(0, cut->offset);
    markdown_.erase(0, cut->offset);
    scanner_.consumed(cut->offset);
    write_reply(lay_out(render_piece(piece, *cut)));
  }
}

void TerminalView::on_message_stop() {
  end_thinking();
  flush_markdown();
}

void TerminalView::on_tool_use(std::string_view, std::string_view name, std::string_view input) {
  end_thinking();
  flush_markdown();
  if (options_.progress_reporter) options_.progress_reporter->mark_tool_phase(name, input);
  const auto& spinner = options_.spinner;
  if (spinner) spinner->pause();
  write(fmt::format("\n{}\n", format::format_tool_call_start(name, input)));
  glyph_.column = 0;
  if (spinner) spinner->resume();
}

void TerminalView::on_tool_started(std::string_view id, std::string_view) { started_.emplace(id); }

void TerminalView::on_tool_progress(std::string_view tool_name, std::string_view line) {
  // A sub-agent's current tool is a live line, the spinner's, where there is
  // one; elsewhere a progress line like any other.
  if (tool_name == "Agent" && options_.spinner) {
    options_.spinner->set_activity("Agent " + std::string(line));
    return;
  }
  write_line("  \x1b[2m" + render::neutralize(line, render::LineBreaks::visible) + "\x1b[0m");
}

void TerminalView::on_tool_result(std::string_view tool_use_id, std::string_view tool_name, std::string_view output,
                                  bool is_error) {
  if (tool_name == "Agent" && options_.spinner) options_.spinner->set_activity({});
  auto started = started_.find(tool_use_id);
  // A call that never ran was refused (a rule, the mode, the user, a hook):
  // its reason is shown, so a refusal is not a bare mark.
  if (started == started_.end() && !is_error) return;
  if (started != started_.end()) started_.erase(started);
  if (!tool_use_id.empty() && !shown_.emplace(tool_use_id).second) return;
  // A call that finished after the turn was cancelled is shown failed.
  bool failed = is_error || (options_.abort && options_.abort->is_aborted());
  std::string block = format::format_tool_result(tool_name, output, failed);
  const auto& spinner = options_.spinner;
  if (spinner) spinner->pause();
  if (options_.lines) {
    (void)(*options_.lines)(block);
  } else {
    write(block + "\n");
  }
  if (spinner) spinner->resume();
}

void TerminalView::on_user_dialogue(bool active) {
  if (!options_.spinner) return;
  if (active) {
    options_.spinner->pause();
  } else {
    options_.spinner->resume();
  }
}

}  // namespace velq::cli::view
