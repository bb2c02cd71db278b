#include "runtime/session/json_value.h"

#include <pthread.h>

#include <bit>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "support/text.h"

namespace runtime::json {
namespace {

using support::text::decode_utf8;


constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

JsonError err(std::string message) { return JsonError{std::move(message)}; }

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string debug_string(const JsonError& error) {
  std::string quoted = "\"";
  for (char c : error.message) {
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default: quoted += c;
    }
  }
  quoted += '"';
  return fmt::format("JsonError {{ message: {} }}", quoted);
}

// ---- parsing ----

std::expected<JsonValue, JsonError> JsonValue::parse(std::string_view text) {
  Parser parser(text);
  auto value = parser.parse_value();
  if (!value) return value;
  parser.skip_whitespace();
  if (!parser.at_end()) return std::unexpected(err("unexpected trailing content"));
  return value;
}

void Parser::skip_whitespace() {
  while (pos_ < input_.size() && is_json_whitespace(input_[pos_])) ++pos_;
}

// The character at the current position as text, for error messages.
static std::string char_at(std::string_view input, std::size_t pos) {
  const auto c = decode_utf8(input.substr(pos));
  if (!c.scalar) return std::string(kReplacement);
  return std::string(input.substr(pos, c.length));
}

JsonError Parser::expected_error(char expected) const {
  if (at_end()) return err(fmt::format("expected '{}', found end of input", expected));
  return err(fmt::format("expected '{}', found '{}'", expected, char_at(input_, pos_)));
}

std::expected<JsonValue, JsonError> Parser::parse_value() {
  skip_whitespace();
  if (at_end()) return std::unexpected(err("unexpected end of input"));
  const char c = input_[pos_];
  switch (c) {
    case '"': {
      auto s = parse_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return JsonValue(std::move(*s));
    }
    case 't': return parse_literal("true", JsonValue(true));
    case 'f': return parse_literal("false", JsonValue(false));
    case 'n': return parse_literal("null", JsonValue());
    case '[': return parse_array();
    case '{': return parse_object();
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
      return std::unexpected(err(fmt::format("unexpected character: {}", char_at(input_, pos_))));
  }
}

std::expected<JsonValue, JsonError> Parser::parse_literal(std::string_view word, JsonValue result) {
  for (char expected : word) {
    if (at_end() || input_[pos_] != expected) {
      return std::unexpected(err(fmt::format("invalid literal: expected {}", word)));
    }
    ++pos_;
  }
  return result;
}

std::expected<JsonValue, JsonError> Parser::parse_number() {
  bool negative = false;
  if (input_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  const std::size_t digits_start = pos_;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  while (pos_ < input_.size() && input_[pos_] >= '0' && input_[pos_] <= '9') {
    const auto d = static_cast<std::uint64_t>(input_[pos_] - '0');
    if (magnitude > (UINT64_MAX - d) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + d;
    }
    ++pos_;
  }
  if (pos_ == digits_start) return std::unexpected(err("invalid number"));
  constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(INT64_MAX);
  if (overflow || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return std::unexpected(err("number out of range"));
  }
  if (negative) {
    // Computed in unsigned arithmetic so INT64_MIN does not overflow.
    return JsonValue(static_cast<std::int64_t>(0 - magnitude));
  }
  return JsonValue(static_cast<std::int64_t>(magnitude));
}

std::expected<JsonValue, JsonError> Parser::parse_array() {
  ++pos_;  // '['
  if (++depth_ > kMaxNestingDepth) return std::unexpected(err(std::string(kNestingTooDeepMessage)));
  JsonValue::Array items;
  for (;;) {
    skip_whitespace();
    if (!at_end() && input_[pos_] == ']') {
      ++pos_;
      break;
    }
    auto item = parse_value();
    if (!item) return item;
    items.push_back(std::move(*item));
    skip_whitespace();
    if (at_end() || (input_[pos_] != ']' && input_[pos_] != ',')) {
      return std::unexpected(expected_error(','));
    }
    if (input_[pos_++] == ']') break;
  }
  --depth_;
  return std::expected<JsonValue, JsonError>(std::in_place, std::move(items));
}

std::expected<JsonValue, JsonError> Parser::parse_object() {
  ++pos_;  // '{'
  if (++depth_ > kMaxNestingDepth) return std::unexpected(err(std::string(kNestingTooDeepMessage)));
  JsonValue::Object members;
  for (;;) {
    skip_whitespace();
    if (!at_end() && input_[pos_] == '}') {
      ++pos_;
      break;
    }
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    skip_whitespace();
    if (at_end() || input_[pos_] != ':') return std::unexpected(expected_error(':'));
    ++pos_;
    auto value = parse_value();
    if (!value) return value;
    // Rendered files have their keys in order already: append in O(1).
    if (members.empty() || std::prev(members.end())->first < *key) {
      members.emplace_hint(members.end(), std::move(*key), std::move(*value));
    } else {
      members.insert_or_assign(std::move(*key), std::move(*value));
    }
    skip_whitespace();
    if (at_end() || (input_[pos_] != '}' && input_[pos_] != ',')) {
      return std::unexpected(expected_error(','));
    }
    if (input_[pos_++] == '}') break;
  }
  --depth_;
  return std::expected<JsonValue, JsonError>(std::in_place, std::move(members));
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

#if !defined(__SSE2__)
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// High bit of each byte of `v` that is zero; the lowest one set is exact
// (a borrow only runs upwards from a true zero).
constexpr std::uint64_t zero_bytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
#endif

// Offset of the first '"' or '\\' at or after `from`, or `n`; sets
// `non_ascii` when a byte it passed on the way (or a few after the hit) has
// its high bit set.
std::size_t find_quote_or_backslash(const char* data, std::size_t from, std::size_t n, bool& non_ascii) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    if (_mm_movemask_epi8(v) != 0) non_ascii = true;
    const auto hits = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
    if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits));
  }
#else
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, data + i, 8);
      if ((w & kHighs) != 0) non_ascii = true;
      const std::uint64_t hits = zero_bytes(w ^ (kOnes * '"')) | zero_bytes(w ^ (kOnes * '\\'));
      if (hits != 0) return i + static_cast<std::size_t>(std::countr_zero(hits) / 8);
    }
  }
#endif
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    if (b >= 0x80) non_ascii = true;
    if (b == '"' || b == '\\') return i;
  }
  return n;
}

// The escape positions' scratch vector of the calling thread: only its
// capacity outlives a call, so no state passes from one parse to the next.
// It is held and freed through a pthread key rather than a thread_local
// with a destructor: registering such a destructor takes the dynamic
// loader's lock on each thread's first parse, which then waited (9-40 ms)
// while libcurl was being loaded on another thread at start-up.
std::vector<std::size_t>& escape_scratch() {
  static const pthread_key_t key = [] {
    pthread_key_t k{};
    pthread_key_create(&k, [](void* scratch) { delete static_cast<std::vector<std::size_t>*>(scratch); });
    return k;
  }();
  auto* mine = static_cast<std::vector<std::size_t>*>(pthread_getspecific(key));
  if (mine == nullptr) {
    mine = new std::vector<std::size_t>;
    pthread_setspecific(key, mine);
  }
  return *mine;
}

// Session files are mostly long strings: tool output full of "\n" and "\""
// escapes and some non-ASCII text. They are taken in whole runs: find the
// closing quote word by word, check the UTF-8 of the run once, copy the
// text between escapes with memcpy. Anything unusual (an error, a "\u"
// escape that is not four ASCII hex digits) goes the exact way from the
// start of the string, so values and messages stay what they were.
// Gives the string whose text starts at `pos` (after its opening quote) and
// moves `pos` past its closing quote; none, `pos` untouched, when the exact
// path is to read it.
std::optional<std::string> parse_string_fast(std::string_view input, std::size_t& pos) {
  const char* data = input.data();
  const std::size_t n = input.size();
  const std::size_t start = pos;
  // Where the escapes start, found on the way to the closing quote, so the
  // copy below need not search again: the first kRecordedEscapes of them,
  // the rest searched for, in the thread's scratch vector.
  constexpr std::size_t kRecordedEscapes = 1u << 14;
  std::vector<std::size_t>& escapes = escape_scratch();
  escapes.clear();
  bool more_escapes = false;
  bool non_ascii = false;
  std::size_t end = start;
  for (;;) {
    end = find_quote_or_backslash(data, end, n, non_ascii);
    if (end >= n) return std::nullopt;
    if (data[end] == '"') break;
    if (escapes.size() < kRecordedEscapes) {
      escapes.push_back(end);
    } else {
      more_escapes = true;
    }
    end += 2;  // the backslash and the byte it escapes
  }
  const std::string_view raw(data + start, end - start);
  // Escapes are ASCII, so the run is valid UTF-8 exactly when its text is.
  if (non_ascii && !support::text::is_valid_utf8(raw)) return std::nullopt;
  std::string out;
  if (escapes.empty()) {
    out.assign(raw);
    pos = end + 1;
    return out;
  }
  bool ok = true;
  out.resize_and_overwrite(raw.size(), [&](char* buf, std::size_t) {
    char* w = buf;
    std::size_t i = start;
    std::size_t k = 0;
    for (;;) {
      std::size_t bs = end;
      if (k < escapes.size()) {
        bs = escapes[k++];
      } else if (more_escapes) {
        const void* hit = std::memchr(data + i, '\\', end - i);
        if (hit != nullptr) bs = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      }
      std::memcpy(w, data + i, bs - i);
      w += bs - i;
      if (bs == end) break;
      char c = 0;
      switch (data[bs + 1]) {
        case '"': c = '"'; break;
        case '\\': c = '\\'; break;
        case '/': c = '/'; break;
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
          // Four ASCII hex digits (a backslash or the closing quote among
          // them is not one); anything else is for the exact path.
          const std::size_t digits_end = bs + 6;
          char32_t cp = 0;
          for (std::size_t d = bs + 2; ok && d < digits_end; ++d) {
            const int v = d < end ? hex_digit(data[d]) : -1;
            ok = v >= 0;
            cp = (cp << 4) | static_cast<char32_t>(v);
          }
          if (!ok || (cp >= 0xD800 && cp <= 0xDFFF)) {
            ok = false;
            return std::size_t{0};
          }
          // At most three bytes (the scalar is below U+10000), fewer than
          // the six the escape took.
          const std::string utf8 = support::text::encode_utf8(cp);
          std::memcpy(w, utf8.data(), utf8.size());
          w += utf8.size();
          i = digits_end;
          continue;
        }
        default: ok = false; return std::size_t{0};
      }
      *w++ = c;
      i = bs + 2;
    }
    return static_cast<std::size_t>(w - buf);
  });
  if (!ok) return std::nullopt;
  pos = end + 1;
  return out;
}

}  // namespace

std::expected<std::string, JsonError> Parser::parse_string() {
  if (at_end() || input_[pos_] != '"') return std::unexpected(expected_error('"'));
  ++pos_;
  if (auto fast = parse_string_fast(input_, pos_)) return std::move(*fast);
  // Byte by byte, with every check in reading order: a string the fast path
  // leaves gets the same value or the same first error as ever.
  std::string out;
  const std::size_t n = input_.size();
  const char* data = input_.data();
  // Size the result once: the raw text up to the closing quote is an upper
  // bound (escapes only shrink), so long strings never grow and copy.
  {
    std::size_t end = pos_;
    while (end < n) {
      const void* hit = std::memchr(data + end, '"', n - end);
      if (hit == nullptr) {
        end = n;
        break;
      }
      end = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
      std::size_t backslashes = 0;
      while (end - backslashes > pos_ && data[end - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) break;
      ++end;
    }
    out.reserve(end - pos_);
  }
  for (;;) {
    // Copy the run of plain ASCII up to the next quote, backslash or
    // non-ASCII byte in one append.
    std::size_t run = pos_;
    while (run < n) {
      const auto b = static_cast<unsigned char>(data[run]);
      if (b == '"' || b == '\\' || b >= 0x80) break;
      ++run;
    }
    out.append(data + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= n) return std::unexpected(err("unterminated string"));
    const char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (c != '\\') {
      const auto u = decode_utf8(input_.substr(pos_));
      if (!u.scalar) return std::unexpected(err("invalid UTF-8 in string"));
      out.append(data + pos_, u.length);
      pos_ += u.length;
      continue;
    }
    ++pos_;  // backslash
    if (pos_ >= n) return std::unexpected(err("unexpected end of input in escape sequence"));
    const char e = data[pos_];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        ++pos_;
        // Exactly four characters, counted as characters, not bytes.
        std::size_t end = pos_;
        bool all_hex = true;
        for (int i = 0; i < 4; ++i) {
          if (end >= n) return std::unexpected(err("unexpected end of input in unicode escape"));
          if (hex_digit(data[end]) < 0) all_hex = false;
          end += decode_utf8(input_.substr(end)).length;
        }
        if (!all_hex) return std::unexpected(err("invalid unicode escape"));
        char32_t cp = 0;
        for (std::size_t i = pos_; i < end; ++i) cp = (cp << 4) | static_cast<char32_t>(hex_digit(data[i]));
        if (cp >= 0xD800 && cp <= 0xDFFF) return std::unexpected(err("invalid unicode scalar value"));
        support::text::append_utf8(out, cp);
        pos_ = end;
        continue;
      }
      default:
        return std::unexpected(err(fmt::format("invalid escape sequence: {}", char_at(input_, pos_))));
    }
    ++pos_;
  }
}

// ---- rendering ----

const JsonValue* JsonValue::get(std::string_view key) const {
  const Object* obj = as_object();
  if (obj == nullptr) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

JsonValue* JsonValue::get(std::string_view key) {
  return const_cast<JsonValue*>(std::as_const(*this).get(key));
}

std::string JsonValue::render() const {
  std::string out;
  render_to(out);
  return out;
}

void JsonValue::render_to(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += *as_bool() ? "true" : "false"; break;
    case Kind::Number: {
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, *as_number());
      out.append(buf, res.ptr);
      break;
    }
    case Kind::String: render_string_to(out, *as_string()); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const JsonValue& item : *as_array()) {
        if (!first) out += ',';
        first = false;
        item.render_to(out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, value] : *as_object()) {
        if (!first) out += ',';
        first = false;
        render_string_to(out, key);
        out += ':';
        value.render_to(out);
      }
      out += '}';
      break;
    }
  }
}

std::string render_string(std::string_view text) {
  std::string out;
  render_string_to(out, text);
  return out;
}

// Escapes quotes, backslashes and control characters (C0, DEL and C1).
// Text that is not valid UTF-8 is written with U+FFFD in place of each broken
// sequence, so a rendered line is always valid UTF-8 and can be read back.
void render_string_to(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const char* data = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n) {
      const auto b = static_cast<unsigned char>(data[run]);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x7F) break;
      ++run;
    }
    out.append(data + i, run - i);
    i = run;
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(data[i]);
    switch (b) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case 0x08: out += "\\b"; ++i; continue;
      case 0x09: out += "\\t"; ++i; continue;
      case 0x0A: out += "\\n"; ++i; continue;
      case 0x0C: out += "\\f"; ++i; continue;
      case 0x0D: out += "\\r"; ++i; continue;
      default: break;
    }
    if (b < 0x80) {  // other C0 controls and DEL
      out += fmt::format("\\u{:04x}", b);
      ++i;
      continue;
    }
    const auto u = decode_utf8(text.substr(i));
    if (!u.scalar) {
      out += kReplacement;
    } else if (*u.scalar <= 0x9F) {  // C1 controls
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(*u.scalar));
    } else {
      out.append(data + i, u.length);
    }
    i += u.length;
  }
  out += '"';
}

}  // namespace runtime::json
