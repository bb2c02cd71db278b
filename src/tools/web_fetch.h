// The WebFetch tool, and what the web tools share: one HTTP client for the
// process, the worker-thread call with its 20-second limit, redirects
// followed by hand, bounded bodies, and the HTML-to-text functions.
//
//   tools::install_web_handlers(table);   // WebFetch and WebSearch, before dispatch
//
// The client (support::http) follows no redirects; the tools follow at most
// 10 themselves, each Location resolved against the current URL, and only to
// http or https. The prompt only shapes the digest; nothing is sent to a
// model.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/abort_signal.h"
#include "support/http_client.h"
#include "support/url.h"
#include "tools/tool_handlers.h"

namespace tools {

// At most this much of a page (or a search reply) is read.
inline constexpr std::size_t kWebBodyLimit = 10 * 1024 * 1024;
inline constexpr std::chrono::seconds kWebCallLimit{20};
inline constexpr int kMaxRedirects = 10;

ToolResult run_web_fetch(WebFetchInput input);

// The digest step alone, for a page already fetched.
struct FetchedPage {
  std::uint16_t status = 0;
  std::string final_url;
  std::string content_type;  // "" unless printable ASCII and tabs
  std::string body;          // UTF-8 (invalid bytes already replaced)
};
// "Fetched URL\n" and the detail chosen by the prompt.
std::string web_fetch_digest(std::string_view prompt, const FetchedPage& page);

// The fetch with an explicit client and cancel signal; the JSON output.
ToolResult execute_web_fetch_with(const support::http::HttpClient& client, const WebFetchInput& input,
                                  const support::AbortSignal& cancel);

// Tags dropped, entities decoded, white space collapsed: one line.
std::string html_to_text(std::string_view html);
// A page as a reader sees it: each block element (heading, paragraph, list
// item, table row, ...) on a line of its own, white space collapsed within
// lines; scripts, styles, comments and hidden elements left out; a
// link's target after its text, "text (URL)".
std::string html_page_text(std::string_view html);
// "&amp;" first, then "&lt;", "&gt;", "&quot;", "&#39;", "&nbsp;".
std::string decode_html_entities(std::string_view text);
// Runs of Unicode white space become one blank; none at either end.
std::string collapse_whitespace(std::string_view text);

// The status's standard reason phrase, or "Unknown".
std::string_view reason_phrase(std::uint16_t status);

// The shared client, built on first use with proxies from the environment
// as the provider transport reads them; a failed build is retried next call.
std::expected<support::http::HttpClient, std::string> shared_web_client();

// A request sent, redirects followed; the response whose head has arrived
// and the URL it came from.
struct WebReply {
  support::http::Response response;
  support::url::Url final_url;
};
// 301, 302 and 303 turn a POST into a GET without body; an Authorization
// header is dropped once the origin changes. Every hop gets the rules of
// the first URL: plain http to a host other than the loopback names is
// upgraded to https, and a redirect that leaves its host for a loopback,
// link-local or private address (redirect_refusal) is refused.

std::expected<WebReply, std::string> send_following_redirects(const support::http::HttpClient& client,
                                                              support::http::Request request,
                                                              support::url::Url url,
                                                              const support::AbortSignal& cancel);

// The addresses a host name stands for (numeric forms such as "127.1" or
// "2130706433" as the resolver reads them); empty when it cannot be told.
using HostResolver = std::function<std::vector<std::string>(std::string_view host)>;
std::vector<std::string> resolve_host_addresses(std::string_view host);
// Whether a numeric IPv4 or IPv6 address (IPv6 without brackets) is
// loopback, link-local, private, unique-local, unspecified or shared
// address space: an address inside the user's machine or network.
bool is_internal_address(std::string_view address);
// Why a redirect from `from` to `to` is not followed: `to` leaves the host
// of `from` for an internal address (any of those `resolve` gives for it).
// None when it may be followed.
std::optional<std::string> redirect_refusal(const support::url::Url& from, const support::url::Url& to,
                                            const HostResolver& resolve = resolve_host_addresses);
// Plain http to a host other than the loopback names, as https.
void upgrade_plain_http(support::url::Url& url);

struct CappedBody {
  std::string bytes;
  bool truncated = false;  // more was sent than `limit`; it was not read
};
std::expected<CappedBody, std::string> read_body_capped(support::http::Response& response, std::size_t limit);

// Runs `work` on a new thread and waits for it; after `limit` its cancel
// signal fires and a failure then reads "request timed out after N s". An
// exception escaping `work` gives `panic_text`.
ToolResult run_web_call(const std::function<ToolResult(const support::AbortSignal&)>& work,
                        std::string_view panic_text, std::chrono::milliseconds limit = kWebCallLimit);

// run_web_call over the shared client; a client that cannot be built gives
// `panic_text` too.
ToolResult run_with_shared_client(
    const std::function<ToolResult(const support::http::HttpClient&, const support::AbortSignal&)>& work,
    std::string_view panic_text);

// The User-Agent of every web tool request.
std::string_view web_user_agent();

// Puts WebFetch and WebSearch into their slots.
void install_web_handlers(ToolHandlers& handlers);

}  // namespace tools
