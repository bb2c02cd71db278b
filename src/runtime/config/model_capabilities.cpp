/*
 * Keeps a table of token limits and image abilities per model, and answers lookups from it. The
 * table comes from a JSON cache under the config home or, failing that, from the built-in text.
 * load installs it once for the process, and the functions without a file argument read that
 * installed copy, while the `_in` variants work on a table passed to them. Model lists from an API
 * go through parse_api_response into merge_and_write, which updates only the cache file; the
 * installed table does not change. Call load before the first lookup, because that lookup would
 * otherwise install the built-in table for good.
 */
#include "runtime/config/model_capabilities.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "json/parse.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/session/fs_backend.h"
#include "support/text.h"
#include "support/time.h"

namespace runtime::model_capabilities {

namespace {

// Goes through the same parser as the cache file, so a repeated key, a missing limit or a syntax
// slip here makes builtin_table abort the process. The zero "updated_at" gives this table an age
// equal to the whole current Unix time when is_stale_with checks it.
constexpr std::string_view kBuiltinJson = R"({
  "updated_at": 0,
  "default": {"context_window": 200000, "max_output_tokens": 64000},
  "models": {
    "claude-opus-4-6": {"context_window": 200000, "max_output_tokens": 32000},
    "claude-opus-4-7": {"context_window": 200000, "max_output_tokens": 32000},
    "claude-opus-4-8": {"context_window": 1000000, "max_output_tokens": 32000},
    "claude-sonnet-4-6": {"context_window": 200000, "max_output_tokens": 64000},
    "claude-haiku-4-5-20251213": {"context_window": 200000, "max_output_tokens": 64000},
    "grok-3": {"context_window": 131072, "max_output_tokens": 64000},
    "grok-3-mini": {"context_window": 131072, "max_output_tokens": 64000},
    "grok-2": {"context_window": 131072, "max_output_tokens": 64000},
    "grok-4-20-reasoning": {"context_window": 131072, "max_output_tokens": 64000},
    "grok-4.3": {"context_window": 131072, "max_output_tokens": 64000},
    "kimi-k2.5": {"context_window": 256000, "max_output_tokens": 16384},
    "kimi-k1.5": {"context_window": 256000, "max_output_tokens": 16384},
    "Kimi-K2.6": {"context_window": 256000, "max_output_tokens": 16384},
    "gpt-4.1": {"context_window": 1047576, "max_output_tokens": 32768},
    "gpt-4.1-mini": {"context_window": 1047576, "max_output_tokens": 32768},
    "gpt-4.1-nano": {"context_window": 1047576, "max_output_tokens": 32768},
    "gpt-5.4": {"context_window": 1000000, "max_output_tokens": 128000},
    "gpt-5.4-mini": {"context_window": 400000, "max_output_tokens": 128000},
    "gpt-5.4-nano": {"context_window": 400000, "max_output_tokens": 128000},
    "gpt-5.5": {"context_window": 1000000, "max_output_tokens": 128000},
    "gpt-5.3-codex": {"context_window": 1000000, "max_output_tokens": 128000},
    "qwen-plus": {"context_window": 131072, "max_output_tokens": 64000},
    "gemini-3.1-pro-preview": {"context_window": 1048576, "max_output_tokens": 65536},
    "gemini-3-flash-preview": {"context_window": 1048576, "max_output_tokens": 65536},
    "gemini-3.5-flash": {"context_window": 1048576, "max_output_tokens": 65536},
    "gemini-3.1-flash-lite": {"context_window": 1048576, "max_output_tokens": 65536},
    "deepseek-v4-flash": {"context_window": 131072, "max_output_tokens": 64000},
    "deepseek-v4-pro": {"context_window": 131072, "max_output_tokens": 64000},
    "glm-5.1": {"context_window": 131072, "max_output_tokens": 16384},
    "MiniMax-M2.5": {"context_window": 1048576, "max_output_tokens": 64000}
  }
})";

// A non-negative integer of any width up to 64 bits; floats never count.
std::optional<std::uint64_t> unsigned_value(const nlohmann::json& value) {
  // The unsigned case comes first because a value above the signed 64-bit maximum would not
  // survive the conversion to int64_t below. The second case serves JSON values built in code from
  // signed integers, which the library stores as signed even when they are positive.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Reads a capability entry; nothing when a member is missing or of the
// wrong kind.
std::optional<ModelCapability> read_capability(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  ModelCapability capability;
  // Returns false for an absent member as well as for a negative, fractional or non-numeric one,
  // which makes the whole entry unreadable.
  auto required = [&](const char* key, std::uint64_t& out) {
    auto it = value.find(key);
    if (it == value.end()) return false;
    auto number = unsigned_value(*it);
    if (!number) return false;
    out = *number;
    return true;
  };
  // Optional members: absent or null give nothing.
  auto optional_number = [&](const char* key, std::optional<std::uint64_t>& out) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return true;
    out = unsigned_value(*it);
    // The result means "acceptable", not "present": absent and null return true above, but a
    // present value of the wrong kind, such as "5", returns false and rejects the entry.
    return out.has_value();
  };
  if (!required("context_window", capability.context_window)) return std::nullopt;
  if (!required("max_output_tokens", capability.max_output_tokens)) return std::nullopt;
  if (auto it = value.find("vision_supported"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    capability.vision_supported = it->get<bool>();
  }
  if (!optional_number("image_max_bytes", capability.image_max_bytes)) return std::nullopt;
  if (!optional_number("image_max_dimension", capability.image_max_dimension)) return std::nullopt;
  return capability;
}

// Unset optional members are left out instead of being written as null. read_capability treats
// both alike, so an entry comes back unchanged from a write and a read.
nlohmann::ordered_json capability_json(const ModelCapability& capability) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["context_window"] = capability.context_window;
  out["max_output_tokens"] = capability.max_output_tokens;
  if (capability.vision_supported) out["vision_supported"] = *capability.vision_supported;
  if (capability.image_max_bytes) out["image_max_bytes"] = *capability.image_max_bytes;
  if (capability.image_max_dimension) out["image_max_dimension"] = *capability.image_max_dimension;
  return out;
}

// Seconds since the epoch; nothing when the clock lies before it.
std::optional<std::uint64_t> now_seconds(const support::time::Clock& clock) {
  std::int64_t seconds = support::time::unix_seconds_with(clock);
  if (seconds < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds);
}

// Drops everything up to the last slash, so "openai/gpt-4.1" and "a/b/gpt-4.1" both become
// "gpt-4.1". The result is a view into `model` and lives no longer than its text.
std::string_view model_part(std::string_view model) {
  std::size_t slash = model.rfind('/');
  return slash == std::string_view::npos ? model : model.substr(slash + 1);
}

// The set-once process table.
std::mutex g_mutex;
// Guarded by g_mutex. It goes from null to a table once and is never replaced or freed, so
// references handed out stay valid after the lock is released.
const ModelCapabilitiesFile* g_table = nullptr;

// Installs `table` unless one is installed; returns the table in force.
const ModelCapabilitiesFile& install(const ModelCapabilitiesFile& table) {
  // The null test has to run under the same lock as the assignment: two threads may both find no
  // table in capabilities() and arrive here, and the second must get the first one's table.
  std::lock_guard lock(g_mutex);
  // Lives for the whole process, like the table it stands for.
  if (g_table == nullptr) g_table = new ModelCapabilitiesFile(table);
  return *g_table;
}

}  // namespace

const ModelCapabilitiesFile& builtin_table() {
  // A function-local static is initialised once even when several threads call at the same time,
  // so the text is parsed a single time.
  static const ModelCapabilitiesFile table = [] {
    auto parsed = parse_capabilities_json(kBuiltinJson);
    if (!parsed) {
      std::fputs("bundled model-capabilities.json must parse and contain a 'default' entry\n",
                 stderr);
      // Every fallback in this code ends at this table, so there is nothing left to continue with
      // if it cannot be read.
      std::abort();
    }
    return *parsed;
  }();
  return table;
}

std::filesystem::path cache_path(const std::filesystem::path& config_home) {
  return config_home / "cache" / "model-capabilities.json";
}

// All or nothing: one unreadable model entry, a missing top-level member or a repeated key gives
// no table at all, so callers never work with a partly filled one. Unknown members are ignored.
std::optional<ModelCapabilitiesFile> parse_capabilities_json(std::string_view text) {
  auto parsed = ::json::parse(text, ::json::DuplicateKeys::reject);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& root = *parsed;
  ModelCapabilitiesFile file;
  auto updated = root.find("updated_at");
  auto fallback = root.find("default");
  auto models = root.find("models");
  if (updated == root.end() || fallback == root.end() || models == root.end()) return std::nullopt;
  auto updated_at = unsigned_value(*updated);
  if (!updated_at) return std::nullopt;
  file.updated_at = *updated_at;
  auto default_entry = read_capability(*fallback);
  if (!default_entry) return std::nullopt;
  file.default_entry = *default_entry;
  if (!models->is_object()) return std::nullopt;
  for (const auto& [id, value] : models->items()) {
    auto capability = read_capability(value);
    if (!capability) return std::nullopt;
    file.models.emplace(id, *capability);
  }
  return file;
}

// The ordered JSON type keeps the insertion order, so the text starts with "updated_at" and
// "default", followed by the models in the order of file.models.
std::string render_capabilities_json(const ModelCapabilitiesFile& file) {
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  root["updated_at"] = file.updated_at;
  root["default"] = capability_json(file.default_entry);
  nlohmann::ordered_json models = nlohmann::ordered_json::object();
  for (const auto& [id, capability] : file.models) models[id] = capability_json(capability);
  root["models"] = std::move(models);
  return ::json::dump(root, ::json::Layout::pretty);
}

// An unreadable file and one that does not parse give the same empty result. Callers treat a
// damaged cache like an absent one.
std::optional<ModelCapabilitiesFile> read_file(const runtime::fs_backend::FsBackend& backend,
                                               const std::string& path) {
  auto text = runtime::fs_backend::read_small_text(backend, path);
  if (!text) return std::nullopt;
  return parse_capabilities_json(*text);
}

std::expected<void, std::error_code> write_file(const runtime::fs_backend::FsBackend& backend,
                                                const std::string& path,
                                                const ModelCapabilitiesFile& file) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, and then there is no directory to create.
  if (!parent.empty()) {
    if (auto made = backend.create_dir_all(parent.string()); !made) {
      return std::unexpected(made.error());
    }
  }
  return backend.write_atomic(path, render_capabilities_json(file));
}

void load(const std::filesystem::path& config_home, const runtime::fs_backend::FsBackend& backend) {
  const std::string path = cache_path(config_home).string();
  std::optional<ModelCapabilitiesFile> table = read_file(backend, path);
  // A cache that exists but does not parse also lands here and is overwritten with the built-in
  // table. The table is used whether or not that write succeeds.
  if (!table) {
    table = builtin_table();
    (void)write_file(backend, path, *table);  // a cache that cannot be written is no error
  }
  // Has no effect when a table is already in force, whether from an earlier load or from a lookup
  // that ran first.
  install(*table);
}

bool is_stale_with(const std::filesystem::path& config_home,
                   const runtime::fs_backend::FsBackend& backend,
                   const support::time::Clock& clock) {
  std::optional<ModelCapabilitiesFile> file = read_file(backend, cache_path(config_home).string());
  // Without a readable cache there is nothing to rely on, so it counts as stale.
  if (!file) return true;
  std::optional<std::uint64_t> now = now_seconds(clock);
  // With a clock before the epoch no age can be worked out, and the existing cache is left to
  // stand.
  if (!now) return false;
  // The subtraction is unsigned, so a stamp in the future has to be caught first: with updated_at
  // 100 and now 40 it would wrap to a huge age, whereas here the age is 0 and the file is fresh.
  std::uint64_t age = file->updated_at > *now ? 0 : *now - file->updated_at;
  return age > kStaleAfterSeconds;
}

bool is_stale(const std::filesystem::path& config_home,
              const runtime::fs_backend::FsBackend& backend) {
  return is_stale_with(config_home, backend, support::time::SystemClock::instance());
}

// Returns the number of entries applied, not of models added: an entry that replaces a known model
// counts, and two entries with the same id count twice, the later one staying.
std::size_t merge_entries(ModelCapabilitiesFile& file, const std::vector<ApiModelEntry>& entries) {
  std::size_t merged = 0;
  for (const ApiModelEntry& entry : entries) {
    // Both limits are mandatory in a ModelCapability, so an entry lacking either is skipped and a
    // known model keeps its old limits.
    if (!entry.context_window || !entry.max_output_tokens) continue;
    // One entry per id regardless of case, so the fresh limits win lookups.
    std::erase_if(file.models, [&](const auto& item) {
      return support::text::eq_ignore_ascii_case(item.first, entry.id);
    });
    // The new capability replaces the old one whole. An optional member that the entry leaves
    // unset is not carried over from the earlier record.
    file.models.insert_or_assign(
        entry.id, ModelCapability{*entry.context_window, *entry.max_output_tokens,
                                  entry.vision_supported, entry.image_max_bytes,
                                  entry.image_max_dimension});
    ++merged;
  }
  return merged;
}

std::expected<std::size_t, std::error_code> merge_and_write_with(
    const std::filesystem::path& config_home, const runtime::fs_backend::FsBackend& backend,
    const std::vector<ApiModelEntry>& entries, const support::time::Clock& clock) {
  const std::string path = cache_path(config_home).string();
  // Starts from the file on disk, not from the installed table, so models added by earlier merges
  // are kept. Without a readable file the built-in models are the base.
  ModelCapabilitiesFile file = read_file(backend, path).value_or(builtin_table());
  std::size_t merged = merge_entries(file, entries);
  // The stamp is renewed even when no entry was merged, so an empty answer also restarts the
  // staleness period. A clock before the epoch stores 0.
  file.updated_at = now_seconds(clock).value_or(0);
  if (auto written = write_file(backend, path, file); !written) {
    return std::unexpected(written.error());
  }
  return merged;
}

std::expected<std::size_t, std::error_code> merge_and_write(
    const std::filesystem::path& config_home, const runtime::fs_backend::FsBackend& backend,
    const std::vector<ApiModelEntry>& entries) {
  return merge_and_write_with(config_home, backend, entries,
                              support::time::SystemClock::instance());
}

// Lenient, unlike parse_capabilities_json: elements without a string "id" are skipped, and limits
// that are absent or of the wrong kind stay unset. A response without a "data" array gives an
// empty list. Entries without limits are still returned; merge_entries passes over them later.
std::vector<ApiModelEntry> parse_api_response(const nlohmann::json& response) {
  std::vector<ApiModelEntry> entries;
  if (!response.is_object()) return entries;
  auto data = response.find("data");
  if (data == response.end() || !data->is_array()) return entries;
  for (const nlohmann::json& element : *data) {
    if (!element.is_object()) continue;
    auto id = element.find("id");
    if (id == element.end() || !id->is_string()) continue;
    ApiModelEntry entry;
    entry.id = id->get<std::string>();
    // The alternative key is consulted only when the first is missing.
    auto number = [&](const char* key, const char* alternative) -> std::optional<std::uint64_t> {
      auto it = element.find(key);
      // A first key that is present but null or of the wrong kind gives nothing, even if the
      // alternative key holds a good number.
      if (it == element.end() && alternative != nullptr) it = element.find(alternative);
      if (it == element.end()) return std::nullopt;
      return unsigned_value(*it);
    };
    entry.context_window = number("context_window", "context_length");
    entry.max_output_tokens = number("max_output_tokens", "max_tokens");
    entry.image_max_bytes = number("image_max_bytes", nullptr);
    entry.image_max_dimension = number("image_max_dimension", nullptr);
    if (auto vision = element.find("vision_supported");
        vision != element.end() && vision->is_boolean()) {
      entry.vision_supported = vision->get<bool>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<ModelCapability> lookup_in(const ModelCapabilitiesFile& file, std::string_view model) {
  std::string_view part = model_part(model);
  // The exact match is tried first because it is a direct map search and must win over an id that
  // differs only in case. The scan after it lets "kimi-k2.6" find "Kimi-K2.6".
  if (auto exact = file.models.find(std::string(part)); exact != file.models.end()) {
    return exact->second;
  }
  for (const auto& [id, capability] : file.models) {
    if (support::text::eq_ignore_ascii_case(id, part)) return capability;
  }
  return std::nullopt;
}

std::uint64_t context_window_or_default_in(const ModelCapabilitiesFile& file,
                                           std::string_view model) {
  auto found = lookup_in(file, model);
  // With the built-in table, "grok-3" gives 131072, while an unlisted model gets the default
  // entry's 200000.
  return found ? found->context_window : file.default_entry.context_window;
}

std::uint64_t max_output_tokens_or_default_in(const ModelCapabilitiesFile& file,
                                              std::string_view model) {
  auto found = lookup_in(file, model);
  return found ? found->max_output_tokens : file.default_entry.max_output_tokens;
}

bool vision_capable_in(const ModelCapabilitiesFile& file, std::string_view model) {
  auto found = lookup_in(file, model);
  // Only an explicit false says no. An unknown model, or one whose flag is unset, counts as able
  // to take images, because an empty optional does not compare equal to false.
  return !(found && found->vision_supported == false);
}

// The discovered ids come first, in their own order and spelling, followed by the table's ids that
// match none of them regardless of case. Discovered "KIMI-K2.6" therefore keeps "Kimi-K2.6" from
// being added. Repeats within `discovered` are not removed.
std::vector<std::string> merge_discovery_ids_in(const ModelCapabilitiesFile& file,
                                                const std::vector<std::string>& discovered) {
  std::vector<std::string> ids = discovered;
  for (const auto& [id, capability] : file.models) {
    bool seen = false;
    for (const std::string& d : discovered) {
      if (support::text::eq_ignore_ascii_case(d, id)) {
        seen = true;
        break;
      }
    }
    if (!seen) ids.push_back(id);
  }
  return ids;
}

// Works without a prior load by installing the built-in table on first use. The lock is released
// before install is called, since install takes the same non-recursive mutex and would otherwise
// deadlock.
const ModelCapabilitiesFile& capabilities() {
  {
    std::lock_guard lock(g_mutex);
    if (g_table != nullptr) return *g_table;
  }
  return install(builtin_table());
}

std::optional<ModelCapability> lookup(std::string_view model) {
  return lookup_in(capabilities(), model);
}

std::uint64_t context_window_or_default(std::string_view model) {
  return context_window_or_default_in(capabilities(), model);
}

std::uint64_t max_output_tokens_or_default(std::string_view model) {
  return max_output_tokens_or_default_in(capabilities(), model);
}

bool vision_capable(std::string_view model) { return vision_capable_in(capabilities(), model); }

// Lists the installed table's ids only, so models written to the cache by merge_and_write in this
// process do not show up here.
std::vector<std::string> all_model_ids() {
  std::vector<std::string> ids;
  for (const auto& [id, capability] : capabilities().models) ids.push_back(id);
  return ids;
}

std::vector<std::string> merge_discovery_ids(const std::vector<std::string>& discovered) {
  return merge_discovery_ids_in(capabilities(), discovered);
}

}  // namespace runtime::model_capabilities
