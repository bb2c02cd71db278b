#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace api::providers {

// How a provider is authenticated. When none is given, a model's configured
// modes are tried in this order.
enum class AuthMode { Subscription, Proxy, ApiKey };

inline std::string_view auth_mode_label(AuthMode mode) {
  switch (mode) {
    case AuthMode::Subscription: return "subscription";
    case AuthMode::Proxy: return "proxy";
    case AuthMode::ApiKey: return "api-key";
  }
  return "api-key";
}

// Exact, case-sensitive, untrimmed.
inline std::expected<AuthMode, std::string> parse_auth_mode(std::string_view text) {
  if (text == "subscription") return AuthMode::Subscription;
  if (text == "proxy") return AuthMode::Proxy;
  if (text == "api-key") return AuthMode::ApiKey;
  return std::unexpected("invalid value for --auth: '" + std::string(text) +
                         "'; must be subscription, proxy, or api-key");
}

}  // namespace api::providers
