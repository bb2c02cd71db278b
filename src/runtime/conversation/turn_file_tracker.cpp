/*
 * Forgets a turn's file records and deletes the files among them that were flagged as drafts.
 */
#include "runtime/conversation/turn_file_tracker.h"

#include <system_error>

namespace runtime::file_tracker {

std::vector<std::filesystem::path> TurnFileTracker::cleanup_turn_drafts(const std::string& turn_id) {
  std::vector<std::filesystem::path> removed;
  auto node = records_.extract(turn_id);
  if (node.empty()) return removed;
  for (auto& op : node.mapped()) {
    if (!op.is_draft) continue;
    std::error_code ec;
    std::filesystem::remove(op.path, ec);  // a missing or protected draft is still reported
    // The path can be moved out because the extracted node belongs to this call alone.
    removed.push_back(std::move(op.path));
  }
  return removed;
}

}  // namespace runtime::file_tracker
