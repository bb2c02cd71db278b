// What sandboxing a command gets: the isolation asked for (settings or a
// per-call request), what this build provides, the allowed mounts, whether
// the process runs in a container, and why a request fell back.
//
// This build provides no namespace or network isolation, and enforces
// file-system isolation only where the caller says it does (the shell tool
// passes its own enforcement): a status never reports isolation as active
// when nothing enforces it. Nothing here fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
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
};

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
