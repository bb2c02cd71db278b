// Per-model limits: context window, largest output, image limits and vision.
// One process-wide table answers the queries: the cache file
// <config home>/cache/model-capabilities.json when it is valid, else the
// built-in table. The cache is refreshed from a provider's model list and the
// refreshed values take effect in the next process.
//
// Numbers keep their full 64-bit width everywhere (model list, cache, table),
// and a refreshed entry replaces any entry whose id differs only in ASCII
// case, so the fresh limits are the ones a case-insensitive lookup finds.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace runtime::fs_backend {
class FsBackend;
}
namespace support::time {
class Clock;
}

namespace runtime::model_capabilities {

struct ModelCapability {
  std::uint64_t context_window = 0;
  std::uint64_t max_output_tokens = 0;
  std::optional<bool> vision_supported;
  std::optional<std::uint64_t> image_max_bytes;
  std::optional<std::uint64_t> image_max_dimension;

  bool operator==(const ModelCapability&) const = default;
};

struct ModelCapabilitiesFile {
  std::uint64_t updated_at = 0;  // seconds since the epoch of the last merge
  ModelCapability default_entry;  // "default": for models not in `models`
  // Ids as written, ordered byte-wise (upper case sorts first).
  std::map<std::string, ModelCapability> models;

  bool operator==(const ModelCapabilitiesFile&) const = default;
};

// One model of a provider's model list.
struct ApiModelEntry {
  std::string id;
  std::optional<std::uint64_t> context_window;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::uint64_t> image_max_bytes;
  std::optional<std::uint64_t> image_max_dimension;
  std::optional<bool> vision_supported;

  bool operator==(const ApiModelEntry&) const = default;
};

inline constexpr std::uint64_t kStaleAfterSeconds = 86400;

// The built-in table, parsed.
const ModelCapabilitiesFile& builtin_table();

// <config home>/cache/model-capabilities.json
std::filesystem::path cache_path(const std::filesystem::path& config_home);

// Nothing for text that is not a valid table: every member required, unknown
// members ignored, a repeated member invalid.
std::optional<ModelCapabilitiesFile> parse_capabilities_json(std::string_view text);
// Pretty-printed with two-space indentation, members in field order, models in
// id order, no trailing newline.
std::string render_capabilities_json(const ModelCapabilitiesFile& file);

// Nothing when the file cannot be read or is invalid.
std::optional<ModelCapabilitiesFile> read_file(const runtime::fs_backend::FsBackend& backend,
                                               const std::string& path);
// Creates the parent directories, then replaces the file atomically.
std::expected<void, std::error_code> write_file(const runtime::fs_backend::FsBackend& backend,
                                                const std::string& path,
                                                const ModelCapabilitiesFile& file);

// Installs the cache (or the built-in table, which is then written to the
// cache) as the process's table, unless a table is already installed.
void load(const std::filesystem::path& config_home, const runtime::fs_backend::FsBackend& backend);

// True when the cache is missing or invalid, or its updated_at is more than
// 86400 seconds before now (a future time counts as now; a clock before the
// epoch counts as fresh).
bool is_stale(const std::filesystem::path& config_home,
              const runtime::fs_backend::FsBackend& backend);
bool is_stale_with(const std::filesystem::path& config_home,
                   const runtime::fs_backend::FsBackend& backend, const support::time::Clock& clock);

// Merges model-list entries that carry both limits into the cached table (or
// the built-in one), stamps it with now and writes it. Returns the number of
// entries merged. The process's table is not changed.
std::expected<std::size_t, std::error_code> merge_and_write(
    const std::filesystem::path& config_home, const runtime::fs_backend::FsBackend& backend,
    const std::vector<ApiModelEntry>& entries);
std::expected<std::size_t, std::error_code> merge_and_write_with(
    const std::filesystem::path& config_home, const runtime::fs_backend::FsBackend& backend,
    const std::vector<ApiModelEntry>& entries, const support::time::Clock& clock);

// The in-memory step of merge_and_write.
std::size_t merge_entries(ModelCapabilitiesFile& file, const std::vector<ApiModelEntry>& entries);

// The entries of a model-list response's "data" array; elements without a
// string "id" are skipped, numbers count only as non-negative integers.
std::vector<ApiModelEntry> parse_api_response(const nlohmann::json& response);

// Queries against a given table. The model name is matched by its part after
// the last "/", an exact id first, else the first id equal ignoring ASCII
// case; no prefix matching.
std::optional<ModelCapability> lookup_in(const ModelCapabilitiesFile& file, std::string_view model);
std::uint64_t context_window_or_default_in(const ModelCapabilitiesFile& file, std::string_view model);
std::uint64_t max_output_tokens_or_default_in(const ModelCapabilitiesFile& file,
                                              std::string_view model);
// False only for a known model whose vision_supported is false.
bool vision_capable_in(const ModelCapabilitiesFile& file, std::string_view model);
// The discovered ids as given, then the table's ids (in id order) whose
// lower-case form no discovered id has.
std::vector<std::string> merge_discovery_ids_in(const ModelCapabilitiesFile& file,
                                                const std::vector<std::string>& discovered);

// The process's table; the built-in one is installed on first use when
// nothing was loaded. It never changes once installed.
const ModelCapabilitiesFile& capabilities();
std::optional<ModelCapability> lookup(std::string_view model);
std::uint64_t context_window_or_default(std::string_view model);
std::uint64_t max_output_tokens_or_default(std::string_view model);
bool vision_capable(std::string_view model);
std::vector<std::string> all_model_ids();
std::vector<std::string> merge_discovery_ids(const std::vector<std::string>& discovered);

}  // namespace runtime::model_capabilities
