/*
 * Finds tools by name or keyword and writes the outcome as JSON. A query is trimmed first, then
 * either read as a "select:" list, matched on canonical names, or cut into words that score the
 * candidates one by one. Both ways end in a list of names cut to the limit, which is wrapped with
 * the query's two forms and the number of candidates. The search keeps no state between calls, and
 * its candidates come from the caller, so the same code serves any set of tools.
 */
#include "tools/tool_search.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "json/object_builder.h"
#include "json/write.h"
#include "support/text.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_names.h"

namespace tools {

namespace {

// Pieces of `s` between separators; `is_sep` sees each scalar.
template <class IsSep>
std::vector<std::string_view> split_scalars(std::string_view s, IsSep is_sep) {
  // Empty pieces are dropped at the end, so repeated separators yield no blank words. A byte
  // sequence that decodes to no scalar is never a separator and stays inside its piece.
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    auto d = support::text::decode_utf8(s.substr(i));
    if (d.scalar && is_sep(*d.scalar)) {
      out.push_back(s.substr(start, i - start));
      start = i + d.length;
    }
    i += d.length;
  }
  out.push_back(s.substr(start));
  std::erase_if(out, [](std::string_view p) { return p.empty(); });
  return out;
}

bool is_ws(char32_t c) { return support::text::is_unicode_whitespace(c); }

struct Scored {
  std::size_t score;
  std::string name;
};

// Adds up points over the terms, or returns nothing when the tool does not match. For a tool named
// WebFetch without a description, the term "web" earns 2 + 4 + 3 = 9, while "webfetch" also equals
// both name forms and earns 2 + 8 + 4 + 12 + 3 = 29.
std::optional<std::size_t> score_tool(const SearchableToolSpec& tool, const std::vector<std::string>& required,
                                      const std::vector<std::string>& terms, bool empty_query) {
  std::string lname = support::text::to_ascii_lower(tool.name);
  std::string cname = canonical_tool_token(tool.name);
  std::string ldesc = support::text::to_ascii_lower(tool.description);
  std::string ndesc = normalize_tool_search_query(tool.description);
  std::string haystack = lname + " " + ldesc + " " + cname;
  std::string token_haystack = cname + " " + ndesc;
  // One missing required word rules the tool out whatever the others would score. Required words
  // are also among the terms, so they earn points below.
  for (const std::string& r : required)
    if (!haystack.contains(r)) return std::nullopt;
  std::size_t score = 0;
  for (const std::string& term : terms) {
    std::string token = canonical_tool_token(term);
    if (haystack.contains(term)) score += 2;
    if (lname == term) score += 8;
    if (lname.contains(term)) score += 4;
    if (cname == token) score += 12;
    if (token_haystack.contains(token)) score += 3;
  }
  // With an empty query a score of 0 still counts as a match, so the candidates are then listed by
  // name.
  if (score == 0 && !empty_query) return std::nullopt;
  return score;
}

}  // namespace

std::string normalize_tool_search_query(std::string_view text) {
  auto pieces = split_scalars(support::text::trim_unicode_ws(text), [](char32_t c) { return c == ',' || is_ws(c); });
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ' ';
    out += canonical_tool_token(pieces[i]);
  }
  return out;
}

std::vector<std::string> search_tool_specs(const std::vector<SearchableToolSpec>& candidates,
                                           std::string_view trimmed_query, std::size_t max_results) {
  // Letter case is folded for ASCII only; non-ASCII letters compare as sent.
  const std::string lowered = support::text::to_ascii_lower(trimmed_query);
  // A limit of 0 acts as 1.
  const std::size_t limit = std::max<std::size_t>(max_results, 1);
  std::vector<std::string> matches;

  // Results follow the order of the list, not a score, and names that fit no candidate are passed
  // over. The query is already lower-cased, and "web_fetch" finds WebFetch because both reduce to
  // "webfetch".
  if (std::string_view(lowered).starts_with("select:")) {
    for (std::string_view piece : split_scalars(std::string_view(lowered).substr(7), [](char32_t c) { return c == ','; })) {
      std::string wanted = canonical_tool_token(support::text::trim_unicode_ws(piece));
      if (support::text::trim_unicode_ws(piece).empty()) continue;
      for (const SearchableToolSpec& tool : candidates) {
        if (canonical_tool_token(tool.name) == wanted) {
          matches.push_back(tool.name);
          break;
        }
      }
    }
    if (matches.size() > limit) matches.resize(limit);
    return matches;
  }

  std::vector<std::string> required, optional_terms;
  for (std::string_view word : split_scalars(lowered, is_ws)) {
    if (word.starts_with('+')) {
      // A lone "+" adds no term; a query of nothing else therefore finds nothing, unlike an empty
      // one.
      if (word.size() > 1) required.emplace_back(word.substr(1));
    } else {
      optional_terms.emplace_back(word);
    }
  }
  std::vector<std::string> terms = required;
  terms.insert(terms.end(), optional_terms.begin(), optional_terms.end());

  std::vector<Scored> scored;
  for (const SearchableToolSpec& tool : candidates)
    if (auto s = score_tool(tool, required, terms, lowered.empty())) scored.push_back({*s, tool.name});
  // Equal scores fall back to byte order of the names, which keeps the result independent of the
  // order of differently named candidates.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.name < b.name;
  });
  for (std::size_t i = 0; i < scored.size() && i < limit; ++i) matches.push_back(std::move(scored[i].name));
  return matches;
}

std::string to_json_text(const ToolSearchOutput& output) {
  // The ordered object writes its keys in the order they are set here.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["matches"] = output.matches;
  j["query"] = output.query;
  j["normalized_query"] = output.normalized_query;
  j["total_deferred_tools"] = output.total_deferred_tools;
  if (output.pending_mcp_servers)
    j["pending_mcp_servers"] = *output.pending_mcp_servers;
  else
    j["pending_mcp_servers"] = nullptr;
  if (output.mcp_degraded) j["mcp_degraded"] = nlohmann::ordered_json(output.mcp_degraded->get());
  return json::dump(j, json::Layout::pretty);
}

ToolSearchOutput search_tools(const std::vector<SearchableToolSpec>& candidates, std::string_view query,
                              std::size_t max_results) {
  ToolSearchOutput out;
  out.query = std::string(support::text::trim_unicode_ws(query));
  out.normalized_query = normalize_tool_search_query(out.query);
  // Passes the trimmed text, since the search tells an empty query by its length alone.
  out.matches = search_tool_specs(candidates, out.query, max_results);
  out.total_deferred_tools = candidates.size();
  return out;
}

ToolResult run_tool_search(const ToolSearchInput& input) {
  std::vector<SearchableToolSpec> builtin;
  // Fetched anew for this call, so the cron switch is respected without a restart.
  for (const ToolSpec& spec : deferred_tool_specs())
    builtin.push_back({std::string(spec.name), std::string(spec.description)});
  return to_json_text(search_tools(builtin, input.query, input.max_results.value_or(5)));
}

}  // namespace tools
