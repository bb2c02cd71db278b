// Compact JSON written token by token onto one string, with no value tree
// built first. The writer places the commas; the caller keeps the key order
// (a byte-for-byte match of a dumped tree needs the order that tree uses).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace json {

class Value;

class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }
  // A key of plain ASCII (nothing to escape); its value comes next and takes
  // no comma.
  void key(std::string_view name);
  // A string, any bytes: invalid UTF-8 is written as U+FFFD.
  void string(std::string_view text);
  void member(std::string_view name, std::string_view text) {
    key(name);
    string(text);
  }
  // A value dumped compactly (its object keys sorted).
  void value(const Value& v);
  // Text that is already JSON.
  void literal(std::string_view text);
  // null for a number that is not finite.
  void number(double d);
  void unsigned_number(std::uint64_t n);
  std::size_t size() const { return out_.size(); }
  // A value was put onto the string by someone else: the next one takes a
  // comma.
  void appended_value() { first_ = false; }

 private:
  void open(char bracket);
  void close(char bracket);
  void separate() {
    if (!first_) out_ += ',';
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
};

}  // namespace json
