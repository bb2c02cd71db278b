// What every Anthropic Messages request carries besides its content: the API
// version, the beta features asked for and the client identity of the user
// agent. A value: the client owns it and with_beta() consumes and returns it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/build_info.h"

namespace telemetry {

struct ClientIdentity {
  std::string app_name = "claude-code";
  std::string app_version = support::build_info::kVersion;

  bool operator==(const ClientIdentity&) const = default;
};

class AnthropicRequestProfile {
 public:
  // Version "2023-06-01", the default identity, the two default betas.
  AnthropicRequestProfile();
  explicit AnthropicRequestProfile(ClientIdentity identity);

  // Appends `beta` unless exactly that text is already listed.
  AnthropicRequestProfile with_beta(std::string_view beta) &&;

  const std::string& anthropic_version() const { return anthropic_version_; }
  const ClientIdentity& client_identity() const { return client_identity_; }
  const std::vector<std::string>& betas() const { return betas_; }

  // anthropic-version, user-agent and (with any beta) anthropic-beta.
  std::vector<std::pair<std::string, std::string>> header_pairs() const;

  // The request's JSON value with "betas" set to the beta list (when it is not
  // empty). Fails with "request body must serialize to a JSON object" for
  // anything but an object.
  std::expected<nlohmann::json, std::string> render_json_body(nlohmann::json body) const;

 private:
  std::string anthropic_version_ = "2023-06-01";
  ClientIdentity client_identity_;
  std::vector<std::string> betas_;
};

}  // namespace telemetry
