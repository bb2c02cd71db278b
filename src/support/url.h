// A small absolute-URL parser for the HTTP clients' callers: parse with a
// normalised text form, resolve a reference against a base, and read and
// append form-encoded query pairs.
//
// It follows the WHATWG rules closely enough for the web: scheme and host in
// lower case, the scheme's default port dropped, "." and ".." path segments
// removed, blanks and non-ASCII bytes in the path and query percent-encoded.
// Host names are not IDNA-mapped: a non-ASCII host is kept as UTF-8.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support::url {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string userinfo;  // "user" or "user:password", as written
  bool has_authority = false;  // "//" came after the scheme
  std::string host;  // lower case (special schemes); IPv6 in brackets
  std::optional<std::uint16_t> port;  // only when not the scheme's default
  std::string path;  // percent-encoded; "/" at least for special schemes
  std::optional<std::string> query;  // without "?"
  std::optional<std::string> fragment;  // without "#"
  // "mailto:x", "data:...": a path that no reference can be resolved against.
  bool opaque = false;

  // The normalised text.
  std::string text() const;
  // The explicit port, else the scheme's default (none for unknown schemes).
  std::optional<std::uint16_t> port_or_default() const;
  // "scheme://host[:port]".
  std::string origin() const;
  bool operator==(const Url&) const = default;
};

// Fails with the reason: "relative URL without a base", "empty host",
// "invalid port number", "invalid domain character", "invalid IPv6 address".
std::expected<Url, std::string> parse(std::string_view text);

// `reference` (absolute, "//host...", "/path", "?query", "#fragment" or a
// relative path) resolved against `base`.
std::expected<Url, std::string> resolve(const Url& base, std::string_view reference);

// The query's pairs in order, form-decoded ("+" is a blank, %XX a byte,
// invalid UTF-8 replaced).
std::vector<std::pair<std::string, std::string>> query_pairs(const Url& url);

// Appends "name=value", form-encoded, after any pairs already there.
void append_query_pair(Url& url, std::string_view name, std::string_view value);

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" stay,
// a blank becomes "+", every other byte %XX.
std::string form_encode(std::string_view text);

// localhost, 127.0.0.1 or [::1].
bool is_loopback_host(std::string_view host);

}  // namespace support::url
