/*
 * Compares a parsed settings object with tables of known keys and gathers diagnostics instead of
 * stopping at the first problem. validate_config_file checks the top level, adds the deprecation
 * warnings, then sends each nested section through the same validate_object_keys. The raw text
 * travels beside the parsed object so that find_key_line can give each diagnostic a line. Unknown
 * keys go on to suggest_field, which ranks the rows of the same table by edit distance, so one row
 * serves both the type check and the spelling hint.
 */
#include "runtime/config/config_validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>

#include "support/text.h"

namespace runtime::config_validate {

using runtime::json::JsonValue;

namespace {

// The last fourteen are the user preferences the Config tool writes; a file
// it wrote must load.
constexpr std::array<FieldSpec, 29> kTopLevel{{
    {"$schema", FieldKind::String},
    {"model", FieldKind::String},
    {"hooks", FieldKind::Object},
    {"permissions", FieldKind::Object},
    {"permissionMode", FieldKind::String},
    {"mcpServers", FieldKind::Object},
    {"oauth", FieldKind::Object},
    {"enabledPlugins", FieldKind::Object},
    {"plugins", FieldKind::Object},
    {"sandbox", FieldKind::Object},
    {"env", FieldKind::Object},
    {"aliases", FieldKind::Object},
    {"providerFallbacks", FieldKind::Object},
    {"trustedRoots", FieldKind::StringArray},
    {"streamIdleTimeoutSeconds", FieldKind::Number},
    {"theme", FieldKind::String},
    {"editorMode", FieldKind::String},
    {"verbose", FieldKind::Bool},
    {"preferredNotifChannel", FieldKind::String},
    {"autoCompactEnabled", FieldKind::Bool},
    {"autoMemoryEnabled", FieldKind::Bool},
    {"autoDreamEnabled", FieldKind::Bool},
    {"fileCheckpointingEnabled", FieldKind::Bool},
    {"showTurnDuration", FieldKind::Bool},
    {"terminalProgressBarEnabled", FieldKind::Bool},
    {"todoFeatureEnabled", FieldKind::Bool},
    {"alwaysThinkingEnabled", FieldKind::Bool},
    {"language", FieldKind::String},
    {"teammateMode", FieldKind::String},
}};

// A kind separates JSON types and nothing finer: a number of any size or sign passes for
// timeoutMs, and range checks belong to the code that reads the setting.
constexpr std::array<FieldSpec, 4> kHooks{{
    {"PreToolUse", FieldKind::StringArray},
    {"PostToolUse", FieldKind::StringArray},
    {"PostToolUseFailure", FieldKind::StringArray},
    {"timeoutMs", FieldKind::Number},
}};

constexpr std::array<FieldSpec, 4> kPermissions{{
    {"defaultMode", FieldKind::String},
    {"allow", FieldKind::StringArray},
    {"deny", FieldKind::StringArray},
    {"ask", FieldKind::StringArray},
}};

constexpr std::array<FieldSpec, 6> kPlugins{{
    {"enabled", FieldKind::Object},
    {"externalDirectories", FieldKind::StringArray},
    {"installRoot", FieldKind::String},
    {"registryPath", FieldKind::String},
    {"bundledRoot", FieldKind::String},
    {"maxOutputTokens", FieldKind::Number},
}};

constexpr std::array<FieldSpec, 5> kSandbox{{
    {"enabled", FieldKind::Bool},
    {"namespaceRestrictions", FieldKind::Bool},
    {"networkIsolation", FieldKind::Bool},
    {"filesystemMode", FieldKind::String},
    {"allowedMounts", FieldKind::StringArray},
}};

constexpr std::array<FieldSpec, 6> kOAuth{{
    {"clientId", FieldKind::String},
    {"authorizeUrl", FieldKind::String},
    {"tokenUrl", FieldKind::String},
    {"callbackPort", FieldKind::Number},
    {"manualRedirectUrl", FieldKind::String},
    {"scopes", FieldKind::StringArray},
}};

// Checked in this order, after the top level.
constexpr std::array<std::string_view, 5> kSectionOrder{"hooks", "permissions", "plugins",
                                                        "sandbox", "oauth"};

// Keys that were moved elsewhere: accepted at the top level with a warning.
struct DeprecatedKey {
  std::string_view key;
  std::string_view replacement;
};
// Both keys also have a row in kTopLevel, so their values are type-checked as well. A
// permissionMode of 5 gives a wrong-type error and this warning.
constexpr std::array<DeprecatedKey, 2> kDeprecated{{
    {"permissionMode", "permissions.defaultMode"},
    {"enabledPlugins", "plugins.enabled"},
}};

bool accepts(FieldKind kind, const JsonValue& value) {
  switch (kind) {
    case FieldKind::String:
      return value.as_string() != nullptr;
    case FieldKind::Bool:
      return value.as_bool() != nullptr;
    case FieldKind::Object:
      return value.as_object() != nullptr;
    case FieldKind::Number:
      return value.as_number() != nullptr;
    case FieldKind::StringArray: {
      const JsonValue::Array* array = value.as_array();
      // An empty array passes, since all_of holds for no elements. One element of another type
      // rejects the whole array, as in ["a", 1].
      return array != nullptr &&
             std::all_of(array->begin(), array->end(),
                         [](const JsonValue& e) { return e.as_string() != nullptr; });
    }
  }
  return false;
}

// Names the type alone, not the contents: ["a", 1] in a string-array field is reported as "must be
// an array of strings, got an array".
std::string_view value_label(const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::Null:
      return "null";
    case JsonValue::Kind::Bool:
      return "a boolean";
    case JsonValue::Kind::Number:
      return "a number";
    case JsonValue::Kind::String:
      return "a string";
    case JsonValue::Kind::Array:
      return "an array";
    case JsonValue::Kind::Object:
      return "an object";
  }
  return "null";
}

// Scalars of the text; an invalid subpart counts as one character.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  // A scalar takes at least one byte, so the byte count is an upper bound and the loop never
  // reallocates.
  out.reserve(text.size());
  while (!text.empty()) {
    support::text::Utf8Decoded step = support::text::decode_utf8(text);
    out.push_back(step.scalar.value_or(support::text::kReplacementChar));
    // The loop ends only if each step consumes something, so decode_utf8 must report a length of
    // at least 1 for text that is not empty.
    text.remove_prefix(step.length);
  }
  return out;
}

}  // namespace

std::string_view label(FieldKind kind) {
  switch (kind) {
    case FieldKind::String:
      return "a string";
    case FieldKind::Bool:
      return "a boolean";
    case FieldKind::Object:
      return "an object";
    case FieldKind::StringArray:
      return "an array of strings";
    case FieldKind::Number:
      return "a number";
  }
  return "a string";
}

std::span<const FieldSpec> top_level_fields() { return kTopLevel; }

// The names must agree with kSectionOrder. A section listed there without a branch here would be
// checked against an empty table, and its keys would be reported as unknown.
std::span<const FieldSpec> section_fields(std::string_view section) {
  if (section == "hooks") return kHooks;
  if (section == "permissions") return kPermissions;
  if (section == "plugins") return kPlugins;
  if (section == "sandbox") return kSandbox;
  if (section == "oauth") return kOAuth;
  return {};
}

std::string ConfigDiagnostic::display() const {
  std::string at = line ? fmt::format(" (line {})", *line) : std::string();
  if (const auto* unknown = std::get_if<UnknownKey>(&kind)) {
    if (unknown->suggestion) {
      return fmt::format("{}: unknown key \"{}\"{}. Did you mean \"{}\"?", path, field, at,
                         *unknown->suggestion);
    }
    return fmt::format("{}: unknown key \"{}\"{}", path, field, at);
  }
  if (const auto* wrong = std::get_if<WrongType>(&kind)) {
    return fmt::format("{}: field \"{}\" must be {}, got {}{}", path, field, wrong->expected,
                       wrong->got, at);
  }
  // std::get throws if the variant holds something else. The two branches above leave Deprecated
  // as the last possibility, so a new alternative needs its own branch before this point.
  const auto& deprecated = std::get<Deprecated>(kind);
  return fmt::format("{}: field \"{}\" is deprecated{}. Use \"{}\" instead", path, field, at,
                     deprecated.replacement);
}

ValidationResult validate_object_keys(const JsonValue::Object& object,
                                      std::span<const FieldSpec> table, std::string_view prefix,
                                      std::string_view source, std::string_view path) {
  ValidationResult result;
  for (const auto& [key, value] : object) {
    // The dotted name is for display; the table and the source text are searched with the bare
    // key.
    std::string field = prefix.empty() ? key : fmt::format("{}.{}", prefix, key);
    auto row = std::find_if(table.begin(), table.end(),
                            [&](const FieldSpec& spec) { return spec.key == key; });
    if (row != table.end()) {
      if (!accepts(row->kind, value)) {
        result.errors.push_back(ConfigDiagnostic{
            std::string(path), std::move(field), find_key_line(source, key),
            WrongType{std::string(label(row->kind)), std::string(value_label(value))}});
      }
      // A known key is finished here whether or not its value was accepted, so it never gets an
      // unknown-key error too.
      continue;
    }
    // The deprecated top-level keys are tolerated wherever they turn up.
    if (key == "permissionMode" || key == "enabledPlugins") continue;
    // Suggestions come from the table of the current object, without the prefix: "timeoutms"
    // inside hooks is answered with "timeoutMs".
    result.errors.push_back(ConfigDiagnostic{std::string(path), std::move(field),
                                             find_key_line(source, key),
                                             UnknownKey{suggest_field(key, table)}});
  }
  return result;
}

ValidationResult validate_config_file(const JsonValue::Object& root, std::string_view source,
                                      const std::filesystem::path& path) {
  const std::string shown = path.string();
  ValidationResult result = validate_object_keys(root, kTopLevel, "", source, shown);
  for (const DeprecatedKey& deprecated : kDeprecated) {
    if (root.contains(deprecated.key)) {
      result.warnings.push_back(ConfigDiagnostic{shown, std::string(deprecated.key),
                                                 find_key_line(source, deprecated.key),
                                                 Deprecated{std::string(deprecated.replacement)}});
    }
  }
  for (std::string_view section : kSectionOrder) {
    auto it = root.find(section);
    // A section that is present but not an object was already reported by the top-level pass, so
    // it is skipped rather than reported twice.
    if (it == root.end() || it->second.as_object() == nullptr) continue;
    ValidationResult inner =
        validate_object_keys(*it->second.as_object(), section_fields(section), section, source,
                             shown);
    // Only errors are carried over, because validate_object_keys adds no warnings.
    std::move(inner.errors.begin(), inner.errors.end(), std::back_inserter(result.errors));
  }
  return result;
}

std::optional<std::size_t> find_key_line(std::string_view source, std::string_view key) {
  // The quotes are part of the needle, so a search for model does not stop inside "modelName".
  const std::string needle = fmt::format("\"{}\"", key);
  std::size_t from = 0;
  while (true) {
    std::size_t at = source.find(needle, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t after = at + needle.size();
    while (after < source.size() &&
           (source[after] == ' ' || source[after] == '\t' || source[after] == '\n' ||
            source[after] == '\f' || source[after] == '\r')) {
      ++after;
    }
    // The colon tells a key from a string value. In {"theme": "model", "model": "x"} the first
    // "model" is followed by a comma, so the search moves on to the second.
    if (after < source.size() && source[after] == ':') {
      return 1 + static_cast<std::size_t>(std::count(source.begin(), source.begin() + at, '\n'));
    }
    // Moving past the whole match guarantees progress, so the loop ends with a hit or with npos.
    from = at + needle.size();
  }
}

std::size_t simple_edit_distance(std::string_view a, std::string_view b) {
  const std::vector<char32_t> left = decode(a);
  const std::vector<char32_t> right = decode(b);
  if (left.empty()) return right.size();
  if (right.empty()) return left.size();
  // Two rows replace the full matrix. On entering pass i, previous[j] is the distance between the
  // first i scalars of left and the first j of right; the iota fill is the row for an empty left.
  std::vector<std::size_t> previous(right.size() + 1);
  std::vector<std::size_t> current(right.size() + 1);
  std::iota(previous.begin(), previous.end(), std::size_t{0});
  for (std::size_t i = 0; i < left.size(); ++i) {
    current[0] = i + 1;
    for (std::size_t j = 0; j < right.size(); ++j) {
      std::size_t substitution = previous[j] + (left[i] == right[j] ? 0 : 1);
      // The three candidates are deleting from left, inserting from right, and substituting or
      // matching. Swapped neighbours have no step of their own, so "modle" against "model" costs
      // 2.
      current[j + 1] = std::min({previous[j + 1] + 1, current[j] + 1, substitution});
    }
    // The finished row becomes previous, which is why the result is read from there after the
    // loop. The stale row left in current is fully overwritten by the next pass.
    std::swap(previous, current);
  }
  return previous[right.size()];
}

std::optional<std::string> suggest_field(std::string_view key, std::span<const FieldSpec> table) {
  const std::string lowered = support::text::to_ascii_lower(key);
  std::optional<std::string> best;
  // Has meaning only once best is set; the test below checks best first.
  std::size_t best_distance = 0;
  for (const FieldSpec& spec : table) {
    std::size_t distance = simple_edit_distance(lowered, support::text::to_ascii_lower(spec.key));
    // Three edits still count, so short keys can draw loose matches: "foo" at the top level gets
    // "hooks", with f changed to h and k and s added.
    if (distance > 3) continue;
    if (!best || distance < best_distance) {
      best = std::string(spec.key);
      best_distance = distance;
    }
  }
  return best;
}

// Decides from the name alone and does not open the file. "settings.TOML" gives the message; a
// file named just ".toml" has no extension for std::filesystem and gives nothing.
std::optional<std::string> check_unsupported_format(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  if (support::text::to_ascii_lower(extension) != "toml") return std::nullopt;
  return fmt::format("{}: TOML config files are not supported. Use JSON (settings.json) instead",
                     path.string());
}

}  // namespace runtime::config_validate
