// The byte-level JSON scanner shared by json/parse and json/record. Internal
// to src/json: other components use json/parse.h and json/record.h.
//
// Positions follow one rule: an error is placed at the number of bytes the
// scanner had consumed when it noticed the failure ("here"), or one byte
// further when the failure is the byte it was looking at ("peek").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "json/parse.h"

namespace json::detail {

// A scanned number: unsigned, negative integer, or double.
using Number = std::variant<std::uint64_t, std::int64_t, double>;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Next byte after skipping whitespace (not consumed), or -1 at the end.
  int peek_ws();
  int peek() const { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : -1; }
  void eat() { ++i_; }
  std::size_t index() const { return i_; }
  std::string_view text() const { return text_; }

  // Failure recording; all return false.
  bool error_here(std::string message);
  bool error_peek(std::string message);
  bool fail_unplaced(std::string message);
  // Gives an unplaced failure the current position.
  void place();
  bool placed() const { return error_at_.has_value(); }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  ParseError error() const;

  // Nesting guard for arrays and objects; at the opening bracket.
  bool enter();
  void leave() { ++remaining_depth_; }

  // The rest of a literal whose first byte was consumed.
  bool ident(std::string_view rest);
  // A string whose opening quote was consumed; through the closing quote.
  bool string(std::string& out);
  // The same, as a view into the text when the string holds no escape, else
  // into `storage`.
  bool string_view(std::string_view& view, std::string& storage);
  // A number starting at the current byte ('-' or a digit).
  bool number(Number& out);
  // After whitespace, a ':' (consumed).
  bool colon();
  // A whole value into `out` (null: checked and discarded).
  bool value(nlohmann::json* out, DuplicateKeys duplicates);
  bool value(nlohmann::ordered_json* out, DuplicateKeys duplicates);
  bool ignore_value() { return value(static_cast<nlohmann::json*>(nullptr), DuplicateKeys::keep_last); }

  // Describes the value standing here for an "invalid type" error, consuming
  // scalars (as the reader would have), and fails with
  // "invalid type: U, expected EXPECTED" placed here.
  bool invalid_type(std::string_view expected);

  // Array element protocol: before each element. Returns false on failure;
  // `has` tells whether an element follows.
  bool next_element(bool& first, bool& has);
  // Object member protocol: before each key; reads the key. `has` is false at '}'.
  bool next_key(bool& first, bool& has, std::string& key);
  // The same with the key as a view (see string_view).
  bool next_key(bool& first, bool& has, std::string_view& key, std::string& storage);
  // Closing of an array / object read by a record; failures are placed.
  bool end_seq();
  bool end_map();
  // The same closings after a failure: consume what the reader would have
  // consumed, record nothing (the first failure stands).
  void settle_seq();
  void settle_map();
  // The text after the one value: only whitespace.
  bool end();

 private:
  // `out` null: the string is checked, not kept.
  bool string_impl(std::string* out);
  bool escape(std::string& out);
  bool hex4(std::uint16_t& out);
  bool integer(bool positive, Number& out, std::size_t start);
  bool fraction_or_exponent(bool positive, std::size_t start, Number& out);
  bool to_double(std::size_t start, bool positive, Number& out);
  template <class J>
  bool value_impl(J* out, DuplicateKeys duplicates);

  std::string_view text_;
  std::size_t i_ = 0;
  int remaining_depth_ = 128;
  bool failed_ = false;
  std::string message_;
  std::optional<std::size_t> error_at_;
};

}  // namespace json::detail
