#include "support/url.h"

#include <gtest/gtest.h>

namespace {

using support::url::parse;
using support::url::resolve;

TEST(Url, ParsesToTheNormalisedText) {
  struct Case {
    const char* input;
    const char* text;
  };
  const Case cases[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"http://example.com:80/a", "http://example.com/a"},
      {"https://example.com:8443/a?b=c#d", "https://example.com:8443/a?b=c#d"},
      {"http://127.0.0.1:9/page", "http://127.0.0.1:9/page"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/b/..", "http://h/a/"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a b\"c", "http://h/a%20b%22c"},
      {"http://h/?q=a b", "http://h/?q=a%20b"},
      {"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
      {"  http://h/x\n ", "http://h/x"},
      {"http://user:pw@h/", "http://user:pw@h/"},
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"mailto:a@b.c", "mailto:a@b.c"},
  };
  for (const Case& c : cases) {
    auto url = parse(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error();
    EXPECT_EQ(url->text(), c.text) << c.input;
  }
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* input;
    const char* error;
  };
  const Case cases[] = {
      {"example.com/path", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"http://", "empty host"},
      {"http://h:99999/", "invalid port number"},
      {"http://h:8x/", "invalid port number"},
      {"http://a b/", "invalid domain character"},
      {"http://[::g]/", "invalid IPv6 address"},
  };
  for (const Case& c : cases) {
    auto url = parse(c.input);
    ASSERT_FALSE(url) << c.input;
    EXPECT_EQ(url.error(), c.error) << c.input;
  }
}

TEST(Url, ResolvesReferencesAgainstABase) {
  auto base = parse("http://h:81/a/b/c?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* text;
  };
  const Case cases[] = {
      {"https://other/x", "https://other/x"},
      {"//other/y", "http://other/y"},
      {"/root", "http://h:81/root"},
      {"d", "http://h:81/a/b/d"},
      {"../d", "http://h:81/a/d"},
      {"?z=1", "http://h:81/a/b/c?z=1"},
      {"#g", "http://h:81/a/b/c?q#g"},
      {"", "http://h:81/a/b/c?q"},
      {"file:///etc/passwd", "file:///etc/passwd"},
  };
  for (const Case& c : cases) {
    auto url = resolve(*base, c.ref);
    ASSERT_TRUE(url) << c.ref << ": " << url.error();
    EXPECT_EQ(url->text(), c.text) << c.ref;
  }
  auto opaque = parse("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(resolve(*opaque, "z"));
}

TEST(Url, FormEncodedQueryPairs) {
  auto url = parse("http://h/html/?kl=us");
  ASSERT_TRUE(url);
  support::url::append_query_pair(*url, "q", "say \"hi\" & caf\xC3\xA9");
  EXPECT_EQ(url->text(), "http://h/html/?kl=us&q=say+%22hi%22+%26+caf%C3%A9");
  auto pairs = support::url::query_pairs(*url);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"kl", "us"}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"q", "say \"hi\" & caf\xC3\xA9"}));

  auto bare = parse("http://h/");
  ASSERT_TRUE(bare);
  support::url::append_query_pair(*bare, "q", "a+b");
  EXPECT_EQ(bare->text(), "http://h/?q=a%2Bb");
  EXPECT_EQ(support::url::query_pairs(*parse("http://h/?a=%zz&&b")).size(), 2u);
}

}  // namespace
