// The classic REPL's line editor: a prompt with in-memory history,
// slash-command completion (each Tab inserts the next candidate while the
// candidates stand listed under the input), reverse incremental history
// search (Ctrl-R), multi-line input (Ctrl-J, Shift-Enter), bracketed paste
// with clipboard images, and a double Ctrl-C on an empty line to leave.
//
// Terminal, clock, clipboard and image cache are injected so tests can drive
// the editor with key bytes and read the screen it draws.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cli/term/clipboard.h"
#include "cli/term/edit_buffer.h"
#include "cli/term/terminal.h"
#include "runtime/workspace/image_registry.h"

namespace velq::input {

using IoError = runtime::file_ops::IoError;

struct Submit {
  std::string line;
  bool operator==(const Submit&) const = default;
};
struct Exit {
  bool operator==(const Exit&) const = default;
};
using ReadOutcome = std::variant<Submit, Exit>;

// A candidate handed to the editor.
struct Completion {
  std::string display;
  std::string replacement;
  bool operator==(const Completion&) const = default;
};

using CommandList = std::vector<std::pair<std::string, std::string>>;  // (command, description)

// Keeps, in order, the pairs whose command starts with "/", first of each
// command only.
CommandList normalize_completions(const CommandList& list);

class SlashCommandHelper {
 public:
  explicit SlashCommandHelper(CommandList completions) : completions_(normalize_completions(completions)) {}

  // (start of the replaced text, candidates). `cursor` is a byte offset.
  std::pair<std::size_t, std::vector<Completion>> complete(std::string_view line, std::size_t cursor) const;
  // Redraw hooks: record the line; never colour anything.
  std::string highlight(std::string_view line, std::size_t cursor);

  void set_completions(const CommandList& list) { completions_ = normalize_completions(list); }
  const CommandList& completions() const { return completions_; }
  const std::string& current_line() const { return current_line_; }
  void clear_current_line() { current_line_.clear(); }

 private:
  CommandList completions_;
  std::string current_line_;
};

// File names under `dir_prefix` (the text of the word being completed).
std::vector<Completion> complete_file_name(std::string_view word);

// What a key handler asks of the editor.
enum class EditCommandKind { accept_line, insert_text, insert_newline, move_home, move_end, previous_history,
                             next_history, noop };
struct EditCommand {
  EditCommandKind kind = EditCommandKind::noop;
  std::string text;  // for insert_text
  bool operator==(const EditCommand&) const = default;
};

// What a handler sees: the current line and the cursor (byte offset).
struct KeyContext {
  std::string_view line;
  std::size_t cursor = 0;
};

class KeyHandler {
 public:
  virtual ~KeyHandler() = default;
  // A command, or nothing for the editor's default.
  virtual std::optional<EditCommand> handle(const KeyContext& ctx) = 0;
};

class AcceptNonEmpty final : public KeyHandler {
 public:
  std::optional<EditCommand> handle(const KeyContext& ctx) override;
};
class UpArrowHandler final : public KeyHandler {
 public:
  std::optional<EditCommand> handle(const KeyContext& ctx) override;
};
class DownArrowHandler final : public KeyHandler {
 public:
  std::optional<EditCommand> handle(const KeyContext& ctx) override;
};

// Content hash -> (base64 data, media type).
struct PastedImageMap {
  std::mutex mu;
  std::map<std::string, std::pair<std::string, std::string>> images;
};

using ClipboardOpener = std::function<std::expected<std::shared_ptr<clipboard::Clipboard>, std::string>()>;
using RegistryOpener = std::function<runtime::image_registry::IoResult<runtime::image_registry::ImageRegistry>()>;

class ImagePasteHandler final : public KeyHandler {
 public:
  ImagePasteHandler(std::shared_ptr<PastedImageMap> images, ClipboardOpener clipboard, RegistryOpener registry,
                    term::TerminalIo& out)
      : images_(std::move(images)), clipboard_(std::move(clipboard)), registry_(std::move(registry)), out_(out) {}
  std::optional<EditCommand> handle(const KeyContext& ctx) override;

 private:
  std::shared_ptr<PastedImageMap> images_;
  ClipboardOpener clipboard_;
  RegistryOpener registry_;
  term::TerminalIo& out_;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct EditorDeps {
  term::TerminalIo* terminal = nullptr;  // standard input and output when null
  Clock clock;                           // steady_clock when empty
  ClipboardOpener clipboard;             // the system clipboard when empty
  RegistryOpener registry;               // the default image cache when empty
  // Lines to show above the prompt as they come (from other threads); the
  // editor asks for them a few times a second while it waits for keys.
  std::function<std::vector<std::string>()> notices = {};
};

inline constexpr std::size_t kMaxHistory = 100;
// How often a waiting editor looks for notices to show.
inline constexpr std::chrono::milliseconds kNoticePoll{200};
// Candidate rows shown under the input at once; a longer list scrolls with
// the selection.
inline constexpr std::size_t kCompletionListRows = 10;

class LineRenderer;

class LineEditor {
 public:
  LineEditor(std::string prompt, const CommandList& completions, EditorDeps deps = {});

  std::expected<ReadOutcome, IoError> read_line();
  void set_completions(const CommandList& completions) { helper_.set_completions(completions); }
  // Adds a non-blank line; a repeat of the newest entry is not recorded.
  void push_history(std::string_view line);
  // A Ctrl-C cancelled a turn at `at`: a Ctrl-C on an empty line within
  // 800 ms of it leaves, as the second of a double press.
  void note_interrupt(std::chrono::steady_clock::time_point at) { last_ctrl_c_ = at; }

  const std::vector<std::string>& history() const { return history_; }
  const std::shared_ptr<PastedImageMap>& pasted_images() const { return images_; }

 private:
  enum class EditEnd { line, eof, interrupted, error };
  struct EditResult {
    EditEnd end;
    std::string line;
    std::string error;
  };
  EditResult edit_line(LineRenderer& renderer);
  std::expected<ReadOutcome, IoError> read_piped();
  bool write(std::string_view bytes);

  std::string prompt_;
  SlashCommandHelper helper_;
  EditorDeps deps_;
  term::TerminalIo& io_;
  std::vector<std::string> history_;
  std::optional<std::chrono::steady_clock::time_point> last_ctrl_c_;
  std::string last_search_;  // reused by Ctrl-R on an empty search text
  term::EditBuffer edit_;
  // Publishes the input's cursor row for the exit action after each draw.
  std::function<void()> publish_rows_;
  std::shared_ptr<PastedImageMap> images_ = std::make_shared<PastedImageMap>();
  // Keys read but not yet handled: those after the Enter, Ctrl-C or Ctrl-D
  // that ended the last line in the same read, and an unfinished sequence.
  std::vector<term::KeyEvent> unread_keys_;
  term::KeyDecoder decoder_;
  std::string piped_;  // bytes read past the last piped line
  bool piped_eof_ = false;
};

}  // namespace velq::input
