// write_file and edit_file calls far above what those tools take are
// refused by their length while their input streams in, before the text is
// ever assembled: a 50 MB content would otherwise be held, parsed and stored
// several times over. Every stream assembler builds a call's input through
// StreamedToolInput (the command line's and the sub-agents' Anthropic
// streams, the OpenAI chat, Responses and Codex assemblers), so the check is
// this one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace api::tool_input_cap {

// The most JSON text a write_file or edit_file call may stream in: the
// largest content the tools take with room for its escapes; none for other
// tools.
std::optional<std::size_t> streamed_input_limit(std::string_view tool_name);

// The input a refused call is recorded with, in place of its text, shaped as
// the tool's own input: {"input_too_large": {"bytes": N, "max_bytes": M}},
// the "path" its first part named (else ""), and the tool's text fields
// empty.
std::string refused_input_json(std::string_view tool_name, std::string_view prefix, std::size_t bytes,
                               std::size_t max_bytes);

// The input of one tool call, piece by piece as it streams in. Past the
// tool's limit only the length is counted; the first part is kept for the
// path it names.
class StreamedToolInput {
 public:
  StreamedToolInput() = default;
  // What the call's start already carried.
  explicit StreamedToolInput(std::string initial) : text_(std::move(initial)) {}

  // Adds a piece of the input of a call to `tool_name` (the name as known
  // when the piece arrives).
  void append(std::string_view tool_name, std::string_view piece);

  bool refused() const { return refused_bytes_ > 0; }
  // The text so far; for a refused call, its first part.
  const std::string& text() const { return text_; }
  // The whole input, or for a refused call the record it stands as.
  std::string take(std::string_view tool_name) &&;

  bool operator==(const StreamedToolInput&) const = default;

 private:
  std::string text_;
  std::size_t refused_bytes_ = 0;  // total bytes once refused; 0 while within
};

}  // namespace api::tool_input_cap
