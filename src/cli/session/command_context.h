// The front end's side of the slash commands it carries out on the live
// session: what the REPL lends them, and what they remember over its live
// session besides the conversation (kept across /clear and session
// switches). Owned by the front end, one per REPL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/session/session.h"

namespace velq {

// The full-screen REPL's shared queue mode (bit 0 queue, bit 1 interrupt).
using QueueModeCell = std::atomic<std::uint8_t>;

struct CommandContext {
  // The full-screen REPL's queue mode, which /config set changes; null in
  // the line-editor REPL.
  std::shared_ptr<QueueModeCell> queue_mode;
  // In the full-screen REPL a command that starts a turn (a skill through
  // /skills) leaves its prompt in `turn_request` for the dispatch, which
  // runs every turn on its own thread; elsewhere the turn runs at once.
  bool defer_turns = false;
  std::optional<std::string> turn_request;
  // Every prompt typed in this live session, for /history when the current
  // session records none.
  std::vector<runtime::session::SessionPromptEntry> prompt_history;
  // The tool uses whose edits /undo reverted.
  std::set<std::string> undone_edits;
};

}  // namespace velq
