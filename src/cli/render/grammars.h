// The TextMate grammars compiled into the binary and the tokens (fence
// languages, file extensions) that select them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace velq::render::grammars {

// One grammar as minified JSON text, parsed only when first used.
struct EmbeddedGrammar {
  std::string_view name;  // the tm-grammars file name without ".json"
  std::string_view json;
};

// Where one grammar's name and text lie in kEmbeddedBlob.
struct EmbeddedEntry {
  std::uint32_t name_offset;
  std::uint32_t name_size;
  std::uint32_t json_offset;
  std::uint32_t json_size;
};

// Defined in the generated embedded_grammars.cpp.
extern const char kEmbeddedBlob[];
extern const EmbeddedEntry kEmbeddedIndex[];
extern const std::size_t kEmbeddedCount;

std::span<const EmbeddedGrammar> embedded();

// The embedded grammar for a fence language or file extension ("py",
// "python", ".rs", "Dockerfile"), compared ignoring ASCII case; nothing for
// an unknown token.
std::optional<std::string_view> grammar_for_token(std::string_view token);

// The embedded grammar whose top-level scope is `scope` ("source.css").
std::optional<std::string_view> grammar_for_scope(std::string_view scope);

// JSON text of an embedded grammar by name.
std::optional<std::string_view> grammar_json(std::string_view name);

// Every token grammar_for_token knows, for tests and diagnostics.
struct TokenEntry {
  std::string_view grammar;
  std::string_view scope;
  std::string_view tokens;  // space separated, lower case
};
std::span<const TokenEntry> token_table();

}  // namespace velq::render::grammars
