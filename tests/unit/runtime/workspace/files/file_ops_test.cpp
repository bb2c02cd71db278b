#include "runtime/workspace/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/write.h"
#include "runtime/session/fs_backend.h"
#include "../../../test_support/temp_dir.h"

namespace {

using namespace runtime::file_ops;
using runtime::fs_backend::StdFsBackend;
using velq_test::TempDir;

// The workspace of calls whose paths are all absolute and lie outside it.
const support::Workspace kElsewhere{"/nonexistent-workspace"};

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ReadFile, WindowsAndLineModel) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::uint64_t> offset, limit;
    std::string content;
    std::uint64_t num, start, total;
  };
  const std::string ten = "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n";
  const Case cases[] = {
      {"empty file", "", {}, {}, "", 0, 1, 0},
      {"crlf ends lines", "a\r\nb\n", {}, {}, "a\nb", 2, 1, 2},
      {"crlf runs and a last line without one", "\r\n\r\nab\r\r\ncd", {}, {}, "\n\nab\r\ncd", 4, 1, 4},
      {"lone cr stays", "a\rb", {}, {}, "a\rb", 1, 1, 1},
      {"single line feed is one empty line", "\n", {}, {}, "", 1, 1, 1},
      {"no final newline", "a\nb", {}, {}, "a\nb", 2, 1, 2},
      {"offset and limit", ten, 2, 3, "3\n4\n5", 3, 3, 10},
      {"offset at end", ten, 10, {}, "", 0, 11, 10},
      {"offset past end", ten, 99, 5, "", 0, 11, 10},
      {"limit zero", ten, 4, 0, "", 0, 5, 10},
      {"largest limit does not wrap", ten, 8, kMax, "9\n10", 2, 9, 10},
      {"whole file through a limit", "a\r\r\nb\r\n\n", 0, 3, "a\r\nb\n", 3, 1, 3},
      {"window of the same file", "a\r\r\nb\r\n\n", 0, 2, "a\r\nb", 2, 1, 3},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("f.txt", c.text);
    auto out = read_file(StdFsBackend{}, kElsewhere, path, c.offset, c.limit);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->content, c.content);
    EXPECT_EQ(out->num_lines, c.num);
    EXPECT_EQ(out->start_line, c.start);
    EXPECT_EQ(out->total_lines, c.total);
    EXPECT_EQ(out->file_path, path);
  }
}

TEST(ReadFile, RecordJsonKeysInOrder) {
  TempDir dir;
  const std::string path = dir.write("a.txt", "x\ny\n");
  auto out = read_file(StdFsBackend{}, kElsewhere, path, std::nullopt, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(json::dump(to_json(*out)),
            fmt::format(R"({{"type":"text","file":{{"filePath":"{}","content":"x\ny","numLines":2,"startLine":1,)"
                        R"("totalLines":2}}}})",
                        path));
}

// The record's text is written without a JSON tree; it is the very text
// the pretty dump of the tree gives, escapes included.
TEST(ReadFile, RecordTextIsThePrettyDump) {
  std::string tricky = "plain \"quoted\" back\\slash\ttab\x01\x1f\x7f caf\xc3\xa9 \xf0\x9f\x99\x82\r\n\b\f";
  for (int i = 0; i < 5; ++i) tricky += tricky;  // escapes at every offset of a word
  for (const std::string& content : {std::string(), std::string("x"), std::string("abcdefgh\n"), tricky}) {
    SCOPED_TRACE(content.size());
    ReadFileOutput out{"/w/\"odd\" name", content, 3, 1, 7};
    EXPECT_EQ(to_json_text(out), json::dump(to_json(out), json::Layout::pretty));
  }
}

TEST(ReadFile, Refusals) {
  TempDir dir;
  const std::string exact = dir.write("exact", std::string(kMaxFileBytes, 'a'));
  EXPECT_TRUE(read_file(StdFsBackend{}, kElsewhere, exact, std::nullopt, 1));

  struct Case {
    const char* name;
    std::string bytes;
    IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"one byte over the limit", std::string(kMaxFileBytes + 1, 'a'), IoErrorKind::invalid_data,
       "file is too large (10485761 bytes, max 10485760 bytes)"},
      {"zero byte at the very end", std::string("abc\0", 4), IoErrorKind::invalid_data, "file appears to be binary"},
      {"zero byte wins over bad UTF-8", std::string("\xff\0", 2), IoErrorKind::invalid_data,
       "file appears to be binary"},
      {"invalid UTF-8", "caf\xe9", IoErrorKind::invalid_data, "file is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = read_file(StdFsBackend{}, kElsewhere, dir.write("bad", c.bytes), std::nullopt, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().message, c.message);
  }
  auto missing = read_file(StdFsBackend{}, kElsewhere, dir.str("nope"), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
}

// FIFOs and devices are refused on the opened descriptor: a FIFO without a
// writer cannot hold the call, /dev/zero cannot fill memory.
TEST(ReadFile, OnlyRegularFiles) {
  TempDir dir;
  const std::string fifo = dir.str("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    auto out = read_file(StdFsBackend{}, kElsewhere, path, std::nullopt, std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, IoErrorKind::invalid_input);
    EXPECT_EQ(out.error().message, "not a regular file");
  }
  auto write = write_file(StdFsBackend{}, kElsewhere, fifo, "x");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message, "not a regular file");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  auto edit = edit_file(StdFsBackend{}, kElsewhere, fifo, "a", "b", false);
  ASSERT_FALSE(edit);
  EXPECT_EQ(edit.error().message, "not a regular file");
}

// The backend stops reading at the bound, whatever the file's size says.
TEST(ReadFile, BackendReadIsBoundedWhileReading) {
  TempDir dir;
  const std::string path = dir.write("f", std::string(100, 'x'));
  auto prefix = StdFsBackend{}.read_prefix(path, 10);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, std::string(10, 'x'));
  // /proc files report no size; the bound holds for them too.
  auto status = StdFsBackend{}.read_prefix("/proc/self/status", 5);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->size(), 5u);
}

TEST(ReadFile, RelativePathAndSymlinkResolveToTarget) {
  TempDir dir;
  const std::string target = dir.write("real/t.txt", "hi");
  std::filesystem::create_symlink(target, dir.path() / "link.txt");
  const support::Workspace cwd(dir.path());
  auto out = read_file(StdFsBackend{}, cwd, "link.txt", std::nullopt, std::nullopt);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->file_path, target);
}

TEST(WriteFile, CreatesFoldersAndReportsCreate) {
  TempDir dir;
  auto out = write_file(StdFsBackend{}, kElsewhere, dir.str("new/deep/f.txt"), "a\nb\n");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(dir.read("new/deep/f.txt"), "a\nb\n");
  EXPECT_EQ(out->file_path, dir.str("new/deep/f.txt"));
  EXPECT_EQ(json::dump(to_json(*out)),
            fmt::format(R"({{"type":"create","filePath":"{}","content":"a\nb\n","structuredPatch":[{{"oldStart":1,)"
                        R"("oldLines":0,"newStart":1,"newLines":2,"lines":["+a","+b"]}}],"originalFile":null,)"
                        R"("gitDiff":null}})",
                        out->file_path));
}

TEST(WriteFile, PreviousTextDecidesCreateOrUpdate) {
  TempDir dir;
  dir.write("bin", "\xff\xfe");
  auto over_binary = write_file(StdFsBackend{}, kElsewhere, dir.str("bin"), "text");
  ASSERT_TRUE(over_binary);
  EXPECT_EQ(over_binary->kind, WriteKind::create);
  EXPECT_EQ(over_binary->original_file, std::nullopt);

  dir.write("same", "x\ny");
  auto same = write_file(StdFsBackend{}, kElsewhere, dir.str("same"), "x\ny");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->kind, WriteKind::update);
  EXPECT_EQ(same->original_file, "x\ny");
  EXPECT_EQ(same->structured_patch[0].lines, (std::vector<std::string>{"-x", "-y", "+x", "+y"}));
}

TEST(WriteFile, ReplacesAtomicallyKeepingModeAndLinks) {
  TempDir dir;
  const std::string script = dir.write("run.sh", "#!/bin/sh\n");
  ::chmod(script.c_str(), 0750);
  std::filesystem::create_symlink(script, dir.path() / "alias.sh");
  auto out = write_file(StdFsBackend{}, kElsewhere, dir.str("alias.sh"), "#!/bin/sh\necho hi\n");
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->file_path, script);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "alias.sh"));
  EXPECT_EQ(dir.read("run.sh"), "#!/bin/sh\necho hi\n");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // No temporary sibling left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A file with a second hard link gets one of its own: the other name may
// lie outside the workspace and keeps its content. The mode stays;
// write_file and edit_file alike.
TEST(WriteFile, HardLinkedFileGetsItsOwn) {
  TempDir dir;
  const std::string path = dir.write("a.txt", "old\n");
  ::chmod(path.c_str(), 0640);
  const std::string other = dir.str("b.txt");
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);

  auto written = write_file(StdFsBackend{}, kElsewhere, path, "new\n");
  ASSERT_TRUE(written) << written.error().message;
  EXPECT_EQ(dir.read("a.txt"), "new\n");
  EXPECT_EQ(dir.read("b.txt"), "old\n");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::link(other.c_str(), path.c_str()), 0);
  auto edited = edit_file(StdFsBackend{}, kElsewhere, path, "old", "newer", false);
  ASSERT_TRUE(edited) << edited.error().message;
  EXPECT_EQ(dir.read("a.txt"), "newer\n");
  EXPECT_EQ(dir.read("b.txt"), "old\n");

  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

// Inside the workspace a write goes through no link that leads out of it,
// whichever way the path reaches the link; links that stay inside, and a
// path that names the outside file itself, write as before.
TEST(WriteFile, LinksOutOfTheWorkspaceAreNotWrittenThrough) {
  TempDir dir;
  const std::string outside = dir.write("out/f.txt", "outside");
  dir.write("ws/real/in.txt", "inside");
  std::filesystem::create_directory_symlink(dir.path() / "out", dir.path() / "ws" / "away");
  std::filesystem::create_symlink(outside, dir.path() / "ws" / "away.txt");
  std::filesystem::create_directory_symlink("real", dir.path() / "ws" / "here");
  const support::Workspace cwd(dir.path() / "ws");
  for (const char* path : {"away/f.txt", "away/new.txt", "away.txt", "real/../away/f.txt"}) {
    SCOPED_TRACE(path);
    auto w = write_file(StdFsBackend{}, cwd, path, "owned");
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, IoErrorKind::permission_denied);
    EXPECT_NE(w.error().message.find("leads out of the workspace through a symbolic link"), std::string::npos)
        << w.error().message;
    auto e = edit_file(StdFsBackend{}, cwd, path, "outside", "owned", false);
    if (std::string(path) != "away/new.txt") {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().kind, IoErrorKind::permission_denied);
    }
  }
  EXPECT_EQ(dir.read("out/f.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out" / "new.txt"));

  auto through_inner = write_file(StdFsBackend{}, cwd, "here/in.txt", "changed");
  ASSERT_TRUE(through_inner) << through_inner.error().message;
  EXPECT_EQ(through_inner->file_path, dir.str("ws/real/in.txt"));
  EXPECT_EQ(dir.read("ws/real/in.txt"), "changed");
  auto named = edit_file(StdFsBackend{}, cwd, outside, "outside", "named", false);
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(dir.read("out/f.txt"), "named");
}

TEST(WriteFile, TooLargeTouchesNothing) {
  TempDir dir;
  auto out = write_file(StdFsBackend{}, kElsewhere, dir.str("sub/big"), std::string(kMaxFileBytes + 1, 'x'));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(out.error().message, "content is too large (10485761 bytes, max 10485760 bytes)");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub"));
}

// A backend whose whole-file replacement fails, as a full disk would.
class FailingWrites final : public runtime::fs_backend::FsBackend {
 public:
  template <class T>
  using R = runtime::fs_backend::FsResult<T>;
  R<std::string> read(const std::string& p) const override { return std_.read(p); }
  R<void> write(const std::string& p, std::string_view b) const override { return std_.write(p, b); }
  R<void> append(const std::string& p, std::string_view b) const override { return std_.append(p, b); }
  R<void> delete_file(const std::string& p) const override { return std_.delete_file(p); }
  R<runtime::fs_backend::FsMetadata> stat(const std::string& p) const override { return std_.stat(p); }
  R<std::vector<runtime::fs_backend::FsDirEntry>> readdir(const std::string& p) const override {
    return std_.readdir(p);
  }
  bool exists(const std::string& p) const override { return std_.exists(p); }
  R<void> create_dir_all(const std::string& p) const override { return std_.create_dir_all(p); }
  R<void> rename(const std::string& a, const std::string& b) const override { return std_.rename(a, b); }
  R<std::string> canonicalize(const std::string& p) const override { return std_.canonicalize(p); }
  R<runtime::fs_backend::FsMetadata> symlink_metadata(const std::string& p) const override {
    return std_.symlink_metadata(p);
  }
  R<std::string> read_to_string(const std::string& p) const override { return std_.read_to_string(p); }
  R<void> write_atomic(const std::string&, std::string_view) const override {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }

 private:
  StdFsBackend std_;
};

TEST(WriteAndEdit, WriteFailureIsReportedAndFileKept) {
  TempDir dir;
  const std::string path = dir.write("f", "old");
  auto w = write_file(FailingWrites{}, kElsewhere, path, "new");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, IoErrorKind::other);
  EXPECT_EQ(w.error().message, "No space left on device (os error 28)");
  auto e = edit_file(FailingWrites{}, kElsewhere, path, "old", "new", false);
  ASSERT_FALSE(e);
  EXPECT_EQ(dir.read("f"), "old");
}

TEST(EditFile, Replacements) {
  struct Case {
    const char* name;
    std::string text, old_s, new_s;
    bool all;
    std::string result;
  };
  const Case cases[] = {
      {"first only", "word and word", "word", "WORD", false, "WORD and word"},
      {"all", "word and word", "word", "WORD", true, "WORD and WORD"},
      {"non-overlapping left to right", "aaaa", "aa", "b", true, "bb"},
      {"replacement holding the search text", "ab", "a", "aa", true, "aab"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("e.txt", c.text);
    auto out = edit_file(StdFsBackend{}, kElsewhere, path, c.old_s, c.new_s, c.all);
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(dir.read("e.txt"), c.result);
    EXPECT_EQ(out->original_file, c.text);
    EXPECT_EQ(out->replace_all, c.all);
  }
}

TEST(EditFile, RecordJsonKeysInOrder) {
  TempDir dir;
  const std::string path = dir.write("e.txt", "a\n");
  auto out = edit_file(StdFsBackend{}, kElsewhere, path, "a", "b", false);
  ASSERT_TRUE(out);
  EXPECT_EQ(json::dump(to_json(*out)),
            fmt::format(R"({{"filePath":"{}","oldString":"a","newString":"b","originalFile":"a\n",)"
                        R"("structuredPatch":[{{"oldStart":1,"oldLines":1,"newStart":1,"newLines":1,)"
                        R"("lines":["-a","+b"]}}],"userModified":false,"replaceAll":false,"gitDiff":null}})",
                        path));
}

TEST(EditFile, Refusals) {
  struct Case {
    const char* name;
    std::string old_s, new_s;
    IoErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {"equal strings", "x", "x", IoErrorKind::invalid_input, "old_string and new_string must differ"},
      {"empty old string", "", "y", IoErrorKind::invalid_input, "old_string must not be empty"},
      {"not present", "zzz", "y", IoErrorKind::not_found, "old_string not found in file"},
  };
  TempDir dir;
  const std::string path = dir.write("e.txt", "x marks");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = edit_file(StdFsBackend{}, kElsewhere, path, c.old_s, c.new_s, true);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind, c.kind);
    EXPECT_EQ(out.error().message, c.message);
    EXPECT_EQ(dir.read("e.txt"), "x marks");
  }
  // A missing file fails on the path before any string check.
  auto missing = edit_file(StdFsBackend{}, kElsewhere, dir.str("none"), "same", "same", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoErrorKind::not_found);
  // Not UTF-8: the backend's invalid-data error.
  auto binary = edit_file(StdFsBackend{}, kElsewhere, dir.write("b", "\xff"), "a", "b", false);
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().kind, IoErrorKind::invalid_data);
}

TEST(EditFile, KeepsMode) {
  TempDir dir;
  const std::string path = dir.write("x.sh", "echo a\n");
  ::chmod(path.c_str(), 0700);
  ASSERT_TRUE(edit_file(StdFsBackend{}, kElsewhere, path, "a", "b", false));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(MakePatch, EmptyTexts) {
  const auto hunks = make_patch("", "");
  ASSERT_EQ(hunks.size(), 1u);
  EXPECT_EQ(hunks[0], (StructuredPatchHunk{1, 0, 1, 0, {}}));
}

TEST(IoErrorFrom, CategoriesBySystemError) {
  EXPECT_EQ(io_error_from(std::make_error_code(std::errc::no_such_file_or_directory)).kind, IoErrorKind::not_found);
  EXPECT_EQ(io_error_from(std::make_error_code(std::errc::permission_denied)).kind, IoErrorKind::permission_denied);
  EXPECT_EQ(io_error_from(std::make_error_code(std::errc::operation_not_permitted)).kind,
            IoErrorKind::permission_denied);
  EXPECT_EQ(io_error_from(std::make_error_code(std::errc::file_exists)).kind, IoErrorKind::already_exists);
  EXPECT_EQ(io_error_from(std::make_error_code(std::errc::is_a_directory)).kind, IoErrorKind::other);
}

}  // namespace
