#pragma once

// A scratch file system for the skills tests: a temporary folder holding a
// fake home directory and a project tree, with the skill-related
// environment variables saved, cleared and restored around each test.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace skills_test {

namespace fs = std::filesystem;

class SkillsFixture : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {"HOME", "VELLOQ_CONFIG_HOME", "CODEX_HOME", "CLAUDE_CONFIG_DIR"};

  void SetUp() override {
    for (const char* var : kVars) {
      const char* value = std::getenv(var);
      saved_.emplace_back(var, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(var);
    }
    std::string tmpl = (fs::temp_directory_path() / "velq-skills-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base_ = fs::path(tmpl);
    home_ = base_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
  }

  void TearDown() override {
    for (const auto& [var, value] : saved_) {
      if (value) {
        ::setenv(var, value->c_str(), 1);
      } else {
        ::unsetenv(var);
      }
    }
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  // Writes `content` to `path`, creating its folders.
  static void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  // A SKILL.md folder named `folder` in `root`.
  static void skill(const fs::path& root, const std::string& folder, const std::string& content = "") {
    write(root / folder / "SKILL.md", content);
  }

  static std::string front(const std::string& name, const std::string& description = "") {
    std::string text = "---\nname: " + name + "\n";
    if (!description.empty()) text += "description: " + description + "\n";
    return text + "---\nBody\n";
  }

  fs::path base_;
  fs::path home_;
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

}  // namespace skills_test
