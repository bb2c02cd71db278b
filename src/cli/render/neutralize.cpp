#include "cli/render/neutralize.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/text.h"

namespace velq::render {
namespace {

// Characters that reorder or hide the text around them, or that some
// terminals take as a line break.
bool is_reordering(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

// Whether a scalar is replaced by a visible form.
bool needs_visible_form(char32_t c, LineBreaks breaks) {
  if (c == '\n' || c == '\t') return breaks == LineBreaks::visible;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_reordering(c);
}

void append_visible(std::string& out, char32_t c) {
  if (c < 0x20) {
    support::text::append_utf8(out, 0x2400 + c);
  } else if (c == 0x7F) {
    out += "\u2421";
  } else {
    out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
  }
}

// A carriage return that ends a line is part of the line ending.
bool is_line_ending_cr(std::string_view text, std::size_t i) {
  return text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n');
}

}  // namespace

bool is_neutral(std::string_view text, LineBreaks breaks) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = support::text::decode_utf8(text.substr(i));
    if (!d.scalar || needs_visible_form(*d.scalar, breaks)) return false;
    i += d.length;
  }
  return true;
}

std::string neutralize(std::string_view text, LineBreaks breaks) {
  if (is_neutral(text, breaks)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    auto d = support::text::decode_utf8(text.substr(i));
    if (!d.scalar) {
      support::text::append_utf8(out, support::text::kReplacementChar);
    } else if (!needs_visible_form(*d.scalar, breaks)) {
      out.append(text.substr(i, d.length));
    } else if (breaks == LineBreaks::keep && is_line_ending_cr(text, i)) {
      // dropped
    } else {
      append_visible(out, *d.scalar);
    }
    i += d.length;
  }
  return out;
}

void neutralize_json_strings(nlohmann::json& value, LineBreaks breaks) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    if (!is_neutral(s, breaks)) s = neutralize(s, breaks);
  } else if (value.is_array()) {
    for (auto& item : value) neutralize_json_strings(item, breaks);
  } else if (value.is_object()) {
    bool keys_neutral = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!is_neutral(it.key(), breaks)) keys_neutral = false;
      neutralize_json_strings(it.value(), breaks);
    }
    if (!keys_neutral) {
      nlohmann::json renamed = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) renamed[neutralize(it.key(), breaks)] = std::move(it.value());
      value = std::move(renamed);
    }
  }
}

}  // namespace velq::render
