#include "runtime/config/oauth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "runtime/config/credential_store.h"
#include "runtime/session/fs_backend.h"
#include "support/process.h"
#include "support/text.h"

namespace runtime::oauth {

using runtime::fs_backend::FsBackend;
using runtime::fs_backend::StdFsBackend;

const ::json::Table<StoredOAuthCredentials>& StoredOAuthCredentials::json_table() {
  using S = StoredOAuthCredentials;
  static const ::json::Table<S> table{"StoredOAuthCredentials",
                                    ::json::field("accessToken", &S::access_token, ::json::text),
                                    ::json::field("refreshToken", &S::refresh_token, ::json::text),
                                    ::json::field("expiresAt", &S::expires_at, ::json::u64),
                                    ::json::field("scopes", &S::scopes, ::json::texts).defaulted()};
  return table;
}

const ::json::Table<CcOAuthEntry>& CcOAuthEntry::json_table() {
  using S = CcOAuthEntry;
  static const ::json::Table<S> table{"CcOAuthEntry",
                                    ::json::field("accessToken", &S::access_token, ::json::text),
                                    ::json::field("refreshToken", &S::refresh_token, ::json::text),
                                    ::json::field("expiresAt", &S::expires_at, ::json::u64),
                                    ::json::field("scopes", &S::scopes, ::json::texts).defaulted()};
  return table;
}

const ::json::Table<CcKeychainPayload>& CcKeychainPayload::json_table() {
  using S = CcKeychainPayload;
  static const ::json::Table<S> table{"CcKeychainPayload",
                                    ::json::field("claudeAiOauth", &S::claude_ai_oauth, ::json::record<CcOAuthEntry>)};
  return table;
}

namespace {

template <class Record>
OAuthTokenSet to_tokens(Record r) {
  return OAuthTokenSet{std::move(r.access_token), std::move(r.refresh_token), r.expires_at, std::move(r.scopes)};
}

IoError io_error_from(std::error_code code) {
  IoErrorKind kind = IoErrorKind::Other;
  if (code == std::errc::no_such_file_or_directory) kind = IoErrorKind::NotFound;
  if (code == std::errc::illegal_byte_sequence) kind = IoErrorKind::InvalidData;
  return IoError{kind, code.message(), code};
}

IoError invalid_data(std::string message) { return IoError{IoErrorKind::InvalidData, std::move(message), {}}; }

nlohmann::json stored_object(const OAuthTokenSet& t) {
  nlohmann::json o = nlohmann::json::object();
  o["accessToken"] = t.access_token;
  o["refreshToken"] = t.refresh_token ? nlohmann::json(*t.refresh_token) : nlohmann::json(nullptr);
  o["expiresAt"] = t.expires_at ? nlohmann::json(*t.expires_at) : nlohmann::json(nullptr);
  o["scopes"] = t.scopes;
  return o;
}

std::optional<OAuthTokenSet> load_from_store(const runtime::credential_store::CredentialStore& store) {
  auto item = store.open(kKeyringService, kKeyringAccount);
  if (!item) return std::nullopt;
  auto secret = (*item)->get_password();
  if (!secret) return std::nullopt;
  auto parsed = parse_stored_credentials_text(*secret);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::string> env_text(const runtime::config::EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || !support::text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

std::string utf8_error_message(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto d = support::text::decode_utf8(bytes.substr(i));
    if (!d.scalar) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", d.length, i);
    i += d.length;
  }
  return "invalid utf-8";
}

}  // namespace

IoResult<void> write_owner_only(const FsBackend& fs, const std::string& path, std::string_view bytes) {
  if (dynamic_cast<const StdFsBackend*>(&fs) == nullptr) {
    // A substitute backend has no permission bits to honour; it still gets a
    // fresh file.
    (void)fs.delete_file(path);
    if (auto w = fs.write(path, bytes); !w) return std::unexpected(io_error_from(w.error()));
    return {};
  }
  auto last = [] { return std::unexpected(io_error_from(std::error_code(errno, std::system_category()))); };
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return last();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last();
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = last();
      ::close(fd);
      return err;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    auto err = last();
    ::close(fd);
    return err;
  }
  if (::close(fd) != 0) return last();
  return {};
}

std::string render_stored_credentials_compact(const OAuthTokenSet& t) {
  return ::json::dump(::json::object()
                        .add("accessToken", t.access_token)
                        .add_or_null("refreshToken", t.refresh_token)
                        .add_or_null("expiresAt", t.expires_at)
                        .add("scopes", t.scopes)
                        .take());
}

std::expected<OAuthTokenSet, std::string> parse_stored_credentials_text(std::string_view text) {
  auto r = ::json::from_text<StoredOAuthCredentials>(text);
  if (!r) return std::unexpected(std::move(r.error()));
  return to_tokens(std::move(*r));
}

OAuthEnvironment OAuthEnvironment::system() {
  static const StdFsBackend fs;
  return with_fs(fs);
}

OAuthEnvironment OAuthEnvironment::with_fs(const FsBackend& fs) {
  return OAuthEnvironment{&fs, &runtime::credential_store::platform_credential_store(),
                          &runtime::config::process_env};
}

IoResult<std::filesystem::path> credentials_path_with(const runtime::config::EnvLookup& env) {
  std::filesystem::path dir;
  if (auto home = env("VELLOQ_CONFIG_HOME"); home && !home->empty()) {
    dir = *home;
  } else if (auto h = env("HOME")) {
    dir = std::filesystem::path(*h) / ".orvane" / "velloq";
  } else if (auto u = env("USERPROFILE")) {
    dir = std::filesystem::path(*u) / ".orvane" / "velloq";
  } else {
    return std::unexpected(IoError{
        IoErrorKind::NotFound,
        "HOME is not set (on Windows, set USERPROFILE or HOME, or use VELLOQ_CONFIG_HOME to point directly at "
        "the config directory)",
        std::make_error_code(std::errc::no_such_file_or_directory)});
  }
  return dir / "credentials.json";
}

IoResult<nlohmann::json> read_credentials_root_with(const std::filesystem::path& path, const FsBackend& fs) {
  auto text = runtime::fs_backend::read_small_text(fs, path.string());
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return nlohmann::json::object();
    return std::unexpected(io_error_from(text.error()));
  }
  if (support::text::trim_unicode_ws(*text).empty()) return nlohmann::json::object();
  auto value = ::json::parse(*text);
  if (!value) return std::unexpected(invalid_data(value.error().text()));
  if (!value->is_object()) return std::unexpected(invalid_data("credentials file must contain a JSON object"));
  return std::move(*value);
}

IoResult<void> write_credentials_root_with(const std::filesystem::path& path, const nlohmann::json& root,
                                           const FsBackend& fs) {
  if (path.has_parent_path()) {
    if (auto c = fs.create_dir_all(path.parent_path().string()); !c) return std::unexpected(io_error_from(c.error()));
  }
  if (!root.is_object()) return std::unexpected(invalid_data("credentials file must contain a JSON object"));
  std::string text = ::json::dump(root, ::json::Layout::pretty);
  text += '\n';
  std::filesystem::path tmp = path;
  tmp.replace_extension("json.tmp");
  if (auto w = write_owner_only(fs, tmp.string(), text); !w) return w;
  if (auto r = fs.rename(tmp.string(), path.string()); !r) return std::unexpected(io_error_from(r.error()));
  return {};
}

IoResult<std::optional<OAuthTokenSet>> load_oauth_credentials() {
  return load_oauth_credentials_with(OAuthEnvironment::system());
}

IoResult<std::optional<OAuthTokenSet>> load_oauth_credentials_with(const FsBackend& fs) {
  return load_oauth_credentials_with(OAuthEnvironment::with_fs(fs));
}

IoResult<std::optional<OAuthTokenSet>> load_oauth_credentials_with(const OAuthEnvironment& env) {
  if (auto stored = load_from_store(*env.store)) return stored;
  auto path = credentials_path_with(env.env);
  if (!path) return std::unexpected(std::move(path.error()));
  auto root = read_credentials_root_with(*path, *env.fs);
  if (!root) return std::unexpected(std::move(root.error()));
  auto it = root->find("oauth");
  if (it == root->end() || it->is_null()) return std::optional<OAuthTokenSet>{};
  auto creds = ::json::from_value<StoredOAuthCredentials>(*it);
  if (!creds) return std::unexpected(invalid_data(std::move(creds.error())));
  return std::optional<OAuthTokenSet>(to_tokens(std::move(*creds)));
}

IoResult<void> save_oauth_credentials_with(const OAuthTokenSet& tokens, const FsBackend& fs) {
  return save_oauth_credentials_with(tokens, OAuthEnvironment::with_fs(fs));
}

IoResult<void> save_oauth_credentials_with(const OAuthTokenSet& tokens, const OAuthEnvironment& env) {
  if (auto item = env.store->open(kKeyringService, kKeyringAccount)) {
    (void)(*item)->set_password(render_stored_credentials_compact(tokens));
  }
  auto path = credentials_path_with(env.env);
  if (!path) return std::unexpected(std::move(path.error()));
  auto root = read_credentials_root_with(*path, *env.fs);
  if (!root) return std::unexpected(std::move(root.error()));
  (*root)["oauth"] = stored_object(tokens);
  return write_credentials_root_with(*path, *root, *env.fs);
}

void clear_oauth_credentials_from_keyring_with(const runtime::credential_store::CredentialStore& store) {
  if (auto item = store.open(kKeyringService, kKeyringAccount)) (void)(*item)->delete_credential();
}

IoResult<void> clear_oauth_credentials() { return clear_oauth_credentials_with(OAuthEnvironment::system()); }

IoResult<void> clear_oauth_credentials_with(const FsBackend& fs) {
  return clear_oauth_credentials_with(OAuthEnvironment::with_fs(fs));
}

IoResult<void> clear_oauth_credentials_with(const OAuthEnvironment& env) {
  clear_oauth_credentials_from_keyring_with(*env.store);
  auto path = credentials_path_with(env.env);
  if (!path) return std::unexpected(std::move(path.error()));
  auto root = read_credentials_root_with(*path, *env.fs);
  if (!root) return std::unexpected(std::move(root.error()));
  // Nothing stored, nothing written: a logout never creates the file.
  if (root->erase("oauth") == 0) return {};
  return write_credentials_root_with(*path, *root, *env.fs);
}

std::expected<SecurityOutput, std::string> run_security_command(const std::vector<std::string>& argv) {
  support::process::RunOptions options;
  // The keychain may show an access prompt; give the user time, not forever.
  options.deadline = support::process::Clock::now() + std::chrono::minutes(2);
  auto result = support::process::run(support::process::Command::argv(argv), options);
  if (!result) return std::unexpected(result.error().message);
  return SecurityOutput{result->status.success() && !result->timed_out, std::move(result->stdout_bytes)};
}

std::expected<OAuthTokenSet, std::string> import_claude_code_credentials() {
  return import_claude_code_credentials_with(OAuthEnvironment::system(), &run_security_command);
}

std::expected<OAuthTokenSet, std::string> import_claude_code_credentials_with(const FsBackend& fs) {
  return import_claude_code_credentials_with(OAuthEnvironment::with_fs(fs), &run_security_command);
}

std::expected<OAuthTokenSet, std::string> import_claude_code_credentials_with(const OAuthEnvironment& env,
                                                                              const SecurityRunner& run) {
  std::string account = env_text(env.env, "USER").or_else([&] { return env_text(env.env, "USERNAME"); })
                            .value_or("unknown");
  auto output = run({"security", "find-generic-password", "-s", "Claude Code-credentials", "-a", account, "-w"});
  if (!output) return std::unexpected("failed to run `security` command: " + output.error());
  if (!output->success) {
    return std::unexpected(
        std::string("no Claude Code credentials found in keychain. Run `claude` first to authenticate."));
  }
  const std::string& bytes = output->stdout_bytes;
  if (!support::text::is_valid_utf8(bytes)) {
    return std::unexpected("keychain password is not valid UTF-8: " + utf8_error_message(bytes));
  }
  auto payload = ::json::from_text<CcKeychainPayload>(support::text::trim_end_unicode_ws(bytes));
  if (!payload) return std::unexpected("failed to parse Claude Code keychain data: " + payload.error());
  if (!payload->claude_ai_oauth) {
    return std::unexpected(
        std::string("Claude Code keychain entry has no OAuth token. Run `claude` first to authenticate."));
  }
  OAuthTokenSet tokens = to_tokens(std::move(*payload->claude_ai_oauth));
  if (auto saved = save_oauth_credentials_with(tokens, env); !saved) {
    return std::unexpected("failed to save imported credentials: " + saved.error().message);
  }
  return tokens;
}

}  // namespace runtime::oauth
