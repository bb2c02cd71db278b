// The code-block colour theme: the public base16 Ocean (dark) palette, mapped
// onto TextMate scopes the way the base16 TextMate themes map it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velq::render::theme {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

// The theme's name, as users and settings know it.
inline constexpr std::string_view kThemeName = "base16-ocean.dark";

// Colour of text that no scope rule colours (base05).
Rgb default_foreground();

// The colour the theme gives one scope name ("string.quoted.double.c"): the
// rule whose selector is the longest dot-separated prefix of the scope, or
// nothing when no rule applies. A scope list separated by spaces takes the
// match of its last (innermost) matching scope.
std::optional<Rgb> match_scope(std::string_view scope);

// The 256-colour palette index for a colour: the 6x6x6 cube, or for a grey
// (r = g = b) the grey ramp 232-255 (16 for near black).
std::uint8_t ansi256_index(Rgb color);

}  // namespace velq::render::theme
