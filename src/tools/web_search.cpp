/*
 * Turns a query into a pretty-printed JSON answer, taken either from Tavily's JSON API or from
 * DuckDuckGo's HTML results page. run_web_search passes the work to the shared client's worker
 * thread; there execute_web_search_with loads the configuration, picks the provider and gets a
 * list of SearchHit back from either one. The Tavily path needs a key and parses typed records,
 * while the DuckDuckGo path cuts anchors out of the page text and unwraps their targets. From
 * there both share one path: domain filters, removal of duplicates, the cap, then a text summary
 * beside the structured list. Failures travel up as strings in std::expected.
 */
#include "tools/web_search.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/error.h"
#include "json/object_builder.h"
#include "json/record.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/session/fs_backend.h"
#include "support/env_text.h"
#include "support/text.h"
#include "support/url.h"
#include "tools/dispatch.h"
#include "tools/web_fetch.h"

namespace tools {

namespace {

using support::http::HttpClient;

// The Tavily reply: "results" with four required keys each.
struct TavilyResult {
  std::string title;
  std::string url;
  std::string content;
  double score = 0;
  // The table is a function-local static, so it is built once, on first use, and that first use
  // may come from concurrent threads.
  static const json::Table<TavilyResult>& json_table() {
    static const json::Table<TavilyResult> t{"TavilyResult", json::field("title", &TavilyResult::title, json::text),
                                             json::field("url", &TavilyResult::url, json::text),
                                             json::field("content", &TavilyResult::content, json::text),
                                             json::field("score", &TavilyResult::score, json::f64)};
    return t;
  }
};
struct TavilySearchResponse {
  std::vector<TavilyResult> results;
  static const json::Table<TavilySearchResponse>& json_table() {
    static const json::Table<TavilySearchResponse> t{
        "TavilySearchResponse", json::field("results", &TavilySearchResponse::results, json::records<TavilyResult>)};
    return t;
  }
};

// The fixed sentence, then the two ways out a user has without editing files.
constexpr std::string_view kNoTavilyKey =
    "Tavily search requires apiKey in web_search or proxy.tolvane (set VELLOQ_TAVILY_API_KEY, or "
    "VELLOQ_WEB_SEARCH_PROVIDER=duckduckgo to search DuckDuckGo instead)";

// Set and valid UTF-8, used as it is.
std::optional<std::string> host_of(std::string_view url) {
  // Gives the host of a URL, or nothing when the URL does not parse or has no host. An empty host
  // is never returned, so a caller comparing hosts cannot take two missing ones for equal.
  auto parsed = support::url::parse(url);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return parsed->host;
}

std::size_t find_from(std::string_view text, std::string_view needle, std::size_t from) {
  return from > text.size() ? std::string_view::npos : text.find(needle, from);
}

// One link from `start`: "href=", the quoted target, ">" and "</a>". The
// target, the link text and where the scan goes on; nothing when a piece is
// missing.
struct Link {
  // Both views point into the page given to read_link, so that page must outlive the Link. `next`
  // is the offset just past "</a>".
  std::string_view target;
  std::string_view text;
  std::size_t next = 0;
};
// For the page `href="/x">Hi</a>` and start 0: the target is "/x", the rest after the closing
// quote begins at 9, where ">" also stands, and "</a>" is at 12. The text is therefore 12 - 9 - 1
// = 2 characters from 10, "Hi", and `next` is 16. Markup inside the text stays in; the callers
// strip it with html_to_text.
std::optional<Link> read_link(std::string_view page, std::size_t start) {
  std::size_t href = find_from(page, "href=", start);
  if (href == std::string_view::npos) return std::nullopt;
  auto quoted = extract_quoted_value(page.substr(href + 5));
  if (!quoted) return std::nullopt;
  // extract_quoted_value returns views into the same buffer, which is what makes this pointer
  // difference a valid offset into the page. Searching for ">" from here keeps a ">" inside the
  // quoted target from ending the tag.
  const std::size_t rest_at = static_cast<std::size_t>(quoted->second.data() - page.data());
  std::size_t close = find_from(page, ">", rest_at);
  if (close == std::string_view::npos) return std::nullopt;
  std::size_t end = find_from(page, "</a>", close + 1);
  if (end == std::string_view::npos) return std::nullopt;
  return Link{quoted->first, page.substr(close + 1, end - close - 1), end + 4};
}

// Combining marks and format characters that the quoting writes as \u{...}.
bool is_escaped_mark(char32_t c) {
  return (c >= 0x300 && c <= 0x36F) || (c >= 0x483 && c <= 0x489) || (c >= 0x591 && c <= 0x5BD) ||
         (c >= 0x610 && c <= 0x61A) || (c >= 0x64B && c <= 0x65F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0xFEFF || (c >= 0xE0100 && c <= 0xE01EF);
}

// ASCII is settled without a locale. Beyond it the answer comes from a C.UTF-8 locale object, so
// the process's own locale setting has no influence; it is created once and kept until exit. Where
// that locale does not exist, every character from U+00A0 up counts as printable.
bool is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  if (c < 0x7F) return true;
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (locale == static_cast<locale_t>(0)) return true;
  return iswprint_l(static_cast<wint_t>(c), locale) != 0;
}

std::expected<std::vector<SearchHit>, std::string> duckduckgo_search(const HttpClient& client,
                                                                     const WebSearchInput& input,
                                                                     const support::AbortSignal& cancel) {
  const std::string endpoint =
      support::env_text("VELLOQ_WEB_SEARCH_BASE_URL").value_or(std::string(kDuckDuckGoEndpoint));
  auto url = support::url::parse(endpoint);
  if (!url) return std::unexpected(std::move(url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(fmt::format("unsupported URL scheme: {}", url->scheme));
  support::url::append_query_pair(*url, "q", input.query);
  support::http::Request request;
  request.method = "GET";
  auto reply = send_following_redirects(client, std::move(request), std::move(*url), cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto body = read_body_capped(reply->response, kWebBodyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  // The decoded page is a temporary that lives only until this call returns. That is enough
  // because the hits own their strings. A body cut at the limit is still scanned, unlike the
  // Tavily reply, since complete links before the cut remain usable.
  return scan_duckduckgo_page(support::text::to_utf8_lossy(body->bytes), reply->final_url.text());
}

// The tolvane proxy's key counts only for an endpoint on that proxy's host.
std::optional<std::string> choose_tavily_key(const runtime::config::VelloqConfig& config,
                                             std::string_view endpoint_host) {
  // Order of precedence: the environment, the web_search setting, then the proxy entry. A variable
  // that is set but empty falls through to the next source instead of blocking it.
  if (auto key = support::env_text("VELLOQ_TAVILY_API_KEY"); key && !key->empty()) return key;
  if (!config.web_search.api_key.empty()) return config.web_search.api_key;
  auto mode = config.providers_by_mode.find("proxy");
  if (mode == config.providers_by_mode.end()) return std::nullopt;
  auto entry = mode->second.find("tolvane");
  if (entry == mode->second.end() || !entry->second.api_key) return std::nullopt;
  // Compares hosts only, not scheme, port or path. An endpoint that did not parse arrives here as
  // an empty host and can never match, because host_of gives nothing for an empty one.
  auto proxy_host = host_of(entry->second.base_url);
  if (!proxy_host || *proxy_host != endpoint_host) return std::nullopt;
  return entry->second.api_key;
}

std::expected<std::vector<SearchHit>, std::string> tavily_search(const HttpClient& client,
                                                                 const runtime::config::VelloqConfig& config,
                                                                 const WebSearchInput& input,
                                                                 const support::AbortSignal& cancel) {
  const std::string endpoint = support::env_text("VELLOQ_TAVILY_API_URL").value_or(config.web_search.api_url);
  auto url = support::url::parse(endpoint);
  // The key is looked up even when the endpoint did not parse, so a user lacking both is told
  // about the key first; the URL error is reported only once a key exists. A key beginning with
  // '<' is treated as missing.
  auto key = choose_tavily_key(config, url ? std::string_view(url->host) : std::string_view());
  if (!key || key->empty() || key->front() == '<') return std::unexpected(std::string(kNoTavilyKey));
  if (!url) return std::unexpected(fmt::format("Tavily request failed: {}", url.error()));
  if (url->scheme != "https" && url->scheme != "http")
    return std::unexpected(fmt::format("Tavily request failed: unsupported URL scheme: {}", url->scheme));
  // This must come before the request is sent. By its contract send_following_redirects would
  // upgrade such a URL to https and go on, whereas here the search ends with an error that names
  // the host. Loopback hosts may use plain http.
  if (url->scheme == "http" && !support::url::is_loopback_host(url->host))
    return std::unexpected(
        fmt::format("Tavily request failed: refusing to send the API key over plain http to {}", url->host));

  // The domain lists are sent only when the input has them, so an absent list leaves its key out
  // of the body rather than sending null.
  nlohmann::json body = nlohmann::json::object();
  if (input.blocked_domains) body["exclude_domains"] = *input.blocked_domains;
  if (input.allowed_domains) body["include_domains"] = *input.allowed_domains;
  body["max_results"] = kMaxSearchHits;
  body["query"] = input.query;
  body["search_depth"] = "basic";

  support::http::Request request;
  request.method = "POST";
  request.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  request.body = json::dump(body);
  auto reply = send_following_redirects(client, std::move(request), std::move(*url), cancel);
  if (!reply) return std::unexpected(fmt::format("Tavily request failed: {}", reply.error()));
  const std::uint16_t status = reply->response.status();
  if (status < 200 || status > 299) {
    // The reply's own text goes into the error message. If that text cannot be read, the message
    // still carries the status, with nothing after the colon.
    auto text = read_body_capped(reply->response, kWebBodyLimit);
    std::string shown = text ? support::text::to_utf8_lossy(text->bytes) : std::string();
    return std::unexpected(fmt::format("Tavily API returned {} {}: {}", status, api::error::status_reason(status), shown));
  }
  auto raw = read_body_capped(reply->response, kWebBodyLimit);
  if (!raw) return std::unexpected(fmt::format("Failed to parse Tavily response: {}", raw.error()));
  // JSON cut off at the limit would fail in the parser with a misleading syntax error, so the size
  // is reported instead.
  if (raw->truncated)
    return std::unexpected(
        fmt::format("Failed to parse Tavily response: response exceeds {} bytes", kWebBodyLimit));
  auto parsed = json::from_text<TavilySearchResponse>(raw->bytes);
  if (!parsed) return std::unexpected(fmt::format("Failed to parse Tavily response: {}", parsed.error()));
  std::vector<SearchHit> hits;
  // Moves the strings out of the parsed records, which are not used again. The content becomes the
  // snippet, which hits from DuckDuckGo do not have.
  for (TavilyResult& r : parsed->results)
    hits.push_back(SearchHit{std::move(r.title), std::move(r.url), std::move(r.content)});
  return hits;
}

}  // namespace

// The text must begin with the quote itself: a leading blank or an unquoted value gives nothing.
// The value ends at the next quote of the same kind, so "it's" in double quotes stays whole.
// Returns the value and what follows the closing quote, both as views into `text`.
std::optional<std::pair<std::string_view, std::string_view>> extract_quoted_value(std::string_view text) {
  if (text.empty() || (text.front() != '"' && text.front() != '\'')) return std::nullopt;
  const char quote = text.front();
  std::size_t end = text.find(quote, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return std::pair{text.substr(1, end - 1), text.substr(end + 1)};
}

// Makes a link target absolute and unwraps the redirect form. For
// "//duckduckgo.com/l/?uddg=TARGET" the scheme is added, the path is "/l/", and the uddg value is
// returned instead of the wrapper. A target starting with a single "/" gets the DuckDuckGo origin
// in front; other relative forms, such as "page.html" or "#top", give nothing.
std::optional<std::string> decode_duckduckgo_redirect(std::string_view href) {
  if (href.starts_with("http://") || href.starts_with("https://")) return decode_html_entities(href);
  std::string candidate;
  // Tested before the single slash, which would match "//host" too and put the origin in front of
  // it.
  if (href.starts_with("//")) {
    candidate = fmt::format("https:{}", href);
  } else if (href.starts_with("/")) {
    candidate = fmt::format("{}{}", kDuckDuckGoOrigin, href);
  } else {
    return std::nullopt;
  }
  auto url = support::url::parse(candidate);
  if (!url) return std::nullopt;
  if (url->path == "/l/" || url->path == "/l") {
    for (auto& [name, value] : support::url::query_pairs(*url))
      if (name == "uddg") return decode_html_entities(value);
  }
  return candidate;
}

// True when the URL's host equals an entry or is a subdomain of one, ignoring ASCII case. A URL
// without a host matches nothing, so an allow list drops it and a block list leaves it in.
bool host_matches_list(std::string_view url, const std::vector<std::string>& domains) {
  auto host = host_of(url);
  if (!host) return false;
  const std::string lowered = support::text::to_ascii_lower(*host);
  for (const std::string& entry : domains) {
    std::string_view d = support::text::trim_unicode_ws(entry);
    // Declared outside the `if` because `d` may view it until the end of this iteration.
    std::string from_url;
    if (auto parsed = support::url::parse(d); parsed && !parsed->host.empty()) {
      from_url = parsed->host;
      d = from_url;
    }
    d = support::text::trim_unicode_ws(d);
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    while (!d.empty() && d.back() == '/') d.remove_suffix(1);
    const std::string normal = support::text::to_ascii_lower(d);
    // An empty entry is skipped, since every host ends with the empty string.
    if (normal.empty()) continue;
    if (lowered == normal) return true;
    // The character before the suffix must be a dot. With "example.com" (11 characters),
    // "docs.example.com" (16) has '.' at index 4 and matches; "notexample.com" (14) has 't' at
    // index 2 and does not.
    if (lowered.size() > normal.size() && lowered.ends_with(normal) &&
        lowered[lowered.size() - normal.size() - 1] == '.')
      return true;
  }
  return false;
}

// Keeps the first hit for each URL and the order of the rest. URLs are compared as exact strings,
// so two that differ only by a trailing slash both stay.
void dedupe_hits(std::vector<SearchHit>& hits) {
  std::set<std::string> seen;
  std::erase_if(hits, [&](const SearchHit& hit) { return !seen.insert(hit.url).second; });
}

// Looks first for anchors marked "result__a", then, if none gave a hit, for ordinary links. The
// second pass is stricter because it meets navigation links too: it needs a non-empty title and an
// http or https target.
std::vector<SearchHit> scan_duckduckgo_page(std::string_view page, std::string_view final_url) {
  std::vector<SearchHit> hits;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = find_from(page, "result__a", pos);
    if (at == std::string_view::npos) break;
    auto link = read_link(page, at);
    if (!link) {
      // Steps past this marker only, so a broken link does not hide later ones and the loop always
      // advances.
      pos = at + 1;
      continue;
    }
    std::string title(support::text::trim_unicode_ws(html_to_text(link->text)));
    if (auto target = decode_duckduckgo_redirect(link->target)) hits.push_back({std::move(title), *target, {}});
    pos = link->next;
  }
  // The general pass runs only when the marked one found nothing and the page's final URL has a
  // host.
  if (!hits.empty() || !host_of(final_url)) return hits;
  pos = 0;
  while (true) {
    std::size_t at = find_from(page, "<a", pos);
    if (at == std::string_view::npos) break;
    auto link = read_link(page, at);
    if (!link) {
      pos = at + 2;
      continue;
    }
    pos = link->next;
    std::string title(support::text::trim_unicode_ws(html_to_text(link->text)));
    if (title.empty()) continue;
    // A target that cannot be resolved falls back to its raw text, which the scheme test below
    // then rejects.
    std::string target = decode_duckduckgo_redirect(link->target).value_or(std::string(link->target));
    if (target.starts_with("http://") || target.starts_with("https://"))
      hits.push_back({std::move(title), std::move(target), {}});
  }
  return hits;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::string_view rest = text;
  while (!rest.empty()) {
    // The loop ends only because each decode consumes at least one byte, for invalid input as
    // well.
    auto d = support::text::decode_utf8(rest);
    std::string_view unit = rest.substr(0, d.length);
    rest.remove_prefix(d.length);
    const char32_t c = d.scalar.value_or(support::text::kReplacementChar);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (!is_printable(c) || is_escaped_mark(c)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      // For an invalid sequence `unit` holds the bad bytes, so the UTF-8 form of U+FFFD is written
      // in their place and the output stays valid for the JSON.
      out.append(d.scalar ? unit : std::string_view("\xEF\xBF\xBD"));
    }
  }
  out.push_back('"');
  return out;
}

// A configuration that cannot be loaded counts as the default one, so the search still runs. It is
// read anew for each search, so edits apply to the next one.
runtime::config::VelloqConfig load_velloq_config() {
  const runtime::fs_backend::StdFsBackend fs;
  auto loaded = runtime::config::load_velloq_config_at_with(runtime::config::default_config_home().string(), fs);
  return loaded ? std::move(*loaded) : runtime::config::VelloqConfig{};
}

ToolResult execute_web_search_with(const HttpClient& client, const WebSearchInput& input,
                                   const support::AbortSignal& cancel) {
  const auto started = std::chrono::steady_clock::now();
  const runtime::config::VelloqConfig config = load_velloq_config();
  // The environment wins over the configuration. Only the exact value "tavily" selects Tavily;
  // every other value goes to DuckDuckGo.
  const std::string provider = support::env_text("VELLOQ_WEB_SEARCH_PROVIDER").value_or(config.web_search.provider);
  auto found = provider == "tavily" ? tavily_search(client, config, input, cancel)
                                    : duckduckgo_search(client, input, cancel);
  if (!found) return std::unexpected(std::move(found.error()));
  std::vector<SearchHit> hits = std::move(*found);
  // Applied to both providers, though Tavily was already sent the lists; for DuckDuckGo this is
  // the only filtering. A list that is present but empty is not the same as an absent one: an
  // empty allow list removes every hit.
  if (input.allowed_domains)
    std::erase_if(hits, [&](const SearchHit& h) { return !host_matches_list(h.url, *input.allowed_domains); });
  if (input.blocked_domains)
    std::erase_if(hits, [&](const SearchHit& h) { return host_matches_list(h.url, *input.blocked_domains); });
  // Filtering and removing duplicates come before the cap, so dropped hits do not use up places
  // that later ones could fill.
  dedupe_hits(hits);
  if (hits.size() > kMaxSearchHits) hits.resize(kMaxSearchHits);

  std::string summary;
  if (hits.empty()) {
    summary = fmt::format("No web search results matched the query {}.", debug_quoted(input.query));
  } else {
    std::vector<std::string> lines;
    for (const SearchHit& h : hits)
      lines.push_back(h.snippet ? fmt::format("- [{}]({}): {}", h.title, h.url, *h.snippet)
                                : fmt::format("- [{}]({})", h.title, h.url));
    summary = fmt::format("Search results for {}. Include a Sources section in the final answer.\n{}",
                          debug_quoted(input.query), support::text::join(lines, "\n"));
  }
  // ordered_json writes keys in the order they are set here, where the plain json type would sort
  // them.
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  for (const SearchHit& h : hits) {
    nlohmann::ordered_json hit;
    hit["title"] = h.title;
    hit["url"] = h.url;
    if (h.snippet) hit["snippet"] = *h.snippet;
    content.push_back(std::move(hit));
  }
  nlohmann::ordered_json item;
  item["tool_use_id"] = "web_search_1";
  item["content"] = std::move(content);
  nlohmann::ordered_json out;
  out["query"] = input.query;
  // `results` mixes types: element 0 is the summary string, element 1 the object holding the hits.
  // With no hits the object is still there, with an empty content array.
  out["results"] = nlohmann::ordered_json::array({summary, std::move(item)});
  out["durationSeconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return to_pretty_json(out);
}

// The lambda captures `input` by reference although it runs on another thread. That holds because
// run_web_call waits for the thread, so `input` must not be captured this way if the call ever
// returns early.
ToolResult run_web_search(WebSearchInput input) {
  return run_with_shared_client(
      [&](const HttpClient& client, const support::AbortSignal& cancel) {
        return execute_web_search_with(client, input, cancel);
      },
      "web search thread panicked");
}

}  // namespace tools
