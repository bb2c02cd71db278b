/*
 * Fetches a web page for the model and reduces it to a short text answer. A call runs on a worker
 * thread under a time limit, borrows the process-wide HTTP client, follows redirects by hand,
 * reads the body up to a cap and builds a digest from it according to the prompt. Redirects are
 * followed here, not left to the client, because the target of a hop is looked up, checked and
 * pinned before anything is sent to it. The HTML helpers work on plain strings and keep no state;
 * the client is the only thing shared between calls.
 */
#include "tools/web_fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/error.h"
#include "api/http_transport.h"
#include "support/text.h"
#include "tools/dispatch.h"
#include "tools/file_handlers.h"
#include "tools/web_search.h"

namespace tools {

namespace {

using support::http::Header;
using support::http::HttpClient;
using support::http::Request;

// Scans once from left to right and does not look again at text it has inserted. `from` must not
// be empty: an empty match would leave `pos` where it is and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Bytes from 0x80 up fail whether char is signed or not: as negative values they are below 0x20,
// as positive ones above 0x7E.
bool printable_ascii_or_tab(std::string_view value) {
  for (char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

std::string lower_ascii(std::string_view s) { return support::text::to_ascii_lower(s); }

// The first non-blank line of `text`, trimmed.
std::optional<std::string> first_nonblank_line(std::string_view text) {
  for (std::string_view line : support::text::split_lines(text)) {
    std::string_view trimmed = support::text::trim_unicode_ws(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

// Offsets found in the lower-cased copy are used on `body` itself, which works because ASCII
// folding changes no lengths. A missing or blank title gives none, and the digest then falls back
// to the first line of text.
std::optional<std::string> html_title(std::string_view body) {
  const std::string lowered = lower_ascii(body);
  std::size_t open = lowered.find("<title>");
  if (open == std::string::npos) return std::nullopt;
  std::size_t start = open + 7;
  std::size_t close = lowered.find("</title>", start);
  if (close == std::string::npos) return std::nullopt;
  std::string title = collapse_whitespace(decode_html_entities(body.substr(start, close - start)));
  if (title.empty()) return std::nullopt;
  return title;
}

// Whole seconds are written as such: 20000 ms gives "20 s", 1500 ms stays "1500 ms".
std::string timeout_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return fmt::format("request timed out after {} s", limit.count() / 1000);
  return fmt::format("request timed out after {} ms", limit.count());
}

}  // namespace

std::string_view web_user_agent() { return "velq-tools/0.1"; }

std::string decode_html_entities(std::string_view text) {
  std::string out(text);
  out = replace_all(std::move(out), "&amp;", "&");
  out = replace_all(std::move(out), "&lt;", "<");
  out = replace_all(std::move(out), "&gt;", ">");
  out = replace_all(std::move(out), "&quot;", "\"");
  out = replace_all(std::move(out), "&#39;", "'");
  // A plain blank takes its place, so a later collapse_whitespace folds it with its neighbours.
  out = replace_all(std::move(out), "&nbsp;", " ");
  return out;
}

// A run of white space is only remembered, and written as one blank when more text follows. That
// drops it at both ends: "  a \n b " gives "a b". Bytes that do not decode are copied unchanged.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto d = support::text::decode_utf8(rest);
    std::string_view unit = rest.substr(0, d.length);
    rest.remove_prefix(d.length);
    if (d.scalar && support::text::is_unicode_whitespace(*d.scalar)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(unit);
  }
  return out;
}

// Strips markup without looking at element names, so a tag leaves no blank behind: "x<b>y</b>"
// gives "xy". Entities are decoded only after the tags are gone; decoded earlier, "&lt;b&gt;"
// would be taken for a tag and lost.
std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  bool inside_tag = false;
  bool space_written = false;
  std::string_view rest = html;
  while (!rest.empty()) {
    auto d = support::text::decode_utf8(rest);
    std::string_view unit = rest.substr(0, d.length);
    rest.remove_prefix(d.length);
    if (unit == "<") {
      inside_tag = true;
    } else if (unit == ">") {
      inside_tag = false;
    } else if (inside_tag) {
      continue;
    } else if (d.scalar && support::text::is_unicode_whitespace(*d.scalar)) {
      if (!space_written) out.push_back(' ');
      space_written = true;
    } else {
      out.append(unit);
      space_written = false;
    }
  }
  return collapse_whitespace(decode_html_entities(out));
}

namespace {

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Elements that start a line of their own.
bool is_block_element(std::string_view name) {
  return one_of(
      name, {"address", "article",  "aside",      "blockquote", "br",     "caption", "dd",  "details", "div",  "dl",
             "dt",      "fieldset", "figcaption", "figure",     "footer", "form",    "h1",  "h2",      "h3",   "h4",
             "h5",      "h6",       "header",     "hr",         "li",     "main",    "nav", "ol",      "p",    "pre",
             "section", "summary",  "table",      "td",         "th",     "tr",      "ul",  "title",   "body", "html"});
}

// Elements whose content is no text for a reader.
bool is_skipped_element(std::string_view name) {
  return one_of(name, {"script", "style", "noscript", "template", "svg", "iframe", "object"});
}

// These elements have no end tag, so the page walk must not start skipping at one: it would wait
// for a close that does not come.
bool is_void_element(std::string_view name) {
  return one_of(name,
                {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "source", "track", "wbr"});
}

struct Tag {
  std::string name;  // lower case
  bool closing = false;
  bool self_closing = false;
  std::map<std::string, std::string> attributes;  // names lower case, values as written
};

// The tag between "<" and ">" (both left out of `text`).
Tag parse_tag(std::string_view text) {
  // There is no failure result: odd input gives an empty name or fewer attributes, and the caller
  // ignores a tag without a name.
  Tag tag;
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  };
  skip_space();
  if (i < text.size() && text[i] == '/') {
    tag.closing = true;
    ++i;
  }
  // The name also ends at a slash, so "br/" gives "br" and the slash is left for the loop below to
  // record as self-closing.
  std::size_t start = i;
  while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '/' && text[i] != '>') ++i;
  tag.name = lower_ascii(text.substr(start, i - start));
  // Each round moves `i` forward, even on a stray "=", which is consumed with its value and
  // dropped for want of a name.
  while (i < text.size()) {
    skip_space();
    if (i >= text.size()) break;
    if (text[i] == '/') {
      tag.self_closing = true;
      ++i;
      continue;
    }
    start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != '=' && text[i] != '/')
      ++i;
    std::string name = lower_ascii(text.substr(start, i - start));
    skip_space();
    std::string value;
    if (i < text.size() && text[i] == '=') {
      ++i;
      skip_space();
      if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
        const char quote = text[i++];
        start = i;
        while (i < text.size() && text[i] != quote) ++i;
        value = std::string(text.substr(start, i - start));
        // Steps over the closing quote; without one the value has taken the rest of the tag.
        if (i < text.size()) ++i;
      } else {
        // An unquoted value ends at white space only, so the slashes in href=/a/b belong to it and
        // do not mark the tag as self-closing.
        start = i;
        while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        value = std::string(text.substr(start, i - start));
      }
    }
    // emplace leaves an existing entry alone, so the first of two attributes with the same name
    // wins.
    if (!name.empty()) tag.attributes.emplace(std::move(name), std::move(value));
  }
  return tag;
}

// The hidden attribute counts by its presence, whatever its value, while aria-hidden must say
// "true". Only the tag's own attributes are seen; style sheets play no part.
bool is_hidden(const Tag& tag) {
  if (tag.attributes.contains("hidden")) return true;
  if (auto aria = tag.attributes.find("aria-hidden");
      aria != tag.attributes.end() && lower_ascii(aria->second) == "true")
    return true;
  if (auto style = tag.attributes.find("style"); style != tag.attributes.end()) {
    std::string css = lower_ascii(style->second);
    // With white space removed, one search finds both "display:none" and "display : none".
    std::erase_if(css, [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    return css.find("display:none") != std::string::npos || css.find("visibility:hidden") != std::string::npos;
  }
  return false;
}

// A link target worth showing: not a fragment or a script.
std::optional<std::string> link_target(const Tag& tag) {
  auto href = tag.attributes.find("href");
  if (href == tag.attributes.end()) return std::nullopt;
  std::string target(support::text::trim_unicode_ws(decode_html_entities(href->second)));
  if (target.empty() || target.starts_with("#") || lower_ascii(target).starts_with("javascript:")) return std::nullopt;
  return target;
}

}  // namespace

// Turns a page into lines of readable text in one pass from tag to tag. Text gathers in `line`
// until a block element ends it; blank lines are dropped. A skipped or hidden element switches
// gathering off until its matching end tag. Tags are looked for in the raw HTML and entities
// decoded only in finished text, so an encoded "<" is never read as markup.
std::string html_page_text(std::string_view html) {
  std::vector<std::string> lines;
  std::string line;  // raw text of the current line, entities not yet decoded
  auto end_line = [&] {
    std::string text = collapse_whitespace(decode_html_entities(line));
    if (!text.empty()) lines.push_back(std::move(text));
    line.clear();
  };
  // The element whose content is being left out, and how deep in it.
  std::string skipping;
  std::size_t skip_depth = 0;
  // Open links: where the link's text starts in `line`, and its target.
  std::vector<std::pair<std::size_t, std::optional<std::string>>> links;

  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t open = html.find('<', at);
    if (skipping.empty())
      line.append(html.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at));
    if (open == std::string_view::npos) break;
    if (html.substr(open).starts_with("<!--")) {
      // Handled before the search for ">", because a comment may contain that character. An
      // unclosed comment takes the rest of the page with it.
      const std::size_t close = html.find("-->", open + 4);
      at = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    const std::size_t close = html.find('>', open + 1);
    // An unfinished tag ends the walk; the text before it is already in `line` and is written by
    // the last end_line.
    if (close == std::string_view::npos) break;
    at = close + 1;
    const std::string_view inner = html.substr(open + 1, close - open - 1);
    if (inner.starts_with("!") || inner.starts_with("?")) continue;  // doctype, processing instruction
    const Tag tag = parse_tag(inner);
    if (tag.name.empty()) continue;
    if (!skipping.empty()) {
      // Only elements of the skipped name are counted, which lets them nest: in a hidden div
      // holding another div the depth goes 1, 2, 1, 0, and text resumes after the outer end tag.
      if (tag.name == skipping && !is_void_element(tag.name)) {
        if (tag.closing) {
          if (--skip_depth == 0) skipping.clear();
        } else if (!tag.self_closing) {
          ++skip_depth;
        }
      }
      continue;
    }
    if (!tag.closing && (is_skipped_element(tag.name) || is_hidden(tag))) {
      // A void or self-closing element has no content to leave out, so it is passed over alone.
      if (!tag.self_closing && !is_void_element(tag.name)) {
        skipping = tag.name;
        skip_depth = 1;
      }
      continue;
    }
    if (tag.name == "a") {
      if (!tag.closing) {
        links.emplace_back(line.size(), link_target(tag));
      } else if (!links.empty()) {
        auto [start, target] = std::move(links.back());
        links.pop_back();
        // A block element inside the link may have ended the line and cleared it, leaving `start`
        // beyond its end; the min keeps substr from throwing.
        const std::string text =
            collapse_whitespace(decode_html_entities(std::string_view(line).substr(std::min(start, line.size()))));
        // The target follows the link's text, as in "Docs (/guide)", unless the text already is
        // the target.
        if (target && text != *target) line += " (" + *target + ")";
      }
      continue;
    }
    // Must come before the block test, whose list also holds td and th and would put the cells on
    // separate lines. The row's own tr tag ends the line.
    if (tag.name == "td" || tag.name == "th") {
      // Cells of a row stay on its line.
      line.push_back(' ');
      continue;
    }
    if (is_block_element(tag.name)) end_line();
  }
  end_line();
  return support::text::join(lines, "\n");
}

// A text beginning with "<" is taken to be a placeholder, not a phrase to show.
std::string_view reason_phrase(std::uint16_t status) {
  const std::string_view reason = api::error::status_reason(status);
  return reason.starts_with("<") ? std::string_view("Unknown") : reason;
}

// Builds the client on first use and hands out copies of it. The lock keeps two first calls from
// both building. A failed build is not stored, so the next call tries again; once one succeeds,
// later changes to the proxy environment have no effect here.
std::expected<HttpClient, std::string> shared_web_client() {
  static std::mutex mu;
  static std::optional<HttpClient> client;
  std::lock_guard lock(mu);
  if (!client) {
    auto built = api::http_transport::build_http_client_with(api::http_transport::ProxyConfig::from_env());
    if (!built) return std::unexpected(std::string("failed to build the shared HTTP client"));
    client = std::move(*built);
  }
  return *client;
}

std::vector<std::string> resolve_host_addresses(std::string_view host) {
  std::string name(host);
  // A URL writes an IPv6 literal in brackets, which getaddrinfo does not accept.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  std::vector<std::string> out;
  addrinfo hints{};
  // Asking for one socket type keeps an address from being listed again for the others.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A failed lookup gives an empty list, which the redirect code refuses when the hop leads to
  // another host.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (a->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr;
    if (a->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr;
    if (raw != nullptr && ::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

namespace {

// Takes the bytes in network order. The masks pick out part of the second byte: after 172, values
// 16 to 31 match (20 & 0xF0 is 16), and after 100, values 64 to 127 (100 & 0xC0 is 64).
bool internal_v4(const std::array<unsigned char, 4>& b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 || (b[0] == 169 && b[1] == 254) ||
         (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) || (b[0] == 100 && (b[1] & 0xC0) == 64);
}

}  // namespace

// Expects a numeric address. Text that parses as neither IPv4 nor IPv6 gives false, so a host name
// has to be looked up first and its addresses passed in.
bool is_internal_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    std::array<unsigned char, 4> b{};
    std::memcpy(b.data(), &v4, 4);
    return internal_v4(b);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  const unsigned char* b = v6.s6_addr;
  static constexpr unsigned char kZero[16] = {};
  const bool zero_prefix = std::memcmp(b, kZero, 10) == 0;
  // An IPv4 address wrapped in IPv6 is judged by its last four bytes, so the wrapped form gets the
  // same answer as the plain one.
  if (zero_prefix && b[10] == 0xFF && b[11] == 0xFF) return internal_v4({b[12], b[13], b[14], b[15]});  // mapped
  if (std::memcmp(b, kZero, 15) == 0 && (b[15] == 0 || b[15] == 1)) return true;                        // :: and ::1
  return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80);  // fc00::/7, fe80::/10
}

namespace {

// Compares the host only; a change of port or scheme still counts as the same host.
bool same_host(const support::url::Url& a, const support::url::Url& b) {
  return support::text::to_ascii_lower(a.host) == support::text::to_ascii_lower(b.host);
}

// Why a redirect to `to`, whose host stands for `addresses`, is not
// followed; none when it may be.
std::optional<std::string> refusal_for_addresses(const support::url::Url& from, const support::url::Url& to,
                                                 const std::vector<std::string>& addresses) {
  // A page may move on its own host; leaving it for the user's own machine
  // or network is how a hostile page would reach what only they can.
  if (same_host(from, to)) return std::nullopt;
  for (const std::string& address : addresses) {
    if (is_internal_address(address)) {
      return fmt::format(
          "refusing a redirect from {} to {}: it leads to a loopback, link-local or private address ({}); fetch "
          "that URL directly if it is meant",
          from.host, to.host, address);
    }
  }
  return std::nullopt;
}

// The addresses a hop to `host` connects to: looked up once, here. An IPv6
// literal is its own address.
std::vector<std::string> addresses_to_pin(const std::string& host, std::vector<std::string> looked_up) {
  if (host.starts_with('[')) return {};
  return looked_up;
}

}  // namespace

std::optional<std::string> redirect_refusal(const support::url::Url& from, const support::url::Url& to,
                                            const HostResolver& resolve) {
  // Tested before the lookup, so a redirect within one host costs no resolver call.
  if (same_host(from, to)) return std::nullopt;
  return refusal_for_addresses(from, to, resolve(to.host));
}

// Loopback hosts keep plain HTTP. An explicit port 443 is dropped because it is the default of the
// new scheme; any other port, such as 8080, is kept.
void upgrade_plain_http(support::url::Url& url) {
  if (url.scheme != "http" || support::url::is_loopback_host(url.host)) return;
  url.scheme = "https";
  if (url.port == 443) url.port.reset();
}

// Sends the request and repeats it for each redirect until a final reply, an error or the limit.
// `url`, `addresses` and `request` carry the state from hop to hop and always describe the next
// request to send. An HTTP error status is not an error here: the reply goes back to the caller
// along with the URL that gave it.
std::expected<WebReply, std::string> send_following_redirects(const HttpClient& client, Request request,
                                                              support::url::Url url,
                                                              const support::AbortSignal& cancel) {
  bool has_user_agent = false;
  for (const Header& h : request.headers)
    if (support::text::eq_ignore_ascii_case(h.name, "user-agent")) has_user_agent = true;
  if (!has_user_agent) request.headers.push_back({"User-Agent", std::string(web_user_agent())});
  request.abort = cancel;
  // Each hop connects to the addresses its host was looked up to here, so
  // a name that answers otherwise when asked again (DNS rebinding) reaches
  // only what was checked.
  std::vector<std::string> addresses = addresses_to_pin(url.host, resolve_host_addresses(url.host));
  // The limit is tested after a reply, so it counts redirects, not requests: with a limit of 2, up
  // to three requests go out and a redirect in the third reply is the error.
  for (int followed = 0;; ++followed) {
    // Sending uses up its argument, so a copy goes out and `request` stays whole for the next hop.
    Request attempt = request;
    attempt.url = url.text();
    attempt.pinned_addresses = addresses;
    auto response = client.send(std::move(attempt));
    if (!response) return std::unexpected(std::move(response.error().message));
    auto location = response->header("location");
    // A redirect status without a Location header leads nowhere and is returned as the final
    // reply.
    if (!is_redirect(response->status()) || !location) return WebReply{std::move(*response), std::move(url)};
    if (followed == kMaxRedirects) return std::unexpected(fmt::format("too many redirects (more than {})", kMaxRedirects));
    // Location may be relative, so it is resolved against the URL that sent it.
    auto next = support::url::resolve(url, *location);
    if (!next) return std::unexpected(fmt::format("redirect to an invalid URL: {}", next.error()));
    if (next->scheme != "http" && next->scheme != "https")
      return std::unexpected(fmt::format("redirect to unsupported URL scheme: {}", next->scheme));
    next->fragment.reset();
    // Done before the lookup and the origin comparison, so both judge the URL that will really be
    // requested.
    upgrade_plain_http(*next);
    if (!same_host(url, *next)) {
      std::vector<std::string> looked_up = resolve_host_addresses(next->host);
      // Without addresses there is nothing to check or pin, so a hop to another host stops here.
      if (looked_up.empty())
        return std::unexpected(
            fmt::format("refusing a redirect from {} to {}: the name could not be looked up", url.host, next->host));
      if (auto refusal = refusal_for_addresses(url, *next, looked_up)) return std::unexpected(std::move(*refusal));
      addresses = addresses_to_pin(next->host, std::move(looked_up));
    } else if (addresses.empty()) {
      // On the same host the pinned addresses are kept; only an empty list, left by a failed
      // lookup or an IPv6 literal, is asked for again.
      addresses = addresses_to_pin(next->host, resolve_host_addresses(next->host));
    }
    const std::uint16_t status = response->status();
    // After these statuses a POST goes on as a GET, without its body and the headers describing
    // it. 307 and 308 repeat the method and body unchanged.
    if ((status == 301 || status == 302 || status == 303) && request.method != "GET" && request.method != "HEAD") {
      request.method = "GET";
      request.body.clear();
      std::erase_if(request.headers, [](const Header& h) {
        return support::text::eq_ignore_ascii_case(h.name, "content-type") ||
               support::text::eq_ignore_ascii_case(h.name, "content-length");
      });
    }
    // Credentials stay with the origin they were meant for.
    if (next->origin() != url.origin()) {
      // Removed from `request` itself, so a later hop back to the first origin does not carry them
      // either.
      std::erase_if(request.headers, [](const Header& h) {
        return support::text::eq_ignore_ascii_case(h.name, "authorization") ||
               support::text::eq_ignore_ascii_case(h.name, "cookie");
      });
    }
    // Comes last, because the checks above compare the new URL with the old one.
    url = std::move(*next);
  }
}

std::expected<CappedBody, std::string> read_body_capped(support::http::Response& response, std::size_t limit) {
  CappedBody out;
  while (true) {
    auto chunk = response.next_chunk();
    if (!chunk) return std::unexpected(std::move(chunk.error().message));
    if (!*chunk) break;
    const std::string& piece = **chunk;
    // The bytes held never exceed `limit`, so the subtraction cannot wrap. With a limit of 10 and
    // 8 bytes held, a piece of 5 adds 2 and marks the body truncated; a body of exactly 10 is not
    // marked.
    if (out.bytes.size() + piece.size() > limit) {
      out.bytes.append(piece, 0, limit - out.bytes.size());
      out.truncated = true;
      break;
    }
    out.bytes.append(piece);
  }
  return out;
}

// Runs `work` on its own thread and waits for its result up to `limit`. When time runs out it
// raises the abort signal and still joins the thread, so the return may come later than the limit,
// as soon as `work` heeds the signal. The join is also what lets `work` be captured by reference.
ToolResult run_web_call(const std::function<ToolResult(const support::AbortSignal&)>& work,
                        std::string_view panic_text, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<ToolResult> result;
  };
  auto shared = std::make_shared<Shared>();
  support::AbortSignal cancel;
  std::thread worker;
  try {
    worker = std::thread([shared, cancel, &work, panic = std::string(panic_text)] {
      ToolResult r;
      // An exception leaving a thread's function would end the process, so anything thrown becomes
      // an error result.
      try {
        r = work(cancel);
      } catch (...) {
        r = std::unexpected(panic);
      }
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
      shared->cv.notify_all();
    });
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  bool timed_out = false;
  {
    std::unique_lock lock(shared->mu);
    // The predicate covers a result stored before the wait begins as well as spurious wake-ups.
    if (!shared->cv.wait_for(lock, limit, [&] { return shared->result.has_value(); })) timed_out = true;
  }
  if (timed_out) cancel.abort();
  worker.join();
  // Needs no lock: the worker has ended, and it stored a result on both its paths.
  ToolResult result = std::move(*shared->result);
  // A success that arrived while the thread was being stopped is kept; only an error, most likely
  // the abort itself, is replaced by the timeout text.
  if (timed_out && !result) result = std::unexpected(timeout_text(limit));
  return result;
}

// Picks the form of the answer by words in the prompt. "title" is tested first, so a prompt asking
// for title and summary gets the title. Without either wish the prompt is repeated above a preview
// of the content.
std::string web_fetch_digest(std::string_view prompt, const FetchedPage& page) {
  const bool html = page.content_type.find("html") != std::string::npos;
  const std::string text = html ? html_page_text(page.body) : std::string(support::text::trim_unicode_ws(page.body));
  const std::string lowered = support::text::to_unicode_lower(prompt);
  // A page keeps its lines (the text has no other white space to fold).
  const std::string collapsed = html ? text : collapse_whitespace(text);
  std::string detail;
  if (lowered.find("title") != std::string::npos) {
    std::optional<std::string> title = html ? html_title(page.body) : std::nullopt;
    // Serves plain text, and HTML without a usable title; if the page has no text at all, the
    // preview takes over.
    if (!title) title = first_nonblank_line(text);
    detail = title ? "Title: " + *title : preview_text(collapsed, 600);
  } else if (lowered.find("summary") != std::string::npos || lowered.find("summarize") != std::string::npos) {
    detail = preview_text(collapsed, 900);
  } else {
    detail = fmt::format("Prompt: {}\nContent preview:\n{}", prompt, preview_text(collapsed, 900));
  }
  return fmt::format("Fetched {}\n{}", page.final_url, detail);
}

// Performs one fetch on the calling thread, with the time limit left to run_web_call. A page
// answered with an error status such as 404 is still a successful result, with the status in
// "code".
ToolResult execute_web_fetch_with(const HttpClient& client, const WebFetchInput& input,
                                  const support::AbortSignal& cancel) {
  const auto started = std::chrono::steady_clock::now();
  auto url = support::url::parse(input.url);
  if (!url) return std::unexpected(std::move(url.error()));
  if (url->scheme != "http" && url->scheme != "https")
    return std::unexpected(fmt::format("unsupported URL scheme: {}", url->scheme));
  upgrade_plain_http(*url);
  url->fragment.reset();

  Request request;
  request.method = "GET";
  auto reply = send_following_redirects(client, std::move(request), std::move(*url), cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  FetchedPage page;
  page.status = reply->response.status();
  page.final_url = reply->final_url.text();
  if (auto type = reply->response.header("content-type"); type && printable_ascii_or_tab(*type))
    page.content_type = std::string(*type);
  auto body = read_body_capped(reply->response, kWebBodyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  // Replaces malformed bytes, so the text can be put into JSON, whose writer expects valid UTF-8.
  // The "bytes" field counts this text, after the cap.
  page.body = support::text::to_utf8_lossy(body->bytes);

  nlohmann::ordered_json out;
  out["bytes"] = page.body.size();
  out["code"] = page.status;
  out["codeText"] = reason_phrase(page.status);
  out["result"] = web_fetch_digest(input.prompt, page);
  out["durationMs"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  out["url"] = page.final_url;
  return to_pretty_json(out);
}

// The client is obtained inside the worker, so building it counts against the time limit, and a
// failure to build it is reported as `panic_text`.
ToolResult run_with_shared_client(const std::function<ToolResult(const HttpClient&, const support::AbortSignal&)>& work,
                                  std::string_view panic_text) {
  return run_web_call(
      [&](const support::AbortSignal& cancel) -> ToolResult {
        // A client that cannot be built ends the worker like any fault.
        auto client = shared_web_client();
        if (!client) throw std::runtime_error(client.error());
        return work(*client, cancel);
      },
      panic_text);
}

ToolResult run_web_fetch(WebFetchInput input) {
  // The lambda may refer to `input`, since the call returns only after the worker has been joined.
  return run_with_shared_client(
      [&](const HttpClient& client, const support::AbortSignal& cancel) {
        return execute_web_fetch_with(client, input, cancel);
      },
      "web fetch thread panicked");
}

// Fills only the two web slots and leaves the rest of the table as it was.
void install_web_handlers(ToolHandlers& handlers) {
  handlers.web_fetch = [](WebFetchInput in) { return run_web_fetch(std::move(in)); };
  handlers.web_search = [](WebSearchInput in) { return run_web_search(std::move(in)); };
}

}  // namespace tools
