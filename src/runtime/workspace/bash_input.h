// The bash tool's input record, apart from the runner so that the tool
// input headers (and everything that includes the handler table) stay free
// of the JSON library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/config/sandbox.h"

namespace json {
template <class R>
class Table;
}  // namespace json

namespace runtime::bash {

inline constexpr std::uint64_t kDefaultTimeoutMs = 120000;

// The bash tool's input ("struct BashCommandInput", 9 elements). A null for
// an optional key counts as absent.
struct BashCommandInput {
  std::string command;
  std::optional<std::uint64_t> timeout;  // milliseconds; absent: 120000
  std::optional<std::string> description;
  std::optional<bool> run_in_background;
  std::optional<bool> dangerously_disable_sandbox;  // "dangerouslyDisableSandbox"
  std::optional<bool> namespace_restrictions;       // "namespaceRestrictions"
  std::optional<bool> isolate_network;              // "isolateNetwork"
  std::optional<runtime::sandbox::FilesystemIsolationMode> filesystem_mode;  // "filesystemMode"
  std::optional<std::vector<std::string>> allowed_mounts;                    // "allowedMounts"
  bool operator==(const BashCommandInput&) const = default;
  static const ::json::Table<BashCommandInput>& json_table();
};

}  // namespace runtime::bash
