// Text from outside velq (file contents, paths, settings values) as the
// admin reports print it: nothing in it may move the cursor or break a row.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "cli/render/neutralize.h"
#include "support/path_text.h"

namespace velq::cli::admin_text {

inline std::string shown(std::string_view text) { return render::neutralize(text, render::LineBreaks::visible); }
inline std::string shown_path(const std::filesystem::path& path) { return shown(support::text::path_text(path)); }

}  // namespace velq::cli::admin_text
