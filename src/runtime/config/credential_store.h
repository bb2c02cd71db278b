// The operating system's credential store: one generic-password item named by
// service and account. On macOS that is the keychain; this build has no such
// store, so the platform form reports "unavailable" for every operation and
// callers carry on with their file-based path.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace runtime::credential_store {

struct CredentialStoreError {
  std::string message;
};

template <typename T>
using StoreResult = std::expected<T, CredentialStoreError>;

// One item of the store.
class CredentialItem {
 public:
  virtual ~CredentialItem() = default;
  // Fails when there is no such item or access is refused.
  virtual StoreResult<std::string> get_password() const = 0;
  // Creates the item or replaces its secret text.
  virtual StoreResult<void> set_password(std::string_view secret) const = 0;
  // Fails when there is no such item.
  virtual StoreResult<void> delete_credential() const = 0;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // A handle for the item; opening may fail.
  virtual StoreResult<std::unique_ptr<CredentialItem>> open(std::string_view service,
                                                            std::string_view account) const = 0;
};

// A store that does not exist: every open fails with
// "credential store unavailable on this platform".
class UnavailableCredentialStore final : public CredentialStore {
 public:
  StoreResult<std::unique_ptr<CredentialItem>> open(std::string_view service,
                                                    std::string_view account) const override;
};

// The store of the platform this program runs on (process-wide, stateless).
const CredentialStore& platform_credential_store();

}  // namespace runtime::credential_store
