/*
 * Maps fence languages, file extensions and scopes to grammar names, and names to grammar JSON. A
 * caller goes from a token or scope to a name through the static table, then from the name to the
 * text with grammar_json. Lookups scan in table order and give nothing when no entry fits. The
 * views returned point into static data, so they stay valid for the life of the process.
 */
#include "cli/render/grammars.h"

#include <algorithm>
#include <vector>

namespace velq::render::grammars {

namespace {

// Fence tokens and file extensions per grammar. Every name here must be
// embedded (see CMakeLists.txt); a test checks that.
constexpr TokenEntry kTokens[] = {
    {"c", "source.c", "c h"},
    {"cpp", "source.cpp", "cpp c++ cc cxx hpp hh hxx h++ ipp inl cu"},
    {"rust", "source.rust", "rust rs"},
    {"go", "source.go", "go golang"},
    {"python", "source.python", "python py py3 python3 pyi pyw gyp"},
    {"javascript", "source.js", "javascript js jsx mjs cjs node"},
    {"typescript", "source.ts", "typescript ts tsx mts cts"},
    {"json", "source.json", "json jsonc json5 jsonl geojson webmanifest"},
    {"yaml", "source.yaml", "yaml yml"},
    {"toml", "source.toml", "toml"},
    {"shellscript", "source.shell",
     "shellscript shell sh bash zsh ksh console shell-session bashrc zshrc profile ebuild"},
    {"markdown", "text.html.markdown", "markdown md mkd mdown mdx"},
    {"html", "text.html.basic", "html htm xhtml"},
    {"css", "source.css", "css"},
    {"java", "source.java", "java"},
    {"kotlin", "source.kotlin", "kotlin kt kts"},
    {"ruby", "source.ruby", "ruby rb rbw rake gemspec podspec gemfile rakefile"},
    {"php", "source.php", "php php3 php4 php5 phtml"},
    {"sql", "source.sql", "sql ddl dml psql mysql"},
    {"swift", "source.swift", "swift"},
    {"diff", "source.diff", "diff patch udiff"},
    {"docker", "source.dockerfile", "docker dockerfile containerfile"},
    {"make", "source.makefile", "make makefile gnumakefile mk mak"},
    {"lua", "source.lua", "lua"},
};

// Folds A to Z by hand, so the result does not depend on the locale; bytes outside ASCII must
// match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Compares whole words: in the list "c h" the token "h" matches on the second pass and "ch" on
// none. The last word has no space after it, and substr with npos then takes the rest.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    auto space = list.find(' ');
    if (iequals(list.substr(0, space), token)) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

}  // namespace

std::span<const EmbeddedGrammar> embedded() {
  // Built on the first call. Initialisation of a function-local static is thread-safe, and the
  // vector is not changed afterwards, so the span stays valid.
  static const std::vector<EmbeddedGrammar> all = [] {
    std::vector<EmbeddedGrammar> out;
    out.reserve(kEmbeddedCount);
    for (std::size_t i = 0; i < kEmbeddedCount; ++i) {
      const EmbeddedEntry& e = kEmbeddedIndex[i];
      out.push_back({{kEmbeddedBlob + e.name_offset, e.name_size}, {kEmbeddedBlob + e.json_offset, e.json_size}});
    }
    return out;
  }();
  return all;
}

std::span<const TokenEntry> token_table() { return kTokens; }

std::optional<std::string_view> grammar_for_token(std::string_view token) {
  // Drops one leading dot, so ".rs" is looked up as "rs"; "." alone becomes empty and gives
  // nothing.
  if (!token.empty() && token.front() == '.') token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  for (const auto& entry : kTokens) {
    if (has_token(entry.tokens, token)) return entry.grammar;
  }
  return std::nullopt;
}

std::optional<std::string_view> grammar_for_scope(std::string_view scope) {
  for (const auto& entry : kTokens) {
    // Exact and case-sensitive, unlike the token lookup.
    if (entry.scope == scope) return entry.grammar;
  }
  return std::nullopt;
}

std::optional<std::string_view> grammar_json(std::string_view name) {
  for (const auto& g : embedded()) {
    if (g.name == name) return g.json;
  }
  return std::nullopt;
}

}  // namespace velq::render::grammars
