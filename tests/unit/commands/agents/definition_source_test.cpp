/*
 * Checks how definition sources are named and how a list of root folders is built up. Several
 * sources share one id, label and report group, so the table pins which ones fall together. The
 * second test makes a real folder tree and pushes candidates into one vector; each push is judged
 * against what earlier pushes left there, so the order of calls decides which source a folder is
 * listed under.
 */
#include "commands/definition_source.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace commands {
namespace {

namespace fs = std::filesystem;

TEST(DefinitionSource, IdsLabelsAndGroupsAreShared) {
  struct Case {
    DefinitionSource source;
    const char* id;
    const char* label;
    DefinitionReportGroup group;
  };
  // The mapping is many to one: three project sources give "project_velq", for example, so an id
  // cannot be turned back into a single source.
  const Case cases[] = {
      {DefinitionSource::ProjectVelq, "project_velq", "Project roots", DefinitionReportGroup::ProjectRoots},
      {DefinitionSource::ProjectCodex, "project_velq", "Project roots", DefinitionReportGroup::ProjectRoots},
      {DefinitionSource::ProjectClaude, "project_velq", "Project roots", DefinitionReportGroup::ProjectRoots},
      {DefinitionSource::UserConfigHome, "user_velloq_config_home", "User config roots",
       DefinitionReportGroup::UserConfigRoots},
      {DefinitionSource::UserCodexHome, "user_velloq_config_home", "User config roots",
       DefinitionReportGroup::UserConfigRoots},
      {DefinitionSource::UserHome, "user_velq", "User home roots", DefinitionReportGroup::UserHomeRoots},
      {DefinitionSource::UserCodex, "user_velq", "User home roots", DefinitionReportGroup::UserHomeRoots},
      {DefinitionSource::UserClaude, "user_velq", "User home roots", DefinitionReportGroup::UserHomeRoots},
      {DefinitionSource::Plugin, "plugin", "Velloq plugin roots", DefinitionReportGroup::PluginRoots},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(definition_source_id(c.source), c.id);
    EXPECT_EQ(definition_source_label(c.source), c.label);
    EXPECT_EQ(definition_source_report_group(c.source), c.group);
    EXPECT_EQ(definition_source_json(c.source), (nlohmann::json{{"id", c.id}, {"label", c.label}}));
  }
}

TEST(DefinitionSource, PushUniqueRootDropsMissingAndRepeatedFolders) {
  // The process id keeps test processes running at the same time in separate folders; the
  // remove_all below clears leftovers of a run that had the same id.
  const fs::path base = fs::temp_directory_path() / ("velq-defroot-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "a" / "b");
  std::ofstream(base / "file") << "x";
  fs::create_directory_symlink(base / "a", base / "link");

  std::vector<DefinitionRoot> roots;
  push_unique_root(roots, DefinitionSource::ProjectVelq, base / "a");
  push_unique_root(roots, DefinitionSource::UserHome, base / "missing");
  // Existing is not enough: a regular file is dropped just like the missing path before it.
  push_unique_root(roots, DefinitionSource::UserHome, base / "file");
  // The same folder spelled with a doubled separator and "." components.
  push_unique_root(roots, DefinitionSource::UserHome, fs::path(base.string() + "//./a/."));
  // Lying inside a listed root does not make a folder a repeat, so "a/b" is kept next to "a".
  push_unique_root(roots, DefinitionSource::UserHome, base / "a" / "b");
  // A link to a listed folder is a different path: links are not resolved.
  push_unique_root(roots, DefinitionSource::UserCodex, base / "link");

  ASSERT_EQ(roots.size(), 3u);
  // The first push wins: "a" came again as UserHome, yet the entry still carries ProjectVelq.
  EXPECT_EQ(roots[0], (DefinitionRoot{DefinitionSource::ProjectVelq, base / "a"}));
  EXPECT_EQ(roots[1], (DefinitionRoot{DefinitionSource::UserHome, base / "a" / "b"}));
  EXPECT_EQ(roots[2], (DefinitionRoot{DefinitionSource::UserCodex, base / "link"}));
  fs::remove_all(base);
}

}  // namespace
}  // namespace commands
