#include "cli/render/neutralize.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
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
  // Tested before the C0 range below, which would otherwise catch both characters in keep mode as
  // well. A carriage return gets no exemption, so CRLF text counts as not neutral and takes the
  // rewriting path.
  if (c == '\n' || c == '\t') return breaks == LineBreaks::visible;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || is_reordering(c);
}

void append_visible(std::string& out, char32_t c) {
  if (c < 0x20) {
    // The Control Pictures block mirrors the C0 order, so ESC, 0x1B, becomes U+241B.
    support::text::append_utf8(out, 0x2400 + c);
  } else if (c == 0x7F) {
    // DEL needs its own branch: the offset used above would give U+247F, which is not a control
    // picture.
    out += "\u2421";
  } else {
    out += fmt::format("<U+{:04X}>", static_cast<std::uint32_t>(c));
  }
}

// A carriage return that ends a line is part of the line ending.
bool is_line_ending_cr(std::string_view text, std::size_t i) {
  // In "a\r\r\nb" the first carriage return is not at a line end and stays visible; the second one
  // is.
  return text[i] == '\r' && (i + 1 == text.size() || text[i + 1] == '\n');
}

}  // namespace

bool is_neutral(std::string_view text, LineBreaks breaks) {
  for (std::size_t i = 0; i < text.size();) {
    auto d = support::text::decode_utf8(text.substr(i));
    // Malformed UTF-8 also makes the text not neutral, since neutralize would replace it.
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
      // Copies the original bytes instead of encoding the scalar again.
      out.append(text.substr(i, d.length));
    } else if (breaks == LineBreaks::keep && is_line_ending_cr(text, i)) {
      // dropped
    } else {
      // In visible mode a carriage return before a line feed lands here too, because the branch
      // that drops it applies to keep mode.
      append_visible(out, *d.scalar);
    }
    i += d.length;
  }
  return out;
}

void neutralize_json_strings(nlohmann::json& value, LineBreaks breaks) {
  if (value.is_string()) {
    auto& s = value.get_ref<std::string&>();
    // The check spares unchanged strings a copy; numbers, booleans and null match no branch and
    // are left alone.
    if (!is_neutral(s, breaks)) s = neutralize(s, breaks);
  } else if (value.is_array()) {
    for (auto& item : value) neutralize_json_strings(item, breaks);
  } else if (value.is_object()) {
    bool keys_neutral = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!is_neutral(it.key(), breaks)) keys_neutral = false;
      neutralize_json_strings(it.value(), breaks);
    }
    // Keys of a JSON object cannot be edited in place, so the object is rebuilt, but only if some
    // key needs it. Its values were already neutralized in the loop above and are just moved.
    // Iteration follows key order: with keys "a" and "a\r" in keep mode, both become "a" and the
    // value of "a\r" wins.
    if (!keys_neutral) {
      nlohmann::json renamed = nlohmann::json::object();
      for (auto it = value.begin(); it != value.end(); ++it) renamed[neutralize(it.key(), breaks)] = std::move(it.value());
      value = std::move(renamed);
    }
  }
}

namespace {

// The longest prefix of `text` that ends on a whole UTF-8 sequence.
std::size_t whole_sequences(std::string_view text) {
  std::size_t end = text.size();
  std::size_t back = 0;
  // Steps back over trailing continuation bytes (10xxxxxx) to find the lead byte that says how
  // long the sequence should be.
  while (end > 0 && back < 4 && (static_cast<unsigned char>(text[end - 1]) & 0xC0) == 0x80) {
    --end;
    ++back;
  }
  if (end > 0 && static_cast<unsigned char>(text[end - 1]) >= 0xC0) {
    const auto lead = static_cast<unsigned char>(text[end - 1]);
    const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // For "a" followed by E2 82, one continuation byte is found but the lead wants three bytes in
    // all, so 1 is returned and both bytes go. With AC added the sequence is complete and the full
    // length, 4, is returned.
    if (back + 1 < want) return end - 1;  // cut inside the sequence
    return end + back;
  }
  return text.size();
}

// A JSON reader that decodes strings only up to the bounds: beyond them it
// only counts the line breaks ("\n" escapes) up to the string's end.
class BoundedReader {
 public:
  BoundedReader(std::string_view text, DisplayBounds bounds) : s_(text), bounds_(bounds) {}

  std::optional<nlohmann::json> document() {
    auto v = value(0);
    skip_ws();
    // Anything but blanks after the first value rejects the input, and the caller then treats it
    // as plain text.
    if (!v || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip_ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
  }

  std::optional<nlohmann::json> value(int depth) {
    // Bounds the recursion: the outermost value has depth 0, and a value at depth 128 fails the
    // whole document.
    if (depth > 127) return std::nullopt;
    skip_ws();
    if (i_ >= s_.size()) return std::nullopt;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      nlohmann::json object = nlohmann::json::object();
      skip_ws();
      // The empty object is handled apart because the loop below demands a key each time round,
      // which also makes a comma before the closing brace an error.
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return object;
      }
      for (;;) {
        skip_ws();
        std::string key;
        // Keys are read unbounded, since a shortened key could collide with another one. The quote
        // is tested here because string() steps over it unchecked.
        if (i_ >= s_.size() || s_[i_] != '"' || !string(key, false)) return std::nullopt;
        skip_ws();
        if (i_ >= s_.size() || s_[i_] != ':') return std::nullopt;
        ++i_;
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        object[key] = std::move(*v);
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          return object;
        }
        return std::nullopt;
      }
    }
    if (c == '[') {
      ++i_;
      nlohmann::json array = nlohmann::json::array();
      skip_ws();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return array;
      }
      for (;;) {
        auto v = value(depth + 1);
        if (!v) return std::nullopt;
        array.push_back(std::move(*v));
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          return array;
        }
        return std::nullopt;
      }
    }
    if (c == '"') {
      std::string text;
      if (!string(text, true)) return std::nullopt;
      return nlohmann::json(std::move(text));
    }
    // A number or a literal: its token read by the strict parser.
    const std::size_t start = i_;
    while (i_ < s_.size() && std::strchr(",]} \t\r\n", s_[i_]) == nullptr) ++i_;
    // The token stops before a comma, closing bracket or blank, so "12]" yields 12 and leaves the
    // bracket to the array loop.
    auto token = ::json::parse(s_.substr(start, i_ - start));
    if (!token || token->is_structured() || token->is_string()) return std::nullopt;
    return std::move(*token);
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::optional<char32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hex(s_[i_ + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<char32_t>(d);
    }
    // The cursor moves only after four valid digits; "00e9" gives 14 * 16 + 9 = 233.
    i_ += 4;
    return v;
  }

  // At the opening quote; leaves i_ after the closing one.
  bool string(std::string& out, bool bounded) {
    ++i_;
    std::size_t lines = 0;
    for (;;) {
      const std::size_t run = s_.find_first_of("\"\\", i_);
      if (run == std::string_view::npos) return false;
      out.append(s_.substr(i_, run - i_));
      i_ = run;
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      i_ += 2;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n':
          out += '\n';
          ++lines;
          break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto u = hex4();
          if (!u) return false;
          char32_t scalar = *u;
          if (scalar >= 0xD800 && scalar <= 0xDBFF && i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
            i_ += 2;
            auto low = hex4();
            if (!low) return false;
            // Joins a surrogate pair: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // If the second escape is not a low surrogate, both are consumed and one replacement
            // character stands for them.
            scalar = *low >= 0xDC00 && *low <= 0xDFFF ? 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00)
                                                      : support::text::kReplacementChar;
          }
          support::text::append_utf8(out, scalar);
          break;
        }
        default: return false;
      }
      if (bounded && (lines >= bounds_.lines || out.size() >= bounds_.bytes)) {
        out.resize(whole_sequences(out));
        // The rest must still be scanned to its closing quote, so that the caller can go on
        // parsing after this string.
        return count_rest(out);
      }
    }
  }

  // Past the bounds: each line break up to the string's end becomes an
  // empty line of `out`, and text after the last one a "…" (so the count
  // of lines, a last one without a break included, stays).
  bool count_rest(std::string& out) {
    std::size_t breaks = 0;
    bool text_after = false;
    for (;;) {
      const std::size_t at = s_.find_first_of("\"\\", i_);
      if (at == std::string_view::npos || (s_[at] == '\\' && at + 1 >= s_.size())) return false;
      if (at > i_) text_after = true;
      if (s_[at] == '"') {
        i_ = at + 1;
        out.append(breaks, '\n');
        // With b\nc left before the closing quote, one break is counted and "c" follows it, so a
        // line feed and "…" are appended.
        if (text_after && breaks > 0) out += "\u2026";
        return true;
      }
      // Escapes are taken as pairs, so an escaped quote does not end the string, and in \\n the
      // second backslash belongs to the first, leaving n as ordinary text.
      const bool line_break = s_[at + 1] == 'n';
      breaks += line_break;
      text_after = !line_break;
      i_ = at + 2;
    }
  }

  std::string_view s_;
  DisplayBounds bounds_;
  std::size_t i_ = 0;
};

}  // namespace

nlohmann::json displayable_output(std::string_view output, DisplayBounds bounds) {
  nlohmann::json body;
  // Only the size is tested, so a short output keeps its lines even when there are more than
  // bounds.lines.
  if (output.size() <= bounds.bytes) {
    auto parsed = ::json::parse(output);
    body = parsed ? std::move(*parsed) : nlohmann::json(support::text::to_utf8_lossy(output));
  } else if (auto bounded = BoundedReader(output, bounds).document()) {
    body = std::move(*bounded);
  } else {
    // Text that is not JSON: its first lines, and the rest as empty lines.
    std::size_t end = 0;
    std::size_t lines = 0;
    // Takes whole lines until either bound is reached. With bounds of 2 lines and 5 bytes,
    // "a\nb\nc\nd" gives the head "a\nb\n"; the rest "c\nd" adds one line feed and "…", which
    // keeps four lines.
    while (end < output.size() && end < bounds.bytes && lines < bounds.lines) {
      const std::size_t nl = output.find('\n', end);
      if (nl == std::string_view::npos) {
        end = output.size();
        break;
      }
      end = nl + 1;
      ++lines;
    }
    // The last line taken may run far past the byte bound, so the end is pulled back;
    // whole_sequences then keeps a character split by that cut from turning into a replacement
    // character.
    end = std::min(end, bounds.bytes);
    const std::string_view head = output.substr(0, whole_sequences(output.substr(0, end)));
    std::string text = support::text::to_utf8_lossy(head);
    const std::string_view rest = output.substr(head.size());
    const auto breaks = static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '\n'));
    text.append(breaks, '\n');
    // A non-zero break count also guarantees that rest is not empty, which back() requires.
    if (breaks > 0 && rest.back() != '\n') text += "\u2026";
    body = std::move(text);
  }
  neutralize_json_strings(body);
  return body;
}

}  // namespace velq::render
