#include "cli/client/output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/text.h"

namespace velq::cli::output {
namespace {

class StdoutWriter final : public OutputWriter {
 public:
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
    if (std::fflush(stdout) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
  }
};

class ChannelWriter final : public OutputWriter {
 public:
  explicit ChannelWriter(OutputLineSender sender) : sender_(std::move(sender)) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (sender_) (void)sender_(support::text::to_utf8_lossy(bytes));
    return {};
  }

 private:
  OutputLineSender sender_;
};

}  // namespace

std::shared_ptr<OutputWriter> stdout_writer() {
  static const std::shared_ptr<OutputWriter> writer = std::make_shared<StdoutWriter>();
  return writer;
}

std::shared_ptr<OutputWriter> channel_writer(OutputLineSender sender) {
  return std::make_shared<ChannelWriter>(std::move(sender));
}

}  // namespace velq::cli::output
