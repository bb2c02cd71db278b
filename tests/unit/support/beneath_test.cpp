#include "support/beneath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "../test_support/temp_dir.h"

namespace support::beneath {
namespace {

namespace fs = std::filesystem;
using velq_test::TempDir;

// <tmp>/ws the root, <tmp>/out outside it.
struct Tree {
  TempDir tmp;
  fs::path ws = tmp.path() / "ws";
  fs::path out = tmp.path() / "out";
  Tree() {
    fs::create_directories(ws / "a" / "b");
    fs::create_directories(out);
    tmp.write("ws/file", "x");
    fs::create_directory_symlink("a", ws / "inner");
    fs::create_directory_symlink(out, ws / "outer");
  }
};

class OpenDir : public testing::TestWithParam<Resolver> {};

// Both the openat2 path and the O_NOFOLLOW walk refuse every link on the
// way, whether it stays inside or not, and never climb out.
TEST_P(OpenDir, RefusesLinksAndClimbs) {
  const Tree t;
  const DirOptions plain{false, GetParam()};
  const DirOptions create{true, GetParam()};
  struct Case {
    const char* rel;
    bool create;
    int error;  // 0: opens
  };
  const std::vector<Case> cases = {
      {"", false, 0},
      {".", false, 0},
      {"a/b", false, 0},
      {"a/./b", false, 0},
      {"inner", false, ELOOP},
      {"inner/b", false, ELOOP},
      {"outer", false, ELOOP},
      {"a/../a", false, EXDEV},
      {"../ws", false, EXDEV},
      {"file/x", false, ENOTDIR},
      {"missing", false, ENOENT},
      {"new/deeper", true, 0},
      {"outer/new", true, ELOOP},
      {"a/b/c", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dir = open_dir(t.ws, c.rel, c.create ? create : plain);
    if (c.error == 0) {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_TRUE(fs::is_directory(t.ws / c.rel));
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().value(), c.error) << dir.error().message();
    }
  }
  EXPECT_TRUE(fs::is_empty(t.out));
  EXPECT_FALSE(open_dir(t.ws, t.ws / "a", plain));  // an absolute path is not below the root
}

INSTANTIATE_TEST_SUITE_P(Resolvers, OpenDir, testing::Values(Resolver::automatic, Resolver::walk));

TEST(Beneath, FilesInAFolderAreNeverReachedThroughALink) {
  const Tree t;
  t.tmp.write("out/secret", "secret");
  fs::create_symlink(t.out / "secret", t.ws / "a" / "to-secret");
  ASSERT_EQ(::mkfifo((t.ws / "a" / "fifo").c_str(), 0600), 0);
  auto dir = open_dir(t.ws, "a");
  ASSERT_TRUE(dir);

  auto through = read_file(dir->get(), "to-secret", 100);
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().value(), ELOOP);
  auto fifo = read_file(dir->get(), "fifo", 100);  // does not block
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().value(), EINVAL);
  auto folder = read_file(dir->get(), "b", 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().value(), EISDIR);
  EXPECT_EQ(read_file(dir->get(), "../file", 100).error().value(), EINVAL);

  EXPECT_EQ(rewrite_in_place(dir->get(), "to-secret", "owned").error().value(), ELOOP);
  // Replacing the link's name puts a file of its own there.
  ASSERT_TRUE(replace_file(dir->get(), "to-secret", "mine"));
  EXPECT_FALSE(fs::is_symlink(t.ws / "a" / "to-secret"));
  EXPECT_EQ(t.tmp.read("ws/a/to-secret"), "mine");
  EXPECT_EQ(t.tmp.read("out/secret"), "secret");

  fs::create_symlink(t.out / "secret", t.ws / "a" / "again");
  ASSERT_TRUE(remove_file(dir->get(), "again"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(t.ws / "a" / "again")));
  EXPECT_EQ(t.tmp.read("out/secret"), "secret");
}

TEST(Beneath, ReplaceKeepsModeBreaksHardLinksAndLeavesNoSibling) {
  const Tree t;
  const std::string path = t.tmp.write("ws/a/f.sh", "old");
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  ASSERT_EQ(::link(path.c_str(), (t.out / "other-name").c_str()), 0);
  auto dir = open_dir(t.ws, "a");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(replace_file(dir->get(), "f.sh", "new"));
  EXPECT_EQ(t.tmp.read("ws/a/f.sh"), "new");
  EXPECT_EQ(t.tmp.read("out/other-name"), "old");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_nlink, 1u);

  // A failed rename (onto a folder) removes the temporary sibling.
  EXPECT_FALSE(replace_file(dir->get(), "b", "x"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.ws / "a")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b", "f.sh"}));
}

// Links are resolved when the anchor is taken; a path inside the
// workspace whose links lead out is refused, and the anchor of every other
// path is "/".
TEST(Beneath, AnchorKeepsWorkspacePathsBeneathTheWorkspace) {
  const Tree t;
  fs::create_directory_symlink(t.ws, t.tmp.path() / "ws-alias");
  struct Case {
    fs::path path;
    fs::path workspace;
    int error;  // 0: anchored at `root`/`rel`
    fs::path root, rel;
  };
  const std::vector<Case> cases = {
      {t.ws / "a/b/f", t.ws, 0, t.ws, "a/b/f"},
      {t.ws / "inner/new/f", t.ws, 0, t.ws, "a/new/f"},
      {t.ws / "a/../file", t.ws, 0, t.ws, "file"},
      {t.tmp.path() / "ws-alias/a/f", t.ws, 0, t.ws, "a/f"},
      {t.ws / "a/f", t.tmp.path() / "ws-alias", 0, t.ws, "a/f"},
      {t.ws / "outer/f", t.ws, EXDEV, {}, {}},
      {t.ws / "a/../outer/f", t.ws, EXDEV, {}, {}},
      {t.ws / "outer/../a/f", t.ws, EXDEV, {}, {}},  // ".." after a link
      {t.ws / "../out/f", t.ws, 0, "/", (t.out / "f").relative_path()},
      {t.tmp.path() / "ws-alias/outer/f", t.ws, EXDEV, {}, {}},
      {t.out / "f", t.ws, 0, "/", (t.out / "f").relative_path()},
      {t.ws / "outer/f", "", 0, "/", (t.out / "f").relative_path()},
      {"inner/f", t.ws, 0, t.ws, "a/f"},
      {"outer/f", t.ws, EXDEV, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.native() + " in " + c.workspace.native());
    auto at = anchor_for(c.path, c.workspace);
    if (c.error == 0) {
      ASSERT_TRUE(at) << at.error().message();
      EXPECT_EQ(*at, (Anchor{c.root, c.rel}));
    } else {
      ASSERT_FALSE(at);
      EXPECT_EQ(at.error().value(), c.error);
    }
  }
}

// Whole-path reads and writes open no link on the way, make missing
// folders, and fall back to rewriting in place only where the folder takes
// no new file and the file has no other name.
TEST(Beneath, WholePathWritesAndTheirFallback) {
  const Tree t;
  ASSERT_TRUE(write_file_at({t.ws, "new/deeper/f"}, "made"));
  EXPECT_EQ(t.tmp.read("ws/new/deeper/f"), "made");
  EXPECT_EQ(*read_file_at({t.ws, "new/deeper/f"}, 100), "made");
  EXPECT_EQ(write_file_at({t.ws, "outer/f"}, "x").error().value(), ELOOP);
  EXPECT_EQ(read_file_at({t.ws, "inner/f"}, 100).error().value(), ELOOP);
  EXPECT_TRUE(fs::is_empty(t.out));

  const std::string locked = t.tmp.write("ws/locked/f", "old");
  t.tmp.write("ws/locked/g", "old");
  ASSERT_EQ(::link((t.ws / "locked/g").c_str(), (t.out / "g-elsewhere").c_str()), 0);
  ASSERT_EQ(::chmod((t.ws / "locked").c_str(), 0500), 0);
  if (::access((t.ws / "locked").c_str(), W_OK) == 0) GTEST_SKIP() << "running as root: no folder refuses a file";
  ASSERT_TRUE(write_file_at({t.ws, "locked/f"}, "new"));
  EXPECT_EQ(t.tmp.read("ws/locked/f"), "new");
  EXPECT_EQ(write_file_at({t.ws, "locked/g"}, "new").error().value(), EACCES);
  EXPECT_EQ(t.tmp.read("out/g-elsewhere"), "old");
  ASSERT_TRUE(remove_file_at({t.ws, "a/missing"}));
  ASSERT_TRUE(remove_file_at({t.ws, "missing/dir/f"}));
}

// What is made in a folder only its owner may enter (the memory folder, say)
// is the owner's alone; elsewhere the umask decides, and an existing file
// keeps its mode.
TEST(Beneath, NewFilesInAnOwnerOnlyFolderArePrivate) {
  const Tree t;
  const mode_t umask_was = ::umask(022);
  fs::create_directories(t.ws / "private");
  ASSERT_EQ(::chmod((t.ws / "private").c_str(), 0700), 0);
  const std::string kept = t.tmp.write("ws/private/kept.md", "old");
  ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
  struct Case {
    const char* rel;
    mode_t mode;
  };
  const Case cases[] = {
      {"private/new.md", 0600}, {"private/sub/deeper.md", 0600}, {"private/sub", 0700},
      {"private/kept.md", 0640}, {"a/open.md", 0644},            {"a/made/f.md", 0644},
      {"a/made", 0755},
  };
  for (const Case& c : cases) {
    if (fs::path(c.rel).extension() == ".md") {
      ASSERT_TRUE(write_file_at({t.ws, c.rel}, "text")) << c.rel;
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    struct stat st {};
    ASSERT_EQ(::stat((t.ws / c.rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
  }
  ::umask(umask_was);
}

}  // namespace
}  // namespace support::beneath
