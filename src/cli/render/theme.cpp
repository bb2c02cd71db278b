/*
 * Turns TextMate scopes into colours and colours into 256-colour palette indexes. A scope list is
 * split at its spaces, each name is compared with the whole rule table by dotted prefix, and the
 * resulting colours are folded from left to right. The table and palette are compile-time
 * constants and nothing here keeps state between calls, so the functions may be called in any
 * order.
 */
#include "cli/render/theme.h"

#include <algorithm>

namespace velq::render::theme {

namespace {

// base16 Ocean by Chris Kempson.
constexpr Rgb base03{0x65, 0x73, 0x7e};
constexpr Rgb base05{0xc0, 0xc5, 0xce};
constexpr Rgb base07{0xef, 0xf1, 0xf5};
constexpr Rgb base08{0xbf, 0x61, 0x6a};
constexpr Rgb base09{0xd0, 0x87, 0x70};
constexpr Rgb base0A{0xeb, 0xcb, 0x8b};
constexpr Rgb base0B{0xa3, 0xbe, 0x8c};
constexpr Rgb base0C{0x96, 0xb5, 0xb4};
constexpr Rgb base0D{0x8f, 0xa1, 0xb3};
constexpr Rgb base0E{0xb4, 0x8e, 0xad};
constexpr Rgb base0F{0xab, 0x79, 0x67};

struct Rule {
  std::string_view selector;
  Rgb color;
};

// Row order carries no meaning, because the longest matching selector wins and no selector appears
// twice. A new rule can go anywhere, but a repeated selector would lose to its first row.
constexpr Rule kRules[] = {
    {"comment", base03},
    {"punctuation.definition.comment", base03},
    {"punctuation.definition.string", base05},
    {"punctuation.definition.variable", base05},
    {"punctuation.definition.parameters", base05},
    {"punctuation.definition.array", base05},
    {"keyword.operator", base05},
    {"keyword", base0E},
    {"variable", base08},
    {"variable.parameter.function", base05},
    {"variable.function", base0D},
    {"variable.interpolation", base0F},
    {"entity.name.function", base0D},
    {"meta.require", base0D},
    {"support.function.any-method", base0D},
    {"entity.name.label", base0F},
    {"support.class", base0A},
    {"entity.name.class", base0A},
    {"entity.name.type.class", base0A},
    {"entity.name.type", base0A},
    {"meta.class", base07},
    {"keyword.other.special-method", base0D},
    {"storage", base0E},
    {"support.function", base0C},
    {"string", base0B},
    {"constant.other.symbol", base0B},
    {"entity.other.inherited-class", base0B},
    {"constant.numeric", base09},
    {"constant", base09},
    {"entity.name.tag", base08},
    {"entity.other.attribute-name", base09},
    {"entity.other.attribute-name.id", base0D},
    {"punctuation.definition.entity", base0D},
    {"meta.selector", base0E},
    {"entity.name.section", base0D},
    {"markup.heading", base0D},
    {"keyword.other.unit", base09},
    {"markup.bold", base0A},
    {"punctuation.definition.bold", base0A},
    {"markup.italic", base0E},
    {"punctuation.definition.italic", base0E},
    {"markup.raw.inline", base0B},
    {"string.other.link", base08},
    {"meta.link", base09},
    {"markup.list", base08},
    {"markup.quote", base09},
    {"meta.separator", base05},
    {"markup.inserted", base0B},
    {"markup.deleted", base08},
    {"markup.changed", base0E},
    {"constant.other.color", base0C},
    {"string.regexp", base0C},
    {"constant.character.escape", base0C},
    {"punctuation.section.embedded", base0F},
    {"invalid.illegal", base07},
    {"invalid.deprecated", base07},
    {"meta.diff", base03},
    {"meta.diff.header", base0D},
    {"markup.changed.diff", base0E},
};

// Length of the selector when it is a prefix of scope ending at a dot
// boundary, else 0.
std::size_t prefix_match(std::string_view selector, std::string_view scope) {
  if (scope.size() < selector.size() || scope.substr(0, selector.size()) != selector) return 0;
  // The next character must be a dot, so "string" matches "string.quoted" with 6 but gives 0 for
  // "strings".
  if (scope.size() != selector.size() && scope[selector.size()] != '.') return 0;
  return selector.size();
}

std::optional<Rgb> match_single(std::string_view scope) {
  std::size_t best = 0;
  std::optional<Rgb> color;
  for (const auto& rule : kRules) {
    std::size_t n = prefix_match(rule.selector, scope);
    // For "keyword.operator.c" the rule "keyword" scores 7 and "keyword.operator" scores 16, so
    // base05 replaces base0E. A score of 0 never passes this test, which leaves the colour empty
    // when nothing matches.
    if (n > best) {
      best = n;
      color = rule.color;
    }
  }
  return color;
}

}  // namespace

Rgb default_foreground() { return base05; }

std::uint8_t ansi256_index(Rgb c) {
  if (c.r == c.g && c.g == c.b) {
    if (c.r < 8) return 16;
    // Ramp steps are 10 apart: 8 gives 232 and 238 gives 255. From 248 up the sum is 256, which
    // would wrap to 0 in a byte without the cap.
    return static_cast<std::uint8_t>(std::min(255, 232 + (c.r - 8) / 10));
  }
  // Each channel divides down to 0-5, so base05 (192, 197, 206) becomes 3, 3, 4 and index 16 + 108
  // + 18 + 4 = 146.
  return static_cast<std::uint8_t>(16 + 36 * (c.r / 51) + 6 * (c.g / 51) + (c.b / 51));
}

std::optional<Rgb> match_scope(std::string_view scope) {
  std::optional<Rgb> color;
  while (!scope.empty()) {
    auto space = scope.find(' ');
    // A scope without a match leaves the earlier colour standing, so an inner unknown scope
    // inherits from the outer one. Doubled spaces yield an empty name, which matches no rule.
    if (auto c = match_single(scope.substr(0, space))) color = c;
    if (space == std::string_view::npos) break;
    scope.remove_prefix(space + 1);
  }
  return color;
}

}  // namespace velq::render::theme
