// Which REPL runs: the classic line editor (Off) or the full-screen
// interface, and how the latter treats input typed while a turn runs.
#pragma once

#include <optional>
#include <string_view>

namespace velq::input_queue {

class QueueMode {
 public:
  enum Value { Off, Queue, Interrupt, Both };
  constexpr QueueMode(Value v) : value_(v) {}  // NOLINT: implicit by design
  constexpr Value value() const { return value_; }
  constexpr bool operator==(const QueueMode&) const = default;

  // From VELLOQ_INTERRUPT_QUEUE_MODE.
  static QueueMode from_env();
  // The rule itself: absent is Queue; blank is Off; "off", "queue",
  // "interrupt", "both" in any ASCII case; anything else Queue.
  static QueueMode from_value(std::optional<std::string_view> raw);

 private:
  Value value_;
};

}  // namespace velq::input_queue
