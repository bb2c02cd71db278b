/*
 * Reports the progress of an internal prompt as single text lines. Each mark method updates the
 * shared state under its mutex, takes a copy, and hands that copy to report, which adds the
 * elapsed time, formats the line and writes it to the sink or to stdout. Each accepted mark raises
 * the step count by one.
 */
#include "cli/client/progress_reporter.h"

#include <cstdio>
#include <mutex>

#include "cli/render/tool_format.h"
#include "support/text.h"

namespace velq {

// Held through a pointer, which is why the const mark methods can change it. Two mutexes keep slow
// output from blocking state updates; the state mutex is released before the output mutex is
// taken.
struct InternalPromptProgressReporter::Shared {
  std::mutex output_mu;  // one line at a time
  std::mutex state_mu;
  InternalPromptProgressState state;
  // Elapsed time counts from the reporter's construction, not from its first line.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  LineSink sink;
};

InternalPromptProgressReporter::InternalPromptProgressReporter(std::string label, std::string task,
                                                               std::string phase, std::optional<std::string> detail,
                                                               LineSink sink)
    : shared_(std::make_shared<Shared>()) {
  shared_->state.label = std::move(label);
  shared_->state.task = std::move(task);
  shared_->state.phase = std::move(phase);
  shared_->state.detail = std::move(detail);
  shared_->sink = std::move(sink);
}

InternalPromptProgressState InternalPromptProgressReporter::snapshot() const {
  std::lock_guard lock(shared_->state_mu);
  return shared_->state;
}

void InternalPromptProgressReporter::mark_model_phase() const {
  InternalPromptProgressState copy;
  {
    std::lock_guard lock(shared_->state_mu);
    auto& s = shared_->state;
    // Tests the count before raising it: the first call with no earlier step says "analyzing
    // request" and makes the count 1. After any step, a tool's included, it says "reviewing
    // findings".
    s.phase = s.step_count == 0 ? "analyzing request" : "reviewing findings";
    s.step_count += 1;
    s.detail = "task: " + s.task;
    copy = s;
  }
  report(copy);
}

void InternalPromptProgressReporter::mark_tool_phase(std::string_view tool_name, std::string_view input) const {
  // Described before locking, so the state mutex covers only the update.
  std::string detail = cli::format::describe_tool_progress(tool_name, input);
  InternalPromptProgressState copy;
  {
    std::lock_guard lock(shared_->state_mu);
    auto& s = shared_->state;
    s.step_count += 1;
    s.phase = "running " + std::string(tool_name);
    s.detail = std::move(detail);
    copy = s;
  }
  report(copy);
}

void InternalPromptProgressReporter::mark_text_phase(std::string_view text) const {
  // Blank text returns before the flag is set, so leading whitespace doesn't use up the single
  // report.
  if (support::text::trim_unicode_ws(text).empty()) return;
  std::string prepared = cli::format::truncate_for_summary(cli::format::first_visible_line(text), 120);
  InternalPromptProgressState copy;
  {
    std::lock_guard lock(shared_->state_mu);
    auto& s = shared_->state;
    // Streamed text arrives in pieces; only the first visible one makes a line and counts as a
    // step.
    if (s.text_phase_entered) return;
    s.text_phase_entered = true;
    s.step_count += 1;
    s.phase = "drafting final plan";
    s.detail = prepared.empty() ? std::nullopt : std::optional<std::string>(std::move(prepared));
    copy = s;
  }
  report(copy);
}

void InternalPromptProgressReporter::report(const InternalPromptProgressState& s) const {
  // Truncates to whole seconds, so 2.9 s shows as 2.
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - shared_->started);
  // The task is not part of the view; it reaches the line only when mark_model_phase puts it in
  // the detail.
  cli::format::InternalPromptProgressState view{s.label, s.phase, s.detail, s.step_count};
  write_line(cli::format::format_internal_prompt_progress_line(cli::format::InternalPromptProgressEvent::Update, view,
                                                               static_cast<std::uint64_t>(elapsed.count()),
                                                               std::nullopt));
}

void InternalPromptProgressReporter::write_line(std::string_view line) const {
  // Held while the sink runs, so a sink must not call back into this reporter. The sink gets the
  // line without a line feed, while stdout gets one added.
  std::lock_guard lock(shared_->output_mu);
  if (shared_->sink) {
    shared_->sink(line);
    return;
  }
  // Output errors are dropped: progress lines are advisory.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fputc('\n', stdout);
  (void)std::fflush(stdout);
}

}  // namespace velq
