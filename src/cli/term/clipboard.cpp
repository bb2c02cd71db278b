/*
 * Answers a request to open the system clipboard with the error kNoClipboard.
 */
#include "cli/term/clipboard.h"

namespace velq::clipboard {

std::expected<std::shared_ptr<Clipboard>, std::string> open_system_clipboard() {
  return std::unexpected(std::string(kNoClipboard));
}

}  // namespace velq::clipboard
