// In-memory byte streams for the line reader and the serve loop.
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/jsonrpc/ndjson_transport.h"

namespace mcp_test {

// Hands out `text` in pieces of at most `chunk` bytes, then the end of
// input, or `error` once everything was read.
class StringSource final : public runtime::jsonrpc::ByteSource {
 public:
  explicit StringSource(std::string text, std::size_t chunk = 8192,
                        std::optional<runtime::jsonrpc::IoError> error = std::nullopt)
      : text_(std::move(text)), chunk_(chunk), error_(std::move(error)) {}

  std::expected<std::size_t, runtime::jsonrpc::IoError> read(char* buffer, std::size_t size) override {
    if (pos_ == text_.size() && error_) return std::unexpected(*error_);
    std::size_t n = std::min({size, chunk_, text_.size() - pos_});
    std::memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::optional<runtime::jsonrpc::IoError> error_;
  std::size_t pos_ = 0;
};

class StringSink final : public runtime::jsonrpc::ByteSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  std::expected<void, runtime::jsonrpc::IoError> write_all(std::string_view bytes) override {
    out_ += bytes;
    return {};
  }

 private:
  std::string& out_;
};

}  // namespace mcp_test
