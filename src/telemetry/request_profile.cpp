/*
 * Turns a client identity and a list of beta names into HTTP headers and a field of the JSON body.
 * Both constructors start from the same two betas and with_beta() extends the list. header_pairs()
 * and render_json_body() read that one list, so header and body name the same betas in the same
 * order.
 */
#include "telemetry/request_profile.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace telemetry {

AnthropicRequestProfile::AnthropicRequestProfile() : AnthropicRequestProfile(ClientIdentity()) {}

AnthropicRequestProfile::AnthropicRequestProfile(ClientIdentity identity)
    : client_identity_(std::move(identity)),
      betas_{"claude-code-20250219", "prompt-caching-scope-2026-01-05"} {}

AnthropicRequestProfile AnthropicRequestProfile::with_beta(std::string_view beta) && {
  if (std::find(betas_.begin(), betas_.end(), beta) == betas_.end()) betas_.emplace_back(beta);
  return std::move(*this);
}

std::vector<std::pair<std::string, std::string>> AnthropicRequestProfile::header_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("anthropic-version", anthropic_version_);
  out.emplace_back("user-agent", client_identity_.app_name + "/" + client_identity_.app_version);
  if (!betas_.empty()) {
    std::string joined;
    // The comma goes in only once something is joined, so betas "a" and "b" give "a,b".
    for (const std::string& b : betas_) {
      if (!joined.empty()) joined += ',';
      joined += b;
    }
    out.emplace_back("anthropic-beta", std::move(joined));
  }
  return out;
}

std::expected<nlohmann::json, std::string> AnthropicRequestProfile::render_json_body(nlohmann::json body) const {
  if (!body.is_object()) return std::unexpected(std::string("request body must serialize to a JSON object"));
  // Replaces a "betas" value the caller had already put in the body.
  if (!betas_.empty()) body["betas"] = betas_;
  return body;
}

}  // namespace telemetry
