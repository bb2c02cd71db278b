/*
 * Colours code line by line with the tokenizer of the token's grammar, or as one region in the
 * default foreground when no grammar is found or loaded.
 */
#include "cli/render/highlight.h"

#include "cli/render/grammars.h"

namespace velq::render {

CodeHighlighter::CodeHighlighter(std::string_view token) {
  if (auto name = grammars::grammar_for_token(token)) {
    if (const auto* grammar = textmate::load_grammar(*name)) {
      tokenizer_ = std::make_unique<textmate::LineTokenizer>(*grammar);
    }
  }
}

CodeHighlighter::~CodeHighlighter() = default;

bool CodeHighlighter::highlight_line(std::string_view line, std::vector<HighlightRegion>& regions) {
  if (tokenizer_) return tokenizer_->tokenize_line(line, regions);
  regions.clear();
  std::size_t n = line.size();
  // Leaves the line feed out, so an empty line yields no region.
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n > 0) regions.push_back(HighlightRegion{n, theme::default_foreground()});
  return true;
}

}  // namespace velq::render
