#include "runtime/coordination/agent_color.h"

#include <array>
#include <cstdint>

namespace runtime::agent_color {

namespace {

constexpr std::array<std::string_view, 8> kColors{"red", "blue", "green", "yellow", "purple", "orange", "pink", "cyan"};

}  // namespace

std::optional<std::string_view> assign_agent_color(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Unsigned arithmetic wraps by definition; its bits are the signed hash's.
  std::uint32_t h = 0;
  for (unsigned char byte : text) h = h * 31u + byte;
  // |h| in two's complement: negation wraps, so INT32_MIN maps to itself.
  const std::uint32_t magnitude = (h & 0x80000000u) != 0 ? 0u - h : h;
  return kColors[magnitude & 7u];
}

}  // namespace runtime::agent_color
