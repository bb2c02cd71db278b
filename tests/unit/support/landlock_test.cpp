#include "support/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../test_support/temp_dir.h"
#include "support/process.h"

namespace support::landlock {
namespace {

namespace fs = std::filesystem;
using velq_test::TempDir;

#define SKIP_WITHOUT_LANDLOCK() \
  if (kernel_abi() == 0) GTEST_SKIP() << "the kernel offers no Landlock; confinement is not tested here"

// A workspace and a temp directory that may be written, and a directory
// beside them that may not; the test's own temp root holds all three, and
// the confinements below name only the first two.
struct Trees {
  TempDir root;
  fs::path ws = root / "ws";
  fs::path tmp = root / "tmp";
  fs::path outside = root / "outside";
  Trees() {
    for (const auto& dir : {ws, tmp, outside}) fs::create_directories(dir);
  }
  Confinement confinement(int abi_limit = 0) const { return Confinement{{ws, tmp}, abi_limit}; }
};

// Runs `body` on a thread of its own confined by `confinement` (a confined
// thread stays so: the test's others are untouched). False when the
// kernel would not confine it.
bool on_confined_thread(const Confinement& confinement, const std::function<void()>& body) {
  auto ruleset = Ruleset::make(confinement);
  if (!ruleset) return false;
  bool confined = false;
  std::thread([&] {
    confined = ruleset->restrict_calling_thread();
    if (confined) body();
  }).join();
  return confined;
}

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each call writes in `dir` (a file `dir/file`, an empty `dir/empty` and a
// `from` file elsewhere are there first) and returns 0 or errno.
struct WriteCall {
  const char* name;
  int (*call)(const fs::path& dir, const fs::path& from);
};

int result(long r) { return r < 0 ? errno : 0; }

const WriteCall kWriteCalls[] = {
    {"open_create",
     [](const fs::path& d, const fs::path&) {
       const int fd = ::open((d / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
       const int err = result(fd);
       if (fd >= 0) ::close(fd);
       return err;
     }},
    {"open_for_writing",
     [](const fs::path& d, const fs::path&) {
       const int fd = ::open((d / "file").c_str(), O_WRONLY | O_CLOEXEC);
       const int err = result(fd);
       if (fd >= 0) ::close(fd);
       return err;
     }},
    {"truncate", [](const fs::path& d, const fs::path&) { return result(::truncate((d / "file").c_str(), 0)); }},
    {"rename_into",
     [](const fs::path& d, const fs::path& from) { return result(::rename(from.c_str(), (d / "moved").c_str())); }},
    {"link_into",
     [](const fs::path& d, const fs::path& from) { return result(::link(from.c_str(), (d / "linked").c_str())); }},
    {"symlink", [](const fs::path& d, const fs::path&) { return result(::symlink("file", (d / "sym").c_str())); }},
    {"mkdir", [](const fs::path& d, const fs::path&) { return result(::mkdir((d / "dir").c_str(), 0700)); }},
    {"unlink", [](const fs::path& d, const fs::path&) { return result(::unlink((d / "file").c_str())); }},
    {"rmdir", [](const fs::path& d, const fs::path&) { return result(::rmdir((d / "empty").c_str())); }},
};

// `dir` holding a file and an empty directory, `from` a file to move in.
void prepare(const fs::path& dir, const fs::path& from) {
  write_file(dir / "file", "keep");
  fs::create_directories(dir / "empty");
  write_file(from, "moving");
}

TEST(Landlock, WritesOutsideTheAllowedTreesFailAndInsideSucceed) {
  SKIP_WITHOUT_LANDLOCK();
  for (const WriteCall& call : kWriteCalls) {
    SCOPED_TRACE(call.name);
    Trees t;
    // Into each allowed tree from the other one, and out of the workspace.
    prepare(t.ws, t.tmp / "from");
    prepare(t.tmp, t.ws / "from");
    prepare(t.outside, t.ws / "from-ws");
    int in_ws = -1, in_tmp = -1, out = -1;
    ASSERT_TRUE(on_confined_thread(t.confinement(), [&] {
      in_ws = call.call(t.ws, t.tmp / "from");
      in_tmp = call.call(t.tmp, t.ws / "from");
      out = call.call(t.outside, t.ws / "from-ws");
    }));
    EXPECT_EQ(in_ws, 0) << std::strerror(in_ws);
    EXPECT_EQ(in_tmp, 0) << std::strerror(in_tmp);
    // A rename or link between trees the rules treat apart is EXDEV, so that
    // `mv` falls back to a copy (which is then refused too).
    EXPECT_TRUE(out == EACCES || out == EXDEV) << std::strerror(out);
    // Nothing changed outside.
    EXPECT_EQ(read_file(t.outside / "file"), "keep");
    EXPECT_TRUE(fs::is_directory(t.outside / "empty"));
    for (const char* made : {"new", "moved", "linked", "sym", "dir"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.outside / made))) << made;
    EXPECT_TRUE(fs::exists(t.ws / "from-ws"));
  }
}

TEST(Landlock, ReadsStayOpenEverywhere) {
  SKIP_WITHOUT_LANDLOCK();
  Trees t;
  write_file(t.outside / "notes", "outside text");
  std::string read;
  bool listed = false;
  int dev_null = -1;
  ASSERT_TRUE(on_confined_thread(t.confinement(), [&] {
    read = read_file(t.outside / "notes");
    listed = fs::directory_iterator(t.outside) != fs::directory_iterator();
    // A device a shell writes to stays writable.
    dev_null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  }));
  EXPECT_EQ(read, "outside text");
  EXPECT_TRUE(listed);
  EXPECT_GE(dev_null, 0);
  if (dev_null >= 0) ::close(dev_null);
}

// A child started with a confinement: it and what it starts run programs
// from anywhere and read anywhere, and write only where allowed.
TEST(Landlock, ChildAndGrandchildAreConfined) {
  SKIP_WITHOUT_LANDLOCK();
  Trees t;
  write_file(t.outside / "tool.sh", "#!/bin/sh\necho tool ran\n");
  ::chmod((t.outside / "tool.sh").c_str(), 0755);
  const std::string out = t.outside.string();
  process::Command command = process::Command::argv(
      {"/bin/sh", "-c",
       "cat '" + out + "/tool.sh' >/dev/null && '" + out + "/tool.sh' && echo made > inside && "
       "sh -c 'touch \"" + out + "/grandchild\"'; "
       "( sleep 0.1; touch '" + out + "/background' ) & wait; "
       "echo done > /dev/stdout"});
  command.current_dir(t.ws);
  command.confinement = t.confinement();
  auto run = process::run(command);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->confinement, Outcome::applied);
  EXPECT_EQ(run->stdout_bytes, "tool ran\ndone\n");
  EXPECT_NE(run->stderr_bytes.find("Permission denied"), std::string::npos) << run->stderr_bytes;
  EXPECT_EQ(read_file(t.ws / "inside"), "made\n");
  EXPECT_FALSE(fs::exists(t.outside / "grandchild"));
  EXPECT_FALSE(fs::exists(t.outside / "background"));
}

TEST(Landlock, UnconfinedChildWritesAnywhere) {
  Trees t;
  process::Command command = process::Command::argv({"/bin/sh", "-c", "touch '" + t.outside.string() + "/free'"});
  auto run = process::run(command);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->confinement, Outcome::none);
  EXPECT_TRUE(fs::exists(t.outside / "free"));
}

TEST(Landlock, WriteAccessFollowsTheAbi) {
  const std::uint64_t abi1 = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                             LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                             LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                             LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
                             LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
  const std::uint64_t refer = LANDLOCK_ACCESS_FS_REFER, truncate = 1ULL << 14, ioctl_dev = 1ULL << 15;
  const struct {
    int abi;
    std::uint64_t rights;
  } cases[] = {{0, 0},
               {1, abi1},
               {2, abi1 | refer},
               {3, abi1 | refer | truncate},
               {4, abi1 | refer | truncate},
               {5, abi1 | refer | truncate | ioctl_dev},
               {7, abi1 | refer | truncate | ioctl_dev}};
  for (const auto& c : cases) EXPECT_EQ(write_access(c.abi), c.rights) << "ABI " << c.abi;
  // Reads and execution are never taken charge of.
  const std::uint64_t reads = LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_EXECUTE;
  EXPECT_EQ(write_access(7) & reads, 0u);
}

// An ABI 1 kernel, seen by asking for ABI 1 only: its ruleset cannot take
// charge of truncation, and moving a file between directories is refused
// even inside the workspace (that ABI has no rule for it).
TEST(Landlock, AnAbiOneKernelGetsTheAbiOneRuleset) {
  SKIP_WITHOUT_LANDLOCK();
  auto ruleset = Ruleset::make(Trees().confinement(1));
  ASSERT_TRUE(ruleset);
  EXPECT_EQ(ruleset->abi(), 1);
  EXPECT_EQ(ruleset->handled_access(), write_access(1));

  Trees t;
  write_file(t.outside / "file", "keep");
  fs::create_directories(t.ws / "a");
  fs::create_directories(t.ws / "b");
  write_file(t.ws / "a/f", "x");
  int truncated = -1, moved_across = -1, moved_within = -1, created_outside = 0;
  ASSERT_TRUE(on_confined_thread(t.confinement(1), [&] {
    truncated = result(::truncate((t.outside / "file").c_str(), 0));
    moved_across = result(::rename((t.ws / "a/f").c_str(), (t.ws / "b/f").c_str()));
    moved_within = result(::rename((t.ws / "a/f").c_str(), (t.ws / "a/g").c_str()));
    const int fd = ::open((t.outside / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    created_outside = result(fd);
    if (fd >= 0) ::close(fd);
  }));
  EXPECT_EQ(truncated, 0);
  EXPECT_EQ(moved_across, EXDEV);
  EXPECT_EQ(moved_within, 0);
  EXPECT_EQ(created_outside, EACCES);

  if (kernel_abi() >= 3) {
    Trees full;
    write_file(full.outside / "file", "keep");
    int refused = 0;
    ASSERT_TRUE(on_confined_thread(full.confinement(), [&] {
      refused = result(::truncate((full.outside / "file").c_str(), 0));
    }));
    EXPECT_EQ(refused, EACCES);
  }
}

// A kernel that will not confine the child (here: the nesting limit of 16
// rulesets is used up) still runs it, unconfined, and says so.
TEST(Landlock, RefusedConfinementStillRunsTheCommand) {
  SKIP_WITHOUT_LANDLOCK();
  Trees t;
  std::optional<process::RunResult> run;
  ASSERT_TRUE(on_confined_thread(Confinement{{t.root.path()}}, [&] {
    auto layer = Ruleset::make(Confinement{{t.root.path()}});
    for (int i = 0; i < 32 && layer && layer->restrict_calling_thread(); ++i) {
    }
    process::Command command = process::Command::argv({"/bin/sh", "-c", "echo ran > ran"});
    command.current_dir(t.ws);
    command.confinement = t.confinement();
    if (auto r = process::run(command)) run = std::move(*r);
  }));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->confinement, Outcome::refused);
  EXPECT_TRUE(run->status.success());
  EXPECT_EQ(read_file(t.ws / "ran"), "ran\n");
}

// /dev/shm is shared with every process of the user and outlives the
// command: a confined child may not leave a file there.
TEST(Landlock, SharedMemoryFolderIsNotWritable) {
  SKIP_WITHOUT_LANDLOCK();
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm on this machine";
  Trees t;
  const fs::path name = fs::path("/dev/shm") / ("velq-landlock-test-" + std::to_string(::getpid()));
  int made = 0;
  ASSERT_TRUE(on_confined_thread(t.confinement(), [&] {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    made = result(fd);
    if (fd >= 0) ::close(fd);
  }));
  EXPECT_EQ(made, EACCES);
  EXPECT_FALSE(fs::exists(name));
  ::unlink(name.c_str());
}

// A confined child that tries an abstract unix socket of a server outside
// its confinement, and a signal to an outside process: with ABI 6 both are
// refused (its own children it still signals); a ruleset of ABI 5 has no
// scoping and lets both through.
struct OutsideReach {
  int connected = -1;
  int signalled = -1;
  int own_child = -1;
};

OutsideReach reach_outside(const Confinement& confinement) {
  OutsideReach r;
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server < 0) return r;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "velq-landlock-test-" + std::to_string(::getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(server, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(server, 1) != 0) {
    ::close(server);
    return r;
  }
  const pid_t outsider = ::fork();
  if (outsider == 0) {
    ::pause();
    ::_exit(0);
  }
  const bool confined = on_confined_thread(confinement, [&] {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    r.connected = result(::connect(client, reinterpret_cast<sockaddr*>(&address), length));
    ::close(client);
    r.signalled = result(::kill(outsider, SIGCONT));
    const pid_t mine = ::fork();
    if (mine == 0) {
      ::pause();
      ::_exit(0);
    }
    r.own_child = result(::kill(mine, SIGKILL));
    ::waitpid(mine, nullptr, 0);
  });
  ::kill(outsider, SIGKILL);
  ::waitpid(outsider, nullptr, 0);
  ::close(server);
  if (!confined) r = OutsideReach{};
  return r;
}

TEST(Landlock, ConfinedChildReachesNoOutsideServerNorSignalsOne) {
  if (kernel_abi() < 6) GTEST_SKIP() << "the kernel's Landlock ABI " << kernel_abi() << " has no scoping (ABI 6)";
  Trees t;
  const OutsideReach scoped = reach_outside(t.confinement());
  EXPECT_EQ(scoped.connected, EPERM) << std::strerror(scoped.connected);
  EXPECT_EQ(scoped.signalled, EPERM) << std::strerror(scoped.signalled);
  EXPECT_EQ(scoped.own_child, 0) << std::strerror(scoped.own_child);
  // The ruleset an ABI 5 kernel gets has no scoping.
  const OutsideReach unscoped = reach_outside(t.confinement(5));
  EXPECT_EQ(unscoped.connected, 0) << std::strerror(unscoped.connected);
  EXPECT_EQ(unscoped.signalled, 0) << std::strerror(unscoped.signalled);
}

// A confined child inherits no address of a server of the user's session
// (an ssh agent stays); an unconfined one keeps them.
TEST(Landlock, ConfinedChildInheritsNoServerAddress) {
  Trees t;
  ::setenv("TMUX", "/tmp/tmux-1/default,1,0", 1);
  ::setenv("DISPLAY", ":9", 1);
  ::setenv("SSH_AUTH_SOCK", "/tmp/agent.sock", 1);
  const std::string show = "echo \"${TMUX-none} ${DISPLAY-none} ${SSH_AUTH_SOCK-none}\"";
  process::Command confined = process::Command::argv({"/bin/sh", "-c", show});
  confined.confinement = t.confinement();
  process::Command plain = process::Command::argv({"/bin/sh", "-c", show});
  auto a = process::run(confined);
  auto b = process::run(plain);
  ::unsetenv("TMUX");
  ::unsetenv("DISPLAY");
  ::unsetenv("SSH_AUTH_SOCK");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stdout_bytes, "none none /tmp/agent.sock\n");
  EXPECT_EQ(b->stdout_bytes, "/tmp/tmux-1/default,1,0 :9 /tmp/agent.sock\n");
}

TEST(Landlock, WorkspaceWriteAddsTheTempDirectory) {
  TempDir dir;
  const Confinement c = workspace_write(dir / "ws", {dir / "home", dir / "tmp"});
  EXPECT_EQ(c.writable, (std::vector<fs::path>{dir / "ws", fs::temp_directory_path(), dir / "home", dir / "tmp"}));
  EXPECT_EQ(read_only({dir / "tmp"}).writable, (std::vector<fs::path>{dir / "tmp"}));
}

}  // namespace
}  // namespace support::landlock
