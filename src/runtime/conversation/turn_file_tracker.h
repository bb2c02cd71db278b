// Per-turn file bookkeeping of one engine: which turn is in progress and the
// files each turn wrote, so that the drafts of a cancelled turn can be
// removed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace runtime::file_tracker {

// One file operation of a turn. Only the path and the draft flag decide
// anything; the tool name says who wrote it.
struct FileOp {
  std::filesystem::path path;
  std::string tool_name;
  bool is_draft = false;

  bool operator==(const FileOp&) const = default;
};

class TurnFileTracker {
 public:
  explicit TurnFileTracker(std::filesystem::path workspace_root) : workspace_root_(std::move(workspace_root)) {}

  // Replaces any turn still open; records are kept.
  void start_turn(std::string turn_id) { current_turn_ = std::move(turn_id); }
  void end_turn() { current_turn_.reset(); }

  // Appends to the records of `turn_id`.
  void record(const std::string& turn_id, FileOp op) { records_[turn_id].push_back(std::move(op)); }

  // Drops the records of `turn_id` and deletes its draft files (a failed
  // delete is ignored). Returns the draft paths in recorded order, deleted
  // or not; an unknown id gives none.
  std::vector<std::filesystem::path> cleanup_turn_drafts(const std::string& turn_id);

  const std::filesystem::path& workspace_root() const { return workspace_root_; }
  const std::optional<std::string>& current_turn() const { return current_turn_; }
  const std::map<std::string, std::vector<FileOp>>& records() const { return records_; }

 private:
  std::filesystem::path workspace_root_;
  std::optional<std::string> current_turn_;
  std::map<std::string, std::vector<FileOp>> records_;
};

}  // namespace runtime::file_tracker
