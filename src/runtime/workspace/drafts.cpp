/*
 * Maps a scratch file's requested path to a free name directly under the workspace's drafts
 * folder, creating that folder but never the file itself. The caller writes the file later, so a
 * shared set of names already given out, guarded by a mutex, backs up the check on disk. The plain
 * file name is tried first, then timed variants of it.
 */
#include "runtime/workspace/drafts.h"

#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "support/text.h"
#include "support/time.h"

namespace runtime::file_redirect {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDraftsFolder = ".drafts";
constexpr const char* kFallbackName = "draft";

// Looks at the link itself, so a dangling symlink still counts as a taken name.
bool exists_no_throw(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

// Names this process handed out; a name is only written after it is
// chosen, so an existence test alone cannot see a concurrent pick.
std::mutex g_mu;
std::set<std::string> g_handed_out;
constexpr std::size_t kHandedOutCap = 4096;

}  // namespace

bool is_in_drafts(const fs::path& path, const fs::path& workspace) {
  const fs::path drafts = workspace / kDraftsFolder;
  auto p = path.begin();
  for (auto d = drafts.begin(); d != drafts.end(); ++d, ++p) {
    if (d->empty()) continue;  // a trailing separator of the workspace
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

fs::path redirect_to_drafts(const fs::path& path, const fs::path& workspace) {
  const fs::path anchored = path.is_absolute() ? path : workspace / path;
  // Normalised for the test only: /w/.drafts/../a.txt counts as /w/a.txt and is redirected.
  if (is_in_drafts(anchored.lexically_normal(), workspace.lexically_normal())) return path;

  const fs::path drafts = workspace / kDraftsFolder;
  std::error_code ec;
  if (!fs::exists(fs::status(drafts, ec))) {
    fs::create_directories(drafts, ec);
    if (ec) return path;
  }

  // Directories are dropped, so a/x.txt and b/x.txt compete for one name; "notes/" has no file
  // name and becomes "draft".
  const fs::path name = path.filename();
  const bool name_ok = !name.empty() && name != "." && name != ".." && support::text::is_valid_utf8(name.native());
  const fs::path candidate = drafts / (name_ok ? name.native() : std::string(kFallbackName));

  // Held from the test to the insert, so two threads cannot take the same name.
  std::lock_guard lock(g_mu);
  if (g_handed_out.size() > kHandedOutCap) g_handed_out.clear();
  auto free_name = [&](const fs::path& p) { return !exists_no_throw(p) && !g_handed_out.contains(p.native()); };
  auto take = [&](fs::path p) {
    g_handed_out.insert(p.native());
    return p;
  };
  if (free_name(candidate)) return take(candidate);

  // Stem and extension as the file name's last "." splits them; a leading
  // "." alone is no extension.
  std::string stem = kFallbackName;
  std::string ext;
  if (name_ok) {
    const std::string& n = name.native();
    const std::size_t dot = n.rfind('.');
    // "a.tar.gz" splits into "a.tar" and ".gz"; ".env" stays whole as the stem.
    if (dot != std::string::npos && dot > 0) {
      stem = n.substr(0, dot);
      ext = n.substr(dot);
    } else {
      stem = n;
    }
  }
  const std::int64_t ms = std::max<std::int64_t>(0, support::time::unix_millis());
  fs::path timed = drafts / fmt::format("{}_{}{}", stem, ms, ext);
  for (int n = 2; !free_name(timed); ++n) timed = drafts / fmt::format("{}_{}-{}{}", stem, ms, n, ext);
  return take(timed);
}

}  // namespace runtime::file_redirect
