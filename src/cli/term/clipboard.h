// The system clipboard as the line editor's image paste sees it. This build
// has no clipboard access on Linux (no display-server client), so opening it
// fails with "no clipboard" and pastes go through as text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace velq::clipboard {

struct ClipboardImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string rgba;  // 8-bit samples, row by row
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; an error when it holds none.
  virtual std::expected<std::string, std::string> read_text() = 0;
  virtual std::expected<ClipboardImage, std::string> read_image() = 0;
};

inline constexpr const char* kNoClipboard = "no clipboard";

std::expected<std::shared_ptr<Clipboard>, std::string> open_system_clipboard();

}  // namespace velq::clipboard
