/*
 * Tests how sandbox settings become a status report and how a container is recognised. A
 * SandboxConfig with optional fields becomes a SandboxRequest with defaults filled in, and that
 * request together with the enforcement actually available gives a SandboxStatus with its reasons.
 * Container detection also has two steps: gathering files and variables below a root, then
 * deriving markers from them. Tests mostly feed the second step by hand, so the results do not
 * depend on the machine.
 */
#include "runtime/config/sandbox_status.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/write.h"
#include "support/landlock.h"
#include "support/text.h"

namespace runtime::sandbox {
namespace {

namespace fs = std::filesystem;
using Mode = FilesystemIsolationMode;
// Marks a setting that was left out, so the default for the request applies; this differs from an
// explicit false.
constexpr std::nullopt_t N = std::nullopt;

constexpr std::string_view kNs = "namespace isolation unavailable (requires Linux with `unshare`)";
constexpr std::string_view kNet = "network isolation unavailable (requires Linux with `unshare`)";
constexpr std::string_view kAllow = "filesystem allow-list requested without configured mounts";
constexpr std::string_view kFs = "filesystem isolation unavailable (not enforced for this command)";

// Builds an expected reason the way the status reports several at once: separated by "; ", in the
// order in which they are listed.
std::string join(std::initializer_list<std::string_view> parts) { return support::text::join(parts, "; "); }

TEST(SandboxStatus, ResolvesSettingsIntoWhatIsInForce) {
  struct Case {
    std::string_view name;
    SandboxConfig config;
    SandboxEnforcement enforcement;
    // The two flags are independent. active says that the request is in force, filesystem_active
    // that the file system is confined: a disabled sandbox can still be confined, and mode off can
    // be active with no confinement.
    bool active;
    bool filesystem_active;
    std::optional<std::string> reason;
  };
  // The config fields are enabled, namespaces, network, file system mode and mounts. The defaults
  // ask for namespaces, which are unavailable, so active is false and kNs is reported; with
  // nothing enforcing the file system, kFs follows. Turning namespaces off and enforcing the file
  // system removes both reasons, and active becomes true.
  const Case cases[] = {
      {"defaults", {}, {}, false, false, join({kNs, kFs})},
      {"defaults, file system enforced", {}, {true}, false, true, join({kNs})},
      {"no namespaces, file system enforced", {N, false, N, N, {}}, {true}, true, true, std::nullopt},
      // Nothing enforces workspace-only here: the sandbox is not in force.
      {"no namespaces, nothing enforced", {N, false, N, N, {}}, {}, false, false, join({kFs})},
      {"mode off", {N, false, N, Mode::Off, {}}, {}, true, false, std::nullopt},
      // A confined command is isolated whatever the request said.
      {"disabled, file system enforced", {false, true, true, N, {}}, {true}, false, true, std::nullopt},
      {"disabled", {false, true, true, N, {}}, {}, false, false, std::nullopt},
      {"no Landlock", {N, false, N, N, {}}, {false, kFilesystemNoLandlock}, false, false,
       std::string(kFilesystemNoLandlock)},
      {"Landlock refused", {}, {false, kFilesystemLandlockRefused}, false, false,
       join({kNs, kFilesystemLandlockRefused})},
      {"allow-list without mounts",
       {N, true, true, Mode::AllowList, {}},
       {true},
       false,
       true,
       join({kNs, kNet, kAllow})},
      {"allow-list with mounts",
       {N, false, N, Mode::AllowList, {"/data"}},
       {true},
       true,
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SandboxStatus s = resolve_sandbox_status_with(request_from_config(c.config), "/w", {}, c.enforcement);
    EXPECT_EQ(s.active, c.active) << c.name;
    EXPECT_EQ(s.filesystem_active, c.filesystem_active) << c.name;
    EXPECT_EQ(s.fallback_reason, c.reason) << c.name;
    // Namespace and network isolation are reported as unsupported and inactive in every case,
    // including those that ask for them.
    EXPECT_FALSE(s.supported || s.namespace_supported || s.namespace_active || s.network_supported ||
                 s.network_active)
        << c.name;
  }
}

// The reports show what the kernel offers a shell command.
TEST(SandboxStatus, ReportsShowTheKernelsConfinement) {
  // The expected result depends on the kernel that runs the test: an ABI above zero means Landlock
  // is present. With it only the namespace reason remains; without it the Landlock reason is
  // added.
  const bool landlock = support::landlock::kernel_abi() > 0;
  const SandboxStatus s = resolve_sandbox_status(SandboxConfig{}, "/w");
  EXPECT_EQ(s.filesystem_active, landlock);
  EXPECT_EQ(s.fallback_reason, landlock ? join({kNs}) : join({kNs, kFilesystemNoLandlock}));
}

TEST(SandboxStatus, DefaultRequestAndMountNormalisation) {
  SandboxRequest defaults = request_from_config({});
  // Namespaces are requested by default but network isolation is not, which is why the default
  // status above names only the first of these.
  EXPECT_EQ(defaults, (SandboxRequest{true, true, false, Mode::WorkspaceOnly, {}}));

  SandboxRequest r = defaults;
  r.allowed_mounts = {"rel/dir", "/abs/dir", "../up"};
  SandboxStatus s = resolve_sandbox_status_with(r, "/work/proj", {}, {});
  // A relative mount is appended to the working directory and an absolute one is kept. The ".." is
  // not folded away: "../up" becomes "/work/proj/../up".
  EXPECT_EQ(s.allowed_mounts, (std::vector<std::string>{"/work/proj/rel/dir", "/abs/dir", "/work/proj/../up"}));
  // The original request is kept beside the resolved mounts, so a report can show what was asked
  // for.
  EXPECT_EQ(s.requested.allowed_mounts, r.allowed_mounts);
}

TEST(SandboxStatus, JsonFormKeepsFieldOrder) {
  SandboxRequest r{true, false, false, Mode::AllowList, {"m"}};
  ContainerEnvironment container{true, {"/.dockerenv"}};
  SandboxStatus s = resolve_sandbox_status_with(r, "/w", container, {true});
  // Compared as text because a comparison of parsed objects would not notice a changed field
  // order. The mount appears twice: "m" as requested and "/w/m" as resolved. An absent reason is
  // written as null, not left out.
  EXPECT_EQ(::json::dump(sandbox_status_to_json(s)),
            R"({"enabled":true,"requested":{"enabled":true,"namespace_restrictions":false,)"
            R"("network_isolation":false,"filesystem_mode":"allow-list","allowed_mounts":["m"]},)"
            R"("supported":false,"active":true,"namespace_supported":false,"namespace_active":false,)"
            R"("network_supported":false,"network_active":false,"filesystem_mode":"allow-list",)"
            R"("filesystem_active":true,"allowed_mounts":["/w/m"],"in_container":true,)"
            R"("container_markers":["/.dockerenv"],"fallback_reason":null})");
}

TEST(ContainerDetection, MarkersFromFilesVariablesAndCgroup) {
  struct Case {
    std::string_view name;
    ContainerDetectionInputs inputs;
    std::vector<std::string> markers;
  };
  // Inputs are the variables, the two marker files and the cgroup text. Markers come out sorted
  // and without duplicates: docker stands before kubepods, and "env:Docker" before "env:podman"
  // since capitals sort first. An empty variable gives no marker. Variable names match in any
  // case, cgroup words only in lower case.
  const Case cases[] = {
      {"nothing", {{{"PATH", "/bin"}}, false, false, std::nullopt}, {}},
      {"dockerenv and cgroup",
       {{}, true, false, "12:pids:/kubepods/besteffort/pod1/docker-abc\n"},
       {"/.dockerenv", "/proc/1/cgroup:docker", "/proc/1/cgroup:kubepods"}},
      {"containerd alone", {{}, false, false, "0::/system.slice/containerd.service"}, {"/proc/1/cgroup:containerd"}},
      {"podman files", {{}, false, true, "0::/machine.slice/libpod-1.scope"},
       {"/proc/1/cgroup:libpod", "/run/.containerenv"}},
      {"case-sensitive cgroup words", {{}, false, false, "0::/Docker"}, {}},
      {"variables",
       {{{"container", ""}, {"Docker", "1"}, {"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"podman", "yes"}},
        false,
        false,
        std::nullopt},
       {"env:Docker=1", "env:KUBERNETES_SERVICE_HOST=10.0.0.1", "env:podman=yes"}},
      {"duplicates collapse", {{{"docker", "1"}, {"docker", "1"}}, false, false, std::nullopt}, {"env:docker=1"}},
  };
  for (const Case& c : cases) {
    ContainerEnvironment env = detect_container_environment_from(c.inputs);
    EXPECT_EQ(env.markers, c.markers) << c.name;
    EXPECT_EQ(env.in_container, !c.markers.empty()) << c.name;
  }
}

TEST(ContainerDetection, GathersInputsBelowARoot) {
  std::string tmpl = (fs::temp_directory_path() / "velq-sandbox-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  // Laid out like a process environment, ended by a null pointer. The entry that is not valid
  // UTF-8 and the one without "=" must both be skipped.
  const char* env[] = {"container=podman", "BAD=\xff", "NOEQUALS", nullptr};

  ContainerDetectionInputs empty = gather_container_detection_inputs(root, env);
  // Nothing exists below the root yet. Missing files are reported as false or nothing, not as an
  // error.
  EXPECT_FALSE(empty.dockerenv_exists);
  EXPECT_FALSE(empty.containerenv_exists);
  EXPECT_EQ(empty.proc_1_cgroup, std::nullopt);
  EXPECT_EQ(empty.env_vars, (std::vector<std::pair<std::string, std::string>>{{"container", "podman"}}));

  fs::create_directories(root / "proc/1");
  fs::create_directories(root / "run");
  // An empty file is enough, because only its existence is recorded.
  std::ofstream(root / ".dockerenv") << "";
  std::ofstream(root / "run/.containerenv") << "";
  std::ofstream(root / "proc/1/cgroup") << "0::/docker/abc\n";
  ContainerDetectionInputs full = gather_container_detection_inputs(root, env);
  EXPECT_TRUE(full.dockerenv_exists);
  EXPECT_TRUE(full.containerenv_exists);
  EXPECT_EQ(full.proc_1_cgroup, "0::/docker/abc\n");
  // Runs the gathered inputs through detection, so both steps are checked together: all three
  // files and the variable yield a marker, in sorted order.
  EXPECT_EQ(detect_container_environment_from(full).markers,
            (std::vector<std::string>{"/.dockerenv", "/proc/1/cgroup:docker", "/run/.containerenv",
                                      "env:container=podman"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace runtime::sandbox
