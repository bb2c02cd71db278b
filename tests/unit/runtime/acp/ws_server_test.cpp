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

TEST(AcpWsAccess, LoopbackAddresses) {
  for (const char* host : {"127.0.0.1", "127.8.9.10", "localhost", "LOCALHOST", "::1", "[::1]"}) {
    EXPECT_TRUE(is_loopback_address(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "192.168.1.5", "10.0.0.1", "example.com", "localhost.evil", ""}) {
    EXPECT_FALSE(is_loopback_address(host)) << host;
  }
}

TEST(AcpWsAccess, HostAndOriginOnLoopback) {
  const AccessPolicy policy{"127.0.0.1", 8080, std::nullopt};
  struct Case {
    const char* name;
    Header host;
    Header origin;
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
    EXPECT_EQ(refusal_reason(policy, c.host, c.origin, "/ws"), c.refusal) << c.name;
  }
  EXPECT_EQ(refusal_reason(AccessPolicy{"127.0.0.1", 80, std::nullopt}, Header("localhost"), std::nullopt, "/"),
            std::nullopt)
      << "port 80 may be left out";
}

TEST(AcpWsAccess, WildcardAddressTakesIpLiteralsAndNeedsTheToken) {
  const std::string token(32, 'a');
  const AccessPolicy policy{"0.0.0.0", 9000, token};
  const std::string good = "/ws?token=" + token;
  struct Case {
    const char* name;
    Header host;
    std::string target;
    bool refused;
  };
  const Case cases[] = {
      {"lan address with the token", "192.168.1.5:9000", good, false},
      {"loopback with the token", "127.0.0.1:9000", good, false},
      {"the token among other parameters", "127.0.0.1:9000", "/?a=1&token=" + token + "&b=2", false},
      {"ipv6 literal", "[fe80::1]:9000", good, false},
      {"a name is still refused", "evil.example:9000", good, true},
      {"no token", "127.0.0.1:9000", "/ws", true},
      {"empty token", "127.0.0.1:9000", "/ws?token=", true},
      {"short token", "127.0.0.1:9000", "/ws?token=" + token.substr(1), true},
      {"wrong token", "127.0.0.1:9000", "/ws?token=" + std::string(32, 'b'), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal_reason(policy, c.host, std::nullopt, c.target).has_value(), c.refused) << c.name;
  }
  EXPECT_EQ(refusal_reason(policy, Header("127.0.0.1:9000"), std::nullopt, "/ws"),
            std::optional<std::string>("a request without the server's token"));
}

TEST(AcpWsAccess, SpecificAddressAcceptsItsOwnName) {
  const AccessPolicy policy{"192.168.1.5", 8080, std::string(32, 'c')};
  const std::string target = "/ws?token=" + std::string(32, 'c');
  EXPECT_EQ(refusal_reason(policy, Header("192.168.1.5:8080"), Header("http://192.168.1.5:8080"), target),
            std::nullopt);
  EXPECT_TRUE(refusal_reason(policy, Header("192.168.1.6:8080"), std::nullopt, target).has_value());
}

TEST(AcpWsAccess, ListeningLine) {
  EXPECT_EQ(listening_line(AccessPolicy{"127.0.0.1", 41234, std::nullopt}),
            "[acp-ws] listening on http://127.0.0.1:41234");
  EXPECT_EQ(listening_line(AccessPolicy{"::1", 8080, std::nullopt}), "[acp-ws] listening on http://[::1]:8080");
  EXPECT_EQ(listening_line(AccessPolicy{"0.0.0.0", 8080, std::string("0123456789abcdef0123456789abcdef")}),
            "[acp-ws] listening on http://0.0.0.0:8080?token=0123456789abcdef0123456789abcdef");
}

TEST(AcpWsPage, EmbeddedPageIsTheClient) {
  const std::string_view page = web_ui_html();
  EXPECT_NE(page.find("<title>velq ACP</title>"), std::string_view::npos);
  for (const char* id : {"statusDot", "statusLabel", "sessionSelect", "newSessionBtn", "clearInspectorBtn",
                         "chatMessages", "inspectorMessages", "msgInput", "sendBtn"}) {
    EXPECT_NE(page.find(std::string("id=\"") + id + "\""), std::string_view::npos) << id;
  }
  EXPECT_EQ(page.find("innerHTML"), std::string_view::npos) << "agent text must be set as text";
  for (unsigned char c : page) ASSERT_LT(c, 0x80) << "the page is ASCII";
  EXPECT_EQ(page.back(), '\n');
}

}  // namespace
}  // namespace runtime::acp_ws_server
