/*
 * Checks reading a whole file up to a byte limit, and reading just the start of a longer one,
 * against real filesystem entries. Each test fills its own temporary directory, calls a reader and
 * compares either the bytes or the returned error. Errors come back as values, so one table can
 * check kind, reason and full message together.
 */
#include "support/small_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../test_support/temp_dir.h"

namespace support {
namespace {

namespace fs = std::filesystem;

TEST(ReadSmallFile, RefusesWhatIsNotASmallRegularFileNamingThePath) {
  velq_test::TempDir dir;
  const std::string fifo = dir.str("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero");
  fs::create_symlink(dir / "nothing", dir / "dangling");
  fs::create_directory(dir / "folder");
  // One byte over the limit of 64 passed below, while "exact" sits on it: 65 bytes give too_large,
  // 64 are returned whole.
  dir.write("big", std::string(65, 'x'));
  dir.write("exact", std::string(64, 'x'));

  struct Case {
    const char* name;
    FileError::Kind kind;
    std::string reason;
  };
  const Case cases[] = {
      // A FIFO without a writer must not block the open.
      {"fifo", FileError::Kind::not_regular, "not a regular file (FIFO)"},
      {"zero", FileError::Kind::not_regular, "not a regular file (character device)"},
      {"folder", FileError::Kind::os, "Is a directory (os error 21)"},
      {"dangling", FileError::Kind::os, "No such file or directory (os error 2)"},
      {"missing", FileError::Kind::os, "No such file or directory (os error 2)"},
      {"big", FileError::Kind::too_large, "larger than 64 bytes, the limit for this file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_small_file(dir / c.name, 64);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().reason(), c.reason);
    // The operation is taken from the error itself, so this fixes the sentence and the path but
    // not which step failed.
    EXPECT_EQ(read.error().message(), "cannot " + read.error().operation + " " + dir.str(c.name) + ": " + c.reason);
  }
  EXPECT_TRUE(read_small_file(dir / "missing").error().missing());
  // The link itself exists, yet its absent target makes it count as missing.
  EXPECT_TRUE(read_small_file(dir / "dangling").error().missing());
  EXPECT_FALSE(read_small_file(dir / "fifo").error().missing());
  EXPECT_EQ(read_small_file(dir / "exact", 64).value(), std::string(64, 'x'));
}

TEST(ReadSmallFile, FollowsLinksToRegularFilesAndReadsFilesThatReportNoSize) {
  velq_test::TempDir dir;
  dir.write("real", "{\"a\": 1}");
  fs::create_symlink(dir / "real", dir / "link");
  EXPECT_EQ(read_small_file(dir / "link").value(), "{\"a\": 1}");
  // /proc files say 0 bytes and have more.
  auto status = read_small_file("/proc/self/status");
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // A reader that trusted the reported size would return empty text and fail here.
  EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(ReadFilePrefix, GivesTheFirstBytesOfALongerFile) {
  velq_test::TempDir dir;
  dir.write("f", "abcdef");
  EXPECT_EQ(read_file_prefix(dir / "f", 3).value(), "abc");
  // A limit past the end is no error: all six bytes come back.
  EXPECT_EQ(read_file_prefix(dir / "f", 100).value(), "abcdef");
  EXPECT_EQ(read_file_prefix("/dev/zero", 3).error().kind, FileError::Kind::not_regular);
}

}  // namespace
}  // namespace support
