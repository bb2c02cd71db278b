// The settings readers: the input as each layered settings file and as the
// workspace's .mcp.json in turn, loaded as every command loads them (read,
// validated, merged, typed; the trust gate and the user's mode too).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz_support.h"
#include "runtime/config/config.h"

namespace {

namespace fs = std::filesystem;

struct Tree {
  fs::path home;  // the config home
  fs::path work;  // a project root
};

const Tree& tree() {
  static const Tree made = [] {
    std::string dir = (fs::temp_directory_path() / "velq-fuzz-settings-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    static fs::path root = dir;
    std::atexit([] { fs::remove_all(root); });
    Tree t{root / "home", root / "work"};
    fs::create_directories(t.home);
    fs::create_directories(t.work / ".git");
    fs::create_directories(t.work / ".orvane" / "velloq");
    return t;
  }();
  return made;
}

}  // namespace

VELQ_FUZZ_TARGET(settings) {
  const Tree& t = tree();
  const fs::path places[] = {t.home / "settings.json", t.home / "velq.json", t.work / ".velq.json",
                             t.work / ".orvane" / "velloq" / "settings.local.json", t.work / ".mcp.json"};
  const runtime::config::ConfigLoader loader(t.work, t.home);
  for (const fs::path& place : places) {
    {
      std::ofstream out(place, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    std::ostringstream warnings;
    (void)loader.load_with(warnings);
    (void)loader.user_permission_mode();
    fs::remove(place);
  }
  return 0;
}
