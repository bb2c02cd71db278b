// A small TextMate-grammar tokenizer over Oniguruma: match, begin/end and
// begin/while rules, captures (also with their own patterns), repository,
// $self, $base and cross-grammar includes, back-references from end to begin,
// and the \A and \G anchors as editors define them for line-wise scanning.
// Injections are not supported. Output is colour regions of the theme.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/render/theme.h"

namespace velq::render::textmate {

struct Grammar;
struct Frame;
struct Scratch;

// A run of text, from the end of the previous region to `end` (a byte offset
// in the line), drawn in one colour.
struct Region {
  std::size_t end = 0;
  theme::Rgb color;
};

// The process-wide grammar of an embedded name, parsed on its first use and
// kept for the life of the process; null when the name is not embedded or its
// JSON cannot be read. Safe to call from any thread.
const Grammar* load_grammar(std::string_view name);

// Tokenizes one text line by line with a grammar, keeping the state between
// lines. Not shared between threads; many can run at once.
class LineTokenizer {
 public:
  explicit LineTokenizer(const Grammar& grammar);
  ~LineTokenizer();
  LineTokenizer(const LineTokenizer&) = delete;
  LineTokenizer& operator=(const LineTokenizer&) = delete;

  // Replaces `regions` with the colour regions of one line. The line may end
  // with "\n"; the regions cover the text before it. Returns false when the
  // regular-expression engine gave up on the line (too much backtracking);
  // the state is then as it was before the line.
  bool tokenize_line(std::string_view line, std::vector<Region>& regions);

 private:
  const Grammar& grammar_;
  std::vector<Frame> stack_;
  bool first_line_ = true;
  std::string buffer_;
  // Match cache and regions reused across this tokenizer's lines.
  std::unique_ptr<Scratch> scratch_;
};

}  // namespace velq::render::textmate
