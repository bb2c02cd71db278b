/*
 * Converts plugin kinds, manifest validation entries, load failures and errors into their two
 * written forms. The named constructors fill in just the members that belong to one error kind,
 * and text() and debug() switch on that kind to read the same members back, so the three must
 * change together. An error holding a list builds its string from the entries' own text() or
 * debug(), and a load failure in turn calls into the error it holds, so the forms nest to whatever
 * depth the errors do.
 */
#include "plugins/records.h"

#include <fmt/format.h>

#include "support/text.h"

namespace plugins {

std::string_view kind_word(PluginKind kind) {
  switch (kind) {
    case PluginKind::Builtin: return "builtin";
    case PluginKind::Bundled: return "bundled";
    case PluginKind::External: return "external";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new kind is added without a word for it.
  return "external";
}

std::string_view kind_debug(PluginKind kind) {
  switch (kind) {
    case PluginKind::Builtin: return "Builtin";
    case PluginKind::Bundled: return "Bundled";
    case PluginKind::External: return "External";
  }
  return "External";
}

// The inverse of kind_word. The match is exact and case-sensitive, so "External" or an empty word
// gives none, and a new kind needs its word in both functions.
std::optional<PluginKind> kind_from_word(std::string_view word) {
  if (word == "builtin") return PluginKind::Builtin;
  if (word == "bundled") return PluginKind::Bundled;
  if (word == "external") return PluginKind::External;
  return std::nullopt;
}

// The name is not checked for an "@" of its own: name "fmt" with kind Bundled gives "fmt@bundled".
std::string plugin_id(std::string_view name, PluginKind kind) { return fmt::format("{}@{}", name, kind_word(kind)); }

using VE = PluginManifestValidationError;

// Members left out of the braces keep their empty defaults. Designated initializers must follow
// the declaration order in the struct, so reordering its members breaks these constructors.
VE VE::empty_field(std::string field) { return {.kind = Kind::EmptyField, .field = std::move(field)}; }
VE VE::empty_entry_field(std::string kind, std::string field, std::optional<std::string> name) {
  return {.kind = Kind::EmptyEntryField, .entry_kind = std::move(kind), .field = std::move(field), .name = std::move(name)};
}
VE VE::invalid_permission(std::string permission) {
  return {.kind = Kind::InvalidPermission, .permission = std::move(permission)};
}
VE VE::duplicate_permission(std::string permission) {
  return {.kind = Kind::DuplicatePermission, .permission = std::move(permission)};
}
VE VE::duplicate_entry(std::string kind, std::string name) {
  return {.kind = Kind::DuplicateEntry, .entry_kind = std::move(kind), .name = std::move(name)};
}
VE VE::missing_path(std::string kind, std::filesystem::path path) {
  return {.kind = Kind::MissingPath, .entry_kind = std::move(kind), .path = std::move(path)};
}
VE VE::path_is_directory(std::string kind, std::filesystem::path path) {
  return {.kind = Kind::PathIsDirectory, .entry_kind = std::move(kind), .path = std::move(path)};
}
// The tool's name is stored in the general name member; debug() writes it out under the label
// tool_name.
VE VE::invalid_tool_input_schema(std::string tool_name) {
  return {.kind = Kind::InvalidToolInputSchema, .name = std::move(tool_name)};
}
VE VE::invalid_tool_required_permission(std::string tool_name, std::string permission) {
  return {.kind = Kind::InvalidToolRequiredPermission, .name = std::move(tool_name), .permission = std::move(permission)};
}
VE VE::unsupported_contract(std::string detail) {
  return {.kind = Kind::UnsupportedManifestContract, .detail = std::move(detail)};
}

// Reads only the members that the constructor for this kind has set. Tool and entry names go
// through value_or because the member is optional for all kinds.
std::string VE::text() const {
  switch (kind) {
    case Kind::EmptyField: return fmt::format("plugin manifest {} cannot be empty", field);
    case Kind::EmptyEntryField:
      // A missing name and an empty one read alike here, which avoids printing an empty pair of
      // backquotes: entry kind "tool" with field "name" gives "plugin tool name cannot be empty".
      if (name && !name->empty()) return fmt::format("plugin {} `{}` {} cannot be empty", entry_kind, *name, field);
      return fmt::format("plugin {} {} cannot be empty", entry_kind, field);
    case Kind::InvalidPermission:
      return fmt::format("plugin manifest permission `{}` must be one of read, write, or execute", permission);
    case Kind::DuplicatePermission: return fmt::format("plugin manifest permission `{}` is duplicated", permission);
    case Kind::DuplicateEntry: return fmt::format("plugin {} `{}` is duplicated", entry_kind, name.value_or(""));
    case Kind::MissingPath: return fmt::format("{} path `{}` does not exist", entry_kind, path.string());
    case Kind::PathIsDirectory: return fmt::format("{} path `{}` must point to a file", entry_kind, path.string());
    case Kind::InvalidToolInputSchema:
      return fmt::format("plugin tool `{}` inputSchema must be a JSON object", name.value_or(""));
    case Kind::InvalidToolRequiredPermission:
      return fmt::format(
          "plugin tool `{}` requiredPermission `{}` must be read-only, workspace-write, or danger-full-access",
          name.value_or(""), permission);
    // The detail is already a whole sentence from whoever built the entry, so nothing is put
    // around it.
    case Kind::UnsupportedManifestContract: return detail;
  }
  return {};
}

namespace {

using support::text::debug_quote;

// Keeps an absent name apart from an empty one, a difference text() drops: no value gives None, an
// empty string gives Some("").
std::string dq_optional(const std::optional<std::string>& text) {
  return text ? fmt::format("Some({})", debug_quote(*text)) : "None";
}

}  // namespace

// Doubled braces are fmt's escape for a literal brace. Strings and paths go through debug_quote,
// so they appear quoted in the result.
std::string VE::debug() const {
  switch (kind) {
    case Kind::EmptyField: return fmt::format("EmptyField {{ field: {} }}", debug_quote(field));
    case Kind::EmptyEntryField:
      return fmt::format("EmptyEntryField {{ kind: {}, field: {}, name: {} }}", debug_quote(entry_kind), debug_quote(field),
                         dq_optional(name));
    case Kind::InvalidPermission: return fmt::format("InvalidPermission {{ permission: {} }}", debug_quote(permission));
    case Kind::DuplicatePermission: return fmt::format("DuplicatePermission {{ permission: {} }}", debug_quote(permission));
    case Kind::DuplicateEntry:
      // The name is printed as a plain quoted string, without the Some(...) wrapper, since
      // duplicate_entry always sets it.
      return fmt::format("DuplicateEntry {{ kind: {}, name: {} }}", debug_quote(entry_kind), debug_quote(name.value_or("")));
    case Kind::MissingPath:
      return fmt::format("MissingPath {{ kind: {}, path: {} }}", debug_quote(entry_kind), debug_quote(path.string()));
    case Kind::PathIsDirectory:
      return fmt::format("PathIsDirectory {{ kind: {}, path: {} }}", debug_quote(entry_kind), debug_quote(path.string()));
    case Kind::InvalidToolInputSchema:
      return fmt::format("InvalidToolInputSchema {{ tool_name: {} }}", debug_quote(name.value_or("")));
    case Kind::InvalidToolRequiredPermission:
      return fmt::format("InvalidToolRequiredPermission {{ tool_name: {}, permission: {} }}",
                         debug_quote(name.value_or("")), debug_quote(permission));
    case Kind::UnsupportedManifestContract:
      return fmt::format("UnsupportedManifestContract {{ detail: {} }}", debug_quote(detail));
  }
  return {};
}

// The error sits behind a pointer because the two types contain each other: PluginError has a
// vector of PluginLoadFailure. Here PluginError is a complete type, so it can be moved into the
// shared allocation.
PluginLoadFailure PluginLoadFailure::make(std::filesystem::path plugin_root, PluginKind kind, std::string source,
                                          PluginError error) {
  return PluginLoadFailure{std::move(plugin_root), kind, std::move(source),
                           std::make_shared<const PluginError>(std::move(error))};
}

// A failure built without make() may have no error; the text then ends after the colon and space.
std::string PluginLoadFailure::text() const {
  return fmt::format("failed to load {} plugin from `{}` (source: {}): {}", kind_word(kind), plugin_root.string(),
                     source, error ? error->text() : std::string());
}

std::string_view error_kind_name(PluginError::Kind kind) {
  switch (kind) {
    case PluginError::Kind::Io: return "Io";
    case PluginError::Kind::Json: return "Json";
    case PluginError::Kind::ManifestValidation: return "ManifestValidation";
    case PluginError::Kind::LoadFailures: return "LoadFailures";
    case PluginError::Kind::InvalidManifest: return "InvalidManifest";
    case PluginError::Kind::NotFound: return "NotFound";
    case PluginError::Kind::CommandFailed: return "CommandFailed";
  }
  return "Io";
}

// Two empty fields give "plugin manifest name cannot be empty; plugin manifest version cannot be
// empty". An empty list gives an empty string. For both list kinds message is not looked at, so
// text put there would be lost.
std::string PluginError::text() const {
  std::string out;
  if (kind == Kind::ManifestValidation) {
    for (std::size_t i = 0; i < validation.size(); ++i) out += (i ? "; " : "") + validation[i].text();
    return out;
  }
  if (kind == Kind::LoadFailures) {
    for (std::size_t i = 0; i < failures.size(); ++i) out += (i ? "; " : "") + failures[i].text();
    return out;
  }
  return message;
}

// The payload is a bracketed list for the two list kinds and the quoted message for the others: a
// not_found error with message "x" gives NotFound("x"), an empty validation list
// ManifestValidation([]).
std::string PluginError::debug() const {
  std::string payload;
  if (kind == Kind::ManifestValidation) {
    for (std::size_t i = 0; i < validation.size(); ++i) payload += (i ? ", " : "") + validation[i].debug();
    payload = "[" + payload + "]";
  } else if (kind == Kind::LoadFailures) {
    for (std::size_t i = 0; i < failures.size(); ++i) {
      const auto& f = failures[i];
      payload += fmt::format("{}PluginLoadFailure {{ plugin_root: {}, kind: {}, source: {}, error: {} }}",
                             i ? ", " : "", debug_quote(f.plugin_root.string()), kind_debug(f.kind), debug_quote(f.source),
                             f.error ? f.error->debug() : "None");
    }
    payload = "[" + payload + "]";
  } else {
    payload = debug_quote(message);
  }
  return fmt::format("{}({})", error_kind_name(kind), payload);
}

}  // namespace plugins
