#include "runtime/config/credential_store.h"

namespace runtime::credential_store {

StoreResult<std::unique_ptr<CredentialItem>> UnavailableCredentialStore::open(std::string_view,
                                                                              std::string_view) const {
  return std::unexpected(CredentialStoreError{"credential store unavailable on this platform"});
}

const CredentialStore& platform_credential_store() {
  // Linux has no keychain; the credentials file is the only store.
  static const UnavailableCredentialStore store;
  return store;
}

}  // namespace runtime::credential_store
