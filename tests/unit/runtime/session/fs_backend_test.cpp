/*
 * Runs one set of behaviour checks against a disk-backed and an in-memory file system through the
 * FsBackend interface, then checks links, relative paths and permissions on the disk-backed one
 * alone. A shared case gets a new backend from its factory and a temporary root of its own, which
 * SetUp creates through the backend if the backend cannot see it yet. Paths are built under that
 * root, so what one case writes does not reach the next. Some cases change the umask or the file
 * size limit for the whole process during a few calls, so they count on no other thread writing
 * files meanwhile.
 */
#include "runtime/session/fs_backend.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "test_util.h"

namespace runtime::fs_backend {
namespace {

using session_test::TempDir;

// The behaviour both backends must share, run against each.
struct BackendFactory {
  // Ends up in the test names, and FailedAtomicWriteKeepsOldContent compares it with "std" to
  // choose how it forces a failure.
  const char* name;
  // A factory rather than an instance, so that files left in a memory backend by one test are not
  // there for the next.
  std::function<std::shared_ptr<FsBackend>()> make;
};

class FsBackendContract : public ::testing::TestWithParam<BackendFactory> {
 protected:
  void SetUp() override {
    fs_ = GetParam().make();
    root_ = dir_.path();
    // The temporary directory is on the real disk, where the disk backend finds it. The memory
    // backend knows nothing of it and needs the same path made inside itself.
    if (!fs_->exists(root_)) {
      ASSERT_TRUE(fs_->create_dir_all(root_));
    }
  }
  std::string at(const std::string& name) const { return root_ + "/" + name; }

  TempDir dir_;
  std::string root_;
  std::shared_ptr<FsBackend> fs_;
};

TEST_P(FsBackendContract, AppendCreatesAndExtends) {
  // Appending no bytes must still create the file, so a backend may not return early on empty
  // input.
  ASSERT_TRUE(fs_->append(at("empty"), ""));
  EXPECT_TRUE(fs_->exists(at("empty")));
  EXPECT_EQ(fs_->stat(at("empty"))->len, 0u);

  ASSERT_TRUE(fs_->append(at("log"), "a\n"));
  ASSERT_TRUE(fs_->append(at("log"), "b\n"));
  EXPECT_EQ(*fs_->read(at("log")), "a\nb\n");
}

TEST_P(FsBackendContract, WriteTruncatesAndWriteAtomicReplaces) {
  ASSERT_TRUE(fs_->write(at("f"), "long old content"));
  // Shorter than the first content on purpose: without truncation the file would read "newg old
  // content".
  ASSERT_TRUE(fs_->write(at("f"), "new"));
  EXPECT_EQ(*fs_->read(at("f")), "new");
  ASSERT_TRUE(fs_->write_atomic(at("f"), "atomic"));
  EXPECT_EQ(*fs_->read(at("f")), "atomic");
  // The temporary sibling is gone after a successful write.
  auto entries = fs_->readdir(root_);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].name, "f");
}

TEST_P(FsBackendContract, FailedAtomicWriteKeepsOldContent) {
  ASSERT_TRUE(fs_->write(at("f"), "old"));
  if (std::string_view(GetParam().name) == "std") {
    // A file size limit below the new content fails the temporary's write
    // halfway, whatever the temporary is called.
    struct rlimit saved {};
    // The limit holds for the whole process, so it is saved first. Only the soft value is lowered,
    // because raising that again up to the unchanged hard limit needs no privilege.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit tiny = saved;
    // Two bytes are allowed and "new content" has eleven. The file holding "old" is already
    // written and is not affected by the limit.
    tiny.rlim_cur = 2;
    // Writing past the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write call returns an error instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The result is kept and checked once the limit and the signal handler are restored, since a
    // failure message going to a file would run into the same limit.
    const bool written = fs_->write_atomic(at("f"), "new content").has_value();
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(written);
    // The half-written temporary went with the failure.
    auto entries = fs_->readdir(root_);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].name, "f");
  } else {
    // A directory in the temporary sibling's place makes the write fail.
    ASSERT_TRUE(fs_->create_dir_all(at("f.tmp." + std::to_string(::getpid()))));
    // The directory blocks the write as long as write_atomic names its temporary from the target,
    // ".tmp." and the process id. Change both together.
    EXPECT_FALSE(fs_->write_atomic(at("f"), "new"));
  }
  EXPECT_EQ(*fs_->read(at("f")), "old");
}

TEST_P(FsBackendContract, FailedRenameLeavesNoTemporarySibling) {
  // A directory at the target makes the rename fail after the write.
  ASSERT_TRUE(fs_->create_dir_all(at("d")));
  EXPECT_FALSE(fs_->write_atomic(at("d"), "new"));
  // Keep this name in step with the one write_atomic uses, since exists is false for any name that
  // was never made.
  EXPECT_FALSE(fs_->exists(at("d.tmp." + std::to_string(::getpid()))));
}

TEST_P(FsBackendContract, CreateNewPrivateClaimsANameOnce) {
  ASSERT_TRUE(fs_->create_new_private(at("s.jsonl")));
  EXPECT_EQ(fs_->stat(at("s.jsonl"))->len, 0u);
  // A second claim must fail with file_exists instead of opening the file, so that of two callers
  // wanting one name just one gets it.
  auto again = fs_->create_new_private(at("s.jsonl"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  ASSERT_TRUE(fs_->create_private_dir_all(at("p/q")));
  EXPECT_TRUE(fs_->stat(at("p/q"))->is_dir);
}

TEST_P(FsBackendContract, WriteAtomicCreatesNoParents) {
  // The missing parent is reported and not made, so a caller has to create directories before
  // writing.
  auto r = fs_->write_atomic(at("missing/f"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
}

TEST_P(FsBackendContract, DirectoriesAndErrors) {
  ASSERT_TRUE(fs_->create_dir_all(at("a/b/c")));
  ASSERT_TRUE(fs_->create_dir_all(at("a/b/c")));  // existing: fine
  EXPECT_TRUE(fs_->stat(at("a/b"))->is_dir);

  ASSERT_TRUE(fs_->write(at("file"), "x"));
  EXPECT_FALSE(fs_->create_dir_all(at("file/sub")));  // prefix is a file
  EXPECT_FALSE(fs_->delete_file(at("a")));            // a directory
  // Listing a plain file must be an error; an empty list would look like an empty directory.
  auto listing = fs_->readdir(at("file"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error(), std::errc::not_a_directory);

  EXPECT_FALSE(fs_->canonicalize(at("nope")));
  EXPECT_FALSE(fs_->exists(at("nope")));
  EXPECT_EQ(fs_->stat(at("nope")).error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(fs_->read(at("nope")).error(), std::errc::no_such_file_or_directory);

  ASSERT_TRUE(fs_->delete_file(at("file")));
  EXPECT_FALSE(fs_->exists(at("file")));
}

TEST_P(FsBackendContract, RenameReplacesTarget) {
  ASSERT_TRUE(fs_->write(at("from"), "1"));
  ASSERT_TRUE(fs_->write(at("to"), "2"));
  ASSERT_TRUE(fs_->rename(at("from"), at("to")));
  EXPECT_FALSE(fs_->exists(at("from")));
  EXPECT_EQ(*fs_->read(at("to")), "1");
  // The source went with the first rename, so the same call has nothing left to move.
  EXPECT_FALSE(fs_->rename(at("from"), at("to")));
}

TEST_P(FsBackendContract, ReadToStringRejectsInvalidUtf8) {
  // The byte FF occurs in no valid UTF-8. The raw read returns it as it is, while the text read
  // refuses the whole file.
  ASSERT_TRUE(fs_->write(at("bad"), "ok\xFF"));
  EXPECT_TRUE(fs_->read(at("bad")));
  EXPECT_EQ(fs_->read_to_string(at("bad")).error(), std::errc::illegal_byte_sequence);
  ASSERT_TRUE(fs_->write(at("good"), "caf\xC3\xA9"));
  EXPECT_EQ(*fs_->read_to_string(at("good")), "caf\xC3\xA9");
}

TEST_P(FsBackendContract, ReaddirNamesAndKinds) {
  ASSERT_TRUE(fs_->write(at("f"), ""));
  ASSERT_TRUE(fs_->create_dir_all(at("d")));
  auto entries = fs_->readdir(root_);
  ASSERT_TRUE(entries);
  // Sorted first so that the indexes below do not depend on the order of the listing.
  std::sort(entries->begin(), entries->end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "d");
  EXPECT_TRUE((*entries)[0].is_dir);
  EXPECT_EQ((*entries)[1].name, "f");
  EXPECT_FALSE((*entries)[1].is_dir);
}

INSTANTIATE_TEST_SUITE_P(
    Backends, FsBackendContract,
    ::testing::Values(BackendFactory{"std", [] { return std::make_shared<StdFsBackend>(); }},
                      BackendFactory{"memory", [] { return std::make_shared<MemoryFsBackend>(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What only a real file system has: links, relative paths, permissions.
TEST(StdFsBackendTest, SymbolicLinks) {
  TempDir dir;
  StdFsBackend fs;
  ASSERT_TRUE(fs.write(dir / "file", "x"));
  ASSERT_TRUE(fs.create_dir_all(dir / "sub"));
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "dirlink").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);

  // stat describes the target and symlink_metadata the link itself, so one path gives is_file in
  // the first and is_symlink in the second.
  auto followed = fs.stat(dir / "link");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->is_file);
  EXPECT_FALSE(followed->is_symlink);
  auto own = fs.symlink_metadata(dir / "link");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_symlink);
  EXPECT_FALSE(own->is_file);

  // The link is there but exists follows it, and the target was never created.
  EXPECT_FALSE(fs.exists(dir / "dangling"));

  auto entries = fs.readdir(dir.path());
  ASSERT_TRUE(entries);
  for (const FsDirEntry& e : *entries) {
    EXPECT_EQ(e.is_dir, e.name == "sub") << e.name;  // a link to a directory is not a directory
  }
  // These are file, sub, link, dirlink and dangling: a link without a target is listed too.
  EXPECT_EQ(entries->size(), 5u);

  auto canonical_link = fs.canonicalize(dir / "dirlink");
  auto canonical_dir = fs.canonicalize(dir / "sub");
  ASSERT_TRUE(canonical_link);
  // Both sides are canonical because the path of the temporary directory may itself run through
  // links.
  EXPECT_EQ(*canonical_link, *canonical_dir);
}

TEST(StdFsBackendTest, CanonicalizeRelativeGivesAbsolute) {
  StdFsBackend fs;
  auto c = fs.canonicalize(".");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, std::filesystem::current_path().string());
}

TEST(StdFsBackendTest, ExistsInsideUnreadableDirectoryIsFalse) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  TempDir dir;
  StdFsBackend fs;
  ASSERT_TRUE(fs.create_dir_all(dir / "locked"));
  ASSERT_TRUE(fs.write(dir / "locked/f", "x"));
  // Mode 0 takes away search permission, so looking up the file inside fails and exists must turn
  // that error into false. The mode is put back afterwards so that the tree can be removed.
  ASSERT_EQ(::chmod((dir / "locked").c_str(), 0), 0);
  EXPECT_FALSE(fs.exists(dir / "locked/f"));
  ::chmod((dir / "locked").c_str(), 0755);
}

TEST(StdFsBackendTest, AppendedFileGetsDefaultPermissions) {
  TempDir dir;
  StdFsBackend fs;
  // A fixed umask makes the expected mode independent of the environment: 0666 without the bits of
  // 022 is 0644.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(fs.append(dir / "new", "x"));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Keeps the setuid, setgid and sticky bits as well, so a match with 0700 also shows that those are
// clear.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(StdFsBackendTest, PrivateFilesAndFoldersStayPrivate) {
  TempDir dir;
  StdFsBackend fs;
  // With 022 an ordinary file ends up readable by all, as "open" does with 0644, so 0600 and 0700
  // below must come from the private calls and not from the umask.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(fs.create_private_dir_all(dir / "a/b"));
  ASSERT_TRUE(fs.create_new_private(dir / "a/b/s.jsonl"));
  ASSERT_TRUE(fs.write_atomic(dir / "a/b/s.jsonl", "{}\n"));  // the replacement keeps 0600
  ASSERT_TRUE(fs.write_atomic(dir / "open", "x"));
  ::mkdir((dir / "wide").c_str(), 0755);
  ASSERT_TRUE(fs.create_private_dir_all(dir / "wide"));  // an existing leaf is narrowed
  ::umask(old);
  // "a" was made on the way to "a/b", so the private mode must reach created parents as well as
  // the leaf.
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
  EXPECT_EQ(mode_of(dir / "a/b/s.jsonl"), 0600u);
  EXPECT_EQ(mode_of(dir / "open"), 0644u);
  EXPECT_EQ(mode_of(dir / "wide"), 0700u);
  EXPECT_FALSE(fs.create_private_dir_all(dir / "open/x"));
}

}  // namespace
}  // namespace runtime::fs_backend
