/*
 * Checks the web fetch and web search tools from their text helpers up to whole calls. Fetched
 * pages pass through HTML-to-text conversion and then a digest whose shape depends on the prompt;
 * search pages are scanned for links, whose targets are unwrapped and deduplicated. The helpers
 * are tested on literal strings, redirects and body limits against a loopback server, and the time
 * limit with a plain callable. The search test at the end sets its provider, key and URL through
 * the environment and expects an error in each case.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/loopback_server.h"
#include "test_env.h"
#include "tools/web_fetch.h"
#include "tools/web_search.h"

namespace tools {
namespace {

using testing::ScopedEnv;

TEST(WebText, HtmlToText) {
  struct Case {
    const char* html;
    const char* text;
  };
  // A plain character scan: "<" starts skipping, ">" ends it and is itself dropped, and nothing is
  // put in place of a tag. So "5 < 6 and 7 > 3" loses everything between the brackets, and a
  // comment ends at its first ">". Entities are decoded after the tags are gone, which is why an
  // escaped "<p>" survives as text. Non-breaking and ideographic spaces count as whitespace. The
  // literal is split after \xA0 because the "b" that follows would be read as another hex digit.
  const Case cases[] = {
      {"<p>one</p><p>two</p>", "onetwo"},
      {"a<br>b", "ab"},
      {"x <b>bold</b> y", "x bold y"},
      {"  lots \t\n of   space  ", "lots of space"},
      {"<script>var a = 1;</script>text", "var a = 1;text"},
      {"5 < 6 and 7 > 3", "5 3"},
      {"a > b", "a b"},
      {"<!-- c > d -->e", "d --e"},
      {"&amp;lt;p&amp;gt;", "<p>"},
      {"Tom &amp; Jerry&nbsp;&quot;&#39;", "Tom & Jerry \"'"},
      {"no\xC2\xA0" "break\xE3\x80\x80wide", "no break wide"},
      {"<unclosed", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(WebText, EntitiesDecodeInOrderAmpersandFirst) {
  // Decoding "&amp;" first turns "&amp;lt;" into "&lt;", which the later step for "&lt;" then
  // turns into "<". Each step runs once, so "&amp;amp;" stops at "&amp;". Entities outside the
  // supported set, such as "&copy;" and "&#60;", stay as they are.
  EXPECT_EQ(decode_html_entities("&amp;lt;"), "<");
  EXPECT_EQ(decode_html_entities("&amp;amp;"), "&amp;");
  EXPECT_EQ(decode_html_entities("&copy; &#60;"), "&copy; &#60;");
  // The last three bytes are U+2028, the line separator, which is trimmed like any other
  // whitespace.
  EXPECT_EQ(collapse_whitespace("\t a \n\n b \xE2\x80\xA8"), "a b");
}

// The fixed URL is what the first line of each expected digest repeats; only the content type and
// body vary.
FetchedPage page(std::string type, std::string body) {
  return FetchedPage{200, "http://h/p", std::move(type), std::move(body)};
}

TEST(HtmlPageText, BlocksOnLinesWithoutScriptStyleOrHiddenParts) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Unlike html_to_text, this follows the element structure. Block elements and br break lines,
  // inline elements join their neighbours, and table cells are separated by a space. A hidden
  // element is skipped up to its own closing tag, so a div nested inside it does not end the skip
  // early. A link's target is added in parentheses unless it equals the link text, is a fragment
  // or uses the javascript scheme. The title element counts as text and gets its own line.
  const std::vector<Case> cases = {
      {"<h1>Hello</h1><h2>Head</h2><p>Para</p>", "Hello\nHead\nPara"},
      {"<ul><li>one</li><li>two <b>bold</b></li></ul>", "one\ntwo bold"},
      {"a<br>b<hr/>c", "a\nb\nc"},
      {"<p>Hel<span>lo</span> wor<b>ld</b></p>", "Hello world"},
      {"<script>var x = '<p>no</p>';</script><style>p { color: red }</style><p>yes</p>", "yes"},
      {"<noscript>enable js</noscript><template><p>t</p></template>kept", "kept"},
      {"<!-- <p>comment</p> --><p>after</p>", "after"},
      {"<div hidden><p>a</p><div>b</div></div><p>shown</p>", "shown"},
      {"<div style=\"display: none\"><div>x</div></div><span aria-hidden=\"true\">y</span>z", "z"},
      {"<p>See <a href=\"https://e.test/doc?a=1&amp;b=2\">the docs</a>.</p>",
       "See the docs (https://e.test/doc?a=1&b=2)."},
      {"<a href=\"https://e.test\">https://e.test</a> <a href=\"#top\">top</a> <a href=\"javascript:go()\">go</a>",
       "https://e.test top go"},
      {"<table><tr><th>k</th><th>v</th></tr><tr><td>a</td><td>1</td></tr></table>", "k v\na 1"},
      {"<p>Tom &amp; Jerry&nbsp;&lt;3</p>", "Tom & Jerry <3"},
      {"<!DOCTYPE html><html><head><title>T</title><meta charset=utf-8></head><body>x</body></html>", "T\nx"},
  };
  for (const Case& c : cases) EXPECT_EQ(html_page_text(c.html), c.text) << c.html;
}

TEST(WebFetchDigest, ChoosesTheDetailByPrompt) {
  const std::string html =
      "<html><head><TITLE>Tom &amp; Jerry</TITLE></head><body><p>one</p><p>two</p></body></html>";
  struct Case {
    const char* prompt;
    std::string type;
    std::string body;
    std::string digest;
  };
  // "title" is looked for before "summar"-style words, ignoring case, so a prompt with both gets
  // only the title. A prompt with neither is echoed above a preview. Parameters after text/html do
  // not stop the page from being read as HTML, and plain text has its whitespace collapsed for a
  // summary. An empty body leaves just the first line, without a "Title:" label.
  const std::vector<Case> cases = {
      {"Give me the TITLE", "text/html; charset=utf-8", html, "Fetched http://h/p\nTitle: Tom & Jerry"},
      {"summarize it", "text/html", html, "Fetched http://h/p\nTom & Jerry\none\ntwo"},
      {"title and summary", "text/html", html, "Fetched http://h/p\nTitle: Tom & Jerry"},
      {"Summary please", "text/plain", "  a\n  b  ", "Fetched http://h/p\na b"},
      {"what is it", "text/plain", "x", "Fetched http://h/p\nPrompt: what is it\nContent preview:\nx"},
      // No title element, an empty one, or a page that is not HTML: the
      // first non-blank line of the text.
      {"title", "text/html", "<p>just text</p>", "Fetched http://h/p\nTitle: just text"},
      {"title", "text/html", "<title>  </title>body", "Fetched http://h/p\nTitle: body"},
      {"title", "text/plain", "\n  \n first line \nsecond", "Fetched http://h/p\nTitle: first line"},
      {"title", "application/json", "<title>x</title>", "Fetched http://h/p\nTitle: <title>x</title>"},
      {"title", "TEXT/HTML", "<b>x</b>", "Fetched http://h/p\nTitle: <b>x</b>"},
      {"title", "text/html", "", "Fetched http://h/p\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(web_fetch_digest(c.prompt, page(c.type, c.body)), c.digest) << c.prompt;
}

TEST(WebFetchDigest, PreviewsAreCutAt900Characters) {
  const std::string exact(900, 'x');
  EXPECT_EQ(web_fetch_digest("summary", page("text/plain", exact)), "Fetched http://h/p\n" + exact);
  // 902 characters: the cut at 900 keeps the 899 x's and the space, then the trailing space is
  // trimmed before the ellipsis (U+2026) is added. Exactly 900 characters pass unchanged.
  const std::string over = std::string(899, 'x') + " yz";
  EXPECT_EQ(web_fetch_digest("summary", page("text/plain", over)),
            "Fetched http://h/p\n" + std::string(899, 'x') + "\xE2\x80\xA6");
}

TEST(WebSearchHelpers, HostMatchesList) {
  struct Case {
    const char* url;
    std::vector<std::string> domains;
    bool match;
  };
  // A domain covers itself and its subdomains, matched at a dot, so badexample.com is not under
  // example.com and a parent is not covered by its subdomain. List entries are trimmed of spaces,
  // leading dots and trailing slashes, and lower-cased; one with a scheme is reduced to its host,
  // but "example.com/path" without a scheme is not and matches nothing. Blank entries are skipped.
  const std::vector<Case> cases = {
      {"https://example.com/a", {"example.com"}, true},
      {"https://docs.Example.com/a", {"EXAMPLE.com/"}, true},
      {"https://badexample.com/", {"example.com"}, false},
      {"https://example.com/", {"docs.example.com"}, false},
      {"https://sub.example.com/", {"https://example.com/some/path"}, true},
      {"https://example.com/", {"..example.com//"}, true},
      {"https://example.com/", {"  example.com  "}, true},
      {"https://example.com/", {"example.com/path"}, false},
      {"https://example.com/", {"", " ", "other.org", "example.com"}, true},
      {"not a url", {"example.com"}, false},
      {"https://example.com/", {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(host_matches_list(c.url, c.domains), c.match) << c.url;
}

TEST(WebSearchHelpers, DecodeDuckDuckGoRedirect) {
  struct Case {
    const char* href;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {
      {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fdocs%3Fa%3D1&amp;rut=abc", "https://example.com/docs?a=1"},
      {"/l?uddg=https%3A%2F%2Fx.org%2F", "https://x.org/"},
      {"/l/?rut=1", "https://duckduckgo.com/l/?rut=1"},
      {"/about", "https://duckduckgo.com/about"},
      {"https://example.com/?a=1&amp;b=2", "https://example.com/?a=1&b=2"},
      {"http://plain.example/", "http://plain.example/"},
      {"mailto:a@b.c", std::nullopt},
      {"relative/path", std::nullopt},
      {"#frag", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_duckduckgo_redirect(c.href), c.url) << c.href;
}

TEST(WebSearchHelpers, ExtractQuotedValue) {
  using Pair = std::pair<std::string_view, std::string_view>;
  // The result is the value and the text after the closing quote, which must be the same character
  // as the opening one. The extra parentheses keep the macro from splitting its arguments at the
  // comma inside the braces.
  EXPECT_EQ(extract_quoted_value("\"a b\" rest"), (Pair{"a b", " rest"}));
  EXPECT_EQ(extract_quoted_value("'x\"y'>"), (Pair{"x\"y", ">"}));
  EXPECT_EQ(extract_quoted_value("\"\""), (Pair{"", ""}));
  EXPECT_FALSE(extract_quoted_value("unquoted>"));
  EXPECT_FALSE(extract_quoted_value("\"unclosed"));
  EXPECT_FALSE(extract_quoted_value(""));
}

TEST(WebSearchHelpers, QueryQuoting) {
  struct Case {
    std::string query;
    const char* quoted;
  };
  const std::vector<Case> cases = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\there\r\n", R"("tab\there\r\n")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"e\xCC\x81", R"("e\u{301}")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"it's caf\xC3\xA9", "\"it's caf\xC3\xA9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_quoted(c.query), c.quoted) << c.query;
}

TEST(WebSearchHelpers, DuckDuckGoPageScan) {
  const std::string page =
      "<a class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fa.com%2F&amp;rut=x\">A <b>one</b></a>"
      "<a class=\"result__a\" href=unquoted>skipped</a>"
      "<a class='result__a' href='https://b.com/'></a>"
      "<a class=\"result__a\" href=\"mailto:x@y\">mail</a>";
  // A result link needs a quoted href, in either quote style, and a target that decodes to http or
  // https. Its title may be empty, as the second hit shows, and tags inside it are stripped.
  EXPECT_EQ(scan_duckduckgo_page(page, "https://html.duckduckgo.com/html/?q=x"),
            (std::vector<SearchHit>{{"A one", "https://a.com/", {}}, {"", "https://b.com/", {}}}));

  // No result links: ordinary anchors with a text and an http(s) target.
  const std::string plain =
      "<a href=\"/settings\">Settings</a><a href=\"https://c.com/\"><img></a><a href=\"ftp://d\">ftp</a>"
      "<a href=\"https://e.com/x\">E</a>";
  EXPECT_EQ(scan_duckduckgo_page(plain, "https://html.duckduckgo.com/html/"),
            (std::vector<SearchHit>{{"Settings", "https://duckduckgo.com/settings", {}}, {"E", "https://e.com/x", {}}}));
  // The page's own URL has to parse, or the scan of ordinary anchors returns nothing.
  EXPECT_TRUE(scan_duckduckgo_page(plain, "not a url").empty());

  // Duplicates are found by exact URL text: a difference in case or a trailing slash makes another
  // hit. Only "b" repeats an earlier URL, and the first occurrence is the one kept.
  std::vector<SearchHit> hits{{"a", "https://x/", {}}, {"b", "https://x/", {}}, {"c", "https://X/", {}},
                              {"d", "https://x", {}}};
  dedupe_hits(hits);
  EXPECT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].title, "a");
}

// Redirects, bounded bodies and the call's time limit against a loopback server.
TEST(WebFetch, FollowsRedirectsAndStopsAtTheLimit) {
  velq_test::LoopbackServer server([](const velq_test::ReceivedRequest& req, velq_test::Connection& conn) {
    if (req.target.starts_with("/hop/")) {
      // /hop/n takes n + 1 redirects to reach /end, because /hop/0 still redirects once. The
      // offset 5 is the length of "/hop/".
      int n = std::stoi(req.target.substr(5));
      std::string next = n == 0 ? "/end" : "/hop/" + std::to_string(n - 1);
      conn.write("HTTP/1.1 302 Found\r\nLocation: " + next + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (req.target == "/file") {
      conn.write("HTTP/1.1 301 Moved\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    }
  });
  support::http::HttpClient client;
  support::AbortSignal cancel;
  auto fetch = [&](const std::string& path) {
    return execute_web_fetch_with(client, WebFetchInput{server.origin() + path, "summary"}, cancel);
  };
  // Ten redirects from /hop/9 are allowed and the result reports the final URL, not the requested
  // one; /hop/10 needs an eleventh and fails.
  auto ten = fetch("/hop/9");
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(nlohmann::json::parse(*ten)["url"], server.origin() + "/end");
  auto eleven = fetch("/hop/10");
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "too many redirects (more than 10)");
  // The scheme is checked again on each redirect target, with its own message, so a server cannot
  // lead the fetch from http to a local file.
  auto file = fetch("/file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "redirect to unsupported URL scheme: file");
  auto direct = execute_web_fetch_with(client, WebFetchInput{"file:///etc/passwd", "x"}, cancel);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "unsupported URL scheme: file");
  auto relative = execute_web_fetch_with(client, WebFetchInput{"example.com/x", "x"}, cancel);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "relative URL without a base");
}

TEST(WebFetch, BodiesAreReadUpToTheLimit) {
  velq_test::LoopbackServer server([](const velq_test::ReceivedRequest&, velq_test::Connection& conn) {
    const std::string chunk(64 * 1024, 'a');
    conn.write("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    // About 13 MB in 64 KiB chunks with no Content-Length, so the body ends only when the
    // connection closes. A failed write ends the handler once the client has stopped reading and
    // closed.
    for (int i = 0; i < 200; ++i)
      if (!conn.write(chunk)) return;
  });
  support::http::HttpClient client;
  support::http::Request request;
  auto reply = send_following_redirects(client, request, *support::url::parse(server.origin() + "/"), {});
  ASSERT_TRUE(reply) << reply.error();
  // The cap falls inside the second chunk, so the result must be cut to the exact byte rather than
  // at a chunk boundary. Reaching the cap is a success with truncated set, not an error.
  auto body = read_body_capped(reply->response, 100000);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->bytes.size(), 100000u);
  EXPECT_TRUE(body->truncated);
}

TEST(WebCall, TimesOutAndReportsPanics) {
  const auto started = std::chrono::steady_clock::now();
  auto slow = run_web_call(
      [](const support::AbortSignal& cancel) -> ToolResult {
        // Waits up to 10 s unless cancelled. The 5 s bound below therefore holds only if the 100
        // ms limit ends the call, and the error reported is the timeout, not the callable's own
        // "request aborted".
        cancel.wait_for(std::chrono::seconds(10));
        return std::unexpected(std::string("request aborted"));
      },
      "panicked", std::chrono::milliseconds(100));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "request timed out after 100 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // An exception from the callable becomes an error with the label passed in; its own message "x"
  // is not reported.
  auto thrown = run_web_call([](const support::AbortSignal&) -> ToolResult { throw std::runtime_error("x"); },
                             "web fetch thread panicked");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "web fetch thread panicked");
}

TEST(WebSearch, TavilyKeyRules) {
  // Points the configuration at a directory that should not exist, so that a key in the user's own
  // settings cannot change the outcome.
  testing::ScopedEnv home("VELLOQ_CONFIG_HOME", "/nonexistent-velq-home");
  testing::ScopedEnv provider("VELLOQ_WEB_SEARCH_PROVIDER", "tavily");
  support::http::HttpClient client;
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> url;
    const char* error;
  };
  const char* no_key =
      "Tavily search requires apiKey in web_search or proxy.tolvane (set VELLOQ_TAVILY_API_KEY, or "
      "VELLOQ_WEB_SEARCH_PROVIDER=duckduckgo to search DuckDuckGo instead)";
  // A missing or empty key and a placeholder in angle brackets all count as no key. With a key
  // present the URL is checked next, before any request is sent, so no row needs a network.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, no_key},
      {"", std::nullopt, no_key},
      {"<your key>", std::nullopt, no_key},
      {"k", "http://api.example.com/search",
       "Tavily request failed: refusing to send the API key over plain http to api.example.com"},
      {"k", "not a url", "Tavily request failed: relative URL without a base"},
  };
  for (const Case& c : cases) {
    // Both variables must stay set until the search returns, so they are scoped to the loop body
    // and each case starts afresh.
    testing::ScopedEnv key("VELLOQ_TAVILY_API_KEY", c.key);
    testing::ScopedEnv url("VELLOQ_TAVILY_API_URL", c.url);
    auto r = execute_web_search_with(client, WebSearchInput{"q", {}, {}}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace tools
