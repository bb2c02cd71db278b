// Session files: the input as a whole text and as a file in the store, read
// by the loader, the listing's summary and the prompt-history reader. A
// session that loads writes a snapshot that loads back to the same record,
// and a file that loads is one a listing can summarise.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz_support.h"
#include "runtime/session/session.h"

namespace {

namespace rs = runtime::session;

// One file, rewritten for each input and removed at exit.
const std::filesystem::path& session_file() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "velq-fuzz-session-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    static std::filesystem::path made = dir;
    std::atexit([] { std::filesystem::remove_all(made); });
    return made / "session-1-0-fuzz.jsonl";
  }();
  return path;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    FUZZ_CHECK(n > 0);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

VELQ_FUZZ_TARGET(session_jsonl) {
  const std::string_view text = velq_fuzz::as_text(data, size);
  if (auto session = rs::Session::from_jsonl(text)) {
    if (auto snapshot = session->render_jsonl_snapshot()) {
      auto again = rs::Session::from_jsonl(*snapshot);
      FUZZ_CHECK(again.has_value());
      session->dropped_torn_line_bytes.reset();
      FUZZ_CHECK(*again == *session);
    }
  }
  const std::filesystem::path& path = session_file();
  write_file(path, text);
  const bool loaded = rs::Session::load_from_path(path).has_value();
  const bool summarised = rs::read_session_summary(path, rs::MessageTally::All).has_value();
  FUZZ_CHECK(!loaded || summarised);
  (void)rs::read_session_summary(path, rs::MessageTally::AtLeastOne);
  (void)rs::read_prompt_entries(path);
  return 0;
}
