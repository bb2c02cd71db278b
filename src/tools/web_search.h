// The WebSearch tool: the DuckDuckGo result page (its links scanned) or the
// Tavily search API, then the caller's domain filters, one hit per URL, at
// most 8 hits and a summary for the model.
//
// The provider is VELLOQ_WEB_SEARCH_PROVIDER, else velloq.json's
// web_search.provider: exactly "tavily" picks Tavily, anything else
// DuckDuckGo. A Tavily key travels only over https or to a loopback host.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/config/velloq_config.h"
#include "support/abort_signal.h"
#include "support/http_client.h"
#include "tools/tool_handlers.h"

namespace tools {

inline constexpr std::size_t kMaxSearchHits = 8;
inline constexpr std::string_view kDuckDuckGoEndpoint = "https://html.duckduckgo.com/html/";
inline constexpr std::string_view kDuckDuckGoOrigin = "https://duckduckgo.com";

struct SearchHit {
  std::string title;
  std::string url;
  std::optional<std::string> snippet;
  bool operator==(const SearchHit&) const = default;
};

ToolResult run_web_search(WebSearchInput input);
ToolResult execute_web_search_with(const support::http::HttpClient& client, const WebSearchInput& input,
                                   const support::AbortSignal& cancel);

// velloq.json of the config home; the empty configuration on any failure.
runtime::config::VelloqConfig load_velloq_config();

// When `text` starts with a double quote or an apostrophe: the text up to
// the same quote, and what follows it.
std::optional<std::pair<std::string_view, std::string_view>> extract_quoted_value(std::string_view text);
// A DuckDuckGo result link's target ("//duckduckgo.com/l/?uddg=...", "/x",
// "https://...") as the URL it leads to; nothing for other links.
std::optional<std::string> decode_duckduckgo_redirect(std::string_view href);
// Whether the URL's host is one of `domains` or a sub-domain of one.
bool host_matches_list(std::string_view url, const std::vector<std::string>& domains);
// The first hit of each URL, in order.
void dedupe_hits(std::vector<SearchHit>& hits);
// The hits of a DuckDuckGo result page (`final_url` decides the fallback).
std::vector<SearchHit> scan_duckduckgo_page(std::string_view page, std::string_view final_url);
// The query in double quotes with escapes, as the summary shows it.
std::string debug_quoted(std::string_view text);

}  // namespace tools
