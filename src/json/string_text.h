// A string written as JSON text without going through a JSON tree, for
// writers of long texts (a whole file in a tool result).
#pragma once

#include <string>
#include <string_view>

namespace json {

// Appends `text` (valid UTF-8) as a JSON string, quotes included, with the
// very bytes json::dump writes for it: '"', '\\' and the C0 controls escaped
// (\b \t \n \f \r, the others as \u00xx), everything else as it is. Runs
// without anything to escape are copied eight bytes at a time.
void append_string(std::string& out, std::string_view text);

// The same for any bytes: text that is not valid UTF-8 is written as
// json::dump writes it (U+FFFD for each maximal invalid subpart), so a
// writer built on this gives the bytes of a dumped tree for every input.
void append_any_string(std::string& out, std::string_view text);

}  // namespace json
