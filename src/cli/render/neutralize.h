// Making outside text safe to print. Text that comes from the model, a tool,
// a hook, a provider or a file is shown with every control character and
// every character that reorders or hides text made visible, so it can neither
// move the cursor, rewrite a line velq drew (the permission box above all),
// nor change the terminal's state. velq's own styling is added after this
// step and is never touched by it.
//
// The visible forms, each a plain printable text:
//   C0 controls and DEL     the Control Pictures: ESC "␛", CR "␍", BS "␈",
//                           LF "␊" (single-line only), TAB "␉" (single-line
//                           only), DEL "␡"
//   C1 controls (U+0080-9F) "<U+009B>"
//   bidi embeddings, overrides, isolates and marks, line and paragraph
//   separators              "<U+202E>"
//   invalid UTF-8           U+FFFD, one per maximal invalid subpart
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velq::render {

enum class LineBreaks {
  // Multi-line text: line feeds and tabs stay; a carriage return that ends a
  // line (before a line feed or at the end) is dropped as part of the line
  // ending.
  keep,
  // A value shown inside one line (a row of a box, a label): line feeds,
  // carriage returns and tabs become visible too.
  visible,
};

std::string neutralize(std::string_view text, LineBreaks breaks = LineBreaks::keep);

// True when `text` is already what neutralize would return (nothing to do).
bool is_neutral(std::string_view text, LineBreaks breaks = LineBreaks::keep);

// Neutralizes every string and object key of a parsed JSON value in place
// (keys that become equal keep the last value).
void neutralize_json_strings(nlohmann::json& value, LineBreaks breaks = LineBreaks::keep);

// How much of each string of a tool's output displayable_output decodes:
// more than any result block shows (15 lines, 4000 characters), so the
// formatters see what they would have seen, plus room to look ahead.
struct DisplayBounds {
  std::size_t lines = 256;
  std::size_t bytes = 64 * 1024;
};

// A tool's output made ready to show, without a pass over all of it: parsed
// as JSON when it is JSON (else taken as one text), every string past the
// bounds cut there, with each line after the cut kept as an empty line and a
// last line without a break as "…" (the formatters' line counts stay right;
// nothing there is decoded or copied),
// and neutralized (neutralize_json_strings). An output within the bounds is
// parsed and neutralized whole.
nlohmann::json displayable_output(std::string_view output, DisplayBounds bounds = {});

}  // namespace velq::render
