// Where in a text JSON reading failed, for errors that point into a file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runtime::json {

// The byte offset where JsonValue::parse stops on `text` (its end when the
// text reads).
std::size_t json_error_offset(std::string_view text);

// "LINE:COLUMN" (both from 1, the column in characters) of a byte offset.
std::string line_column(std::string_view text, std::size_t offset);

// line_column of json_error_offset: "3:8".
std::string json_error_location(std::string_view text);

}  // namespace runtime::json
