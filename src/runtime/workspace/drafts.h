// Draft redirection: files the model writes as scratch material go into the
// workspace's ".drafts" folder instead of the place it asked for.
#pragma once

#include <filesystem>

namespace runtime::file_redirect {

// True when `path` lies inside `workspace`/.drafts, compared component by
// component (".draftsx" is not inside; a relative path is never inside an
// absolute workspace).
bool is_in_drafts(const std::filesystem::path& path, const std::filesystem::path& workspace);

// Where a draft named by `path` goes: `workspace`/.drafts/<file name>, the
// folder created when missing. A taken name becomes
// "<stem>_<unix millis><.ext>"; should that be taken as well, or handed out
// already by this process, "-2", "-3", ... follows the millis, so two drafts
// written within one millisecond never overwrite each other. A path already
// inside the drafts folder (relative paths taken against `workspace`) comes
// back unchanged, so a draft is never duplicated. Never fails: when the
// folder cannot be created, `path` comes back unchanged.
std::filesystem::path redirect_to_drafts(const std::filesystem::path& path, const std::filesystem::path& workspace);

}  // namespace runtime::file_redirect
