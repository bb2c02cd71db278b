/*
 * Puts JSON tokens straight onto the caller's string; a single flag, first_, decides whether the
 * next token gets a comma in front, so calls must come in document order.
 */
#include "json/compact_writer.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "json/string_text.h"
#include "json/value.h"
#include "json/write.h"

namespace json {

void CompactWriter::open(char bracket) {
  separate();
  out_ += bracket;
  first_ = true;
}

void CompactWriter::close(char bracket) {
  out_ += bracket;
  first_ = false;
}

void CompactWriter::key(std::string_view name) {
  separate();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  // Keeps the comma away from the member's value; writing that value clears the flag again, so the
  // next key gets one.
  first_ = true;
}

void CompactWriter::string(std::string_view text) {
  separate();
  append_any_string(out_, text);
}

void CompactWriter::value(const Value& v) {
  separate();
  dump_to(out_, v.get());
}

void CompactWriter::literal(std::string_view text) {
  separate();
  out_ += text;
}

void CompactWriter::number(double d) {
  separate();
  if (std::isfinite(d)) {
    dump_to(out_, nlohmann::json(d));
  } else {
    out_ += "null";
  }
}

void CompactWriter::unsigned_number(std::uint64_t n) {
  separate();
  out_ += std::to_string(n);
}

}  // namespace json
