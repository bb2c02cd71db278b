/*
 * Turns a setting's text into the REPL mode, read from the environment or passed in directly.
 */
#include "cli/term/input_queue.h"

#include <cstdlib>

#include "support/text.h"

namespace velq::input_queue {

QueueMode QueueMode::from_value(std::optional<std::string_view> raw) {
  // Invalid UTF-8 is treated like an absent value, before any trimming.
  if (!raw || !support::text::is_valid_utf8(*raw)) return Queue;
  auto value = support::text::trim_unicode_ws(*raw);
  if (value.empty()) return Off;
  auto lower = support::text::to_ascii_lower(value);
  if (lower == "off") return Off;
  if (lower == "queue") return Queue;
  if (lower == "interrupt") return Interrupt;
  if (lower == "both") return Both;
  return Queue;
}

QueueMode QueueMode::from_env() {
  const char* raw = std::getenv("VELLOQ_INTERRUPT_QUEUE_MODE");
  // Unset gives Queue, while set but empty gives Off.
  return from_value(raw ? std::optional<std::string_view>(raw) : std::nullopt);
}

}  // namespace velq::input_queue
