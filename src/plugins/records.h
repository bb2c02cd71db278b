// The records every part of the plugin system names plugins and reports
// failures through: the kind, the metadata and summary, a plugin that failed
// to load, and the one error value of the plugins library.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plugins {

enum class PluginKind { Builtin, Bundled, External };

// "builtin", "bundled", "external": in ids, the registry file and reports.
std::string_view kind_word(PluginKind kind);
// "Builtin", "Bundled", "External".
std::string_view kind_debug(PluginKind kind);
std::optional<PluginKind> kind_from_word(std::string_view word);

// name + "@" + kind word.
std::string plugin_id(std::string_view name, PluginKind kind);

struct PluginMetadata {
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  // The registry record's source text, the plugin directory, or "builtin".
  std::string source;
  std::optional<std::filesystem::path> root;  // none for built-in plugins
  std::optional<std::string> display_name;
  bool default_enabled = false;
  PluginKind kind = PluginKind::External;

  bool operator==(const PluginMetadata&) const = default;
};

struct PluginSummary {
  PluginMetadata metadata;
  bool enabled = false;

  bool operator==(const PluginSummary&) const = default;
};

// One entry of a manifest's validation list.
struct PluginManifestValidationError {
  enum class Kind {
    EmptyField,
    EmptyEntryField,
    InvalidPermission,
    DuplicatePermission,
    DuplicateEntry,
    MissingPath,
    PathIsDirectory,
    InvalidToolInputSchema,
    InvalidToolRequiredPermission,
    UnsupportedManifestContract,
  };
  Kind kind = Kind::EmptyField;
  std::string entry_kind{};           // "permission", "hook", "lifecycle command", "tool", "command"
  std::string field{};                // "name", "version", "description", "command", "value"
  std::optional<std::string> name{};  // entry or tool name
  std::string permission{};
  std::filesystem::path path{};
  std::string detail{};  // UnsupportedManifestContract

  static PluginManifestValidationError empty_field(std::string field);
  static PluginManifestValidationError empty_entry_field(std::string kind, std::string field,
                                                         std::optional<std::string> name);
  static PluginManifestValidationError invalid_permission(std::string permission);
  static PluginManifestValidationError duplicate_permission(std::string permission);
  static PluginManifestValidationError duplicate_entry(std::string kind, std::string name);
  static PluginManifestValidationError missing_path(std::string kind, std::filesystem::path path);
  static PluginManifestValidationError path_is_directory(std::string kind, std::filesystem::path path);
  static PluginManifestValidationError invalid_tool_input_schema(std::string tool_name);
  static PluginManifestValidationError invalid_tool_required_permission(std::string tool_name,
                                                                        std::string permission);
  static PluginManifestValidationError unsupported_contract(std::string detail);

  std::string text() const;
  // The variant name and its named fields, e.g. EmptyField { field: "name" }.
  std::string debug() const;
  bool operator==(const PluginManifestValidationError&) const = default;
};

struct PluginError;

struct PluginLoadFailure {
  std::filesystem::path plugin_root;
  PluginKind kind = PluginKind::External;
  std::string source;
  // Shared and immutable, so copies of a failure stay cheap.
  std::shared_ptr<const PluginError> error;

  static PluginLoadFailure make(std::filesystem::path plugin_root, PluginKind kind, std::string source,
                                PluginError error);
  // "failed to load {kind} plugin from `{root}` (source: {source}): {error}"
  std::string text() const;
};

// The one error value of the plugins library. It carries no nested cause;
// every failure reaches the user through text().
struct PluginError {
  enum class Kind { Io, Json, ManifestValidation, LoadFailures, InvalidManifest, NotFound, CommandFailed };
  Kind kind = Kind::Io;
  std::string message;  // every kind but ManifestValidation and LoadFailures
  std::vector<PluginManifestValidationError> validation;
  std::vector<PluginLoadFailure> failures;

  static PluginError io(std::string message) { return {Kind::Io, std::move(message), {}, {}}; }
  static PluginError json(std::string message) { return {Kind::Json, std::move(message), {}, {}}; }
  static PluginError invalid_manifest(std::string message) {
    return {Kind::InvalidManifest, std::move(message), {}, {}};
  }
  static PluginError not_found(std::string message) { return {Kind::NotFound, std::move(message), {}, {}}; }
  static PluginError command_failed(std::string message) {
    return {Kind::CommandFailed, std::move(message), {}, {}};
  }
  static PluginError manifest_validation(std::vector<PluginManifestValidationError> entries) {
    return {Kind::ManifestValidation, {}, std::move(entries), {}};
  }
  static PluginError load_failures(std::vector<PluginLoadFailure> failures) {
    return {Kind::LoadFailures, {}, {}, std::move(failures)};
  }

  // Validation entries and load failures are joined with "; ".
  std::string text() const;
  // The variant name and its payload's debugging form.
  std::string debug() const;
};

// "Io", "Json", ... as the debugging form names them.
std::string_view error_kind_name(PluginError::Kind kind);

}  // namespace plugins
