// What sandboxing a command gets: the isolation asked for (settings or a
// per-call request), what this build provides, the allowed mounts, whether
// the process runs in a container, and why a request fell back.
//
// This build provides no namespace or network isolation. File-system
// isolation is the kernel's confinement of a command's writes (Landlock,
// support/landlock.h): a status reports it active exactly when the caller
// says it is in force (the shell tool passes what its command got), and the
// reports' status says whether the kernel offers it. A status never reports
// isolation as active when nothing enforces it. Nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/config/sandbox.h"

namespace runtime::sandbox {

// Every field decided.
struct SandboxRequest {
  bool enabled = true;
  bool namespace_restrictions = true;
  bool network_isolation = false;
  FilesystemIsolationMode filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
  std::vector<std::string> allowed_mounts;

  bool operator==(const SandboxRequest&) const = default;
};

// The settings with their defaults filled in.
SandboxRequest request_from_config(const SandboxConfig& config);

struct ContainerEnvironment {
  bool in_container = false;
  std::vector<std::string> markers;  // sorted, without duplicates

  bool operator==(const ContainerEnvironment&) const = default;
};

struct ContainerDetectionInputs {
  std::vector<std::pair<std::string, std::string>> env_vars;
  bool dockerenv_exists = false;
  bool containerenv_exists = false;
  std::optional<std::string> proc_1_cgroup;
};

// What the caller actually enforces for the command. Nothing, by default.
struct SandboxEnforcement {
  bool filesystem = false;
  // Why the file system is not confined, for the fallback reason; empty:
  // "not enforced for this command".
  std::string_view filesystem_reason{};
};

// The fallback reasons of a file system left unconfined.
inline constexpr std::string_view kFilesystemNotEnforced =
    "filesystem isolation unavailable (not enforced for this command)";
inline constexpr std::string_view kFilesystemNoLandlock = "filesystem isolation unavailable (the kernel offers no Landlock)";
inline constexpr std::string_view kFilesystemLandlockRefused =
    "filesystem isolation unavailable (the kernel refused Landlock)";

// What the kernel offers a shell command under workspace-write: the file
// system confined where it has Landlock. The reports show this.
SandboxEnforcement kernel_enforcement();

struct SandboxStatus {
  bool enabled = false;
  SandboxRequest requested;
  bool supported = false;
  bool active = false;
  bool namespace_supported = false;
  bool namespace_active = false;
  bool network_supported = false;
  bool network_active = false;
  FilesystemIsolationMode filesystem_mode = FilesystemIsolationMode::WorkspaceOnly;
  bool filesystem_active = false;
  std::vector<std::string> allowed_mounts;  // normalised against the working directory
  bool in_container = false;
  std::vector<std::string> container_markers;
  std::optional<std::string> fallback_reason;

  bool operator==(const SandboxStatus&) const = default;
};

// The status the reports show: the kernel's enforcement, the running
// system's container.
SandboxStatus resolve_sandbox_status(const SandboxConfig& config, const std::filesystem::path& cwd);
SandboxStatus resolve_sandbox_status_for_request(const SandboxRequest& request, const std::filesystem::path& cwd);
// The same over a given container environment and enforcement.
SandboxStatus resolve_sandbox_status_with(const SandboxRequest& request, const std::filesystem::path& cwd,
                                          const ContainerEnvironment& container,
                                          const SandboxEnforcement& enforcement = {});

// Absolute mounts as given, relative ones joined to `cwd`; nothing resolved.
std::vector<std::string> normalize_mounts(const std::vector<std::string>& mounts, const std::filesystem::path& cwd);

// Gathers the inputs below `root` ("/" for the running system): the text of
// proc/1/cgroup, the variables of `environ`, and whether .dockerenv and
// run/.containerenv exist. Variables that are not valid UTF-8 are skipped.
ContainerDetectionInputs gather_container_detection_inputs(const std::filesystem::path& root,
                                                           const char* const* environ);
ContainerEnvironment detect_container_environment();
ContainerEnvironment detect_container_environment_from(const ContainerDetectionInputs& inputs);

// The status's JSON form, keys in field order ("requested" with its five keys).
nlohmann::ordered_json sandbox_status_to_json(const SandboxStatus& status);

}  // namespace runtime::sandbox
