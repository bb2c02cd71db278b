/*
 * Installs skills from a project folder into a registry folder and checks the results on disk. An
 * install resolves the source, derives an invocation name from the front matter, the folder or the
 * file, and copies into a folder of that name in the registry. Environment variables choose the
 * registry, so the fixture points VELLOQ_CONFIG_HOME at a scratch folder. Refusals are checked for
 * what they leave behind: existing content stays as it was, and a failed copy leaves no folder.
 */
#include "commands/skills_install.h"

#include <unistd.h>

#include "skills_fixture.h"

namespace skills_test {
namespace {

using commands::SkillIoErrorKind;

TEST(SkillInvocationName, Sanitize) {
  // Letters become lowercase and a run of blanks and slashes becomes one dash, while characters
  // such as `!` or an accented letter vanish without one. In `a - b` the dash is kept and the
  // blank on either side writes its own, giving `a---b`. Dots and dashes are trimmed from both
  // ends but kept inside. If nothing is left there is no name.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Code Review!", "code-review"},
      {"  //$$Deploy  ", "deploy"},
      {"a - b", "a---b"},
      {"a \t/\\ b", "a-b"},
      {"..--v1.2_x--..", "v1.2_x"},
      {"caf\xC3\xA9 au lait", "caf-au-lait"},
      {"\xC3\xA9\xC3\xA8", std::nullopt},
      {"!!!", std::nullopt},
      {"  / $ ", std::nullopt},
      {"$/x", "x"},  // the "/" left after the "$" writes no dash into an empty output
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(commands::sanitize_skill_invocation_name(in), out) << in;
}

class SkillInstall : public SkillsFixture {
 protected:
  void SetUp() override {
    SkillsFixture::SetUp();
    cwd_ = base_ / "proj";
    fs::create_directories(cwd_);
    ::setenv("VELLOQ_CONFIG_HOME", (base_ / "cfg").c_str(), 1);
    registry_ = base_ / "cfg" / "skills";
  }

  // Returns an empty string for a file that cannot be opened, so a match with text that is not
  // empty also proves the file exists.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  fs::path cwd_;
  fs::path registry_;
};

TEST_F(SkillInstall, FolderWithoutFrontMatterUsesTheFolderName) {
  skill(cwd_, "My Skill", "Do things");
  // A hidden file in a subfolder shows that the copy takes in more than SKILL.md.
  write(cwd_ / "My Skill" / "assets" / ".hidden", "h");
  auto installed = commands::install_skill("My Skill", cwd_);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(installed->invocation_name, "my-skill");
  EXPECT_EQ(installed->display_name, std::nullopt);
  EXPECT_EQ(installed->source, fs::canonical(cwd_ / "My Skill"));
  EXPECT_EQ(installed->registry_root, registry_);
  EXPECT_EQ(installed->installed_path, registry_ / "my-skill");
  EXPECT_EQ(read(registry_ / "my-skill" / "SKILL.md"), "Do things");
  EXPECT_EQ(read(registry_ / "my-skill" / "assets" / ".hidden"), "h");
  // The installed skill is found by discovery under its new name.
  EXPECT_TRUE(commands::resolve_skill_path_with_plugins(cwd_, "my-skill").has_value());
}

TEST_F(SkillInstall, FrontMatterNameAndItsFallback) {
  skill(cwd_, "folder", front("Code Review!"));
  // An absolute source does not depend on the working directory, here `base_`. The front matter
  // name wins over `folder`.
  auto named = commands::install_skill((cwd_ / "folder").string(), base_);  // absolute source
  ASSERT_TRUE(named.has_value()) << named.error().message;
  EXPECT_EQ(named->invocation_name, "code-review");
  EXPECT_EQ(named->display_name, "Code Review!");

  // `!!!` sanitizes to nothing, so the folder name is used to invoke the skill, while the display
  // name stays as written.
  skill(cwd_, "fallback", front("!!!"));
  auto fallback = commands::install_skill("fallback", cwd_);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->invocation_name, "fallback");
  EXPECT_EQ(fallback->display_name, "!!!");

  // Neither the front matter name nor the folder name leaves a usable character, so the install is
  // refused.
  skill(cwd_, "\xC3\xA9\xC3\xA8", front("???"));
  auto nothing = commands::install_skill("\xC3\xA9\xC3\xA8", cwd_);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().kind, SkillIoErrorKind::InvalidInput);
  EXPECT_EQ(nothing.error().message, "unable to derive an installable invocation name from '" +
                                         fs::canonical(cwd_ / "\xC3\xA9\xC3\xA8").string() + "'");
}

TEST_F(SkillInstall, MarkdownFileBecomesAFolderWithSkillMd) {
  // The ending is matched without regard to case; the stem gives the name and the content is
  // stored as SKILL.md.
  write(cwd_ / "notes.MD", "# notes");
  auto installed = commands::install_skill("notes.MD", cwd_);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(installed->invocation_name, "notes");
  EXPECT_EQ(read(registry_ / "notes" / "SKILL.md"), "# notes");
}

TEST_F(SkillInstall, NeverOverwrites) {
  write(cwd_ / "notes.md", "first");
  ASSERT_TRUE(commands::install_skill("notes.md", cwd_).has_value());
  // Different content makes an overwrite visible: the registry must still hold `first`.
  write(cwd_ / "notes.md", "second");
  auto again = commands::install_skill("notes.md", cwd_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, SkillIoErrorKind::AlreadyExists);
  EXPECT_EQ(again.error().message, "skill 'notes' is already installed at " + (registry_ / "notes").string());
  EXPECT_EQ(read(registry_ / "notes" / "SKILL.md"), "first");

  // A plain file in the place of the skill folder blocks the install too.
  write(registry_ / "plain", "a file");
  write(cwd_ / "plain.md", "");
  auto blocked = commands::install_skill("plain.md", cwd_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, SkillIoErrorKind::AlreadyExists);
  EXPECT_EQ(read(registry_ / "plain"), "a file");
}

TEST_F(SkillInstall, RejectedSources) {
  fs::create_directories(cwd_ / "empty");
  write(cwd_ / "notes.txt", "");
  // The byte FF is never valid in UTF-8, so the install fails even though the ending is right.
  write(cwd_ / "bad.md", "\xFF");
  const std::string empty = fs::canonical(cwd_ / "empty").string();
  const std::string txt = fs::canonical(cwd_ / "notes.txt").string();

  auto no_skill_md = commands::install_skill("empty", cwd_);
  ASSERT_FALSE(no_skill_md.has_value());
  EXPECT_EQ(no_skill_md.error().message, "skill directory '" + empty + "' must contain SKILL.md");
  auto not_markdown = commands::install_skill("notes.txt", cwd_);
  ASSERT_FALSE(not_markdown.has_value());
  EXPECT_EQ(not_markdown.error().message,
            "skill source '" + txt + "' must be a directory with SKILL.md or a markdown file");
  // No home expansion: "~" is a folder name under the working directory.
  auto tilde = commands::install_skill("~/skill", cwd_);
  ASSERT_FALSE(tilde.has_value());
  EXPECT_EQ(tilde.error().kind, SkillIoErrorKind::NotFound);
  EXPECT_FALSE(commands::install_skill("bad.md", cwd_).has_value());
  EXPECT_FALSE(fs::exists(registry_));  // nothing created by a refused install
}

TEST_F(SkillInstall, InstallRootChoice) {
  write(cwd_ / "a.md", "");
  ::unsetenv("VELLOQ_CONFIG_HOME");
  ::setenv("CODEX_HOME", (base_ / "codex").c_str(), 1);
  // Without VELLOQ_CONFIG_HOME the choice falls to CODEX_HOME, and after that to HOME. The same
  // file can be installed twice because the two registries are different folders.
  auto codex = commands::install_skill("a.md", cwd_);
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->registry_root, base_ / "codex" / "skills");

  ::unsetenv("CODEX_HOME");
  auto home = commands::install_skill("a.md", cwd_);
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(home->installed_path, home_ / ".orvane" / "velloq" / "skills" / "a");

  ::unsetenv("HOME");
  auto none = commands::install_skill("a.md", cwd_);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, SkillIoErrorKind::NotFound);
  EXPECT_EQ(none.error().message, "unable to resolve a skills install root; set VELLOQ_CONFIG_HOME or HOME");
}

TEST_F(SkillInstall, LinksInsideTheSkillFolder) {
  skill(cwd_, "linked", "x");
  write(base_ / "outside" / "data.txt", "data");
  // A link to a file is followed and its content copied, so the installed skill holds a regular
  // file of its own.
  fs::create_symlink(base_ / "outside" / "data.txt", cwd_ / "linked" / "data.txt");
  auto file_link = commands::install_skill("linked", cwd_);
  ASSERT_TRUE(file_link.has_value()) << file_link.error().message;
  EXPECT_FALSE(fs::is_symlink(registry_ / "linked" / "data.txt"));
  EXPECT_EQ(read(registry_ / "linked" / "data.txt"), "data");

  skill(cwd_, "dirlink", "x");
  // A link to a folder, unlike one to a file, makes the whole install fail.
  fs::create_directory_symlink(base_ / "outside", cwd_ / "dirlink" / "folder");
  auto dir_link = commands::install_skill("dirlink", cwd_);
  ASSERT_FALSE(dir_link.has_value());
  EXPECT_FALSE(fs::exists(registry_ / "dirlink"));  // the partial copy is removed
}

TEST_F(SkillInstall, UnreadableRootFailsDiscovery) {
  // The root user bypasses permission bits, so the folder would stay readable and the failure
  // could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const fs::path root = cwd_ / ".claude" / "skills";
  skill(root, "x");
  fs::permissions(root, fs::perms::none);
  auto loaded = commands::load_skills_from_roots(commands::discover_skill_roots_with_plugins(cwd_));
  // Access is given back before the ASSERT, which may return early. TearDown restores permissions
  // on `base_` alone and could not empty this folder otherwise.
  fs::permissions(root, fs::perms::owner_all);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_NE(loaded.error().message.find("os error"), std::string::npos);
}

}  // namespace
}  // namespace skills_test
