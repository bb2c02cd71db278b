// Who may use the WebSocket server: the Host, Origin and token checks and
// the listening line. The server itself is driven end to end by
// tests/e2e/acp-ws.test.mjs.
#include "runtime/acp/ws_server.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace runtime::acp_ws_server {
namespace {

using Header = std::optional<std::string_view>;

// Its length matters to the cases below: substr(1) leaves 31 characters, one too few, while 32
// times 'b' has the right length and only the wrong content.
const std::string kToken(32, 'a');
// Must stay below kToken: namespace-scope objects of one file are initialised in the order of
// their definitions, and this one reads kToken.
const std::string kWithToken = "/ws?token=" + kToken;

// Every request here carries the right token, so a refusal can only come from the Host or Origin
// check.
TEST(AcpWsAccess, HostAndOriginOnLoopback) {
  const AccessPolicy policy{"127.0.0.1", 8080, kToken};
  struct Case {
    const char* name;
    Header host;
    Header origin;
    // Empty when the request is let in. Otherwise the whole text is compared, so the wording of a
    // refusal is fixed here too.
    std::optional<std::string> refusal;
  };
  const Case cases[] = {
      {"editor without origin", "127.0.0.1:8080", std::nullopt, std::nullopt},
      {"localhost", "localhost:8080", std::nullopt, std::nullopt},
      {"upper-case name", "LocalHost:8080", std::nullopt, std::nullopt},
      {"ipv6 loopback", "[::1]:8080", std::nullopt, std::nullopt},
      {"the page's own origin", "127.0.0.1:8080", "http://127.0.0.1:8080", std::nullopt},
      {"the page loaded as localhost", "127.0.0.1:8080", "http://localhost:8080", std::nullopt},
      {"no host header", std::nullopt, std::nullopt, "a request without a Host header"},
      {"rebound name", "evil.example:8080", std::nullopt, "host evil.example:8080"},
      {"wrong port", "127.0.0.1:8081", std::nullopt, "host 127.0.0.1:8081"},
      {"no port", "127.0.0.1", std::nullopt, "host 127.0.0.1"},
      {"lan address on loopback", "192.168.1.5:8080", std::nullopt, "host 192.168.1.5:8080"},
      {"name with a loopback prefix", "localhost.evil:8080", std::nullopt, "host localhost.evil:8080"},
      {"another site", "127.0.0.1:8080", "http://evil.example", "origin http://evil.example"},
      {"another port's page", "127.0.0.1:8080", "http://127.0.0.1:3000", "origin http://127.0.0.1:3000"},
      {"https origin", "127.0.0.1:8080", "https://127.0.0.1:8080", "origin https://127.0.0.1:8080"},
      {"file page", "127.0.0.1:8080", "null", "origin null"},
      {"control bytes are not printed", "evil\x1b[2J:8080", std::nullopt, "host evil?[2J:8080"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_reason(policy, RequestView{c.host, c.origin, std::nullopt, kWithToken}), c.refusal) << c.name;
  }
  // Port 80 is the default of http, which clients leave out of the Host header. The same bare form
  // is refused in the "no port" row, where the policy's port is 8080.
  EXPECT_EQ(refusal_reason(AccessPolicy{"127.0.0.1", 80, kToken}, RequestView{Header("localhost"), {}, {}, kWithToken}),
            std::nullopt)
      << "port 80 may be left out";
}

// Loopback or not, nothing goes without the run's token, in the query or
// as a bearer token.
TEST(AcpWsAccess, EveryAddressNeedsTheToken) {
  struct Case {
    const char* name;
    std::string target;
    // Owns its text, because Header is only a view and the values are joined from temporaries.
    std::optional<std::string> authorization;
    bool refused;
  };
  const std::string bearer = "Bearer " + kToken;
  // One good token is enough: a wrong one in the query does not spoil a good bearer header. The
  // short token is the true one without its first character, so a comparison that stops at the
  // shorter length would let it in.
  const Case cases[] = {
      {"the token", kWithToken, std::nullopt, false},
      {"the token among other parameters", "/?a=1&token=" + kToken + "&b=2", std::nullopt, false},
      {"a bearer token", "/ws", bearer, false},
      {"the scheme in any case", "/ws", "bEARER " + kToken, false},
      {"a wrong query, a good header", "/ws?token=" + std::string(32, 'b'), bearer, false},
      {"no token", "/ws", std::nullopt, true},
      {"no token on the page", "/", std::nullopt, true},
      {"empty token", "/ws?token=", std::nullopt, true},
      {"short token", "/ws?token=" + kToken.substr(1), std::nullopt, true},
      {"wrong token", "/ws?token=" + std::string(32, 'b'), std::nullopt, true},
      {"another scheme", "/ws", "Basic " + kToken, true},
      {"a bare header", "/ws", kToken, true},
      {"a wrong bearer token", "/ws", "Bearer " + std::string(32, 'b'), true},
  };
  for (const char* host : {"127.0.0.1", "::1", "0.0.0.0"}) {
    const AccessPolicy policy{host, 9000, kToken};
    for (const Case& c : cases) {
      // The view points into the row of cases, which outlives the call.
      const Header header = c.authorization ? Header(*c.authorization) : std::nullopt;
      const std::optional<std::string> reason =
          refusal_reason(policy, RequestView{Header("127.0.0.1:9000"), std::nullopt, header, c.target});
      EXPECT_EQ(reason.has_value(), c.refused) << host << ": " << c.name;
      if (c.refused) {
        // Missing, empty, short and wrong tokens give one and the same text, so the answer does
        // not tell them apart.
        EXPECT_EQ(reason, std::optional<std::string>("a request without the server's token"));
      }
    }
  }
  // Here the token in the query equals the configured one, both being empty. A bare comparison
  // would let the request in, so the refusal needs a rule of its own.
  EXPECT_TRUE(refusal_reason(AccessPolicy{"127.0.0.1", 9000, ""}, RequestView{Header("127.0.0.1:9000"), {}, {}, "/ws?token="})
                  .has_value())
      << "an empty token lets nobody in";
}

TEST(AcpWsAccess, WildcardAddressTakesIpLiteralsOnly) {
  const AccessPolicy policy{"0.0.0.0", 9000, kToken};
  for (const char* host : {"192.168.1.5:9000", "127.0.0.1:9000", "[fe80::1]:9000"}) {
    EXPECT_EQ(refusal_reason(policy, RequestView{Header(host), {}, {}, kWithToken}), std::nullopt) << host;
  }
  EXPECT_TRUE(refusal_reason(policy, RequestView{Header("evil.example:9000"), {}, {}, kWithToken}).has_value());
}

TEST(AcpWsAccess, SpecificAddressAcceptsItsOwnName) {
  const AccessPolicy policy{"192.168.1.5", 8080, kToken};
  EXPECT_EQ(refusal_reason(policy, RequestView{Header("192.168.1.5:8080"), Header("http://192.168.1.5:8080"), {}, kWithToken}),
            std::nullopt);
  EXPECT_TRUE(refusal_reason(policy, RequestView{Header("192.168.1.6:8080"), {}, {}, kWithToken}).has_value());
}

// The line is a complete URL with the token in its query. An IPv6 address gets brackets, without
// which the port could not be told from the address.
TEST(AcpWsAccess, ListeningLine) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(listening_line(AccessPolicy{"127.0.0.1", 41234, token}),
            "[acp-ws] listening on http://127.0.0.1:41234/?token=" + token);
  EXPECT_EQ(listening_line(AccessPolicy{"::1", 8080, token}), "[acp-ws] listening on http://[::1]:8080/?token=" + token);
  EXPECT_EQ(listening_line(AccessPolicy{"0.0.0.0", 8080, token}),
            "[acp-ws] listening on http://0.0.0.0:8080/?token=" + token);
}

TEST(AcpWsPage, EmbeddedPageIsTheClient) {
  const std::string_view page = web_ui_html();
  EXPECT_NE(page.find("<title>velq ACP</title>"), std::string_view::npos);
  // The search is for the exact text id="...", so an attribute written with single quotes would
  // fail as well.
  for (const char* id : {"statusDot", "statusLabel", "sessionSelect", "newSessionBtn", "clearInspectorBtn",
                         "chatMessages", "inspectorMessages", "msgInput", "sendBtn"}) {
    EXPECT_NE(page.find(std::string("id=\"") + id + "\""), std::string_view::npos) << id;
  }
  EXPECT_EQ(page.find("innerHTML"), std::string_view::npos) << "agent text must be set as text";
  // The bytes are read as unsigned char because plain char may be signed; a byte from 0x80 up
  // would then be negative and pass the comparison.
  for (unsigned char c : page) ASSERT_LT(c, 0x80) << "the page is ASCII";
  EXPECT_EQ(page.back(), '\n');
}

}  // namespace
}  // namespace runtime::acp_ws_server
