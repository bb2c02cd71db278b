/*
 * Pins the text and JSON answers of the MCP command, the edits it makes to the project settings
 * file, and the merging of plugin servers into configured ones. Handler tests build a throwaway
 * workspace, write settings into it and call the handlers, which return a report or an error text.
 * Renderer tests pass a hand-built server map straight in and fix the exact wording, so the
 * routing test can simply compare with renderer output. The main edit test is one sequence on a
 * single file: each step starts from what the previous step left, so its order matters.
 */
#include "commands/mcp_command.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../../test_support/temp_dir.h"
#include "plugins/load_outcome.h"
#include "runtime/config/config.h"

namespace commands {
namespace {

namespace fs = std::filesystem;
namespace cfg = runtime::config;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A workspace and a config home of its own, removed afterwards.
class Workspace {
 public:
  // The member dir_ is constructed before this body runs, so both paths already have a root to
  // hang from.
  Workspace() {
    fs::create_directories(cwd());
    fs::create_directories(home());
  }
  fs::path root() const { return dir_.path(); }
  fs::path cwd() const { return root() / "work"; }
  fs::path home() const { return root() / "home"; }
  // Asks the code under test for the location, so the tests follow it if the settings file moves.
  fs::path settings() const { return mcp_project_settings_path(cwd()); }
  // Replaces the whole file and makes missing parent folders. The unnamed stream closes at the end
  // of its statement, so the text is on disk before the next call reads it.
  void write(const fs::path& path, std::string_view text) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  // Returns the content unchanged, for exact comparison. A file that cannot be opened gives an
  // empty string, so absence has to be tested with fs::exists instead.
  std::string read(const fs::path& path) const {
    std::ifstream in(path);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Builds a new loader for each call, so a test can rewrite the settings between two reports
  // without meeting state held by an earlier loader.
  cfg::ConfigLoader loader() const { return cfg::ConfigLoader(cwd(), home()); }
  // Runs the text handler on this workspace. A nullopt argument stands for the bare command, and a
  // null plugin pointer for no plugin outcome at all.
  std::expected<std::string, std::string> text(const std::optional<std::string>& args,
                                               const plugins::PluginLoadOutcome* plugins = nullptr) const {
    return render_mcp_report_for(loader(), cwd(), args, plugins);
  }
  // The same call through the JSON handler, so a test can put one argument text through both.
  std::expected<nlohmann::json, std::string> json(const std::optional<std::string>& args,
                                                  const plugins::PluginLoadOutcome* plugins = nullptr) const {
    return render_mcp_report_json_for(loader(), cwd(), args, plugins);
  }

 private:
  velq_test::TempDir dir_;
};

// Wraps a transport config in the two layers a server map stores. User scope is the default, so
// the fixtures name a scope only where it differs.
cfg::ScopedMcpServerConfig scoped(cfg::McpServerConfig::Value value, cfg::ConfigSource scope = cfg::ConfigSource::User) {
  return cfg::ScopedMcpServerConfig{scope, cfg::McpServerConfig{std::move(value)}};
}

// Expected texts come from the renderers themselves, so this test fails only when an argument
// reaches the wrong report, not when the wording changes.
TEST(McpCommandRouting, ArgumentTextsReachTheirReports) {
  const Workspace w;
  const std::string list = render_mcp_summary_report(w.cwd(), {}, {});
  // A null server pointer is how the renderer is told that the name was not found.
  const std::string not_configured = render_mcp_server_report(w.cwd(), "x", nullptr, nullptr);
  struct Case {
    std::optional<std::string> args;
    std::string expected;
  };
  // Blanks around the argument are ignored. Plain help drops what follows it, so "help x" gives
  // the general usage, while help after a subcommand keeps only that word: "show x --help" becomes
  // "show". Text with a missing or surplus word comes back whole, as "show a b" does. In the
  // add-json case, help stands where the server name would be and still counts as a request for
  // help.
  const Case cases[] = {
      {std::nullopt, list},
      {"", list},
      {"  list  ", list},
      {"help", render_mcp_usage(std::nullopt)},
      {"-h", render_mcp_usage(std::nullopt)},
      {"help x", render_mcp_usage(std::nullopt)},
      {"show", render_mcp_usage("show")},
      {"show a b", render_mcp_usage("show a b")},
      {"show x --help", render_mcp_usage("show")},
      {"list --help", render_mcp_usage("list")},
      {"list a", render_mcp_usage("list a")},
      {"enable x", render_mcp_usage("enable x")},
      {"disable x", render_mcp_usage("disable x")},
      {"serve", render_mcp_usage("serve")},
      {"add-json help {}", render_mcp_usage("add-json")},
      {"remove --help", render_mcp_usage("remove")},
      {"show x", not_configured},
  };
  for (const Case& c : cases) {
    auto got = w.text(c.args);
    // Stops before the dereference below when the handler failed. The streamed message is
    // evaluated only on failure, so error() is not called on a result that holds a value.
    ASSERT_TRUE(got.has_value()) << c.args.value_or("<none>") << ": " << got.error();
    EXPECT_EQ(*got, c.expected) << c.args.value_or("<none>");
  }

  // Failures: the usage lines of the edits, and the edits' own errors.
  EXPECT_EQ(w.text("add-json").error(), "usage: /mcp add-json <name> <json>");
  // A name without JSON gets the same usage line as no name at all.
  EXPECT_EQ(w.text("add-json n").error(), "usage: /mcp add-json <name> <json>");
  EXPECT_EQ(w.text("remove").error(), "usage: /mcp remove <name>");
  // Split at single blanks: two of them give an empty name and "n 42" as
  // the JSON text.
  EXPECT_THAT(w.text("add-json  n 42").error(), StartsWith("invalid JSON: "));
  // The failed edits above must not have created the settings file as a side effect.
  EXPECT_FALSE(fs::exists(w.settings()));

  // The JSON handler follows the same routes: words after help are dropped, so the unexpected
  // field is null here, while surplus words after show are reported in full.
  EXPECT_EQ(*w.json("help x"), render_mcp_usage_json(std::nullopt));
  EXPECT_EQ((*w.json("show a b"))["unexpected"], "show a b");
  EXPECT_EQ(w.json("remove").error(), "usage: /mcp remove <name>");
}

TEST(McpCommandReports, UsageText) {
  // Every line fits an 80-column terminal.
  std::istringstream lines(render_mcp_usage(std::nullopt));
  // The size is counted in bytes, which equals columns as long as the usage text stays plain
  // ASCII.
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
  // The unexpected text is shown as one piece in the last row, including its blank.
  EXPECT_EQ(render_mcp_usage("x y"),
            "MCP\n"
            "  Usage            /mcp [ACTION]\n"
            "  Direct CLI       velq mcp [ACTION]; velq mcp serve serves the built-in tools\n"
            "  Actions          list|show|add-json|remove|reconnect|enable|disable|help\n"
            "  Sources          .orvane/velloq/settings.json,\n"
            "                   .orvane/velloq/settings.local.json\n"
            "\n"
            "  Subcommands\n"
            "    list                    List all configured MCP servers\n"
            "    show <server>           Show details for a specific server\n"
            "    add-json <name> <json>  Add a server from JSON config\n"
            "    remove <name>           Remove a configured server\n"
            "    reconnect <server>      Reconnect a running server (stop + fresh init)\n"
            "    enable <server>         Re-enable a disabled server\n"
            "    disable <server>        Disable a server (shutdown + prevent respawn)\n"
            "  Unexpected       x y");
  // The compact dump has its keys in sorted order. With no argument the unexpected field is still
  // present, as null, so a reader of the JSON can rely on the key.
  EXPECT_EQ(render_mcp_usage_json(std::nullopt).dump(),
            R"({"action":"help","kind":"mcp","unexpected":null,"usage":{"direct_cli":"velq mcp )"
            R"([list|show|add-json|remove|reconnect|enable|disable|help]","slash_command":"/mcp )"
            R"([list|show|add-json|remove|reconnect|enable|disable|help]","sources":[".orvane/velloq/settings.json",)"
            R"(".orvane/velloq/settings.local.json"]}})");
}

// One server of every transport, a long name and a plugin server.
cfg::McpServerMap every_transport() {
  // Servers are added in no particular order; the reports below expect them sorted by name.
  cfg::McpServerMap servers;
  // TOKEN is listed before A on purpose, since the reports must show the names sorted as "A,
  // TOKEN". The value "secret" is a marker that the list test searches for. The final 2500 is the
  // tool timeout in milliseconds.
  servers.emplace("alpha", scoped(cfg::McpStdioServerConfig{"node", {"s.js", "--x"}, {{"TOKEN", "secret"}, {"A", "b"}},
                                                             std::nullopt, 2500}));
  servers.emplace("bare", scoped(cfg::McpStdioServerConfig{"srv", {}, {}, std::nullopt, std::nullopt},
                                 cfg::ConfigSource::Project));
  cfg::McpSseServerConfig sse;
  sse.url = "https://sse.example/mcp";
  // An OAuth block with no fields set is not the same as no OAuth: the text report says "enabled"
  // and the JSON holds an object of nulls.
  sse.oauth = cfg::McpOAuthConfig{};
  servers.emplace("events", scoped(sse, cfg::ConfigSource::Local));
  cfg::McpHttpServerConfig http;
  http.url = "https://http.example/mcp";
  // Given in unsorted order, with "hidden" in both values, so one fixture covers the sorting of
  // header names and the withholding of header values.
  http.headers = {{"X-Key", "hidden"}, {"Authorization", "Bearer hidden"}};
  http.headers_helper = "print-headers";
  // The false at the end must show up as "xaa=false", which keeps it apart from an unset value.
  http.oauth = cfg::McpOAuthConfig{"cid", 8080, "https://meta", false};
  servers.emplace("web", scoped(http));
  servers.emplace("socket", scoped(cfg::McpWebSocketServerConfig{"wss://ws.example", {}, std::nullopt}));
  servers.emplace("embedded", scoped(cfg::McpSdkServerConfig{"sdk-one"}));
  servers.emplace("proxied", scoped(cfg::McpManagedProxyServerConfig{"https://proxy.example", "px-1"}));
  // At 25 characters this name overflows the 16-character name column. The row must then keep one
  // blank before the transport and not cut the name.
  servers.emplace("a-server-with-a-long-name", scoped(cfg::McpStdioServerConfig{"long", {}, {}, {}, {}}));
  // Nothing in the entry itself says that a plugin supplied it; the reports learn that from a
  // separate argument.
  servers.emplace("fromplugin", scoped(cfg::McpStdioServerConfig{"/p/run", {}, {}, {}, {}}, cfg::ConfigSource::Local));
  return servers;
}

TEST(McpCommandReports, ListTextAndJson) {
  // Maps a server name to the plugin that supplied it. Names that are not in the map get no plugin
  // mark in the list.
  const McpPluginSources sources{{"fromplugin", "tools@external"}};
  EXPECT_EQ(render_mcp_summary_report("/w", every_transport(), sources),
            "MCP\n"
            "  Working directory /w\n"
            "  Configured servers 9\n"
            "\n"
            "  a-server-with-a-long-name stdio         user    long\n"
            "  alpha            stdio         user    node s.js --x\n"
            "  bare             stdio         project srv\n"
            "  embedded         sdk           user    sdk-one\n"
            "  events           sse           local   https://sse.example/mcp\n"
            "  fromplugin       stdio         local   /p/run  [Velloq plugin tools@external]\n"
            "  proxied          managed-proxy user    px-1 (https://proxy.example)\n"
            "  socket           ws            user    wss://ws.example\n"
            "  web              http          user    https://http.example/mcp");
  // With no servers, the blank line and the rows give way to a single sentence, while the count of
  // 0 stays.
  EXPECT_EQ(render_mcp_summary_report("/w", {}, {}),
            "MCP\n  Working directory /w\n  Configured servers 0\n  No MCP servers configured.");

  const nlohmann::json list = render_mcp_summary_report_json("/w", every_transport(), sources);
  EXPECT_EQ(list["configured_servers"], 9);
  const auto& servers = list["servers"];
  ASSERT_EQ(servers.size(), 9u);
  // Finds a record by name, so the checks do not depend on positions in the array. A missing name
  // is recorded as a failure and yields a null value, so the remaining checks still run.
  auto record = [&](std::string_view name) {
    for (const auto& s : servers)
      if (s["name"] == name) return s;
    ADD_FAILURE() << "no record " << name;
    return nlohmann::json();
  };
  // Only the names of environment variables are listed, and the nested objects have their keys
  // sorted as well.
  EXPECT_EQ(record("alpha").dump(),
            R"({"details":{"args":["s.js","--x"],"command":"node","env_keys":["A","TOKEN"],"tool_call_timeout_ms":2500},)"
            R"("name":"alpha","scope":{"id":"user","label":"user"},"summary":"node s.js --x",)"
            R"("transport":{"id":"stdio","label":"stdio"}})");
  // An unset timeout is written as null, not left out.
  EXPECT_EQ(record("bare")["details"].dump(),
            R"({"args":[],"command":"srv","env_keys":[],"tool_call_timeout_ms":null})");
  // Shows the empty OAuth block: the object is there and its four fields are null.
  EXPECT_EQ(record("events")["details"].dump(),
            R"({"header_keys":[],"headers_helper":null,"oauth":{"auth_server_metadata_url":null,)"
            R"("callback_port":null,"client_id":null,"xaa":null},"url":"https://sse.example/mcp"})");
  EXPECT_EQ(record("web")["details"].dump(),
            R"({"header_keys":["Authorization","X-Key"],"headers_helper":"print-headers","oauth":)"
            R"({"auth_server_metadata_url":"https://meta","callback_port":8080,"client_id":"cid","xaa":false},)"
            R"("url":"https://http.example/mcp"})");
  // The web socket details have no "oauth" key at all, unlike the sse and http ones.
  EXPECT_EQ(record("socket")["details"].dump(), R"({"header_keys":[],"headers_helper":null,"url":"wss://ws.example"})");
  EXPECT_EQ(record("embedded")["details"].dump(), R"({"name":"sdk-one"})");
  // The summary puts the proxy id first and the URL in brackets, while the details keep the two
  // apart.
  EXPECT_EQ(record("proxied")["summary"], "px-1 (https://proxy.example)");
  EXPECT_EQ(record("proxied")["details"].dump(), R"({"id":"px-1","url":"https://proxy.example"})");
  EXPECT_EQ(record("fromplugin")["plugin_source"], "tools@external");
  // For a server that no plugin supplied the key is absent, not null, so a reader has to test for
  // its presence.
  EXPECT_FALSE(record("alpha").contains("plugin_source"));
  // Values of headers and environment variables never appear.
  EXPECT_THAT(list.dump(), ::testing::Not(HasSubstr("hidden")));
  EXPECT_THAT(list.dump(), ::testing::Not(HasSubstr("secret")));
}

TEST(McpCommandReports, ShowTextPerTransport) {
  const auto servers = every_transport();
  const std::string plugin = "tools@external";
  struct Case {
    std::string name;
    const std::string* plugin;
    std::string rows;  // after the title and the working directory
  };
  // The first three rows are common to the transports and the rest depend on the kind. The plugin
  // row, when there is one, sits between the two groups. The OAuth row joins the fields that are
  // set and falls back to "enabled" when none is; the web socket report has no such row.
  const Case cases[] = {
      {"alpha", nullptr,
       "  Name              alpha\n  Scope             user\n  Transport         stdio\n"
       "  Command           node\n  Args              s.js --x\n  Env keys          A, TOKEN\n"
       "  Tool timeout      2500 ms"},
      {"bare", nullptr,
       "  Name              bare\n  Scope             project\n  Transport         stdio\n"
       "  Command           srv\n  Args              <none>\n  Env keys          <none>\n"
       "  Tool timeout      <default>"},
      {"events", nullptr,
       "  Name              events\n  Scope             local\n  Transport         sse\n"
       "  URL               https://sse.example/mcp\n  Header keys       <none>\n  Header helper     <none>\n"
       "  OAuth             enabled"},
      {"web", nullptr,
       "  Name              web\n  Scope             user\n  Transport         http\n"
       "  URL               https://http.example/mcp\n  Header keys       Authorization, X-Key\n"
       "  Header helper     print-headers\n"
       "  OAuth             client_id=cid, callback_port=8080, metadata_url=https://meta, xaa=false"},
      {"socket", nullptr,
       "  Name              socket\n  Scope             user\n  Transport         ws\n"
       "  URL               wss://ws.example\n  Header keys       <none>\n  Header helper     <none>"},
      {"embedded", nullptr,
       "  Name              embedded\n  Scope             user\n  Transport         sdk\n  SDK name          sdk-one"},
      {"proxied", nullptr,
       "  Name              proxied\n  Scope             user\n  Transport         managed-proxy\n"
       "  URL               https://proxy.example\n  Proxy id          px-1"},
      {"fromplugin", &plugin,
       "  Name              fromplugin\n  Scope             local\n  Transport         stdio\n"
       "  Velloq plugin     tools@external\n  Command           /p/run\n  Args              <none>\n"
       "  Env keys          <none>\n  Tool timeout      <default>"},
  };
  for (const Case& c : cases) {
    // The at() call throws for a name that is not in the fixture, so a mistyped case cannot slip
    // through as a "not configured" report.
    EXPECT_EQ(render_mcp_server_report("/w", c.name, &servers.at(c.name), c.plugin),
              "MCP\n  Working directory /w\n" + c.rows)
        << c.name;
  }
  EXPECT_EQ(render_mcp_server_report("/w", "nope", nullptr, nullptr),
            "MCP\n  Working directory /w\n  Result            server `nope` is not configured");
  // A missing server is still a complete report: "found" is false and a message takes the place of
  // the "server" object.
  EXPECT_EQ(render_mcp_server_report_json("/w", "nope", nullptr, nullptr).dump(),
            R"({"action":"show","found":false,"kind":"mcp","message":"server `nope` is not configured",)"
            R"("server_name":"nope","working_directory":"/w"})");
  // When found, the record sits under "server" and carries the plugin's id.
  const auto found = render_mcp_server_report_json("/w", "fromplugin", &servers.at("fromplugin"), &plugin);
  EXPECT_EQ(found["found"], true);
  EXPECT_EQ(found["server"]["plugin_source"], plugin);
}

TEST(McpCommandEdits, AddAndRemoveRewriteTheProjectFile) {
  const Workspace w;
  const std::string path = w.settings().string();
  // No file yet: the directory and a file with the one entry.
  EXPECT_EQ(*add_mcp_server(w.cwd(), "n", R"({"url": "http://x"})"),
            "MCP server Added\n  Server           n\n  Config file      " + path);
  // Pins the file format: two blanks per level and no newline at the end.
  EXPECT_EQ(w.read(w.settings()), "{\n  \"mcpServers\": {\n    \"n\": {\n      \"url\": \"http://x\"\n    }\n  }\n}");

  // Other members stay; keys come out sorted; an existing name is replaced whole.
  w.write(w.settings(), R"({"zeta": {"é": "ü"}, "mcpServers": {"n": {"command": "a", "args": ["x"]}}, "alpha": [], "f": 1.5})");
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(*add_mcp_server(w.cwd(), "n", R"({"command": "b"})"),
            "MCP server Updated\n  Server           n\n  Config file      " + path);
  // Text outside ASCII is written as it is, not as escapes, and 1.5 keeps its form. The old "args"
  // are gone because the entry was replaced, not merged.
  EXPECT_EQ(w.read(w.settings()),
            "{\n  \"alpha\": [],\n  \"f\": 1.5,\n  \"mcpServers\": {\n    \"n\": {\n      \"command\": \"b\"\n    }\n  "
            "},\n  \"zeta\": {\n    \"é\": \"ü\"\n  }\n}");
  // The mode was set to 0600 before the edit. A file created afresh would usually be readable by
  // others too, so this notices a rewrite that loses the mode.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the rewrite keeps the file's mode";

  // Removing the last server leaves an empty object.
  EXPECT_EQ(*remove_mcp_server(w.cwd(), "n"),
            "MCP server removed\n  Server           n\n  Config file      " + path);
  EXPECT_THAT(w.read(w.settings()), HasSubstr("\"mcpServers\": {}"));
  // A second removal is an error, not a silent success.
  EXPECT_EQ(remove_mcp_server(w.cwd(), "n").error(), "MCP server `n` not found in " + path);

  // Nothing is written on a refused edit.
  const std::string array_servers = R"({"mcpServers": []})";
  w.write(w.settings(), array_servers);
  const std::string entry = R"({"command": "a"})";
  // The two edits treat an array here differently: adding needs an object to write into and
  // complains about the type, while removing just reports that the name is not there.
  EXPECT_EQ(add_mcp_server(w.cwd(), "n", entry).error(), "mcpServers must be an object");
  EXPECT_EQ(remove_mcp_server(w.cwd(), "n").error(), "MCP server `n` not found in " + path);
  EXPECT_EQ(w.read(w.settings()), array_servers);
  w.write(w.settings(), "[1]");
  // A file can be valid JSON and still be refused, because members can only be added to an object.
  EXPECT_EQ(add_mcp_server(w.cwd(), "n", entry).error(), "settings.json root must be an object");
  w.write(w.settings(), "{oops");
  EXPECT_THAT(add_mcp_server(w.cwd(), "n", entry).error(), StartsWith("failed to parse " + path + ": "));
  // The file is still broken here, yet the error is about the argument: the new entry's JSON is
  // checked before the settings file is parsed.
  EXPECT_THAT(add_mcp_server(w.cwd(), "n", "{").error(), StartsWith("invalid JSON: "));
  EXPECT_EQ(w.read(w.settings()), "{oops");

  fs::remove(w.settings());
  // Adding creates a missing file, but removing reports it as an error.
  EXPECT_EQ(remove_mcp_server(w.cwd(), "n").error(), "no settings file found at " + path);

  // Through the JSON handler.
  auto added = w.json("add-json demo {\"command\": \"node\"}");
  ASSERT_TRUE(added.has_value()) << added.error();
  // The JSON answer carries the same text as the direct call under "result", with the server name
  // and the path repeated as fields of their own.
  EXPECT_EQ(added->dump(), nlohmann::json({{"kind", "mcp"},
                                           {"action", "add-json"},
                                           {"server", "demo"},
                                           {"result", "MCP server Added\n  Server           demo\n  Config file      " + path},
                                           {"config_file", path}})
                               .dump());
  // The JSON argument has a blank after its colon, so this also shows that the text after the name
  // is kept together and not split further.
  EXPECT_THAT(w.read(w.settings()), HasSubstr("\"command\": \"node\""));
  // Words after the name are ignored by remove, whereas show answers them with the usage text.
  EXPECT_EQ(w.json("remove demo extra")->at("server"), "demo");
  // Confirms that the call above, despite its extra word, really removed the entry.
  EXPECT_EQ(w.json("remove demo").error(), "MCP server `demo` not found in " + path);
}

TEST(McpCommandHandlers, ListAndShowOverTheSettings) {
  const Workspace w;
  // A file in the config home, not in the workspace, so the handlers have to find this server
  // through the loader.
  w.write(w.home() / "settings.json", R"({"mcpServers": {"demo": {"command": "node", "env": {"TOKEN": "x"}}}})");
  auto text = w.text("show demo");
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_THAT(*text, HasSubstr("\n  Env keys          TOKEN\n"));
  auto list = w.json(std::nullopt);
  ASSERT_TRUE(list.has_value()) << list.error();
  EXPECT_EQ((*list)["configured_servers"], 1);
  EXPECT_EQ((*list)["status"], "ok");
  // After a clean load the key is still there as null, so readers can test one field in both
  // outcomes.
  EXPECT_TRUE((*list)["config_load_error"].is_null());
  auto missing = w.json("show nope");
  EXPECT_EQ((*missing)["found"], false);
  // An unknown name does not affect the status, which tells whether the settings loaded, not
  // whether the server was found.
  EXPECT_EQ((*missing)["status"], "ok");

  // A server in the workspace's own file is listed even while the
  // workspace is not trusted (nothing starts it from here).
  ASSERT_TRUE(add_mcp_server(w.cwd(), "mine", R"({"command": "srv"})").has_value());
  // The scope column says "project" because the entry came from the workspace's settings file.
  EXPECT_THAT(*w.text("list"), HasSubstr("\n  mine             stdio         project srv"));
}

TEST(McpCommandHandlers, SettingsLoadErrorDegradesTheReports) {
  const Workspace w;
  // The JSON breaks off after the colon, so parsing fails before there is a single server to list.
  w.write(w.settings(), "{\"mcpServers\": ");
  auto list = w.text("list");
  // A load error does not make the call fail. The handler returns a report, and the problem is
  // described inside it.
  ASSERT_TRUE(list.has_value());
  EXPECT_THAT(*list, StartsWith("Config load error\n  Status           fail\n  Summary          runtime config failed "
                                "to load; reporting partial MCP view\n  Details          "));
  EXPECT_THAT(*list, HasSubstr("\n  Hint             `velq doctor` classifies config parse errors; fix the listed "
                               "field and rerun\n\nMCP\n  Working directory "));
  // The normal list still follows the error block. Without plugins there is nothing left to show,
  // hence the count of 0.
  EXPECT_THAT(*list, ::testing::EndsWith("\n  Configured servers 0\n  No MCP servers configured."));
  auto show = w.text("show demo");
  // For show, the summary names the server asked for, since whether it is configured cannot be
  // told without the settings.
  EXPECT_THAT(*show, StartsWith("Config load error\n  Status           fail\n  Summary          runtime config failed "
                                "to load; cannot resolve `demo`\n  Details          "));

  auto json_list = w.json("list");
  EXPECT_EQ((*json_list)["status"], "degraded");
  // The field that is null after a clean load now holds the error as a string.
  EXPECT_TRUE((*json_list)["config_load_error"].is_string());
  EXPECT_EQ((*json_list)["configured_servers"], 0);
  auto json_show = w.json("show demo");
  EXPECT_EQ((*json_show)["status"], "degraded");
  EXPECT_EQ((*json_show)["server"], "demo");
  // "found" is left out, not set to false: with the settings unreadable, neither answer would be
  // true. Readers have to look at "status" first.
  EXPECT_FALSE(json_show->contains("found"));

}

// add-json stores only what the settings loader will read back: anything
// else would break every later run in that directory.
TEST(McpCommandEdits, AddJsonRefusesWhatTheLoaderWouldRefuse) {
  const Workspace w;
  struct Case {
    const char* json;
    const char* error_part;  // empty: accepted
  };
  // Refusals come in three kinds: a value that is not an object, a required field that is missing,
  // empty or of the wrong type, and an unknown type name. A URL of blanks counts as empty. The
  // last three cases are accepted, and the second of them shows that a URL alone is enough without
  // a type.
  const Case cases[] = {
      {"42", "needs a JSON object with \"command\" (stdio) or \"url\" (remote)"},
      {"[1,2]", "needs a JSON object"},
      {"null", "needs a JSON object"},
      {"\"srv\"", "needs a JSON object"},
      {"{}", "command"},
      {R"({"args": ["x"]})", "command"},
      {R"({"command": ""})", "empty"},
      {R"({"command": 7})", "command"},
      {R"({"type": "sse"})", "url"},
      {R"({"type": "http", "url": "  "})", "empty"},
      {R"({"type": "carrier-pigeon", "command": "x"})", "unsupported MCP server type"},
      {R"({"command": "srv", "args": "not-a-list"})", "args"},
      {R"({"command": "srv", "args": ["--stdio"], "env": {"K": "v"}})", ""},
      {R"({"url": "https://example.test/mcp"})", ""},
      {R"({"type": "ws", "url": "ws://127.0.0.1:1"})", ""},
  };
  for (const Case& c : cases) {
    // Each case starts without a settings file. Otherwise an entry stored by an earlier case would
    // make the check that nothing was written fail.
    fs::remove_all(w.cwd() / ".orvane");
    auto added = add_mcp_server(w.cwd(), "bad", c.json);
    // An empty C string starts with its terminator, so this picks out the accepted cases.
    if (*c.error_part == '\0') {
      EXPECT_TRUE(added.has_value()) << c.json << ": " << added.error();
      // What was stored loads: the show report finds it, not a load error.
      EXPECT_THAT(*w.text("show bad"), HasSubstr("\n  Name              bad\n")) << c.json;
      // The checks below are for refusals and would read an error that an accepted case does not
      // hold.
      continue;
    }
    ASSERT_FALSE(added.has_value()) << c.json << " was accepted";
    // The message has to name the server as well as the reason, which the next check looks for.
    EXPECT_THAT(added.error(), HasSubstr("MCP server `bad`")) << c.json;
    EXPECT_THAT(added.error(), HasSubstr(c.error_part)) << c.json;
    EXPECT_FALSE(fs::exists(w.settings())) << c.json << ": nothing is written";
  }

  // An existing file is left byte for byte as it was, and the handlers
  // report the refusal as a failure.
  const std::string before = R"({"mcpServers": {"ok": {"command": "srv"}}, "model": "m"})";
  // The text is compact and has an unrelated "model" member, so even a rewrite that changed
  // nothing but the layout would show up in the final comparison.
  w.write(w.settings(), before);
  EXPECT_THAT(w.text("add-json bad [1,2]").error(), HasSubstr("needs a JSON object"));
  EXPECT_THAT(w.json(R"(add-json bad {"args":["x"]})").error(), HasSubstr("command"));
  EXPECT_EQ(w.read(w.settings()), before);
}

// Fills in the id, the enabled flag and the list of MCP files, and leaves the other fields at
// their defaults. A plugin may bring several files.
plugins::LoadedPlugin loaded_plugin(std::string id, std::vector<fs::path> files, bool enabled = true) {
  plugins::LoadedPlugin plugin;
  plugin.id = std::move(id);
  plugin.summary.enabled = enabled;
  plugin.mcp_server_paths = std::move(files);
  return plugin;
}

TEST(McpCommandMerge, ConfiguredServersAndEarlierPluginsWin) {
  const Workspace w;
  const fs::path first = w.root() / "first.json";
  const fs::path second = w.root() / "second.json";
  const fs::path broken = w.root() / "broken.json";
  // The two plugin files have different shapes: this one puts its servers under "mcpServers", the
  // next has them directly at the root. Both forms must be read.
  w.write(first, R"({"mcpServers": {"shared": {"command": "first"}, "configured": {"command": "plugin"}}})");
  w.write(second, R"({"shared": {"command": "second"}, "only-second": {"command": "two"}})");
  w.write(broken, "{");
  plugins::PluginLoadOutcome outcome;
  // The disabled plugin comes first and offers the same file as the last one. If it were counted,
  // "shared" would run "second" and "only-second" would be credited to the wrong plugin. The
  // second plugin lists its broken file first, to show that a bad file does not stop the good one
  // after it.
  outcome.plugins = {loaded_plugin("off@external", {second}, false),
                     loaded_plugin("one@external", {broken, first}),
                     loaded_plugin("two@external", {second})};

  cfg::McpServerMap configured;
  configured.emplace("configured", scoped(cfg::McpStdioServerConfig{"mine", {}, {}, {}, {}}));
  const MergedMcpServers merged = merge_plugin_mcp_servers(configured, &outcome);
  // Five definitions from the configured map and the enabled plugins come down to three names:
  // "configured" and "shared" are each defined twice, and "only-second" once.
  ASSERT_EQ(merged.servers.size(), 3u);
  EXPECT_EQ(merged.servers.at("configured").config.stdio()->command, "mine");
  EXPECT_EQ(merged.servers.at("shared").config.stdio()->command, "first");
  // Plugin files state no scope, so the merge gives their servers the Local one.
  EXPECT_EQ(merged.servers.at("shared").scope, cfg::ConfigSource::Local);
  // "configured" is missing here although a plugin defines it too, because the user's own entry
  // won and nothing from the plugin was used.
  EXPECT_EQ(merged.plugin_sources,
            (McpPluginSources{{"only-second", "two@external"}, {"shared", "one@external"}}));

  // Without a plugin outcome the configured servers come back unchanged.
  EXPECT_EQ(merge_plugin_mcp_servers(configured, nullptr).servers, configured);

  // With a settings load error only the plugin servers remain, so the
  // plugin's "configured" is no longer shadowed.
  w.write(w.settings(), "{");
  auto list = w.json("list", &outcome);
  // The three are "configured", "only-second" and "shared". Sorting by name puts "configured" at
  // index 0 for the checks below.
  EXPECT_EQ((*list)["configured_servers"], 3);
  EXPECT_EQ((*list)["servers"][0]["name"], "configured");
  EXPECT_EQ((*list)["servers"][0]["plugin_source"], "one@external");
}

}  // namespace
}  // namespace commands
