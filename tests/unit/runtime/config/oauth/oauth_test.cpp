/*
 * Tests how an OAuth login is saved, loaded, cleared and imported, with the credential store, the
 * file system and the environment all passed in through OAuthEnvironment. A save puts the login
 * both in the store and under the "oauth" key of credentials.json; a load takes a valid store item
 * first and otherwise falls back to the file. DiskEnv joins a temporary directory, a real file
 * backend and a fake store, so tests can damage one place and see what the other still gives. The
 * import tests replace the `security` command with a callback that returns prepared output.
 */
#include "runtime/config/oauth.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/config/credential_store.h"
#include "runtime/session/fs_backend.h"

namespace runtime::oauth {
namespace {

namespace fs = std::filesystem;
using runtime::credential_store::CredentialItem;
using runtime::credential_store::CredentialStore;
using runtime::credential_store::CredentialStoreError;
using runtime::credential_store::StoreResult;
using runtime::fs_backend::MemoryFsBackend;
using runtime::fs_backend::StdFsBackend;
using ::testing::HasSubstr;

// An in-memory credential store: a map of (service, account) to secret.
class FakeStore final : public CredentialStore {
 public:
  using Key = std::pair<std::string, std::string>;
  // Mutable because open() and the handle's setters are const in the CredentialStore interface,
  // yet setting or deleting an item must change this map.
  mutable std::map<Key, std::string> items;

  // Opening succeeds even when nothing is stored under the pair: the handle only carries the key,
  // and a missing item shows up as an error from get_password or delete_credential.
  StoreResult<std::unique_ptr<CredentialItem>> open(std::string_view service,
                                                    std::string_view account) const override {
    // The handle borrows the store through a plain pointer and looks the key up at every call, so
    // it sees later changes to the map but must not outlive the FakeStore.
    struct Item final : CredentialItem {
      const FakeStore* store;
      Key key;
      StoreResult<std::string> get_password() const override {
        auto it = store->items.find(key);
        if (it == store->items.end()) return std::unexpected(CredentialStoreError{"no such item"});
        return it->second;
      }
      StoreResult<void> set_password(std::string_view s) const override {
        store->items[key] = std::string(s);
        return {};
      }
      StoreResult<void> delete_credential() const override {
        // erase returns the number of entries removed, so deleting an absent item is an error
        // here. Clearing a login that was never stored has to cope with that error.
        if (store->items.erase(key) == 0) return std::unexpected(CredentialStoreError{"no such item"});
        return {};
      }
    };
    auto item = std::make_unique<Item>();
    item->store = this;
    item->key = Key(service, account);
    return item;
  }

  // Looks into the map directly, past the CredentialStore interface, so a test can check the exact
  // stored text instead of a parsed login.
  std::optional<std::string> secret() const {
    auto it = items.find(Key("velloq-credentials", "oauth"));
    if (it == items.end()) return std::nullopt;
    return it->second;
  }
};

// The map is moved into the returned closure, so callers may pass a temporary. A variable set to
// the empty string comes back as an empty string, not as nothing, which lets tests tell "empty"
// from "unset".
runtime::config::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template must be a writable string
    // of our own and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "velq-oauth-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload does not throw on a file system error, which matters in a
    // destructor: an exception leaving it would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of throwing.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// lstat reports on a symbolic link itself, not on its target, so a link left in place of the file
// would not pass as 0600. The mask drops the file type and keeps the permission and special bits:
// 0100600 becomes 0600.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A disk-backed environment: config home <tmp>/home, a fresh fake store.
struct DiskEnv {
  // Members are initialised in this order and each builds on earlier ones: home needs tmp, file
  // needs home, and env takes the addresses of fs and store. Since env points into the object, a
  // copied DiskEnv would still use the backend and store of the first one.
  TempDir tmp;
  // This member shares its name with the namespace alias. `fs::path` below still finds the
  // namespace, because lookup before `::` ignores objects, while `&fs` means this member.
  StdFsBackend fs;
  FakeStore store;
  fs::path home = tmp.path() / "home";
  fs::path file = home / "credentials.json";
  OAuthEnvironment env{&fs, &store, env_of({{"VELLOQ_CONFIG_HOME", home.string()}})};
};

// One login with every field filled and one with only the access token, so round trips cover both
// present and absent optional fields.
const OAuthTokenSet kFull{"acc", std::string("ref"), 1700000000000u, {"user:inference", "org:read"}};
const OAuthTokenSet kBare{"acc", std::nullopt, std::nullopt, {}};

TEST(CredentialsPath, FollowsConfigHomeThenHomeThenUserProfile) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> path;  // nothing: the not-found error
  };
  // The order is config home, then HOME, then USERPROFILE. A config home holds the file directly,
  // while the two home variables get a subdirectory appended: HOME=/h gives
  // /h/.orvane/velloq/credentials.json. With none usable the result is an error, not a relative
  // path.
  const Case cases[] = {
      {{{"VELLOQ_CONFIG_HOME", "/cfg"}, {"HOME", "/h"}}, "/cfg/credentials.json"},
      // An empty config home must not put the file in the working directory.
      {{{"VELLOQ_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.orvane/velloq/credentials.json"},
      {{{"HOME", "/h"}, {"USERPROFILE", "/u"}}, "/h/.orvane/velloq/credentials.json"},
      {{{"USERPROFILE", "/u"}}, "/u/.orvane/velloq/credentials.json"},
      {{{"VELLOQ_CONFIG_HOME", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto p = credentials_path_with(env_of(c.vars));
    if (c.path) {
      ASSERT_TRUE(p) << *c.path;
      EXPECT_EQ(p->string(), *c.path);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().kind, IoErrorKind::NotFound);
      EXPECT_THAT(p.error().message, HasSubstr("HOME is not set (on Windows, set USERPROFILE or HOME"));
    }
  }
}

TEST(OAuthLoad, NothingStoredGivesNoneAndCreatesNothing) {
  DiskEnv d;
  auto r = load_oauth_credentials_with(d.env);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  // Checks the directory and not just the file: a load must not even create the config home.
  EXPECT_FALSE(fs::exists(d.home));
}

TEST(OAuthLoad, ReadsTheFileContents) {
  struct Case {
    std::string_view text;
    // Nothing here together with an empty error means that the load succeeds and reports no login,
    // which is different from a failed load.
    std::optional<OAuthTokenSet> login;  // when it loads
    std::string_view error;              // a fragment of the invalid-data error otherwise
  };
  // A blank file and a null "oauth" both count as "not logged in". Unknown keys are ignored,
  // inside the login and beside it. A negative expiresAt is an error, since the expiry is an
  // unsigned number.
  const Case cases[] = {
      {" \n\t\n", std::nullopt, ""},
      {R"({"other": 1, "oauth": null})", std::nullopt, ""},
      {R"({"oauth": {"accessToken": "acc"}})", kBare, ""},
      {R"({"oauth": {"accessToken": "acc", "refreshToken": "ref", "expiresAt": 1700000000000,
           "scopes": ["user:inference", "org:read"], "extra": true}})",
       kFull, ""},
      // The file is read as a whole value first: the last duplicate wins.
      {R"({"oauth": {"accessToken": "old", "accessToken": "acc"}})", kBare, ""},
      {R"({"oauth": {"refreshToken": "r"}})", std::nullopt, "missing field `accessToken`"},
      {R"({"oauth": "token"})", std::nullopt, "expected struct StoredOAuthCredentials"},
      {R"({"oauth": {"accessToken": "a", "expiresAt": -1}})", std::nullopt, "invalid"},
      {R"([1, 2])", std::nullopt, "credentials file must contain a JSON object"},
      {R"({"oauth": )", std::nullopt, "EOF while parsing"},
  };
  for (const Case& c : cases) {
    // A new environment for each case keeps the store empty, so the load has to go to the file.
    DiskEnv d;
    put(d.file, c.text);
    auto r = load_oauth_credentials_with(d.env);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, c.login) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, IoErrorKind::InvalidData) << c.text;
      EXPECT_THAT(r.error().message, HasSubstr(std::string(c.error))) << c.text;
    }
  }
}

TEST(OAuthSave, WritesBothPlacesOwnerOnlyAndReadsBack) {
  DiskEnv d;
  ASSERT_TRUE(save_oauth_credentials_with(kBare, d.env));
  // The two copies differ in form. The file is indented, has its keys sorted and ends in a
  // newline; the store item checked below is compact and keeps the order accessToken,
  // refreshToken, expiresAt, scopes. Absent fields are written as null in both.
  EXPECT_EQ(slurp(d.file),
            "{\n"
            "  \"oauth\": {\n"
            "    \"accessToken\": \"acc\",\n"
            "    \"expiresAt\": null,\n"
            "    \"refreshToken\": null,\n"
            "    \"scopes\": []\n"
            "  }\n"
            "}\n");
  EXPECT_EQ(mode_of(d.file), 0600u);
  // The temporary must be gone after a save, having been renamed to the final name.
  EXPECT_FALSE(fs::exists(d.home / "credentials.json.tmp"));
  EXPECT_EQ(d.store.secret(), R"({"accessToken":"acc","refreshToken":null,"expiresAt":null,"scopes":[]})");

  // Read back from the file alone (an empty store) and from the store alone.
  FakeStore empty;
  // Same disk and same variables but another store, so the login can only come from the file.
  OAuthEnvironment file_only{d.env.fs, &empty, d.env.env};
  ASSERT_TRUE(save_oauth_credentials_with(kFull, d.env));
  // value() throws when the load failed, so an error ends the test as a failure instead of being
  // compared.
  EXPECT_EQ(load_oauth_credentials_with(file_only).value(), kFull);
  fs::remove(d.file);
  EXPECT_EQ(load_oauth_credentials_with(d.env).value(), kFull);
}

TEST(OAuthSave, KeepsOtherRootKeysAndClearRemovesOnlyTheLogin) {
  DiskEnv d;
  // The null "oauth" is a placeholder that the save must replace, while zeta and alpha belong to
  // someone else and must survive.
  put(d.file, R"({"zeta": [1, 2], "oauth": null, "alpha": {"b": 1}})");
  ASSERT_TRUE(save_oauth_credentials_with(kBare, d.env));
  auto saved = nlohmann::json::parse(slurp(d.file));
  EXPECT_EQ(saved["zeta"], nlohmann::json::parse("[1, 2]"));
  EXPECT_EQ(saved["alpha"], nlohmann::json::parse(R"({"b": 1})"));
  EXPECT_EQ(saved["oauth"]["accessToken"], "acc");

  ASSERT_TRUE(clear_oauth_credentials_with(d.env));
  // The "oauth" key is removed, not set to null, and the rest is written again with sorted keys,
  // so alpha now stands before zeta.
  EXPECT_EQ(slurp(d.file), "{\n  \"alpha\": {\n    \"b\": 1\n  },\n  \"zeta\": [\n    1,\n    2\n  ]\n}\n");
  EXPECT_EQ(d.store.secret(), std::nullopt);
  EXPECT_EQ(load_oauth_credentials_with(d.env).value(), std::nullopt);
}

TEST(OAuthClear, WithNothingStoredWritesNothing) {
  DiskEnv d;
  // The fake store answers "no such item" to the delete here, and the clear must still succeed.
  ASSERT_TRUE(clear_oauth_credentials_with(d.env));
  EXPECT_FALSE(fs::exists(d.file));
  const std::string other = R"({"other": 1})";
  put(d.file, other);
  ASSERT_TRUE(clear_oauth_credentials_with(d.env));
  // Compared as exact text: with no login to remove the file is not rewritten, so even its compact
  // layout stays.
  EXPECT_EQ(slurp(d.file), other);
}

TEST(OAuthSave, ReplacesAStaleTemporaryInsteadOfReusingIt) {
  DiskEnv d;
  // A world-readable leftover, and one that is a link to someone else's file.
  const fs::path tmp = d.home / "credentials.json.tmp";
  // put also creates the config home, so the leftover exists before the first save.
  put(tmp, "stale");
  ::chmod(tmp.c_str(), 0666);
  // Had the save opened the leftover and written into it, the 0666 mode would have stayed and
  // travelled to credentials.json with the rename.
  ASSERT_TRUE(save_oauth_credentials_with(kFull, d.env));
  EXPECT_EQ(mode_of(d.file), 0600u);

  const fs::path victim = d.tmp.path() / "victim";
  put(victim, "keep me");
  // The save above renamed its temporary away, so the name is free again for the link;
  // create_symlink throws if the path exists.
  fs::create_symlink(victim, tmp);
  ASSERT_TRUE(clear_oauth_credentials_with(d.env));
  // Two ways of getting this wrong are caught: writing through the link would change the victim,
  // and renaming the link into place would turn credentials.json into a symbolic link.
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(d.file));
  EXPECT_EQ(mode_of(d.file), 0600u);
}

TEST(OAuthSave, AnInvalidFileIsLeftUntouched) {
  // The first text is valid JSON but not an object, the second does not parse at all. Both must
  // stop the save and the clear before anything is written, because the other content could not be
  // carried over.
  for (std::string_view text : {"[1]", "{not json"}) {
    DiskEnv d;
    put(d.file, text);
    auto saved = save_oauth_credentials_with(kFull, d.env);
    ASSERT_FALSE(saved) << text;
    EXPECT_EQ(saved.error().kind, IoErrorKind::InvalidData);
    ASSERT_FALSE(clear_oauth_credentials_with(d.env)) << text;
    EXPECT_EQ(slurp(d.file), text);
  }
}

TEST(OAuthSave, AFailedRenameKeepsTheFormerFile) {
  // Only the rename fails; writes and reads still work in memory. The new content can therefore be
  // written, but never reaches the final name.
  struct FailingRename final : MemoryFsBackend {
    runtime::fs_backend::FsResult<void> rename(const std::string&, const std::string&) const override {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
  } mem;
  FakeStore store;
  ASSERT_TRUE(mem.create_dir_all("/cfg"));
  ASSERT_TRUE(mem.write("/cfg/credentials.json", R"({"oauth": {"accessToken": "old"}})"));
  OAuthEnvironment env{&mem, &store, env_of({{"VELLOQ_CONFIG_HOME", "/cfg"}})};
  auto r = save_oauth_credentials_with(kFull, env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::Other);
  EXPECT_EQ(mem.read("/cfg/credentials.json").value(), R"({"oauth": {"accessToken": "old"}})");
}

TEST(OAuthLoad, AValidStoreItemWinsOverTheFile) {
  struct Case {
    std::string_view secret;
    std::string_view file;
    std::optional<std::string> access_token;  // nothing: the load fails (the file is consulted)
  };
  // A store item that does not parse falls through to the file instead of failing the load, and a
  // good store item hides even a malformed file. Only when both are bad does the load report an
  // error.
  const Case cases[] = {
      {R"({"accessToken":"from-store"})", R"({"oauth": {"accessToken": "from-file"}})", "from-store"},
      {R"({"accessToken":"from-store"})", "{malformed", "from-store"},
      {"not json", R"({"oauth": {"accessToken": "from-file"}})", "from-file"},
      // Read directly as the record, a repeated key is invalid.
      {R"({"accessToken":"a","accessToken":"b"})", R"({"oauth": {"accessToken": "from-file"}})", "from-file"},
      {"not json", "{malformed", std::nullopt},
  };
  for (const Case& c : cases) {
    DiskEnv d;
    d.store.items[{"velloq-credentials", "oauth"}] = std::string(c.secret);
    put(d.file, c.file);
    auto r = load_oauth_credentials_with(d.env);
    if (!c.access_token) {
      EXPECT_FALSE(r) << c.secret;
      continue;
    }
    // The second test is reached only when the first holds, so has_value is not called on a failed
    // result.
    ASSERT_TRUE(r && r->has_value()) << c.secret;
    EXPECT_EQ((*r)->access_token, *c.access_token) << c.secret;
  }
}

TEST(OAuthLoad, ThePlatformStoreIsUnavailableAndTheFileCarriesOn) {
  // The real platform store is used here, not the fake: opening an item in it fails, and save,
  // load and clear must all succeed with the file alone.
  const auto& store = runtime::credential_store::platform_credential_store();
  auto item = store.open("velloq-credentials", "oauth");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message, "credential store unavailable on this platform");

  TempDir tmp;
  StdFsBackend disk;
  OAuthEnvironment env{&disk, &store, env_of({{"VELLOQ_CONFIG_HOME", tmp.path().string()}})};
  ASSERT_TRUE(save_oauth_credentials_with(kFull, env));
  EXPECT_EQ(load_oauth_credentials_with(env).value(), kFull);
  ASSERT_TRUE(clear_oauth_credentials_with(env));
  // The login was the only key, so clearing leaves an empty object and does not delete the file.
  EXPECT_EQ(slurp(tmp.path() / "credentials.json"), "{}\n");
}

TEST(OAuthImport, ReportsEachFailureAndSavesTheLogin) {
  struct Case {
    std::string_view name;
    std::expected<SecurityOutput, std::string> output;
    std::string_view result;  // the error text, or the imported access token
  };
  // The steps fail in order: starting the command, its exit status, the encoding, the missing or
  // null entry, then the fields. Output of a failed command is not examined: "whatever" is no
  // JSON, yet the message is about missing credentials.
  const Case cases[] = {
      {"cannot start", std::unexpected(std::string("No such file or directory (os error 2)")),
       "failed to run `security` command: No such file or directory (os error 2)"},
      {"non-zero exit", SecurityOutput{false, "whatever"},
       "no Claude Code credentials found in keychain. Run `claude` first to authenticate."},
      {"not utf-8", SecurityOutput{true, "{\"a\":\"\xff\"}"}, "keychain password is not valid UTF-8: "},
      {"no oauth key", SecurityOutput{true, R"({"other": 1})"},
       "Claude Code keychain entry has no OAuth token. Run `claude` first to authenticate."},
      {"null oauth", SecurityOutput{true, R"({"claudeAiOauth": null})"},
       "Claude Code keychain entry has no OAuth token. Run `claude` first to authenticate."},
      {"no access token", SecurityOutput{true, R"({"claudeAiOauth": {"refreshToken": "r"}})"},
       "failed to parse Claude Code keychain data: missing field `accessToken`"},
      {"wrong kind", SecurityOutput{true, R"({"claudeAiOauth": []})"},
       "failed to parse Claude Code keychain data: invalid length 0, expected struct CcOAuthEntry"},
      {"ok", SecurityOutput{true, "{\"claudeAiOauth\": {\"accessToken\": \"cc\", \"scopes\": [\"s\"]}}\n\n"}, "cc"},
  };
  for (const Case& c : cases) {
    DiskEnv d;
    auto r = import_claude_code_credentials_with(d.env, [&](const std::vector<std::string>&) { return c.output; });
    if (c.name == std::string_view("ok")) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (OAuthTokenSet{"cc", std::nullopt, std::nullopt, {"s"}}));
      // Loads through the same store, where the saved item wins over the file. The mode check
      // below covers the file side.
      EXPECT_EQ(load_oauth_credentials_with(OAuthEnvironment{d.env.fs, &d.store, d.env.env}).value(), *r);
      EXPECT_EQ(mode_of(d.file), 0600u);
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // A prefix match, because the UTF-8 case lists only the fixed start of its message and leaves
    // the detail after the colon open.
    EXPECT_THAT(r.error(), ::testing::StartsWith(std::string(c.result))) << c.name;
    EXPECT_FALSE(fs::exists(d.file)) << c.name;
  }
}

TEST(OAuthImport, AsksForTheUsersAccount) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string account;
  };
  // USER comes before USERNAME, and "unknown" is used when neither gives a usable name.
  const Case cases[] = {
      {{{"USER", "ann"}, {"USERNAME", "bob"}}, "ann"},
      {{{"USERNAME", "bob"}}, "bob"},
      {{{"USER", "\xff"}, {"USERNAME", "bob"}}, "bob"},  // not Unicode: counts as unset
      {{}, "unknown"},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    StdFsBackend disk;
    FakeStore store;
    auto vars = c.vars;
    // Added to a copy of the case's variables so that the import works inside the temporary
    // directory; the table itself is const.
    vars["VELLOQ_CONFIG_HOME"] = tmp.path().string();
    std::vector<std::string> seen;
    auto r = import_claude_code_credentials_with(OAuthEnvironment{&disk, &store, env_of(vars)},
                                                 [&](const std::vector<std::string>& argv) {
                                                   seen = argv;
                                                   // A failing exit stops the import after the call,
                                                   // which is enough here: only the arguments matter.
                                                   return SecurityOutput{false, ""};
                                                 });
    EXPECT_FALSE(r);
    // The whole argument list is compared, order included, since the account must follow "-a" as a
    // separate argument.
    EXPECT_EQ(seen, (std::vector<std::string>{"security", "find-generic-password", "-s", "Claude Code-credentials",
                                              "-a", c.account, "-w"}));
  }
}

}  // namespace
}  // namespace runtime::oauth
