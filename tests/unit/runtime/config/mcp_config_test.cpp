/*
 * Checks how MCP server entries are read from JSON into an McpServerMap, from settings objects and
 * from plugin files. The first tests call merge_mcp_servers on parsed text and look at error
 * messages, transport choice and replacement by a later merge. The PluginMcpFile tests write real
 * files to a temporary directory and pass their paths to load_plugin_mcp_servers, which also
 * rewrites relative commands and sets the working directory. Scope is checked in both groups,
 * since it records which source an entry came from.
 */
#include "runtime/config/mcp_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

namespace runtime::config {
namespace {

using runtime::json::JsonValue;

// Merges into an empty map with User scope. The "/s.json" argument is not opened; it becomes the
// prefix of the error messages.
std::expected<McpServerMap, ConfigError> merge(std::string_view object_text) {
  auto value = JsonValue::parse(object_text);
  EXPECT_TRUE(value && value->as_object()) << object_text;
  McpServerMap servers;
  auto merged = merge_mcp_servers(servers, ConfigSource::User, *value->as_object(), "/s.json");
  if (!merged) return std::unexpected(merged.error());
  return servers;
}

// Context is part of the contract: a non-object oauth is reported under mcpServers.d.oauth, but a
// bad field inside it, such as callbackPort, under mcpServers.d.
TEST(McpServers, BadEntriesFailWithTheirContext) {
  struct Case {
    std::string_view servers;
    std::string_view message;
  };
  // Type names are case-sensitive, so "HTTP" is unsupported. Without a type, the presence of url
  // selects a remote server even when its value is bad; an empty entry is taken as stdio and fails
  // for want of a command.
  const Case cases[] = {
      {R"([])", "/s.json: mcpServers: expected JSON object"},
      {R"({"d":1})", "/s.json: mcpServers.d: expected JSON object"},
      {R"({"d":{"type":1}})", "/s.json: mcpServers.d: field type must be a string"},
      {R"({"d":{"type":"HTTP","url":"u"}})", "/s.json: mcpServers.d: unsupported MCP server type for d: HTTP"},
      {R"({"d":{"url":5}})", "/s.json: mcpServers.d: field url must be a string"},
      {R"({"d":{}})", "/s.json: mcpServers.d: missing string field command"},
      {R"({"d":{"command":"c","args":"x"}})", "/s.json: mcpServers.d: field args must be an array"},
      {R"({"d":{"command":"c","args":[1]}})", "/s.json: mcpServers.d: field args must contain only strings"},
      {R"({"d":{"command":"c","env":{"A":1}}})", "/s.json: mcpServers.d: field env must contain only string values"},
      {R"({"d":{"command":"c","toolCallTimeoutMs":"5000"}})",
       "/s.json: mcpServers.d: field toolCallTimeoutMs must be a non-negative integer"},
      {R"({"d":{"command":"c","toolCallTimeoutMs":-1}})",
       "/s.json: mcpServers.d: field toolCallTimeoutMs is out of range"},
      {R"({"d":{"url":"u","headers":[]}})", "/s.json: mcpServers.d: field headers must be an object"},
      {R"({"d":{"url":"u","oauth":5}})", "/s.json: mcpServers.d.oauth: expected JSON object"},
      {R"({"d":{"url":"u","oauth":{"callbackPort":70000}}})",
       "/s.json: mcpServers.d: field callbackPort is out of range"},
      {R"({"d":{"type":"sse","url":"u","oauth":{"xaa":"yes"}}})", "/s.json: mcpServers.d: field xaa must be a boolean"},
      {R"({"d":{"type":"ws"}})", "/s.json: mcpServers.d: missing string field url"},
      {R"({"d":{"type":"sdk"}})", "/s.json: mcpServers.d: missing string field name"},
      {R"({"d":{"type":"claudeai-proxy","url":"u"}})", "/s.json: mcpServers.d: missing string field id"},
  };
  for (const Case& c : cases) {
    auto result = merge("{\"mcpServers\":" + std::string(c.servers) + "}");
    ASSERT_FALSE(result.has_value()) << c.servers;
    EXPECT_EQ(result.error().display(), c.message) << c.servers;
  }
}

// One merge covers all transports, so the size check also shows that no entry was dropped. Unknown
// keys, as in "full", are tolerated.
TEST(McpServers, EachTransportIsRead) {
  auto servers = merge(R"({"mcpServers":{
    "plain": {"command": "srv"},
    "full": {"type": "stdio", "command": "c", "args": ["-v"], "env": {"K": "V"},
             "currentDir": "/d", "toolCallTimeoutMs": 0, "unknown": true},
    "big": {"command": "c", "toolCallTimeoutMs": 9007199254740993},
    "web": {"url": "https://h", "headers": {"A": "b"}, "headersHelper": "hh",
            "oauth": {"clientId": "id", "callbackPort": 0, "authServerMetadataUrl": "m", "xaa": true}},
    "events": {"type": "sse", "url": ""},
    "sock": {"type": "ws", "url": "wss://h", "oauth": 5},
    "inproc": {"type": "sdk", "name": "n"},
    "proxy": {"type": "claudeai-proxy", "url": "u", "id": "i"}
  }})");
  ASSERT_TRUE(servers.has_value()) << servers.error().display();
  const McpServerMap& m = *servers;
  ASSERT_EQ(m.size(), 8u);

  const McpStdioServerConfig* plain = m.at("plain").config.stdio();
  ASSERT_NE(plain, nullptr);
  // Args and env default to empty, while the directory and timeout stay unset. The next entry sets
  // its timeout to 0, which must be kept as a value and not read as unset.
  EXPECT_EQ(*plain, (McpStdioServerConfig{"srv", {}, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(*m.at("full").config.stdio(),
            (McpStdioServerConfig{"c", {"-v"}, {{"K", "V"}}, "/d", 0}));
  // This is 2^53 + 1, which a double cannot represent exactly. Reading the number through floating
  // point would yield a different value and fail here.
  EXPECT_EQ(m.at("big").config.stdio()->tool_call_timeout_ms, 9007199254740993u);

  // No type is given for this entry, so Http is inferred from its url.
  EXPECT_EQ(m.at("web").transport(), McpTransport::Http);
  const McpRemoteServerConfig* web = m.at("web").config.remote();
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->headers.at("A"), "b");
  EXPECT_EQ(web->headers_helper, "hh");
  EXPECT_EQ(web->oauth, (McpOAuthConfig{"id", 0, "m", true}));

  EXPECT_EQ(m.at("events").transport(), McpTransport::Sse);
  // A url must be present and a string, but an empty one is accepted.
  EXPECT_EQ(m.at("events").config.remote()->url, "");
  EXPECT_EQ(m.at("events").config.remote()->oauth, std::nullopt);
  // A ws entry has no OAuth settings, so a bad "oauth" there is ignored.
  EXPECT_EQ(std::get<McpWebSocketServerConfig>(m.at("sock").config.value).url, "wss://h");
  // std::get throws if the variant holds another alternative, so this line checks the chosen type
  // as well as the name.
  EXPECT_EQ(std::get<McpSdkServerConfig>(m.at("inproc").config.value).name, "n");
  EXPECT_EQ(m.at("proxy").transport(), McpTransport::ManagedProxy);
  EXPECT_EQ(debug_name(m.at("proxy").transport()), "ManagedProxy");
  for (const auto& [name, server] : m) EXPECT_EQ(server.scope, ConfigSource::User);
}

// A later merge replaces the complete entry, not single fields: "docs" turns from a User stdio
// server into a Local Http one, while "keep" is left alone.
TEST(McpServers, LaterMergeReplacesNameAndScope) {
  auto first = JsonValue::parse(R"({"mcpServers":{"docs":{"command":"a"},"keep":{"command":"k"}}})");
  auto second = JsonValue::parse(R"({"mcpServers":{"docs":{"url":"https://b"}}})");
  McpServerMap servers;
  ASSERT_TRUE(merge_mcp_servers(servers, ConfigSource::User, *first->as_object(), "u"));
  ASSERT_TRUE(merge_mcp_servers(servers, ConfigSource::Local, *second->as_object(), "l"));
  EXPECT_EQ(servers.at("docs").scope, ConfigSource::Local);
  EXPECT_EQ(servers.at("docs").transport(), McpTransport::Http);
  EXPECT_EQ(servers.at("keep").scope, ConfigSource::User);

  // No "mcpServers" at all is fine and changes nothing.
  auto none = JsonValue::parse("{}");
  ASSERT_TRUE(merge_mcp_servers(servers, ConfigSource::User, *none->as_object(), "n"));
  EXPECT_EQ(servers.size(), 2u);
}

// Gives each test its own directory and removes it afterwards, so files with the same name cannot
// collide between tests.
class PluginMcpFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp needs the six trailing X characters and overwrites them in place, which is why the
    // template is a mutable string and is read back as the directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "velq-mcp-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path write(std::string_view name, std::string_view text) {
    std::filesystem::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }

  std::filesystem::path dir_;
};

// The servers here sit at the top level of the file, without an mcpServers wrapper.
TEST_F(PluginMcpFile, StdioServersRunInTheFileDirectory) {
  auto path = write("mcp.json", R"({
    "docs": {"command": "./bin/server", "currentDir": "/ignored"},
    "up": {"command": "../tool"},
    "bare": {"command": "node"},
    "abs": {"command": "/usr/bin/x"},
    "remote": {"url": "https://h"}
  })");
  auto servers = load_plugin_mcp_servers(path);
  ASSERT_TRUE(servers.has_value()) << servers.error().display();
  const std::string d = dir_.string();
  // A leading "./" is removed before joining, while "../" is kept as written. Bare names and
  // absolute paths are not touched, so "node" can still be found through the search path.
  EXPECT_EQ(servers->at("docs").config.stdio()->command, d + "/bin/server");
  // The file's own directory overrides the currentDir given in the entry.
  EXPECT_EQ(servers->at("docs").config.stdio()->current_dir, d);
  EXPECT_EQ(servers->at("up").config.stdio()->command, d + "/../tool");
  EXPECT_EQ(servers->at("bare").config.stdio()->command, "node");
  EXPECT_EQ(servers->at("abs").config.stdio()->command, "/usr/bin/x");
  EXPECT_EQ(servers->at("remote").transport(), McpTransport::Http);
  for (const auto& [name, server] : *servers) EXPECT_EQ(server.scope, ConfigSource::Local);
}

TEST_F(PluginMcpFile, ReadsTheWrappedFormAndReportsFailures) {
  auto wrapped = load_plugin_mcp_servers(write("a.json", R"({"mcpServers":{"s":{"command":"c"}}})"));
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->size(), 1u);

  // A file that does not exist means no servers, not an error; a blank file is treated alike.
  auto missing = load_plugin_mcp_servers(dir_ / "nope.json");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  auto blank = load_plugin_mcp_servers(write("blank.json", " \n"));
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->empty());

  auto bad_path = write("bad.json", R"({"s": {"type": "HTTP"}})");
  auto bad = load_plugin_mcp_servers(bad_path);
  ASSERT_FALSE(bad.has_value());
  // The context says mcpServers.s although the file has no such wrapper, so both forms report
  // errors in the same way.
  EXPECT_EQ(bad.error().display(),
            bad_path.string() + ": mcpServers.s: unsupported MCP server type for s: HTTP");

  auto array_path = write("array.json", "[]");
  auto array = load_plugin_mcp_servers(array_path);
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().display(),
            array_path.string() + ": top-level settings value must be a JSON object");

  // Opening a directory as a file must fail with Io, which keeps read failures apart from the
  // harmless missing file.
  auto dir_error = load_plugin_mcp_servers(dir_);
  ASSERT_FALSE(dir_error.has_value());
  EXPECT_EQ(dir_error.error().kind, ConfigError::Kind::Io);
}

}  // namespace
}  // namespace runtime::config
