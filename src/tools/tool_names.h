// Loose forms of tool names, for the places that match names leniently
// (the --allowedTools list, the tool search, agent-type names).
#pragma once

#include <string>
#include <string_view>

namespace tools {

// White space (Unicode) trimmed from both ends, every "-" turned into "_",
// ASCII letters lower-cased; everything else kept.
std::string normalize_tool_name(std::string_view text);

// The ASCII letters and digits of `text` only, lower-cased, with one
// trailing "tool" removed when the result is at least 4 bytes long:
// WebFetchTool gives "webfetch", read_file "readfile", "tool" the empty text.
std::string canonical_tool_token(std::string_view text);

}  // namespace tools
