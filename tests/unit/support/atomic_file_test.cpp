/*
 * Checks that a file is replaced in one step, with the right permission bits and with no temporary
 * left beside it, and that old temporaries of dead writers are cleared away. The helpers read
 * permission bits, list a directory and set file times back, since the sweep goes by name, writer
 * and age. The write tests also cover links, failures and the sweep that comes with a target's
 * first write. The last test checks the process start time, against which a temporary's age can be
 * judged.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

#include "../test_support/temp_dir.h"

namespace support {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  // The structure starts zeroed, so a path that cannot be read gives mode 0 and fails the
  // comparison. The mask keeps the permission bits with setuid, setgid and sticky, and drops the
  // file type.
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Directory order is unspecified, so the names go into a set that can be compared directly with
// the expected one.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the modification time `age` back from now.
void age(const fs::path& p, std::chrono::seconds by) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  // Access and modification times are both set, and the call below does not follow links, so a
  // link's own time would change and not its target's.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WriteFileAtomically, ReplacesTheFileAndKeepsOrSetsItsBits) {
  velq_test::TempDir dir;
  const fs::path target = dir / "settings.json";
  ASSERT_TRUE(write_file_atomically(target, "one").has_value());
  EXPECT_EQ(dir.read("settings.json"), "one");
  ::chmod(target.c_str(), 0640);
  // With no mode in the options, the new file must take over the 0640 set on the old one; an
  // explicit mode, as in the third write, wins over the existing bits.
  ASSERT_TRUE(write_file_atomically(target, "two").has_value());
  EXPECT_EQ(dir.read("settings.json"), "two");
  EXPECT_EQ(mode_of(target), 0640u);
  AtomicWriteOptions owner_only;
  owner_only.mode = 0600;
  ASSERT_TRUE(write_file_atomically(target, "three", owner_only).has_value());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"settings.json"}));
}

TEST(WriteFileAtomically, WritesThroughALinkOnlyWhenAsked) {
  velq_test::TempDir dir;
  dir.write("real.json", "old");
  fs::create_symlink(dir / "real.json", dir / "link.json");
  AtomicWriteOptions through;
  through.through_link = true;
  ASSERT_TRUE(write_file_atomically(dir / "link.json", "new", through).has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(dir.read("real.json"), "new");
  // Without through_link the link itself is replaced by a regular file, so real.json still holds
  // "new" from the write before.
  ASSERT_TRUE(write_file_atomically(dir / "link.json", "own").has_value());
  EXPECT_FALSE(fs::is_symlink(dir / "link.json"));
  EXPECT_EQ(dir.read("real.json"), "new");
}

TEST(WriteFileAtomically, AFailedWriteLeavesNoTemporaryAndNamesTheTarget) {
  velq_test::TempDir dir;
  // A directory in the way: the rename fails after the temporary was written.
  fs::create_directory(dir / "taken");
  dir.write("taken/inside", "x");
  auto written = write_file_atomically(dir / "taken", "bytes");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().operation, "replace");
  EXPECT_EQ(written.error().path, dir / "taken");
  EXPECT_NE(written.error().message().find("cannot replace " + dir.str("taken") + ": "), std::string::npos)
      << written.error().message();
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"taken"}));

  // Here the parent folder is missing, so the failure comes earlier, and the message says "cannot
  // write" where the blocked rename said "cannot replace".
  auto no_folder = write_file_atomically(dir / "missing" / "f.json", "bytes");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_EQ(no_folder.error().message(),
            "cannot write " + dir.str("missing/f.json") + ": No such file or directory (os error 2)");
}

TEST(SweepStaleTemporaries, RemovesOnlyOldTemporariesOfTheTargetWhoseWriterIsGone) {
  velq_test::TempDir dir;
  const fs::path target = dir / "crons.json";
  // A pid that is surely not running: above the kernel's largest.
  const std::string gone = "4194305";
  // The parent process is used as the live writer because it is a running process other than the
  // test itself.
  const std::string live = std::to_string(::getppid());
  // The last two names carry no process id that could be looked up, yet they are expected to go
  // once they are old.
  const std::set<std::string> stale = {"crons.json.tmp-" + gone + "-0", "crons.json.tmp." + gone, "crons.json.tmp",
                                       "crons.json.tmp-3f2a9c01d4e5b6a7"};
  const std::set<std::string> kept = {
      "crons.json.tmp-" + live + "-3",  // its writer still runs
      "crons.json.bak",                 // not a temporary name
      "crons.json.tmp-12-x",            // not one of velq's forms
      "other.json.tmp-" + gone + "-0",  // another target's
  };
  for (const auto& name : stale) dir.write(name, "partial");
  for (const auto& name : kept) dir.write(name, "partial");
  // Everything written so far becomes an hour old. Without this step the files would be newer than
  // the process and the sweep would have to keep them all.
  for (const auto& name : names_in(dir.path())) age(dir / name, std::chrono::hours(1));
  // Written after this process started: a live writer's, whatever its name.
  dir.write("crons.json.tmp-" + gone + "-9", "fresh");
  fs::create_directory(dir / ("crons.json.tmp-" + gone + "-7"));
  // The directory is aged as well, so its survival is due to its type and not to a recent time.
  age(dir / ("crons.json.tmp-" + gone + "-7"), std::chrono::hours(1));

  sweep_stale_temporaries(target);
  std::set<std::string> expected = kept;
  expected.insert("crons.json.tmp-" + gone + "-9");
  expected.insert("crons.json.tmp-" + gone + "-7");  // a directory is nobody's temporary
  EXPECT_EQ(names_in(dir.path()), expected);
}

TEST(WriteFileAtomically, TheFirstWriteOfATargetSweepsItsLeftovers) {
  velq_test::TempDir dir;
  dir.write("a.json.tmp-4194305-0", "partial");
  age(dir / "a.json.tmp-4194305-0", std::chrono::hours(1));
  // The scratch directory makes this path new to the process, so this is its first write and no
  // explicit sweep call is needed.
  ASSERT_TRUE(write_file_atomically(dir / "a.json", "{}").has_value());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"a.json"}));
}

TEST(ProcessStartTime, LiesBeforeNowAndAfterBoot) {
  auto start = process_start_time();
  ASSERT_TRUE(start.has_value());
  const auto now = std::chrono::system_clock::now();
  EXPECT_LE(*start, now);
  // The one-year limit is a coarse check that would catch a start time counted from the wrong
  // origin, such as 1970.
  EXPECT_GT(*start, now - std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace support
