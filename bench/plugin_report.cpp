// The registry report every runtime build asks for: plugin_registry_report
// over 20 installed plugins (registry file, bundled sync, discovery, every
// manifest loaded and validated), against the floor measured in the same
// run: reading installed.json and the 20 manifests and parsing each with
// nlohmann. Fails when the report takes more than 3x the floor.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "plugins/manager.h"

namespace {

namespace fs = std::filesystem;
constexpr int kPlugins = 20;

// A throwaway plugin home on disk. The constructor fills it, manager() hands out managers bound to
// it, and the destructor deletes it, so a Tree has to outlive the timed loop that reads its files.
struct Tree {
  fs::path root;
  Tree() {
    std::string templ = (fs::temp_directory_path() / "velq-bench-plugins-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, which is why it gets the string's own mutable
    // buffer.
    root = ::mkdtemp(templ.data());
    plugins::InstalledPluginRegistry registry;
    for (int i = 0; i < kPlugins; ++i) {
      const std::string name = "plugin" + std::to_string(i);
      const fs::path dir = root / "home/plugins/installed" / (name + "-external");
      fs::create_directories(dir / "bin");
      // The temporary stream closes at the end of the statement, so the script is on disk before
      // anything reads it. The hook and the tool in the manifest below both name this path.
      std::ofstream(dir / "bin/tool") << "#!/bin/sh\n";
      std::ofstream(dir / "plugin.json") << R"({"name": ")" << name
                                         << R"(", "version": "1.2.3", "description": "A plugin for the benchmark",
        "permissions": ["read", "execute"],
        "hooks": {"PreToolUse": ["./bin/tool"], "PostToolUse": ["echo done"]},
        "lifecycle": {"Init": ["echo init"], "Shutdown": ["echo bye"]},
        "tools": [{"name": "tool_)" << i << R"(", "description": "Runs the tool", "command": "./bin/tool",
                   "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}}}],
        "interface": {"display_name": "Plugin", "keywords": ["a", "b"]}, "skills": "skills"})";
      registry.plugins[name + "@external"] = {plugins::PluginKind::External, name + "@external", name, "1.2.3",
                                              "A plugin for the benchmark", dir,
                                              plugins::LocalPathSource{"/src/" + name}, 1, 1};
    }
    // Stored once, after every install directory exists. The floor later reads this same registry
    // from home/plugins/installed.json.
    manager().store_registry(registry);
  }
  ~Tree() { fs::remove_all(root); }
  plugins::PluginManager manager() const {
    plugins::PluginManagerConfig config;
    config.config_home = root / "home";
    // The constructor never creates this directory, so no bundled plugin from the machine can
    // change the count.
    config.bundled_root = root / "no-bundled";
    return plugins::PluginManager(config);
  }
};

// A file that cannot be opened gives an empty string, which the JSON parser then rejects by
// throwing.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void BM_PluginRegistryReportAgainstParseFloor(benchmark::State& state) {
  Tree tree;
  const auto manager = tree.manager();
  double report_seconds = 0, floor_seconds = 0;
  std::size_t plugins_seen = 0;
  for (auto _ : state) {
    for (int round = 0; round < 50; ++round) {
      // Report and floor alternate within each round, so a burst of other load on the machine
      // falls on both sums rather than on one side of the ratio.
      auto t = std::chrono::steady_clock::now();
      auto report = manager.plugin_registry_report();
      report_seconds += seconds_since(t);
      if (!report || !report->failures.empty()) {
        state.SkipWithError("the report failed");
        return;
      }
      plugins_seen = report->registry.plugins().size();

      t = std::chrono::steady_clock::now();
      auto registry = nlohmann::json::parse(slurp(tree.root / "home/plugins/installed.json"));
      std::size_t parsed = 0;
      for (const auto& [id, record] : registry["plugins"].items()) {
        const fs::path dir = record["install_path"].get<std::string>();
        // Each manifest has 9 top-level keys, so parsed ends at 180 for 20 plugins. The sum gives
        // the parses a result that is used.
        parsed += nlohmann::json::parse(slurp(dir / "plugin.json")).size();
      }
      floor_seconds += seconds_since(t);
      benchmark::DoNotOptimize(parsed);
    }
  }
  const double ratio = floor_seconds > 0 ? report_seconds / floor_seconds : 0;
  // Both times are totals over the 50 rounds, not means; the ratio is the same either way.
  state.counters["report_ms"] = report_seconds * 1000;
  state.counters["floor_ms"] = floor_seconds * 1000;
  state.counters["ratio"] = ratio;
  state.counters["plugins"] = static_cast<double>(plugins_seen);
  // The count is checked before the ratio, since a report that missed plugins would also look
  // fast. The expected value is 20 + 1 = 21.
  if (plugins_seen != kPlugins + 1) state.SkipWithError("the report does not hold the 20 plugins and the built-in one");
  else if (ratio > 3) state.SkipWithError("plugin_registry_report takes more than 3x the read-and-parse floor");
}
// One iteration is enough because the function repeats the work 50 times itself.
BENCHMARK(BM_PluginRegistryReportAgainstParseFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
