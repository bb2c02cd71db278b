/*
 * Reads typed records from JSON through one cursor interface with two implementations: one walks
 * an already parsed nlohmann value, the other streams over text through the scanner. A record
 * table drives both: each key is looked up in it, the field's access object reads the value
 * through the cursor, and fields not met are then refused or set to their absent state. A failing
 * read returns false and leaves its message in the error string or the scanner, so reading must
 * stop at the first false. The remaining functions word the messages and format the values shown
 * in them.
 */
#include "json/record.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "json/scanner.h"
#include "support/text.h"

namespace json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Which fields of a record were met; no allocation for the usual sizes.
class Seen {
 public:
  // An empty many_ doubles as the sign that bits_ is in use, so the vector is filled only when 64
  // bits are too few.
  explicit Seen(std::size_t n) {
    if (n > 64) many_.assign(n, false);
  }
  bool test(std::size_t i) const { return many_.empty() ? (bits_ >> i) & 1U : many_[i]; }
  void set(std::size_t i) {
    if (many_.empty())
      bits_ |= std::uint64_t{1} << i;
    else
      many_[i] = true;
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> many_;
};

std::string integer_text(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
// Keeps the minus sign of a negative number, which a cast to unsigned would turn into a huge one.
std::string integer_text(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

std::string invalid_value(const std::string& unexpected, std::string_view expected) {
  std::string m = "invalid value: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return m;
}

std::string invalid_type_text(const std::string& unexpected, std::string_view expected) {
  std::string m = "invalid type: ";
  m += unexpected;
  m += ", expected ";
  m += expected;
  return m;
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// The index i is that of the field that found no element: three fields, the last one required, and
// an array of two give "invalid length 2, expected struct NAME with 3 elements".
std::string invalid_length_short(const RecordTable& t, std::size_t i) {
  std::size_t k = t.fields().size();
  return "invalid length " + std::to_string(i) + ", expected struct " + std::string(t.name()) + " with " +
         std::to_string(k) + (k == 1 ? " element" : " elements");
}

int find_name(std::span<const std::string_view> names, std::string_view given) {
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == given) return static_cast<int>(i);
  return -1;
}

// After an object's keys: the first required field not met fails; the others
// take their default or none.
std::optional<std::string> finish_keyed(const RecordTable& t, const Seen& seen, void* out) {
  auto fields = t.fields();
  // Goes in table order, not input order, so of two missing required fields the one listed first
  // is reported. Fields ahead of it may already have been set in out.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (seen.test(i)) continue;
    if (!fields[i].optional && !fields[i].defaulted) return missing_field(fields[i].key);
    fields[i].access->absent(out);
  }
  return std::nullopt;
}

// ---- reading a JSON value ------------------------------------------------

class ValueCursor final : public Cursor {
 public:
  // Both references must outlive the cursor. Nested cursors share the one error string, so a
  // failure deep in the tree reaches the top without being passed along.
  ValueCursor(const nlohmann::json& v, std::string& error) : v_(v), error_(error) {}

  bool take_null(bool& was_null) override {
    // Nothing is consumed: a value that is not null can still be read by the next call.
    was_null = v_.is_null();
    return true;
  }

  bool text(std::string& out) override {
    if (!v_.is_string()) return fail(invalid_type(v_, "a string"));
    out = v_.get_ref<const std::string&>();
    return true;
  }

  bool boolean(bool& out) override {
    if (!v_.is_boolean()) return fail(invalid_type(v_, "a boolean"));
    out = v_.get<bool>();
    return true;
  }

  bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view name) override {
    // nlohmann's is_number_integer() is true for unsigned values too, so this test has to come
    // first; otherwise a value above the signed maximum would be read as a negative one.
    if (v_.is_number_unsigned()) {
      auto u = v_.get<std::uint64_t>();
      if (u > max) return fail(invalid_value(integer_text(u), name));
      out = u;
      return true;
    }
    if (v_.is_number_integer()) {
      auto s = v_.get<std::int64_t>();
      // A tree built in code may hold a non-negative number as signed, so those are accepted here.
      // The sign is tested before the cast, since -1 would become 18446744073709551615.
      if (s < 0 || static_cast<std::uint64_t>(s) > max) return fail(invalid_value(integer_text(s), name));
      out = static_cast<std::uint64_t>(s);
      return true;
    }
    return fail(invalid_type(v_, name));
  }

  bool signed_integer(std::int64_t& out, std::string_view name) override {
    if (v_.is_number_unsigned()) {
      auto u = v_.get<std::uint64_t>();
      // 9223372036854775807 still fits; one more would turn negative in the cast below.
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(invalid_value(integer_text(u), name));
      out = static_cast<std::int64_t>(u);
      return true;
    }
    if (v_.is_number_integer()) {
      out = v_.get<std::int64_t>();
      return true;
    }
    return fail(invalid_type(v_, name));
  }

  bool floating(double& out, std::string_view name) override {
    // Integers are taken as well, so 3 becomes 3.0; beyond 2^53 an integer may lose its lowest
    // digits.
    if (!v_.is_number()) return fail(invalid_type(v_, name));
    out = v_.get<double>();
    return true;
  }

  bool enumeration(std::span<const std::string_view> names, std::size_t& index) override {
    if (v_.is_string()) return match(names, v_.get_ref<const std::string&>(), index);
    if (v_.is_object()) {
      // The size test comes before begin() is used, so {} fails here and there is an entry to look
      // at below.
      if (v_.size() != 1) return fail("invalid value: map, expected map with a single key");
      auto it = v_.begin();
      // The name is checked before its payload, so {"nope": 1} reports the unknown variant, not
      // the type of 1.
      if (!match(names, it.key(), index)) return false;
      if (!it.value().is_null()) return fail(invalid_type(it.value(), "unit"));
      return true;
    }
    return fail(invalid_type(v_, "string or map"));
  }

  bool any(nlohmann::json& out) override {
    out = v_;
    return true;
  }

  bool record(const RecordTable& t, void* out) override {
    auto fields = t.fields();
    if (v_.is_object()) {
      Seen seen(fields.size());
      // A tree object holds each key once, so no duplicate test is needed here, unlike in the text
      // cursor's keyed().
      for (auto it = v_.begin(); it != v_.end(); ++it) {
        int i = t.find(it.key());
        if (i < 0) {
          if (t.rest() != nullptr) {
            ValueCursor c(it.value(), error_);
            if (!t.rest()->read(c, it.key(), out)) return false;
          }
          continue;
        }
        ValueCursor c(it.value(), error_);
        if (!fields[i].access->read(c, out)) return false;
        seen.set(static_cast<std::size_t>(i));
      }
      if (auto e = finish_keyed(t, seen, out)) return fail(std::move(*e));
      return true;
    }
    // An array fills the fields by position. Tables with a rest reader take objects only, as
    // elements have no key to give it.
    if (v_.is_array() && t.rest() == nullptr) {
      std::size_t next = 0;
      // When the elements run out, only a defaulted field is excused; being optional is not enough
      // here, though it is in finish_keyed().
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (next < v_.size()) {
          ValueCursor c(v_[next++], error_);
          if (!fields[i].access->read(c, out)) return false;
        } else if (fields[i].defaulted) {
          fields[i].access->absent(out);
        } else {
          return fail(invalid_length_short(t, i));
        }
      }
      // Surplus elements fail: three for two fields give "invalid length 3, expected fewer
      // elements in array".
      if (next < v_.size())
        return fail("invalid length " + std::to_string(v_.size()) + ", expected fewer elements in array");
      return true;
    }
    return fail(invalid_type(v_, "struct " + std::string(t.name())));
  }

  bool list(ElementFn element, void* context, ReserveFn reserve) override {
    if (!v_.is_array()) return fail(invalid_type(v_, "a sequence"));
    // The length is known up front, so the receiver can reserve once; the text cursor ignores this
    // callback because it meets the elements one by one.
    if (reserve != nullptr) reserve(v_.size(), context);
    for (const auto& e : v_) {
      ValueCursor c(e, error_);
      if (!element(c, context)) return false;
    }
    return true;
  }

  // The duplicate setting is ignored: repeated keys were already settled when the tree was built.
  bool convert(ConvertFn convert, void* context, DuplicateKeys) override {
    std::string e;
    if (!convert(v_, context, e)) return fail(std::move(e));
    return true;
  }

  bool convert_keys(ConvertKeysFn convert, void* context) override {
    std::vector<std::string> keys;
    // Keys come in the tree's sorted order, since the written order is gone; a value that is not
    // an object gives an empty list.
    if (v_.is_object())
      for (auto it = v_.begin(); it != v_.end(); ++it) keys.push_back(it.key());
    std::string e;
    if (!convert(v_, keys, context, e)) return fail(std::move(e));
    return true;
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  bool match(std::span<const std::string_view> names, const std::string& given, std::size_t& index) {
    int i = find_name(names, given);
    if (i < 0) return fail(unknown_variant(given, names));
    index = static_cast<std::size_t>(i);
    return true;
  }

  const nlohmann::json& v_;
  std::string& error_;
};

// ---- reading JSON text -----------------------------------------------------
//
// One cursor streams over the whole text; "the value here" is whatever comes
// next. The order of checks and the places of errors follow the scanner's
// protocol (json/scanner.h).

class TextCursor final : public Cursor {
 public:
  // Nested reads are handed this same cursor, so they all advance one shared position.
  explicit TextCursor(detail::Scanner& s) : s_(s) {}

  // A null is consumed, while any other value is left for the next read. An "n" that does not go
  // on as "null" is an error, not a plain "no".
  bool take_null(bool& was_null) override {
    was_null = false;
    if (s_.peek_ws() != 'n') return true;
    s_.eat();
    if (!s_.ident("ull")) return false;
    was_null = true;
    return true;
  }

  bool text(std::string& out) override {
    if (s_.peek_ws() != '"') return s_.invalid_type("a string");
    s_.eat();
    out.clear();
    return s_.string(out);
  }

  bool boolean(bool& out) override {
    int c = s_.peek_ws();
    if (c == 't' || c == 'f') {
      s_.eat();
      // The first letter is already eaten, so only the rest of the word is matched.
      if (!s_.ident(c == 't' ? "rue" : "alse")) return false;
      out = c == 't';
      return true;
    }
    return s_.invalid_type("a boolean");
  }

  bool unsigned_integer(std::uint64_t& out, std::uint64_t max, std::string_view name) override {
    detail::Number n;
    if (!number(n, name)) return false;
    if (auto* u = std::get_if<std::uint64_t>(&n)) {
      if (*u > max) return s_.error_here(invalid_value(integer_text(*u), name));
      out = *u;
      return true;
    }
    // The scanner delivers non-negative integers as unsigned, so a signed one is negative and out
    // of range whatever max is.
    if (auto* s = std::get_if<std::int64_t>(&n)) return s_.error_here(invalid_value(integer_text(*s), name));
    // 1.0 and 1e3 arrive as doubles and are refused although their values are whole; so is an
    // integer too large for 64 bits.
    return s_.error_here(float_type(std::get<double>(n), name));
  }

  bool signed_integer(std::int64_t& out, std::string_view name) override {
    detail::Number n;
    if (!number(n, name)) return false;
    if (auto* u = std::get_if<std::uint64_t>(&n)) {
      if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return s_.error_here(invalid_value(integer_text(*u), name));
      out = static_cast<std::int64_t>(*u);
      return true;
    }
    if (auto* s = std::get_if<std::int64_t>(&n)) {
      out = *s;
      return true;
    }
    return s_.error_here(float_type(std::get<double>(n), name));
  }

  bool floating(double& out, std::string_view name) override {
    detail::Number n;
    if (!number(n, name)) return false;
    std::visit([&](auto v) { out = static_cast<double>(v); }, n);
    return true;
  }

  bool enumeration(std::span<const std::string_view> names, std::size_t& index) override {
    int c = s_.peek_ws();
    if (c == '"') {
      s_.eat();
      return variant_name(names, index);
    }
    if (c == '{') {
      // A successful enter() needs one leave() on either outcome, which is why the result is kept
      // in ok instead of being returned at once.
      if (!s_.enter()) return false;
      s_.eat();
      bool ok = enum_object(names, index);
      s_.leave();
      return ok;
    }
    if (c == -1) return s_.error_peek("EOF while parsing a value");
    return s_.error_peek("expected value");
  }

  // Repeated keys inside a free-form value are accepted, the last one winning, whereas keyed()
  // refuses a repeated record field.
  bool any(nlohmann::json& out) override { return s_.value(&out, DuplicateKeys::keep_last); }

  bool record(const RecordTable& t, void* out) override {
    int c = s_.peek_ws();
    if (c != '{' && (c != '[' || t.rest() != nullptr)) return s_.invalid_type("struct " + std::string(t.name()));
    if (!s_.enter()) return false;
    s_.eat();
    bool ok = c == '{' ? keyed(t, out) : positional(t, out);
    s_.leave();
    // positional() stops after the last field without looking for more elements, so a surplus one
    // is left for end_seq() to deal with.
    if (ok) return c == '{' ? s_.end_map() : s_.end_seq();
    // Some failures, such as a missing field, carry no position yet. The innermost record or list
    // gives them one after settling its own end; enclosing ones find placed() true and leave it
    // alone.
    if (!s_.placed()) {
      if (c == '{')
        s_.settle_map();
      else
        s_.settle_seq();
      s_.place();
    }
    return false;
  }

  bool list(ElementFn element, void* context, ReserveFn) override {
    if (s_.peek_ws() != '[') return s_.invalid_type("a sequence");
    if (!s_.enter()) return false;
    s_.eat();
    bool first = true, has = false, ok = true;
    for (;;) {
      // A false return is a failure, while has being false is the normal end of the list.
      if (!s_.next_element(first, has)) {
        ok = false;
        break;
      }
      if (!has) break;
      // The callback must consume exactly one value from this cursor, or the next step of the loop
      // starts in the wrong place.
      if (!element(*this, context)) {
        ok = false;
        break;
      }
    }
    s_.leave();
    if (ok) return s_.end_seq();
    if (!s_.placed()) {
      s_.settle_seq();
      s_.place();
    }
    return false;
  }

  // The whole value is read into a tree first, so the callback sees only well-formed JSON. Its own
  // refusal has no position and gets one from the enclosing container or from read_text().
  bool convert(ConvertFn convert, void* context, DuplicateKeys duplicates) override {
    nlohmann::json v;
    if (!s_.value(&v, duplicates)) return false;
    std::string e;
    if (!convert(v, context, e)) return s_.fail_unplaced(std::move(e));
    return true;
  }

  bool convert_keys(ConvertKeysFn convert, void* context) override {
    // Moves past whitespace first, so that start marks the value itself and the slice taken below
    // begins with its opening brace.
    s_.peek_ws();
    const std::size_t start = s_.index();
    nlohmann::json v;
    if (!s_.value(&v, DuplicateKeys::keep_last)) return false;
    std::vector<std::string> keys;
    if (v.is_object()) {
      // The text is known to be well-formed now; walk its top-level keys again.
      detail::Scanner again(s_.text().substr(start, s_.index() - start));
      again.peek_ws();
      again.eat();
      bool first = true, has = false;
      std::string key;
      // Collects the keys as written, repeats included: {"b":1,"a":2,"b":3} gives b, a, b, while v
      // holds b only once.
      while (again.next_key(first, has, key) && has) {
        keys.push_back(key);
        if (!again.colon() || !again.ignore_value()) break;
      }
    }
    std::string e;
    if (!convert(v, keys, context, e)) return s_.fail_unplaced(std::move(e));
    return true;
  }

 private:
  static std::string float_type(double d, std::string_view name) {
    return invalid_type_text("floating point `" + format_float(d) + "`", name);
  }

  bool number(detail::Number& n, std::string_view name) {
    int c = s_.peek_ws();
    // Looking at the first character beforehand makes a string or a bracket fail as a wrong type
    // rather than as a malformed number.
    if (c != '-' && (c < '0' || c > '9')) return s_.invalid_type(name);
    return s_.number(n);
  }

  // After the opening quote of a variant name.
  bool variant_name(std::span<const std::string_view> names, std::size_t& index) {
    std::string given;
    if (!s_.string(given)) return false;
    int i = find_name(names, given);
    if (i < 0) return s_.error_here(unknown_variant(given, names));
    index = static_cast<std::size_t>(i);
    return true;
  }

  // After the '{' of {"name": null}.
  bool enum_object(std::span<const std::string_view> names, std::size_t& index) {
    if (s_.peek_ws() != '"') return s_.invalid_type("variant identifier");
    s_.eat();
    if (!variant_name(names, index) || !s_.colon()) return false;
    if (s_.peek_ws() != 'n') return s_.invalid_type("unit");
    s_.eat();
    if (!s_.ident("ull")) return false;
    // Only the closing brace may follow the null; a comma with a second name fails too.
    int c = s_.peek_ws();
    if (c == '}') {
      s_.eat();
      return true;
    }
    if (c == -1) return s_.error_here("EOF while parsing an object");
    return s_.error_here("expected value");
  }

  bool keyed(const RecordTable& t, void* out) {
    auto fields = t.fields();
    Seen seen(fields.size());
    bool first = true, has = false;
    std::string key_storage;
    std::string_view key;
    for (;;) {
      // Treat key as valid only until the next call here; the rest reader is given its own copy.
      if (!s_.next_key(first, has, key, key_storage)) return false;
      if (!has) break;
      int i = t.find(key);
      if (i < 0) {
        if (!s_.colon()) return false;
        if (t.rest() != nullptr) {
          if (!t.rest()->read(*this, std::string(key), out)) return false;
        } else if (!s_.ignore_value()) {
          return false;
        }
        continue;
      }
      // Tested before the value is read, so a second value cannot overwrite the first. Unknown
      // keys are not tracked and may repeat.
      if (seen.test(static_cast<std::size_t>(i))) {
        return s_.fail_unplaced("duplicate field `" + std::string(key) + "`");
      }
      if (!s_.colon() || !fields[i].access->read(*this, out)) return false;
      seen.set(static_cast<std::size_t>(i));
    }
    if (auto e = finish_keyed(t, seen, out)) return s_.fail_unplaced(std::move(*e));
    return true;
  }

  bool positional(const RecordTable& t, void* out) {
    auto fields = t.fields();
    bool first = true, has = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // Asked again for each field after the array has ended; has then stays false, and each field
      // left must be defaulted.
      if (!s_.next_element(first, has)) return false;
      if (has) {
        if (!fields[i].access->read(*this, out)) return false;
      } else if (fields[i].defaulted) {
        fields[i].access->absent(out);
      } else {
        return s_.fail_unplaced(invalid_length_short(t, i));
      }
    }
    return true;
  }

  detail::Scanner& s_;
};

}  // namespace

int RecordTable::find(std::string_view key) const {
  // The first match in table order wins; -1 keeps an unknown key apart from field 0.
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].key == key) return static_cast<int>(i);
  return -1;
}

namespace detail {

std::optional<std::string> read_value(const nlohmann::json& value, ReadFn read, void* context) {
  std::string error;
  ValueCursor c(value, error);
  if (!read(c, context)) return error;
  return std::nullopt;
}

std::optional<std::string> read_text(std::string_view text, ReadFn read, void* context) {
  Scanner s(text);
  TextCursor c(s);
  // Text after the value fails the whole read, even though the record has been filled by then.
  if (read(c, context) && s.end()) return std::nullopt;
  // Gives a position to a failure that no record or list has placed, such as one from a top-level
  // convert(), before text() appends it.
  s.place();
  return s.error().text();
}

}  // namespace detail

std::expected<ConfigValue, std::string> read_config_value(const nlohmann::json& value) {
  if (value.is_string()) return ConfigValue{value.get<std::string>()};
  if (value.is_boolean()) return ConfigValue{value.get<bool>()};
  // Integers become doubles as well; null, arrays and objects fall through to the error.
  if (value.is_number()) return ConfigValue{value.get<double>()};
  return std::unexpected(std::string("data did not match any variant of untagged enum ConfigValue"));
}

std::string format_float(double value) {
  // These have no digits and exponent for the layout below to work on, so they leave early.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  // The longest result takes 24 characters (sign, 17 digits, point, an exponent such as e-308), so
  // the buffer cannot run out.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves digits and exponent to describe the number: 1.25e+01 gives "125" and
  // 1.
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // to_chars() writes a plus before a non-negative exponent, but from_chars() does not accept one
  // and would leave exponent at 0.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  long point = static_cast<long>(exponent) + 1;  // digits before the decimal point
  auto n = static_cast<long>(digits.size());
  if (digits == "0") {
    // Negative zero keeps the sign put out above and becomes "-0.0".
    out += "0.0";
  } else if (point <= 0) {
    out += "0.";
    // 1.5e-03 has digits "15" and point -2, so two zeros go in: 0.0015.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    // 2e+03 has one digit and point 4, so three zeros follow: 2000.0.
    out.append(static_cast<std::size_t>(point - n), '0');
    out += ".0";
  } else {
    // With digits "125" and point 2 the split gives 12.5.
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string quote_string(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    // Steps by decoded character, not by byte, so multi-byte characters are copied whole below.
    // The loop ends only because each step removes d.length bytes.
    auto d = support::text::decode_utf8(text);
    std::string_view unit = text.substr(0, d.length);
    text.remove_prefix(d.length);
    if (!d.scalar) {
      out += "\\u{fffd}";
      continue;
    }
    char32_t c = *d.scalar;
    switch (c) {
      // Each continue goes on with the while loop, not the switch, so an escaped character skips
      // the code below.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) {
      out += "\\u{";
      if (c >= 0x10) out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
      out += '}';
      continue;
    }
    out += unit;
  }
  out += '"';
  return out;
}

std::string describe_unexpected(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case nlohmann::json::value_t::number_unsigned: return integer_text(value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer: return integer_text(value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    // The string is shown in full, however long, with its quotes and control characters escaped.
    case nlohmann::json::value_t::string: return "string " + quote_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::binary: return "byte array";
    case nlohmann::json::value_t::discarded: break;
  }
  return "discarded value";
}

std::string invalid_type(const nlohmann::json& value, std::string_view expected) {
  // For true where a string is wanted: "invalid type: boolean `true`, expected a string".
  return invalid_type_text(describe_unexpected(value), expected);
}

std::string unknown_variant(std::string_view given, std::span<const std::string_view> names) {
  std::string m = "unknown variant `";
  m += given;
  if (names.empty()) return m + "`, there are no variants";
  m += "`, expected ";
  auto tick = [&m](std::string_view n) {
    m += '`';
    m += n;
    m += '`';
  };
  // The wording follows the number of names: one stands alone, two read "`a` or `b`", and more
  // read "one of `a`, `b`, `c`", in the order given.
  if (names.size() == 1) {
    tick(names[0]);
  } else if (names.size() == 2) {
    tick(names[0]);
    m += " or ";
    tick(names[1]);
  } else {
    m += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) m += ", ";
      tick(names[i]);
    }
  }
  return m;
}

}  // namespace json
