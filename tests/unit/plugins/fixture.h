// The plugin tests' temporary directory (the shared one), a file reader and a
// config home with a manager over it.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "plugins/manager.h"

#include "../test_support/temp_dir.h"

namespace plugins_test {

using velq_test::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A config home and a bundled root in one temporary directory; the manager's
// warnings are kept for the tests that check them.
struct PluginHome {
  TempDir dir;
  std::vector<std::string> warnings;
  plugins::PluginManager manager(std::map<std::string, bool> enabled = {},
                                 std::vector<std::filesystem::path> external = {}) {
    plugins::PluginManagerConfig config;
    config.config_home = dir.path() / "home";
    config.bundled_root = dir.path() / "bundled";
    config.enabled_plugins = std::move(enabled);
    config.external_directories = std::move(external);
    return plugins::PluginManager(config, [this](const std::string& text) { warnings.push_back(text); });
  }
  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path installed() const { return home() / "plugins/installed"; }
  std::filesystem::path registry_file() const { return home() / "plugins/installed.json"; }
  std::filesystem::path settings() const { return home() / "settings.json"; }
  // A plugin folder under src/ holding just a manifest.
  std::filesystem::path source(const std::string& name, const std::string& version = "1.0") const {
    return std::filesystem::path(
               dir.write("src/" + name + "/plugin.json",
                         R"({"name": ")" + name + R"(", "version": ")" + version + R"(", "description": "d"})"))
        .parent_path();
  }
};

}  // namespace plugins_test
