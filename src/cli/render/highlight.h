// Syntax highlighting of code behind a small interface: a language token in,
// colour regions per line out. Unknown languages are plain text.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "cli/render/textmate.h"
#include "cli/render/theme.h"

namespace velq::render {

using HighlightRegion = textmate::Region;

class CodeHighlighter {
 public:
  // `token` is a fence language or a file extension ("rust", "rs", ".rs");
  // its grammar is parsed on its first use in the process.
  explicit CodeHighlighter(std::string_view token);
  ~CodeHighlighter();
  CodeHighlighter(const CodeHighlighter&) = delete;
  CodeHighlighter& operator=(const CodeHighlighter&) = delete;

  // Whether a grammar was found for the token.
  bool has_grammar() const { return tokenizer_ != nullptr; }

  // Replaces `regions` with the regions of the next line of the code (which
  // may end with "\n"; the regions cover the text before it). Returns false
  // when the line could not be highlighted; the caller shows it raw.
  bool highlight_line(std::string_view line, std::vector<HighlightRegion>& regions);

 private:
  std::unique_ptr<textmate::LineTokenizer> tokenizer_;
};

}  // namespace velq::render
