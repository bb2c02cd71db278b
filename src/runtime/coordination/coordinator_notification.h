// Task notifications for the coordinator: a finished worker's rendered
// notification is appended to the workspace's "coordinator" mailbox (emit),
// and the main conversation takes the new ones at the start of its turn
// (drain). Both do nothing while coordinator mode is off.
//
// Delivery is at least once, never lost: a drain hands out the texts and
// the number of envelopes it read, and the count file
// ".velloq-inbox/coordinator.consumed" is advanced only by `commit`, which
// the engine calls once the user message carrying them is in the session.
// From a drain to its commit (or to the drain's end) the drain holds a
// process mutex and an flock on ".velloq-inbox/coordinator.lock", so two
// drains never hand out the same notification.
//
// Only notifications this process emitted are delivered: a line whose
// sender is no agent this process reported for (a mailbox shipped in a
// repository, another user's process) is passed over and counted.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::coordinator_notification {

// Appends the notification `text` from agent `from` to the coordinator
// mailbox of `workspace` and remembers `from` as a sender of this process.
// Nothing at all while the mode is off. Errors are the mailbox's texts.
std::expected<void, std::string> emit(const std::filesystem::path& workspace, std::string_view from,
                                      std::string_view text);

// The count file's number: trimmed decimal digits with an optional "+";
// anything else, or no file, is 0.
std::uint64_t read_consumed(const std::filesystem::path& workspace);

// New notifications, held until committed or dropped.
class Drained {
 public:
  struct Held;
  explicit Drained(std::unique_ptr<Held> held);
  ~Drained();
  Drained(Drained&&) noexcept;
  Drained& operator=(Drained&&) noexcept;

  // The notification texts in file order (may be empty when only other
  // kinds or other senders arrived).
  const std::vector<std::string>& texts() const;
  // Writes the count (through a temporary and a rename) and releases the
  // drain lock. Errors: "mkdir mailbox: {err}", "write consumed offset
  // {path}: {err}"; the lock is released either way.
  std::expected<void, std::string> commit();

 private:
  std::unique_ptr<Held> held_;
};

// Nothing while the mode is off, or when no envelope arrived since the
// count. Errors are the mailbox's read errors and "lock coordinator inbox:
// {err}".
std::expected<std::optional<Drained>, std::string> drain(const std::filesystem::path& workspace);

// Each text followed by "\n\n"; empty for none.
std::string format_drain_batch(const std::vector<std::string>& texts);

// Whether `from` is an agent this process emitted a notification for.
bool is_local_sender(std::string_view from);

}  // namespace runtime::coordinator_notification
