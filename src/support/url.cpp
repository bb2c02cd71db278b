/*
 * Splits URL text into normalised parts, joins them back, resolves references and reads or extends
 * query strings. parse peels the cleaned text from left to right, scheme, authority, path, query,
 * then fragment, and encodes or checks each part as it is stored. The stored parts are therefore
 * already in output form: Url::text only concatenates them, and resolve can glue them to a
 * reference and run the result through parse again. Malformed input comes back as a message in the
 * std::expected result.
 */
#include "support/url.h"

#include <fmt/format.h>

#include "support/text.h"

namespace support::url {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that is_hex accepts. Setting bit 0x20 folds upper case onto lower, so 'A' and
// 'a' both give 10.
int hex_value(char c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Also decides which ports parse_authority leaves out. "file" is special yet has no default, so it
// yields nothing here.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing C0 controls and blanks go; tabs and line breaks
// anywhere are dropped, as browsers do.
std::string clean_input(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

// The scheme's length when `text` starts with "scheme:".
std::optional<std::size_t> scheme_length(std::string_view text) {
  // "1a:b" has no scheme because of its first character, and "a/b:c" has none because the slash
  // comes before the colon; both count as relative.
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// The URL part being encoded; it selects which printable characters must be escaped in addition to
// blanks, controls and non-ASCII bytes.
enum class Set { path, query, special_query, fragment, userinfo };

// '%' is in none of the sets, so an existing escape such as "%20" passes unchanged. That makes
// encoding repeatable, which resolve depends on when it parses stored parts a second time.
bool needs_encoding(unsigned char c, Set set) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (set) {
    case Set::path:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}';
    case Set::query:
      return c == '"' || c == '#' || c == '<' || c == '>';
    case Set::special_query:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::fragment:
      return c == '"' || c == '<' || c == '>' || c == '`';
    case Set::userinfo:
      return c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' || c == '}' ||
             c == '/' || c == '@' || c == '[' || c == ']' || c == '\\' || c == '^' || c == '|';
  }
  return false;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: U+00E9 is written
// as "%C3%A9".
void percent_encode_into(std::string& out, std::string_view text, Set set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
}

std::string remove_dot_segments(std::string_view path) {
  // `path` starts with "/".
  std::vector<std::string_view> out;
  // The leading slash is dropped so that splitting yields no empty first segment; the output loop
  // puts a slash before each kept segment. "/a/b/../c" collects a and b, drops b, adds c and gives
  // "/a/c".
  std::string_view rest = path.substr(1);
  while (true) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (seg == ".." || support::text::eq_ignore_ascii_case(seg, ".%2e") ||
        support::text::eq_ignore_ascii_case(seg, "%2e.") || support::text::eq_ignore_ascii_case(seg, "%2e%2e")) {
      // A ".." at the root has nothing to remove and is ignored, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      // A dot segment at the end still names a directory; the empty segment keeps its trailing
      // slash, so "/a/b/.." gives "/a/" and not "/a".
      if (last) out.emplace_back();
    } else if (seg == "." || support::text::eq_ignore_ascii_case(seg, "%2e")) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string result;
  for (std::string_view seg : out) {
    result.push_back('/');
    result.append(seg);
  }
  return result.empty() ? "/" : result;
}

std::expected<std::string, std::string> parse_host(std::string_view raw, bool special) {
  // The brackets stay part of the stored host, so it can be printed back as it is, and
  // is_loopback_host has to compare with "[::1]".
  if (!raw.empty() && raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 3) return std::unexpected(std::string("invalid IPv6 address"));
    for (char c : raw.substr(1, raw.size() - 2))
      if (!is_hex(c) && c != ':' && c != '.') return std::unexpected(std::string("invalid IPv6 address"));
    return support::text::to_ascii_lower(raw);
  }
  // Delimiters inside a host would change how the URL splits when it is printed and parsed again.
  // Special schemes also refuse '%', so their hosts cannot carry escapes; bytes above 0x7F pass
  // through.
  for (char ch : raw) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '#' || c == '/' || c == ':' || c == '<' || c == '>' ||
        c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' ||
        (special && c == '%'))
      return std::unexpected(std::string("invalid domain character"));
  }
  return special ? support::text::to_ascii_lower(raw) : std::string(raw);
}

// "userinfo@host:port" into `url`.
std::expected<void, std::string> parse_authority(std::string_view authority, Url& url, bool special) {
  // The last '@' ends the userinfo. In "a@b@h" the host is "h", and the earlier '@' is stored as
  // "%40" so it cannot be taken for the separator later.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    percent_encode_into(url.userinfo, authority.substr(0, at), Set::userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // A bracketed host is handled first because the colons inside it would otherwise be read as the
  // start of a port.
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid IPv6 address"));
      port = after.substr(1);
      has_port = true;
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  auto parsed_host = parse_host(host, special);
  if (!parsed_host) return std::unexpected(std::move(parsed_host.error()));
  url.host = std::move(*parsed_host);
  if (url.host.empty() && special && url.scheme != "file") return std::unexpected(std::string("empty host"));
  if (has_port && !port.empty()) {
    std::uint32_t value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after every digit, so the value never exceeds 655359 and cannot overflow, however
      // long the port text is.
      if (value > 65535) return std::unexpected(std::string("invalid port number"));
    }
    if (url.host.empty()) return std::unexpected(std::string("empty host"));
    auto p = static_cast<std::uint16_t>(value);
    if (default_port(url.scheme) != p) url.port = p;
  }
  return {};
}

}  // namespace

// Empty when the URL names no port and its scheme has no default.
std::optional<std::uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

// Leaves out userinfo, path, query and fragment. A port shows only if it was stored, which parse
// does just for non-default ones.
std::string Url::origin() const {
  std::string out = scheme + "://" + host;
  if (port) out += fmt::format(":{}", *port);
  return out;
}

std::string Url::text() const {
  std::string out = scheme;
  out.push_back(':');
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) {
      out += userinfo;
      out.push_back('@');
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  // Presence is tested, not content: a URL ending in a bare "?" keeps an empty query and prints
  // the "?" again. The fragment works the same way.
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

std::expected<Url, std::string> parse(std::string_view input) {
  const std::string text = clean_input(input);
  auto scheme_len = scheme_length(text);
  if (!scheme_len) return std::unexpected(std::string("relative URL without a base"));
  Url url;
  url.scheme = support::text::to_ascii_lower(std::string_view(text).substr(0, *scheme_len));
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(text).substr(*scheme_len + 1);

  // Special schemes accept a backslash wherever a slash separates parts; for others it is an
  // ordinary character.
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  if (special && url.scheme != "file") {
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    url.has_authority = true;
  } else if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    url.has_authority = true;
  } else if (url.scheme == "file") {
    url.has_authority = true;  // "file:/x" and "file:x" are "file:///x"
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    // The non-empty path makes the next block skip authority parsing, so "x" in "file:x" becomes
    // part of the path and not a host.
    url.path.assign(1, '/');
  }
  if (url.has_authority && url.path.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    if (auto ok = parse_authority(rest.substr(0, end), url, special); !ok) return std::unexpected(ok.error());
    rest.remove_prefix(end);
  }

  std::size_t path_end = rest.find_first_of("?#");
  std::string_view raw_path = rest.substr(0, path_end);
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  // Without an authority or a leading slash, as in "mailto:a@b", the path has no segments. It
  // keeps its spaces and dots, and the opaque flag makes resolve refuse relative references
  // against it.
  if (!url.has_authority && (raw_path.empty() || raw_path.front() != '/')) {
    url.opaque = true;
    for (char ch : raw_path) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7F) {
        url.path += fmt::format("%{:02X}", c);
      } else {
        url.path.push_back(ch);
      }
    }
  } else {
    std::string path = url.path;
    if (!path.empty() && !raw_path.empty() && raw_path.front() == '/') path.clear();
    // Backslashes must turn into slashes before dot segments are removed, or "\..\" would not be
    // recognised as one.
    for (char c : raw_path) path.push_back(special && c == '\\' ? '/' : c);
    std::string encoded;
    percent_encode_into(encoded, path, Set::path);
    if (encoded.empty()) {
      url.path.assign(special ? 1 : 0, '/');
    } else {
      if (encoded.front() != '/') encoded.insert(encoded.begin(), '/');
      url.path = remove_dot_segments(encoded);
    }
  }

  // The query ends at the first '#', while later '?' characters belong to it.
  if (!rest.empty() && rest.front() == '?') {
    rest.remove_prefix(1);
    std::size_t hash = rest.find('#');
    std::string q;
    percent_encode_into(q, rest.substr(0, hash), special ? Set::special_query : Set::query);
    url.query = std::move(q);
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (!rest.empty() && rest.front() == '#') {
    std::string f;
    percent_encode_into(f, rest.substr(1), Set::fragment);
    url.fragment = std::move(f);
  }
  return url;
}

std::expected<Url, std::string> resolve(const Url& base, std::string_view reference) {
  const std::string ref = clean_input(reference);
  // A reference with its own scheme is absolute, and the base plays no part, not even an opaque
  // one.
  if (scheme_length(ref)) return parse(ref);
  if (base.opaque) return std::unexpected(std::string("relative URL with a cannot-be-a-base base"));
  const bool special = is_special(base.scheme);
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };

  // Holds everything of the base up to its path, in encoded form, ready to be parsed again.
  std::string prefix = base.scheme + ":";
  if (base.has_authority) {
    prefix += "//";
    if (!base.userinfo.empty()) prefix += base.userinfo + "@";
    prefix += base.host;
    if (base.port) prefix += fmt::format(":{}", *base.port);
  }
  std::string query = base.query ? "?" + *base.query : std::string();
  // Must come before the single-slash case: "//other/x" replaces the host and takes only the
  // scheme from the base, whereas "/x" keeps the authority.
  if (ref.size() >= 2 && is_slash(ref[0]) && is_slash(ref[1])) return parse(base.scheme + ":" + ref);
  if (!ref.empty() && is_slash(ref[0])) return parse(prefix + ref);
  // An empty reference repeats the base with its query but without its fragment.
  if (ref.empty()) return parse(prefix + base.path + query);
  if (ref[0] == '?') return parse(prefix + base.path + ref);
  if (ref[0] == '#') return parse(prefix + base.path + query + ref);
  std::string dir = base.path;
  std::size_t slash = dir.rfind('/');
  // Everything after the last slash is replaced. With base path "/a/b/c" and reference "../x" this
  // builds "/a/b/../x", which parse reduces to "/a/x".
  dir = slash == std::string::npos ? std::string("/") : dir.substr(0, slash + 1);
  return parse(prefix + dir + ref);
}

std::vector<std::pair<std::string, std::string>> query_pairs(const Url& url) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!url.query) return out;
  auto decode = [](std::string_view s) {
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        bytes.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
        bytes.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
        i += 2;
      } else {
        bytes.push_back(s[i]);
      }
    }
    // Repair waits until all bytes are decoded, because one character may be spread over several
    // escapes.
    return support::text::to_utf8_lossy(bytes);
  };
  // Splitting comes before decoding, so an escaped separator stays data: "a=1%262&b" gives a with
  // "1&2" and b with an empty value. Empty pieces are skipped, and repeated names are kept in
  // order.
  std::string_view rest = *url.query;
  while (true) {
    std::size_t amp = rest.find('&');
    std::string_view piece = rest.substr(0, amp);
    if (!piece.empty()) {
      // Only the first '=' separates, so "a=b=c" has the value "b=c".
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(decode(name), decode(value));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// The inverse of the decoding in query_pairs: a space becomes '+', and a real '+' becomes "%2B" so
// that the two stay distinct.
std::string form_encode(std::string_view text) {
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_alpha(ch) || is_digit(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void append_query_pair(Url& url, std::string_view name, std::string_view value) {
  std::string pair = form_encode(name) + "=" + form_encode(value);
  // An absent or empty query takes the pair without a leading '&'. Adding "a b" and "1&2" to "x=1"
  // gives "x=1&a+b=1%262".
  if (url.query && !url.query->empty()) {
    *url.query += "&" + pair;
  } else {
    url.query = std::move(pair);
  }
}

bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

}  // namespace support::url
