/*
 * Works out what sandboxing a command gets and writes it as JSON. Settings become a request with
 * every default filled in, and the request is then combined with the container markers and the
 * enforcement in force. The resolve functions form a chain in which each supplies one more input,
 * and the last one works from its arguments alone. Container detection is split the same way: one
 * function gathers facts from files and the environment, another judges them. A fact that cannot
 * be read counts as absent, not as an error.
 */
#include "runtime/config/sandbox_status.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "support/landlock.h"
#include "support/text.h"

namespace runtime::sandbox {

namespace {

constexpr std::string_view kNamespaceReason = "namespace isolation unavailable (requires Linux with `unshare`)";
constexpr std::string_view kNetworkReason = "network isolation unavailable (requires Linux with `unshare`)";
constexpr std::string_view kAllowListReason = "filesystem allow-list requested without configured mounts";

// Nothing when the file cannot be opened or its bytes are not valid UTF-8; the caller cannot tell
// which. An empty file gives an empty string: inserting no characters sets the fail bit on `out`,
// not on `in`.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  std::string text = std::move(out).str();
  if (!support::text::is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A missing path is reported through `ec` too, so this is false both for a file that does not
// exist and for one that cannot be examined. Links are followed, so a dangling link counts as
// missing.
bool metadata_readable(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  return !ec;
}

}  // namespace

SandboxRequest request_from_config(const SandboxConfig& config) {
  SandboxRequest r;
  r.enabled = config.enabled.value_or(true);
  r.namespace_restrictions = config.namespace_restrictions.value_or(true);
  r.network_isolation = config.network_isolation.value_or(false);
  r.filesystem_mode = config.filesystem_mode.value_or(FilesystemIsolationMode::WorkspaceOnly);
  // The mounts stay as written here, so `requested` shows the user's spelling while the status's
  // own list holds the normalised one.
  r.allowed_mounts = config.allowed_mounts;
  return r;
}

SandboxStatus resolve_sandbox_status(const SandboxConfig& config, const std::filesystem::path& cwd) {
  return resolve_sandbox_status_for_request(request_from_config(config), cwd);
}

SandboxEnforcement kernel_enforcement() {
  // Landlock numbers its ABI from 1, so zero or less is taken as a kernel without it.
  if (support::landlock::kernel_abi() > 0) return SandboxEnforcement{.filesystem = true};
  return SandboxEnforcement{.filesystem = false, .filesystem_reason = kFilesystemNoLandlock};
}

SandboxStatus resolve_sandbox_status_for_request(const SandboxRequest& request, const std::filesystem::path& cwd) {
  // The container is detected anew on each call, which reads files and the whole environment.
  return resolve_sandbox_status_with(request, cwd, detect_container_environment(), kernel_enforcement());
}

// Combines the arguments without asking the system. With the default request and an enforced file
// system, filesystem_active is true, yet active is false, because namespace restrictions were
// asked for and are not provided; fallback_reason then holds the namespace reason alone.
SandboxStatus resolve_sandbox_status_with(const SandboxRequest& request, const std::filesystem::path& cwd,
                                          const ContainerEnvironment& container,
                                          const SandboxEnforcement& enforcement) {
  const bool wants_filesystem = request.filesystem_mode != FilesystemIsolationMode::Off;
  std::vector<std::string_view> reasons;
  // A disabled request has nothing to fall back from, so it gets no reason, though its other
  // fields are still reported.
  if (request.enabled) {
    if (request.namespace_restrictions) reasons.push_back(kNamespaceReason);
    if (request.network_isolation) reasons.push_back(kNetworkReason);
    if (request.filesystem_mode == FilesystemIsolationMode::AllowList && request.allowed_mounts.empty()) {
      reasons.push_back(kAllowListReason);
    }
    if (wants_filesystem && !enforcement.filesystem) {
      // The reason is a view that is copied only when the texts are joined below, so the caller's
      // text must live until this call returns.
      reasons.push_back(enforcement.filesystem_reason.empty() ? kFilesystemNotEnforced : enforcement.filesystem_reason);
    }
  }

  SandboxStatus s;
  s.enabled = request.enabled;
  s.requested = request;
  // The namespace and network fields are not set here and keep their default of false.
  s.supported = false;
  s.filesystem_mode = request.filesystem_mode;
  // What confines the command, whatever the request said.
  s.filesystem_active = enforcement.filesystem;
  // Active only when everything asked for is in force.
  s.active = request.enabled && !request.namespace_restrictions && !request.network_isolation &&
             (!wants_filesystem || s.filesystem_active);
  s.allowed_mounts = normalize_mounts(request.allowed_mounts, cwd);
  s.in_container = container.in_container;
  s.container_markers = container.markers;
  // With no reasons the field stays without a value, which the JSON shows as null and not as an
  // empty text.
  if (!reasons.empty()) {
    std::string joined;
    for (std::string_view r : reasons) {
      if (!joined.empty()) joined += "; ";
      joined += r;
    }
    s.fallback_reason = std::move(joined);
  }
  return s;
}

// Purely textual: with `cwd` "/work", "data" gives "/work/data" and "../x" gives "/work/../x".
// Order and duplicates are kept, so the result matches the input entry by entry.
std::vector<std::string> normalize_mounts(const std::vector<std::string>& mounts, const std::filesystem::path& cwd) {
  std::vector<std::string> out;
  out.reserve(mounts.size());
  for (const std::string& m : mounts) {
    std::filesystem::path p(m);
    out.push_back(p.is_absolute() ? p.string() : (cwd / p).string());
  }
  return out;
}

ContainerDetectionInputs gather_container_detection_inputs(const std::filesystem::path& root,
                                                           const char* const* environ_vars) {
  ContainerDetectionInputs in;
  in.proc_1_cgroup = read_text_file(root / "proc/1/cgroup");
  // The array ends at a null entry, as environ does; a null array gives no variables.
  for (const char* const* e = environ_vars; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The first '=' splits the entry, so "A=b=c" is name "A" with value "b=c"; an entry without
    // one is skipped.
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq), value = entry.substr(eq + 1);
    // Names and values can end up in the markers and so in the JSON, where nlohmann's dump throws
    // on invalid UTF-8 by default.
    if (!support::text::is_valid_utf8(name) || !support::text::is_valid_utf8(value)) continue;
    in.env_vars.emplace_back(std::string(name), std::string(value));
  }
  in.dockerenv_exists = metadata_readable(root / ".dockerenv");
  in.containerenv_exists = metadata_readable(root / "run/.containerenv");
  return in;
}

ContainerEnvironment detect_container_environment() {
  return detect_container_environment_from(gather_container_detection_inputs("/", ::environ));
}

// Each sign found adds a marker, and a single marker is enough to report a container.
ContainerEnvironment detect_container_environment_from(const ContainerDetectionInputs& inputs) {
  std::vector<std::string> markers;
  if (inputs.dockerenv_exists) markers.emplace_back("/.dockerenv");
  if (inputs.containerenv_exists) markers.emplace_back("/run/.containerenv");
  for (const auto& [name, value] : inputs.env_vars) {
    // Names match in either case, but the marker keeps the original spelling, as in
    // "env:container=podman". A variable with an empty value does not count.
    std::string lower = support::text::to_ascii_lower(name);
    if ((lower == "docker" || lower == "podman" || lower == "kubernetes_service_host" || lower == "container") &&
        !value.empty()) {
      markers.push_back("env:" + name + "=" + value);
    }
  }
  if (inputs.proc_1_cgroup) {
    for (std::string_view word : std::array<std::string_view, 5>{"docker", "containerd", "kubepods", "podman",
                                                                 "libpod"}) {
      // A plain substring search, so one text can give several markers: a path with both
      // "kubepods" and "containerd" in it gives two.
      if (inputs.proc_1_cgroup->find(word) != std::string::npos) {
        markers.push_back("/proc/1/cgroup:" + std::string(word));
      }
    }
  }
  // std::unique drops only neighbouring equals, so the sort must come first; it also makes the
  // result independent of the environment's order.
  std::sort(markers.begin(), markers.end());
  markers.erase(std::unique(markers.begin(), markers.end()), markers.end());
  ContainerEnvironment env;
  // Must be read before the next line moves the markers away.
  env.in_container = !markers.empty();
  env.markers = std::move(markers);
  return env;
}

// An ordered_json keeps its keys in the order of insertion, so the order of these assignments is
// the order in the output.
nlohmann::ordered_json sandbox_status_to_json(const SandboxStatus& s) {
  nlohmann::ordered_json requested = nlohmann::ordered_json::object();
  requested["enabled"] = s.requested.enabled;
  requested["namespace_restrictions"] = s.requested.namespace_restrictions;
  requested["network_isolation"] = s.requested.network_isolation;
  requested["filesystem_mode"] = std::string(to_string(s.requested.filesystem_mode));
  requested["allowed_mounts"] = s.requested.allowed_mounts;

  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["enabled"] = s.enabled;
  o["requested"] = std::move(requested);
  o["supported"] = s.supported;
  o["active"] = s.active;
  o["namespace_supported"] = s.namespace_supported;
  o["namespace_active"] = s.namespace_active;
  o["network_supported"] = s.network_supported;
  o["network_active"] = s.network_active;
  o["filesystem_mode"] = std::string(to_string(s.filesystem_mode));
  o["filesystem_active"] = s.filesystem_active;
  o["allowed_mounts"] = s.allowed_mounts;
  o["in_container"] = s.in_container;
  o["container_markers"] = s.container_markers;
  // The key is always written, with null when there is no reason.
  o["fallback_reason"] = s.fallback_reason ? nlohmann::ordered_json(*s.fallback_reason) : nlohmann::ordered_json();
  return o;
}

}  // namespace runtime::sandbox
