#include "runtime/jsonrpc/line_start.h"

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "json/parse.h"

namespace runtime::jsonrpc {

namespace {

constexpr std::size_t kCut = std::string_view::npos;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  void step() { ++pos_; }
  std::size_t pos() const { return pos_; }
  std::string_view since(std::size_t from) const { return text_.substr(from, pos_ - from); }

  // Past the string that starts here (at its quote); false when the start
  // ends inside it.
  bool skip_string() {
    for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
      if (text_[i] == '\\') {
        ++i;
      } else if (text_[i] == '"') {
        pos_ = i + 1;
        return true;
      }
    }
    return false;
  }

  // Past the value that starts here; false when the start ends inside it
  // or nothing stands here.
  bool skip_value() {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') return skip_string();
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        if (d == '"') {
          if (!skip_string()) return false;
          continue;
        }
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          ++pos_;
          return true;
        }
        ++pos_;
      }
      return false;
    }
    // A number or a literal ends at its delimiter; one cut off by the end
    // of the start might have gone on.
    std::size_t end = pos_;
    while (end < text_.size() && !is_space(text_[end]) && text_[end] != ',' && text_[end] != '}' && text_[end] != ']') {
      ++end;
    }
    if (end == pos_ || end == text_.size()) return false;
    pos_ = end;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

LineStart read_line_start(std::string_view start) {
  LineStart out;
  bool method = false;
  bool reply = false;
  auto done = [&] {
    out.kind = method ? LineStart::Kind::Request : reply ? LineStart::Kind::Response : LineStart::Kind::Unknown;
    return out;
  };
  Scanner scan(start);
  scan.skip_space();
  if (!scan.at('{')) return done();
  scan.step();
  for (;;) {
    scan.skip_space();
    if (!scan.at('"')) return done();
    const std::size_t key_from = scan.pos();
    if (!scan.skip_string()) return done();
    auto key = ::json::parse(scan.since(key_from));
    if (!key || !key->is_string()) return done();
    const std::string& name = key->get_ref<const std::string&>();
    scan.skip_space();
    if (!scan.at(':')) return done();
    scan.step();
    scan.skip_space();
    const std::size_t value_from = scan.pos();
    const bool whole = scan.skip_value();
    if (name == "method") {
      method = true;
    } else if (name == "result" || name == "error") {
      reply = true;
    } else if (name == "id") {
      // A repeated key counts by its last value, as the whole-line reader
      // takes it; one the cut leaves unread leaves the id unknown.
      out.id.reset();
      out.id_state = LineStart::IdState::Unread;
      if (whole) {
        auto value = ::json::parse(scan.since(value_from));
        std::expected<JsonRpcId, std::string> id = std::unexpected(std::string());
        if (value) id = read_json_rpc_id(*value);
        out.id_state = id ? LineStart::IdState::Valid : LineStart::IdState::Invalid;
        if (id) out.id = std::move(*id);
      }
    }
    if (!whole) return done();
    scan.skip_space();
    if (!scan.at(',')) return done();
    scan.step();
  }
}

}  // namespace runtime::jsonrpc
