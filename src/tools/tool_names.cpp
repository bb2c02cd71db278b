/*
 * Both forms work byte by byte, so bytes outside ASCII pass through the first and drop out of the
 * second.
 */
#include "tools/tool_names.h"

#include "support/text.h"

namespace tools {

std::string normalize_tool_name(std::string_view text) {
  std::string out(support::text::trim_unicode_ws(text));
  for (char& c : out) {
    if (c == '-')
      c = '_';
    else
      c = support::text::to_ascii_lower(c);
  }
  return out;
}

std::string canonical_tool_token(std::string_view text) {
  std::string out;
  for (char c : text) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (letter || digit) out += support::text::to_ascii_lower(c);
  }
  // Tested after filtering, so "Web-Fetch_Tool" loses its ending too and gives "webfetch".
  if (out.size() >= 4 && out.ends_with("tool")) out.resize(out.size() - 4);
  return out;
}

}  // namespace tools
