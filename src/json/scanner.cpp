/*
 * Turns JSON text into values with one byte index, i_, that the scanning methods advance as they
 * accept input. A method that fails records a message, usually with a position, and returns false,
 * and callers pass that false straight up, so the first failure is the one that error() turns into
 * a line and column. Containers are read as a loop: eat the bracket, ask next_element or next_key
 * whether more follows, read the value, then eat the closing bracket those two leave standing. The
 * end and settle methods serve callers that stop partway through a container.
 */
#include "json/scanner.h"

#include <bit>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "support/text.h"

namespace json::detail {

namespace {

// Takes an int so that the -1 peek() gives at the end of the text can be tested directly; it is
// simply no digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tries the two integer alternatives first, so an integer is printed exactly and format_float sees
// only values held as double.
std::string describe_number(const Number& n) {
  if (auto* u = std::get_if<std::uint64_t>(&n)) return "integer `" + std::to_string(*u) + "`";
  if (auto* s = std::get_if<std::int64_t>(&n)) return "integer `" + std::to_string(*s) + "`";
  return "floating point `" + format_float(std::get<double>(n)) + "`";
}

}  // namespace

// Skips the four JSON whitespace bytes but leaves the byte it returns unconsumed. The cast to
// unsigned char keeps a byte such as 0xFF at 255, distinct from the -1 that means end of text.
int Scanner::peek_ws() {
  while (i_ < text_.size()) {
    char c = text_[i_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++i_;
  }
  return -1;
}

// Places the error after the bytes consumed so far. Callers that have just eaten the offending
// byte therefore get that byte's 1-based column.
bool Scanner::error_here(std::string message) {
  failed_ = true;
  message_ = std::move(message);
  error_at_ = i_;
  return false;
}

// For an offending byte that was looked at but not eaten: counting it in gives the column
// error_here would give after eating it. The cap matters at the end of the text, where there is no
// next byte to count.
bool Scanner::error_peek(std::string message) {
  failed_ = true;
  message_ = std::move(message);
  error_at_ = std::min(text_.size(), i_ + 1);
  return false;
}

// Drops any position, which leaves it to a later place() to supply one, once the index has moved
// to where the error should point.
bool Scanner::fail_unplaced(std::string message) {
  failed_ = true;
  message_ = std::move(message);
  error_at_.reset();
  return false;
}

// Fills in a position only where none is set, so an error that was placed precisely keeps its own.
void Scanner::place() {
  if (!error_at_) error_at_ = i_;
}

ParseError Scanner::error() const {
  std::size_t at = error_at_.value_or(i_);
  std::string_view before = text_.substr(0, at);
  std::size_t start_of_line = 0;
  if (auto nl = before.rfind('\n'); nl != std::string_view::npos) start_of_line = nl + 1;
  std::size_t line = 1;
  for (std::size_t k = 0; k < start_of_line; ++k)
    if (text_[k] == '\n') ++line;
  return ParseError{message_, line, at - start_of_line};
}

// Must run before the bracket is eaten, since error_peek points at the next byte. A counter that
// starts at N admits N-1 open containers; the refused one is given back, so only a successful
// enter() needs a matching leave().
bool Scanner::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return error_peek("recursion limit exceeded");
  }
  return true;
}

// Matches the remainder of a literal whose first letter the caller has already eaten. The
// mismatching byte is eaten before the error, so the column points at it.
bool Scanner::ident(std::string_view rest) {
  for (char expected : rest) {
    int c = peek();
    if (c == -1) return error_here("EOF while parsing a value");
    eat();
    if (c != static_cast<unsigned char>(expected)) return error_here("expected ident");
  }
  return true;
}

bool Scanner::hex4(std::uint16_t& out) {
  // With fewer than four bytes left the index jumps to the end, so the error is reported as an
  // unfinished string there, even if one of those bytes is no hex digit.
  if (text_.size() - i_ < 4) {
    i_ = text_.size();
    return error_here("EOF while parsing a string");
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(text_[i_ + k]);
    if (h < 0) ok = false;
    v = v * 16 + static_cast<unsigned>(h < 0 ? 0 : h);
  }
  // All four bytes are consumed before a bad digit is reported, so the error stands after the
  // group and not at the digit itself.
  i_ += 4;
  if (!ok) return error_here("invalid escape");
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Called with the backslash already eaten. Appends the decoded bytes to `out`.
bool Scanner::escape(std::string& out) {
  int c = peek();
  if (c == -1) return error_here("EOF while parsing a string");
  eat();
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return error_here("invalid escape");
  }
  std::uint16_t n = 0;
  if (!hex4(n)) return false;
  // A low surrogate may only come second in a pair, so one that stands first is refused; other
  // values outside the surrogate range are complete code points.
  if (n >= 0xDC00 && n <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
  if (n < 0xD800 || n > 0xDBFF) {
    support::text::append_utf8(out, n);
    return true;
  }
  for (char expected : std::string_view("\\u")) {
    int d = peek();
    if (d == -1) return error_here("EOF while parsing a string");
    eat();
    if (d != expected) return error_here("unexpected end of hex escape");
  }
  std::uint16_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
  // Each half carries ten bits. For D83D DE00: 0x3D shifted by ten is 0xF400, joined with 0x200 is
  // 0xF600, and adding 0x10000 gives U+1F600.
  char32_t cp = ((static_cast<char32_t>(n - 0xD800) << 10) | static_cast<char32_t>(n2 - 0xDC00)) + 0x10000;
  support::text::append_utf8(out, cp);
  return true;
}

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

// The end of the run of plain string bytes at `i`: the first '"', '\\' or
// control byte, or the end of the text. `high` is set when the run holds a
// byte of a multi-byte sequence. Eight bytes at a time: in each word the
// lowest flagged byte of the masks below is exactly the first stop (a
// borrow can only flag bytes after a true one).
std::size_t plain_run_end(std::string_view text, std::size_t i, bool& high) {
  // The bit arithmetic below relies on the first byte being the lowest, so other byte orders go
  // straight to the byte loop, which also handles a tail shorter than eight bytes.
  while (std::endian::native == std::endian::little && i + 8 <= text.size()) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    // The multiplication repeats the character in all eight bytes, so the XOR turns a matching
    // byte into zero, and subtracting one from a zero byte sets its high bit.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // The ~ terms discard bytes whose high bit was already set, so UTF-8 bytes are not taken for
    // stops. For control bytes, 0x0A - 0x20 wraps to 0xEA and is flagged, while 0x41 - 0x20 is
    // 0x21 and is not.
    const std::uint64_t stops = (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                 ((w - kOnes * 0x20) & ~w)) &
                                kHighBits;
    if (stops == 0) {
      if ((w & kHighBits) != 0) high = true;
      i += 8;
      continue;
    }
    // Little-endian order: the lowest bit is the first byte.
    const auto bit = static_cast<unsigned>(std::countr_zero(stops));
    // The flag is the top bit of its byte, so a stop in the third byte has bit 23: the mask covers
    // the low 16 bits, and 23 / 8 gives offset 2. High bytes after the stop must not count, as
    // they are not part of this run.
    const std::uint64_t before = (std::uint64_t{1} << (bit - 7)) - 1;  // the bytes ahead of the stop
    if ((w & kHighBits & before) != 0) high = true;
    return i + bit / 8;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    if (c >= 0x80) high = true;
  }
  return i;
}

}  // namespace

// Escapes always append valid UTF-8, and a plain run ends only at an ASCII
// byte, so checking each run by itself checks the whole string; the failure
// is reported at the closing quote, after any escape error before it.
bool Scanner::string_impl(std::string* out) {
  // Starts just after the opening quote. A null `out` means the string is only checked. Bad UTF-8
  // is merely remembered here, so that scanning goes on to the closing quote.
  bool valid = true;
  std::string scratch;  // escapes of a string that is only checked
  for (;;) {
    const std::size_t start = i_;
    bool high = false;
    i_ = plain_run_end(text_, i_, high);
    if (i_ == text_.size()) return error_here("EOF while parsing a string");
    const std::string_view run = text_.substr(start, i_ - start);
    if (high && valid && !support::text::is_valid_utf8(run)) valid = false;
    if (out) out->append(run);
    const char c = text_[i_];
    ++i_;
    if (c == '"') {
      if (!valid) return error_here("invalid unicode code point");
      return true;
    }
    if (c != '\\') return error_here("control character (\\u0000-\\u001F) found while parsing a string");
    scratch.clear();
    if (!escape(out ? *out : scratch)) return false;
  }
}

bool Scanner::string(std::string& out) { return string_impl(&out); }

// Avoids a copy when the string has no escapes: the view then points into the scanned text,
// otherwise into `storage`. It is valid only while whichever one it points into stays alive and
// unchanged.
bool Scanner::string_view(std::string_view& view, std::string& storage) {
  const std::size_t start = i_;
  bool high = false;
  const std::size_t end = plain_run_end(text_, i_, high);
  if (end < text_.size() && text_[end] == '"' &&
      (!high || support::text::is_valid_utf8(text_.substr(start, end - start)))) {
    view = text_.substr(start, end - start);
    i_ = end + 1;
    return true;
  }
  // The index has not moved yet, so the full reader starts again from the first byte and also
  // produces the proper error for bad UTF-8 or an unfinished string.
  storage.clear();
  if (!string_impl(&storage)) return false;
  view = storage;
  return true;
}

bool Scanner::number(Number& out) {
  // Remembered from before the minus sign, because to_double parses the whole lexeme again, sign
  // included.
  std::size_t start = i_;
  bool positive = true;
  if (peek() == '-') {
    eat();
    positive = false;
  }
  return integer(positive, out, start);
}

bool Scanner::integer(bool positive, Number& out, std::size_t start) {
  int c = peek();
  if (c == -1) return error_here("EOF while parsing a value");
  eat();
  std::uint64_t sig = 0;
  if (c == '0') {
    // JSON allows no leading zeros: "01" fails at the 1.
    if (is_digit(peek())) return error_peek("invalid number");
  } else if (c >= '1' && c <= '9') {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    sig = static_cast<std::uint64_t>(c - '0');
    bool overflow = false;
    while (is_digit(peek())) {
      auto d = static_cast<std::uint64_t>(peek() - '0');
      // Tests before multiplying, so sig never wraps. The maximum ends in 5, so with sig at
      // 1844674407370955161 a next digit of 5 still fits and 6 overflows. Digits are still eaten
      // after an overflow, so that the lexeme is complete for to_double.
      if (!overflow && (sig > kMax / 10 || (sig == kMax / 10 && d > kMax % 10))) overflow = true;
      if (!overflow) sig = sig * 10 + d;
      eat();
    }
    if (overflow) {
      int n = peek();
      if (n == '.' || n == 'e' || n == 'E') return fraction_or_exponent(positive, start, out);
      return to_double(start, positive, out);
    }
  } else {
    return error_here("invalid number");
  }
  int n = peek();
  if (n == '.' || n == 'e' || n == 'E') return fraction_or_exponent(positive, start, out);
  if (positive) {
    out = sig;
  } else if (sig == 0) {
    // No integer type can hold negative zero, so "-0" becomes a double and keeps its sign.
    out = -0.0;
  } else if (sig <= (std::uint64_t{1} << 63)) {
    // Two's complement negation done in unsigned arithmetic, which also covers 2^63, whose
    // negative is the smallest int64 although 2^63 itself does not fit in one. Larger magnitudes
    // fall through to double.
    out = static_cast<std::int64_t>(~sig + 1);
  } else {
    out = -static_cast<double>(sig);
  }
  return true;
}

// Only checks the grammar and moves past the digits; the value comes from to_double, which reads
// everything from `start`. At least one digit must follow the point and the exponent mark, so "1."
// and "1e+" fail.
bool Scanner::fraction_or_exponent(bool positive, std::size_t start, Number& out) {
  if (peek() == '.') {
    eat();
    if (!is_digit(peek())) {
      if (peek() != -1) return error_peek("invalid number");
      return error_peek("EOF while parsing a value");
    }
    while (is_digit(peek())) eat();
  }
  if (peek() == 'e' || peek() == 'E') {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    int c = peek();
    if (c == -1) return error_here("EOF while parsing a value");
    eat();
    if (!is_digit(c)) return error_here("invalid number");
    while (is_digit(peek())) eat();
  }
  return to_double(start, positive, out);
}

bool Scanner::to_double(std::size_t start, bool positive, Number& out) {
  std::string_view lexeme = text_.substr(start, i_ - start);
  double d = 0;
  auto [ptr, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), d);
  // from_chars reports one code for both too large and too small, but the two end differently:
  // overflow is an error, underflow becomes a zero with the written sign.
  if (ec == std::errc::result_out_of_range) {
    // Overflow or underflow: tell them apart by the decimal magnitude.
    std::string_view digits = lexeme;
    if (!positive) digits.remove_prefix(1);
    std::size_t exp_at = digits.find_first_of("eE");
    long long exponent = 0;
    if (exp_at != std::string_view::npos) {
      std::string_view e = digits.substr(exp_at + 1);
      bool neg = !e.empty() && e[0] == '-';
      if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
      for (char ch : e) {
        // The cap keeps a very long exponent from overflowing the arithmetic.
        exponent = std::min<long long>(exponent * 10 + (ch - '0'), 1'000'000'000);
      }
      if (neg) exponent = -exponent;
      digits = digits.substr(0, exp_at);
    }
    std::size_t dot = digits.find('.');
    std::string_view int_part = digits.substr(0, dot);
    long long magnitude = 0;
    // Magnitude is roughly where the first significant digit stands relative to the point. "1e400"
    // gives 1 + 400 = 401 and is out of range; "0.001e-400" gives -2 - 400 = -402 and becomes 0.0.
    if (int_part != "0") {
      magnitude = static_cast<long long>(int_part.size());
    } else if (dot != std::string_view::npos) {
      std::string_view frac = digits.substr(dot + 1);
      std::size_t nz = frac.find_first_not_of('0');
      magnitude = -static_cast<long long>(nz == std::string_view::npos ? frac.size() : nz);
    }
    if (magnitude + exponent > 0) return error_here("number out of range");
    out = positive ? 0.0 : -0.0;
    return true;
  }
  if (ec != std::errc() || ptr != lexeme.data() + lexeme.size()) return error_here("invalid number");
  out = d;
  return true;
}

bool Scanner::colon() {
  int c = peek_ws();
  if (c == ':') {
    eat();
    return true;
  }
  if (c == -1) return error_peek("EOF while parsing an object");
  return error_peek("expected `:`");
}

// Called after '[' is eaten, with `first` true, and then once per element. Success with `has`
// false means ']' is next and still unread. For the first element any other byte is let through,
// so "[,1]" is refused by the value reader, not here.
bool Scanner::next_element(bool& first, bool& has) {
  int c = peek_ws();
  has = false;
  if (c == ']') return true;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
    if (c == ']') return error_peek("trailing comma");
    if (c == -1) return error_peek("EOF while parsing a value");
    has = true;
    return true;
  }
  if (c == -1) return error_peek("EOF while parsing a list");
  if (!first) return error_peek("expected `,` or `]`");
  first = false;
  has = true;
  return true;
}

bool Scanner::next_key(bool& first, bool& has, std::string& key) {
  std::string_view view;
  if (!next_key(first, has, view, key)) return false;
  // The view points into `key` itself when the string had escapes; copying is needed only when it
  // points into the text.
  if (has && view.data() != key.data()) key.assign(view);
  return true;
}

// Follows the protocol of next_element, but also consumes the key when there is one; the caller
// must then call colon() before reading the value. Success with `has` false leaves '}' unread.
bool Scanner::next_key(bool& first, bool& has, std::string_view& key, std::string& storage) {
  int c = peek_ws();
  has = false;
  if (c == '}') return true;
  if (c == ',' && !first) {
    eat();
    c = peek_ws();
  } else if (c == -1) {
    return error_peek("EOF while parsing an object");
  } else if (first) {
    first = false;
  } else {
    return error_peek("expected `,` or `}`");
  }
  if (c == '"') {
    eat();
    if (!string_view(key, storage)) return false;
    has = true;
    return true;
  }
  // Reached only after a comma, since a '}' without one returned success above.
  if (c == '}') return error_peek("trailing comma");
  if (c == -1) return error_peek("EOF while parsing a value");
  return error_peek("key must be a string");
}

// For a caller that wants no more elements: consumes ']' or fails. After a comma it looks one byte
// further, to tell "[1,]" from a surplus element.
bool Scanner::end_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
    return true;
  }
  if (c == ',') {
    eat();
    if (peek_ws() == ']') return error_peek("trailing comma");
    return error_peek("trailing characters");
  }
  if (c == -1) return error_peek("EOF while parsing a list");
  return error_peek("trailing characters");
}

bool Scanner::end_map() {
  int c = peek_ws();
  if (c == '}') {
    eat();
    return true;
  }
  if (c == ',') return error_peek("trailing comma");
  if (c == -1) return error_peek("EOF while parsing an object");
  return error_peek("trailing characters");
}

// Moves toward the end of the array without recording anything, so a failure already held keeps
// its message, and a place() afterwards uses the new index.
void Scanner::settle_seq() {
  int c = peek_ws();
  if (c == ']') {
    eat();
  } else if (c == ',') {
    eat();
    peek_ws();
  }
}

void Scanner::settle_map() {
  if (peek_ws() == '}') eat();
}

// Only whitespace may follow the top-level value.
bool Scanner::end() {
  if (peek_ws() != -1) return error_peek("trailing characters");
  return true;
}

// Always returns false. Scalars are read in full so that the message can quote them, which also
// means a malformed one reports its own syntax error instead. In {"path": 5} the error lands after
// the 5, at column 10.
bool Scanner::invalid_type(std::string_view expected) {
  int c = peek_ws();
  std::string u;
  switch (c) {
    case -1: return error_peek("EOF while parsing a value");
    case 'n':
      eat();
      if (!ident("ull")) return false;
      u = "null";
      break;
    case 't':
      eat();
      if (!ident("rue")) return false;
      u = "boolean `true`";
      break;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      u = "boolean `false`";
      break;
    case '"': {
      eat();
      std::string s;
      if (!string(s)) return false;
      u = "string " + quote_string(s);
      break;
    }
    // Containers are named but not entered, so the index stays in front of the bracket and the
    // column is the number of bytes before it on the line.
    case '[': u = "sequence"; break;
    case '{': u = "map"; break;
    default: {
      if (c != '-' && !is_digit(c)) return error_peek("expected value");
      Number n;
      if (!number(n)) return false;
      u = describe_number(n);
    }
  }
  std::string m = "invalid type: ";
  m += u;
  m += ", expected ";
  m += expected;
  return error_here(std::move(m));
}

// One body serves both JSON value types. With a null `out` it checks syntax without building
// anything; no keys are kept then, so `duplicates` has no effect. Recursion is bounded by enter(),
// which each array and object passes through before its bracket is eaten.
template <class J>
bool Scanner::value_impl(J* out, DuplicateKeys duplicates) {
  int c = peek_ws();
  switch (c) {
    case -1: return error_peek("EOF while parsing a value");
    case 'n':
      eat();
      if (!ident("ull")) return false;
      if (out) *out = nullptr;
      return true;
    case 't':
      eat();
      if (!ident("rue")) return false;
      if (out) *out = true;
      return true;
    case 'f':
      eat();
      if (!ident("alse")) return false;
      if (out) *out = false;
      return true;
    case '"': {
      eat();
      if (!out) return string_impl(nullptr);
      std::string s;
      if (!string(s)) return false;
      *out = std::move(s);
      return true;
    }
    case '[': {
      if (!enter()) return false;
      eat();
      if (out) *out = J::array();
      bool first = true, has = false;
      for (;;) {
        if (!next_element(first, has)) return false;
        if (!has) break;
        if (out) {
          J element;
          if (!value_impl(&element, duplicates)) return false;
          out->push_back(std::move(element));
        } else if (!value_impl(static_cast<J*>(nullptr), duplicates)) {
          return false;
        }
      }
      // next_element reported no more elements, so ']' is known to be the next byte and can be
      // eaten unchecked.
      leave();
      eat();
      return true;
    }
    case '{': {
      if (!enter()) return false;
      eat();
      if (out) *out = J::object();
      bool first = true, has = false;
      std::string key;
      std::string_view key_view;
      for (;;) {
        if (!out) {
          // Only checked: the key need not be copied.
          if (!next_key(first, has, key_view, key)) return false;
          if (!has) break;
          // The cast supplies the type J, which the template could not deduce from a bare nullptr.
          if (!colon() || !value_impl(static_cast<J*>(nullptr), duplicates)) return false;
          continue;
        }
        if (!next_key(first, has, key)) return false;
        if (!has) break;
        // Checked before the colon, while the index is just past the key's closing quote: in
        // {"a":1,"a":2} the error is at column 10.
        if (out && duplicates == DuplicateKeys::reject && out->contains(key))
          return error_here("duplicate field `" + key + "`");
        if (!colon()) return false;
        if (out) {
          // Built separately and stored only once complete. Under keep_last, the assignment by key
          // replaces the value of an earlier member with the same key.
          J member;
          if (!value_impl(&member, duplicates)) return false;
          (*out)[key] = std::move(member);
        } else if (!value_impl(static_cast<J*>(nullptr), duplicates)) {
          return false;
        }
      }
      leave();
      eat();
      return true;
    }
    default: {
      if (c != '-' && !is_digit(c)) return error_peek("expected value");
      Number n;
      if (!number(n)) return false;
      // Assigns the alternative in its own type, so unsigned, signed and floating numbers stay
      // distinct in the JSON value.
      if (out) std::visit([&](auto v) { *out = v; }, n);
      return true;
    }
  }
}

bool Scanner::value(nlohmann::json* out, DuplicateKeys duplicates) { return value_impl(out, duplicates); }
bool Scanner::value(nlohmann::ordered_json* out, DuplicateKeys duplicates) { return value_impl(out, duplicates); }

}  // namespace json::detail
