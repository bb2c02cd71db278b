// The banner both REPLs start with: the logo, the framed rows of the live
// session (model, auth mode, endpoint, permissions, directory, session and
// its file) and the tip line.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velq {

class SessionController;

std::string startup_banner(const SessionController& live);

// The nine label/value rows in their grey frame (no trailing line feed).
std::string frame_banner_rows(const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace velq
