// The stored OAuth login of the Anthropic provider: the key "oauth" of
// <config home>/credentials.json, and the credential-store item
// ("velloq-credentials", "oauth"), which takes precedence when it yields a
// login. Also imports the login Claude Code keeps in the macOS keychain.
//
// Nothing is cached: every load reads the store and the file again. Failures
// of the credential store never reach the caller; only file and path failures
// do. The file is written to "credentials.json.tmp", created afresh with mode
// 0600, and renamed over the file, so the file is always owner-only and a
// failed write leaves the former file intact.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/config/config.h"

namespace runtime::fs_backend {
class FsBackend;
}
namespace runtime::credential_store {
class CredentialStore;
}

namespace json {
template <class R>
class Table;
}

namespace runtime::oauth {

struct OAuthTokenSet {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;  // as the source gave it; never interpreted
  std::vector<std::string> scopes;

  bool operator==(const OAuthTokenSet&) const = default;
};

// The stored JSON form: "accessToken" (required), "refreshToken" and
// "expiresAt" (absent or null for none), "scopes" (absent for empty).
struct StoredOAuthCredentials {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
  std::vector<std::string> scopes;

  static const ::json::Table<StoredOAuthCredentials>& json_table();
};

// Claude Code's keychain payload: {"claudeAiOauth": {...}, ...}.
struct CcOAuthEntry {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_at;
  std::vector<std::string> scopes;

  static const ::json::Table<CcOAuthEntry>& json_table();
};
struct CcKeychainPayload {
  std::optional<CcOAuthEntry> claude_ai_oauth;

  static const ::json::Table<CcKeychainPayload>& json_table();
};

enum class IoErrorKind { NotFound, InvalidData, Other };

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string message;
  std::error_code code;  // the operating system's error, when it came from one

  bool operator==(const IoError&) const = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// Creates `path` afresh, readable and writable by its owner only, holding
// `bytes`, synced. Whatever stood at `path` before (a stale temporary with
// wider permissions, say) is removed first, never reused.
IoResult<void> write_owner_only(const runtime::fs_backend::FsBackend& fs, const std::string& path,
                                std::string_view bytes);

inline constexpr std::string_view kKeyringService = "velloq-credentials";
inline constexpr std::string_view kKeyringAccount = "oauth";

// Compact, keys in field order: the credential-store secret text.
std::string render_stored_credentials_compact(const OAuthTokenSet& tokens);
// The whole text as one record; a repeated key fails with "duplicate field".
std::expected<OAuthTokenSet, std::string> parse_stored_credentials_text(std::string_view text);

// <config home>/credentials.json. VELLOQ_CONFIG_HOME when set and not empty,
// else HOME or USERPROFILE joined with .orvane/velloq; with neither, a
// not-found error. (An empty VELLOQ_CONFIG_HOME counts as unset so the file
// never lands in the working directory.)
IoResult<std::filesystem::path> credentials_path_with(const runtime::config::EnvLookup& env);

// The root object; empty when the file is missing or only white space.
IoResult<nlohmann::json> read_credentials_root_with(const std::filesystem::path& path,
                                                    const runtime::fs_backend::FsBackend& fs);
// Pretty-printed, sorted keys, one trailing newline; `root` must be an object.
IoResult<void> write_credentials_root_with(const std::filesystem::path& path, const nlohmann::json& root,
                                           const runtime::fs_backend::FsBackend& fs);

// Everything the login operations touch, so tests can substitute each part.
struct OAuthEnvironment {
  const runtime::fs_backend::FsBackend* fs = nullptr;
  const runtime::credential_store::CredentialStore* store = nullptr;
  runtime::config::EnvLookup env;

  // The standard backend, the platform's store and the process environment.
  static OAuthEnvironment system();
  // `fs` with the platform's store and the process environment.
  static OAuthEnvironment with_fs(const runtime::fs_backend::FsBackend& fs);
};

IoResult<std::optional<OAuthTokenSet>> load_oauth_credentials();
IoResult<std::optional<OAuthTokenSet>> load_oauth_credentials_with(const runtime::fs_backend::FsBackend& fs);
IoResult<std::optional<OAuthTokenSet>> load_oauth_credentials_with(const OAuthEnvironment& env);

IoResult<void> save_oauth_credentials_with(const OAuthTokenSet& tokens, const runtime::fs_backend::FsBackend& fs);
IoResult<void> save_oauth_credentials_with(const OAuthTokenSet& tokens, const OAuthEnvironment& env);

IoResult<void> clear_oauth_credentials();
IoResult<void> clear_oauth_credentials_with(const runtime::fs_backend::FsBackend& fs);
IoResult<void> clear_oauth_credentials_with(const OAuthEnvironment& env);

// Deletes the credential-store item; never fails.
void clear_oauth_credentials_from_keyring_with(const runtime::credential_store::CredentialStore& store);

// What the `security` command gave: whether it exited with status 0, and its
// standard output.
struct SecurityOutput {
  bool success = false;
  std::string stdout_bytes;
};
// Runs argv (argv[0] is "security"); an error is the operating system's text
// of a command that could not be started.
using SecurityRunner = std::function<std::expected<SecurityOutput, std::string>(const std::vector<std::string>& argv)>;
// Runs the real command through the process layer, with a deadline.
std::expected<SecurityOutput, std::string> run_security_command(const std::vector<std::string>& argv);

std::expected<OAuthTokenSet, std::string> import_claude_code_credentials();
std::expected<OAuthTokenSet, std::string> import_claude_code_credentials_with(const runtime::fs_backend::FsBackend& fs);
std::expected<OAuthTokenSet, std::string> import_claude_code_credentials_with(const OAuthEnvironment& env,
                                                                              const SecurityRunner& run);

}  // namespace runtime::oauth
