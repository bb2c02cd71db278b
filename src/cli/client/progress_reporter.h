// Status lines for a prompt that runs without a user watching the stream:
// one line each time the run enters a new phase (waiting for the model,
// running a tool, drafting the final text).
//
// The reporter is a cheap handle; copies report into one shared state, and
// their lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velq {

struct InternalPromptProgressState {
  std::string label;  // shown at the head of every line
  std::string task;   // the detail of model phases
  std::string phase;
  std::optional<std::string> detail;
  std::uint64_t step_count = 0;
  bool text_phase_entered = false;

  bool operator==(const InternalPromptProgressState&) const = default;
};

class InternalPromptProgressReporter {
 public:
  // Writes one line and its line feed; errors are the sink's to drop.
  using LineSink = std::function<void(std::string_view line)>;

  // Step count 0, text phase not entered. Without a sink lines go to
  // standard output, flushed.
  InternalPromptProgressReporter(std::string label, std::string task, std::string phase = {},
                                 std::optional<std::string> detail = std::nullopt, LineSink sink = {});

  void mark_model_phase() const;
  void mark_tool_phase(std::string_view tool_name, std::string_view input) const;
  void mark_text_phase(std::string_view text) const;
  void write_line(std::string_view line) const;

  InternalPromptProgressState snapshot() const;
  bool same_reporter(const InternalPromptProgressReporter& other) const { return shared_ == other.shared_; }

 private:
  struct Shared;
  void report(const InternalPromptProgressState& state) const;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velq
