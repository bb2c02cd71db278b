// The command line's answers to the engine's questions during a turn: the
// terminal permission prompt, the auto-deny prompter of compact one-shot
// turns without a terminal, and the hook progress lines.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "runtime/conversation/hooks.h"
#include "runtime/conversation/permissions.h"

namespace velq {

// Where a permission prompt talks: the menu on a terminal, a "[y/N]" line
// otherwise. Injected so the decision rules can be exercised without one.
struct PromptIo {
  bool stdin_is_terminal = false;
  // Writes (and flushes) text on standard output.
  std::function<void(const std::string&)> write;
  // One line without its line feed; none at end of input; an error text.
  std::function<std::expected<std::optional<std::string>, std::string>()> read_line;
  // The "Allow once" / "Deny" menu: the chosen index, none when cancelled.
  std::function<std::expected<std::optional<std::size_t>, std::string>()> select;

  static PromptIo from_process();
};

class CliPermissionPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  explicit CliPermissionPrompter(runtime::permissions::PermissionMode mode, PromptIo io = PromptIo::from_process())
      : mode_(mode), io_(std::move(io)) {}
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& request) override;

 private:
  runtime::permissions::PermissionMode mode_;
  PromptIo io_;
};

class AutoDenyPermissionPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& request) override;
};

class CliHookProgressReporter final : public runtime::hooks::HookProgressReporter {
 public:
  void on_event(const runtime::hooks::HookProgressEvent& event) override;
};

// The line for one hook event, without its line feed.
std::string format_hook_progress_line(const runtime::hooks::HookProgressEvent& event);

// The terminal menu: arrow keys move, Enter chooses, Esc or q cancels.
std::expected<std::optional<std::size_t>, std::string> select_menu_on_terminal(const std::string& prompt,
                                                                                const std::vector<std::string>& items,
                                                                                std::size_t preselected);

}  // namespace velq
