/*
 * Checks the address rules that web fetching applies to redirects and to plain http. A redirect
 * that leaves its host is refused if the new host resolves to an internal address, which combines
 * a resolver with a classifier of address text; the tests take the classifier and the real
 * resolver first, then the decision with a fake resolver. The last test covers the separate
 * rewrite of http URLs to https.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/url.h"
#include "tools/web_fetch.h"

namespace tools {
namespace {

TEST(WebRedirect, InternalAddresses) {
  struct Case {
    const char* address;
    bool internal;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.9.9.9", true},
      {"10.1.2.3", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.1", true},
      {"169.254.169.254", true},
      {"0.0.0.0", true},
      {"100.64.0.1", true},
      {"::1", true},
      {"::", true},
      {"fe80::1", true},
      {"fd00::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.0.0.1", true},
      {"172.32.0.1", false},
      {"8.8.8.8", false},
      {"100.128.0.1", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
      {"not an address", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_internal_address(c.address), c.internal) << c.address;
}

// The resolver reads the numeric forms a URL may hide an address in.
TEST(WebRedirect, NumericHostFormsResolveToLoopback) {
  for (const char* host : {"127.1", "2130706433", "0x7f.1", "0177.0.0.1", "[::1]"}) {
    const std::vector<std::string> addresses = resolve_host_addresses(host);
    // Must stop the test here, since front() on an empty vector is undefined behaviour.
    ASSERT_FALSE(addresses.empty()) << host;
    EXPECT_TRUE(is_internal_address(addresses.front())) << host << " " << addresses.front();
  }
}

TEST(WebRedirect, RefusedWhenLeavingTheHostForAnInternalAddress) {
  // Injected in place of DNS so that results are fixed. It compares names exactly, and an unlisted
  // host resolves to nothing. The second name lists a public address first, so checking only the
  // first address would let it through.
  const auto resolver = [](std::string_view host) -> std::vector<std::string> {
    if (host == "intranet.example") return {"10.0.0.7"};
    if (host == "metadata.example") return {"93.184.216.34", "169.254.169.254"};
    if (host == "public.example" || host == "cdn.example") return {"93.184.216.34"};
    return {};
  };
  const auto url = [](const char* text) { return *support::url::parse(text); };
  struct Case {
    const char* from;
    const char* to;
    bool refused;
  };
  const Case cases[] = {
      {"https://public.example/a", "https://intranet.example/", true},
      {"https://public.example/a", "https://metadata.example/", true},  // any of its addresses
      {"https://public.example/a", "https://cdn.example/x", false},
      {"https://public.example/a", "https://public.example/b", false},
      {"https://intranet.example/a", "https://intranet.example/b", false},  // its own host
      {"https://Intranet.example/a", "https://intranet.example/b", false},
      {"https://public.example/a", "https://unknown.example/", false},  // nothing resolved: the fetch fails anyway
  };
  for (const Case& c : cases) {
    // The comparison of hosts ignores case and comes before any verdict on addresses:
    // intranet.example may redirect to itself although it resolves to 10.0.0.7.
    const auto refusal = redirect_refusal(url(c.from), url(c.to), resolver);
    EXPECT_EQ(refusal.has_value(), c.refused) << c.from << " -> " << c.to;
    if (refusal) {
      EXPECT_NE(refusal->find("loopback, link-local or private address"), std::string::npos) << *refusal;
    }
  }
}

TEST(WebRedirect, PlainHttpUpgradedExceptForTheLoopbackNames) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The exemption goes by the host as written, so 127.1 is upgraded although it means loopback. An
  // explicit port is kept, except 443, which is the default for https and drops out of the text.
  const Case cases[] = {
      {"http://example.com/a", "https://example.com/a"}, {"http://example.com:443/a", "https://example.com/a"},
      {"http://127.1:8080/", "https://127.1:8080/"},     {"http://localhost:8080/", "http://localhost:8080/"},
      {"http://127.0.0.1/", "http://127.0.0.1/"},        {"https://example.com/", "https://example.com/"},
  };
  for (const Case& c : cases) {
    auto u = *support::url::parse(c.in);
    upgrade_plain_http(u);
    EXPECT_EQ(u.text(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace tools
