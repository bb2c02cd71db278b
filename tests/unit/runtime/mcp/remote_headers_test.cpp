// Header resolution with a headersHelper, and the header checks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "runtime/mcp/remote_headers.h"

namespace {

namespace fs = std::filesystem;
namespace rem = runtime::mcp_remote;
namespace mc = runtime::mcp_client;
using namespace std::chrono_literals;

// Checks how the output of a helper program is laid over configured headers, which failures it
// reports, and which header names and values are accepted. Scripts owns a temporary directory in
// which tests write small shell scripts; their paths go to resolve_headers, which falls back to
// the configured headers, or to run_headers_helper, which returns the error text. The directory
// goes with the Scripts object, so a path from write() is good only while that object lives.
struct Scripts {
  fs::path dir;
  Scripts() {
    // mkdtemp replaces the six X characters in place, so it needs a writable string and not the
    // path itself.
    std::string tmpl = (fs::temp_directory_path() / "mcp-helper-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~Scripts() { fs::remove_all(dir); }
  std::string write(const std::string& name, const std::string& body) {
    const fs::path path = dir / name;
    // The unnamed stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path.string();
  }
};

TEST(McpHeadersHelper, OverlayTable) {
  Scripts s;
  const rem::HeaderMap configured = {{"Authorization", "static"}, {"X-Keep", "k"}};
  struct Case {
    std::string name;
    std::string script;  // body of the helper; empty: no helper
    rem::HeaderMap expected;
  };
  const std::vector<Case> cases = {
      {"no helper", "", configured},
      {"overlay",
       R"(echo '{"Authorization":"fresh","X-New":"1"}')",
       {{"Authorization", "fresh"}, {"X-Keep", "k"}, {"X-New", "1"}}},
      {"names are case-sensitive",
       R"(echo '{"authorization":"lower"}')",
       {{"Authorization", "static"}, {"X-Keep", "k"}, {"authorization", "lower"}}},
      {"white space around the output",
       R"(printf '\n  {"X-New":"1"}  \n\n')",
       {{"Authorization", "static"}, {"X-Keep", "k"}, {"X-New", "1"}}},
      {"empty object", "echo '{}'", configured},
      {"exit 1", R"(echo '{"X-New":"1"}'; exit 1)", configured},
      {"not an object", "echo '[1]'", configured},
      {"plain text", "echo hello", configured},
      {"empty output", "true", configured},
      {"a number value", R"(echo '{"X-New":1}')", configured},
      {"sees its server",
       R"(printf '{"X-Name":"%s","X-Url":"%s"}' "$MCP_SERVER_NAME" "$MCP_SERVER_URL")",
       {{"Authorization", "static"}, {"X-Keep", "k"}, {"X-Name", "srv"}, {"X-Url", "https://h/mcp"}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    mc::McpRemoteTransport remote{"https://h/mcp", configured, std::nullopt, {}};
    // The index gives each case a script file of its own. An empty script leaves headers_helper
    // unset.
    if (!c.script.empty()) remote.headers_helper = s.write("helper" + std::to_string(i), c.script);
    // A failing helper changes nothing: the "exit 1" case prints a valid X-New first, yet the
    // configured headers come back as they were.
    EXPECT_EQ(rem::resolve_headers(remote, "srv"), c.expected);
  }
  // A program followed by an argument names no program: the start fails.
  mc::McpRemoteTransport with_arg{
      "https://h/mcp", configured, s.write("ok", R"(echo '{"X-New":"1"}')") + " --flag", {}};
  EXPECT_EQ(rem::resolve_headers(with_arg, "srv"), configured);

  // The connect's own deadline bounds the helper too.
  mc::McpRemoteTransport slow{"https://h/mcp", configured, s.write("slow", "sleep 5"), {}};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rem::resolve_headers(slow, "srv", runtime::mcp_server_manager::McpWait::within(200ms)), configured);
  // The bound lies between the 200 ms deadline and the script's 5 s sleep, so passing shows that
  // the sleep was not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(McpHeadersHelper, FailureReasons) {
  Scripts s;
  EXPECT_EQ(rem::run_headers_helper(s.write("slow", "sleep 5"), "n", "u", 200ms).error(), "headersHelper timed out");
  EXPECT_EQ(rem::run_headers_helper(s.write("fail", "exit 3"), "n", "u").error(),
            "headersHelper exited with status exit status: 3");
  // Only the start of the message is compared; the detail after the colon is left open.
  EXPECT_TRUE(rem::run_headers_helper(s.write("array", "echo '[]'"), "n", "u")
                  .error()
                  .starts_with("headersHelper stdout is not a JSON object of string\u2192string: "));
  // 2000000 bytes of x are well over the limit of 1048576, which is 1 MiB.
  EXPECT_EQ(rem::run_headers_helper(s.write("big", "head -c 2000000 /dev/zero | tr '\\0' x"), "n", "u").error(),
            "headersHelper stdout exceeded 1048576 bytes");
  EXPECT_FALSE(rem::run_headers_helper(s.dir.string() + "/missing", "n", "u"));
}

TEST(McpHeaderMap, ChecksAndCaseFolding) {
  auto map = rem::build_header_map({{"Authorization", "a"}, {"X-Tab", "a\tb"}, {"authorization", "b"}}, "HTTP");
  ASSERT_TRUE(map);
  // Three inputs give two headers, since the two spellings of Authorization fold into one. The
  // later value "b" wins and stands after X-Tab, whose inner tab is accepted.
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ((*map)[1].value, "b");
  auto name = rem::build_header_map({{"bad name", "v"}}, "SSE");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message, "invalid MCP SSE header name `bad name`: invalid HTTP header name");
  // The control byte 0x7F is refused, while the bytes above it, as in the UTF-8 text below, are
  // allowed.
  auto value = rem::build_header_map({{"X", "a\x7F"}}, "HTTP");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().message, "invalid MCP HTTP header value for `X`: failed to parse header value");
  EXPECT_TRUE(rem::is_valid_header_value("caf\xC3\xA9"));
}

}  // namespace
