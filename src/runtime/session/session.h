// The conversation record: Session, its messages and blocks, stored usage,
// compaction and fork metadata, prompt history, and the JSONL session file
// they are written to.
//
// A session file is one rendered JsonValue object per line. A snapshot holds
// "session_meta", then "compaction" (when any), the "prompt_history" entries
// and the "message" records; a persisted session appends one line per pushed
// message or prompt. The older single-object form is read, never written.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "runtime/session/fs_backend.h"
#include "runtime/session/json_value.h"

#include <nlohmann/json_fwd.hpp>

namespace runtime::session {

using json::JsonValue;

// ---- errors ----

struct SessionError {
  enum class Kind { Io, Json, Format };

  Kind kind = Kind::Format;
  std::error_code io;       // Io
  json::JsonError json;     // Json
  std::string message;      // Format
  std::string path;         // Io: the file a write failed on, when known

  static SessionError from_io(std::error_code ec, std::string path = {}) {
    return {Kind::Io, ec, {}, {}, std::move(path)};
  }
  static SessionError format(std::string msg) { return {Kind::Format, {}, {}, std::move(msg), {}}; }

  // The payload's own text, with no prefix; a failed write names its file
  // first ("{path}: No space left on device").
  std::string to_string() const;
  // `Format("missing role")`, `Io(...)`, `Json(JsonError { ... })`.
  std::string debug_string() const;

  bool operator==(const SessionError&) const = default;
};

template <typename T>
using SessionResult = std::expected<T, SessionError>;

// The output of a tool result written for a tool use that never ran to its
// end (a cancelled turn, or a process that died mid-turn).
inline constexpr std::string_view kInterruptedToolOutput = "Interrupted \u00b7 What should Velloq do instead?";

// ---- records ----

enum class MessageRole { System, User, Assistant, Tool };
std::string_view to_string(MessageRole role);
std::optional<MessageRole> message_role_from_string(std::string_view text);

struct MessageUsage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_creation_input_tokens = 0;
  std::uint32_t cache_read_input_tokens = 0;
  std::optional<std::uint64_t> cost_units;
  // Whether the cost is in "vask_point", the only currency the record keeps.
  bool cost_currency = false;

  bool operator==(const MessageUsage&) const = default;
};

inline constexpr std::string_view kCostCurrencyPoint = "vask_point";

JsonValue usage_to_json(const MessageUsage& usage);
SessionResult<MessageUsage> usage_from_json(const JsonValue& value);

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};
struct ImageBlock {
  std::string data;  // base64
  std::string mime_type;
  bool operator==(const ImageBlock&) const = default;
};
struct ThinkingBlock {
  std::string thinking;
  std::optional<std::string> signature;
  bool operator==(const ThinkingBlock&) const = default;
};
struct ParsedToolInput;

struct ToolUseBlock {
  std::string id;
  std::string name;
  std::string input;  // JSON text, kept as a string
  std::optional<std::string> thought_signature;

  // The input parsed, once: every model request sends the whole history, so
  // a past input is read from here instead of being parsed again. Null when
  // the text is not JSON. Copies share the parse; a changed `input` is seen
  // and parsed afresh.
  std::shared_ptr<const nlohmann::json> parsed_input() const;

  // The parse cache takes no part in comparisons.
  bool operator==(const ToolUseBlock& o) const {
    return id == o.id && name == o.name && input == o.input && thought_signature == o.thought_signature;
  }

  mutable std::shared_ptr<const ParsedToolInput> parsed_cache_{};
};
struct ToolResultBlock {
  std::string tool_use_id;
  std::string tool_name;
  std::string output;
  bool is_error = false;
  bool operator==(const ToolResultBlock&) const = default;
};

// The block variants, in tag order: "text", "image", "thinking", "tool_use",
// "tool_result". Use std::get_if / std::visit on it directly.
struct ContentBlock : std::variant<TextBlock, ImageBlock, ThinkingBlock, ToolUseBlock, ToolResultBlock> {
  using variant::variant;

  static ContentBlock text(std::string text) { return TextBlock{std::move(text)}; }

  std::string_view type() const;
  JsonValue to_json() const;
  // Takes the value by value so a caller that owns it can move its strings in.
  static SessionResult<ContentBlock> from_json(JsonValue value);
};

struct ConversationMessage {
  MessageRole role = MessageRole::User;
  std::vector<ContentBlock> blocks;
  std::optional<MessageUsage> usage;
  std::optional<std::string> model;

  static ConversationMessage user_text(std::string text);
  // Output that is not valid UTF-8 is stored with U+FFFD in place of each
  // broken sequence, which is also what the file will hold.
  static ConversationMessage tool_result(std::string tool_use_id, std::string tool_name, std::string_view output,
                                         bool is_error);

  JsonValue to_json() const;
  static SessionResult<ConversationMessage> from_json(JsonValue value);

  bool operator==(const ConversationMessage&) const = default;
};

struct SessionCompaction {
  std::uint32_t count = 0;
  std::uint64_t removed_message_count = 0;
  std::string summary;
  std::optional<MessageUsage> usage;

  SessionResult<JsonValue> to_jsonl_record() const;
  static SessionResult<SessionCompaction> from_json(JsonValue value);

  bool operator==(const SessionCompaction&) const = default;
};

struct SessionFork {
  std::string parent_session_id;
  std::optional<std::string> branch_name;

  JsonValue to_json() const;
  static SessionResult<SessionFork> from_json(JsonValue value);

  bool operator==(const SessionFork&) const = default;
};

struct SessionPromptEntry {
  std::uint64_t timestamp_ms = 0;
  std::string text;

  JsonValue to_jsonl_record() const;
  // Nothing (never an error) when the value does not hold an entry.
  static std::optional<SessionPromptEntry> from_json_opt(JsonValue value);

  bool operator==(const SessionPromptEntry&) const = default;
};

class SessionFileLock;

struct SessionPersistence {
  std::filesystem::path path;
  fs_backend::SharedFsBackend fs;
  // The writer lock of `path` (session_lock.h) when the session store
  // handed the file out for writing; shared by the session's copies.
  std::shared_ptr<const SessionFileLock> lock;
};

// ---- the session ----

// What a request writer needs to know of a message list to reuse its text
// of the list's first messages: the list's generation, a number taken
// afresh (unique in the process) when the list is made or copied and on
// every change other than an append; and, when the last change only cut
// the list short, the generation before the cut and how many messages it
// kept.
struct MessageListStamp {
  std::uint64_t generation = 0;  // 0: not known
  std::uint64_t parent = 0;      // 0: the last change was no cut
  std::size_t kept_of_parent = 0;

  // How many of the first `count` messages the list held under `earlier`
  // are its first messages still: all after appends only, those a cut left.
  std::size_t kept_of(std::uint64_t earlier, std::size_t count) const {
    if (earlier == 0) return 0;
    if (earlier == generation) return count;
    if (earlier != parent) return 0;
    return count < kept_of_parent ? count : kept_of_parent;
  }
  // Whether the first `count` messages the list held under `earlier` are
  // its first `count` still.
  bool keeps(std::uint64_t earlier, std::size_t count) const {
    return earlier != 0 && (earlier == generation || (earlier == parent && count <= kept_of_parent));
  }
};

// A message list's stamp, kept beside the list: copies get a generation of
// their own, a move hands the stamp over with the messages.
class MessageListGeneration {
 public:
  MessageListGeneration() { stamp_.generation = next(); }
  MessageListGeneration(const MessageListGeneration&) : MessageListGeneration() {}
  MessageListGeneration(MessageListGeneration&& other) noexcept : stamp_(other.stamp_) { other.renew(); }
  MessageListGeneration& operator=(const MessageListGeneration& other) {
    if (this != &other) renew();
    return *this;
  }
  MessageListGeneration& operator=(MessageListGeneration&& other) noexcept {
    if (this != &other) {
      stamp_ = other.stamp_;
      other.renew();
    }
    return *this;
  }

  // Any change but an append or a cut.
  void renew() { stamp_ = MessageListStamp{next(), 0, 0}; }
  // The list cut to its first `kept` messages.
  void cut(std::size_t kept) { stamp_ = MessageListStamp{next(), stamp_.generation, kept}; }
  const MessageListStamp& stamp() const { return stamp_; }

 private:
  static std::uint64_t next();
  MessageListStamp stamp_;
};

class Session {
 public:
  // A blank record (version 1, no id, zero times). Use create() for a new
  // session with an id and timestamps.
  Session() = default;

  static Session create();

  // A new in-memory session that copies this one's conversation and names it
  // as parent; `branch_name` is trimmed and dropped when blank.
  Session fork(std::optional<std::string_view> branch_name = std::nullopt) const;
  Session with_messages(std::vector<ConversationMessage> new_messages) &&;
  // This record with `new_messages` in place of its own, everything else
  // (file, times, write state) as it is: a compaction's result without a
  // copy of the messages it replaces.
  Session with_messages_copy(std::vector<ConversationMessage> new_messages) const;
  // Attaches a file written through a new StdFsBackend.
  Session with_persistence_path(std::filesystem::path path) &&;
  // Attaches a file written through `fs` (tests, embeddings).
  Session with_persistence_path_with(std::filesystem::path path, fs_backend::SharedFsBackend fs) &&;

  void touch();

  // Appends the message and, for a persisted session, writes it. On a failed
  // write the message is taken back out and the error returned, so memory
  // and file never disagree.
  SessionResult<void> push_message(ConversationMessage message);
  SessionResult<void> push_user_text(std::string text);
  SessionResult<void> push_user_blocks(std::vector<ContentBlock> blocks);
  // The entry stays in memory even when its write fails.
  SessionResult<void> push_prompt_entry(std::string text);
  SessionResult<void> append_persisted_prompt_entry(const SessionPromptEntry& entry);

  // Names `messages` as changed other than by an append.
  void note_messages_changed() { messages_generation_.renew(); }
  // Cuts `messages` to its first `count` (none when it holds no more).
  void truncate_messages(std::size_t count);
  const MessageListStamp& messages_stamp() const { return messages_generation_.stamp(); }

  // In memory only; the next snapshot carries it.
  void record_compaction_with_usage(std::string summary, std::uint64_t removed_message_count,
                                    std::optional<MessageUsage> usage);

  SessionResult<std::string> render_jsonl_snapshot() const;
  // Rotates a large file aside, writes the snapshot atomically, then keeps at
  // most three rotations.
  SessionResult<void> save_to_path(const std::filesystem::path& path);

  // Reads either form and attaches the path (StdFsBackend).
  static SessionResult<Session> load_from_path(const std::filesystem::path& path);
  static SessionResult<Session> from_jsonl(std::string_view text);
  static SessionResult<Session> from_json(JsonValue value);

  // The record's fields; `persistence` and internal write state are not compared.
  bool operator==(const Session& other) const;

  std::uint32_t version = 1;
  std::string session_id;
  std::uint64_t created_at_ms = 0;
  std::uint64_t updated_at_ms = 0;
  // Appended to through push_message, cut through truncate_messages; any
  // other change to it (an edit, an insertion, a replacement) is followed
  // by note_messages_changed(), so that a request writer's kept text of the
  // leading messages is not taken for theirs.
  std::vector<ConversationMessage> messages;
  std::optional<SessionCompaction> compaction;
  std::optional<SessionFork> fork_origin;
  std::optional<std::filesystem::path> workspace_root;
  std::vector<SessionPromptEntry> prompt_history;
  std::optional<std::string> model;
  std::optional<SessionPersistence> persistence;
  // Set by the loader when the file's last line was cut short (an append a
  // crash interrupted) and was left out: that line's length in bytes.
  std::optional<std::size_t> dropped_torn_line_bytes;

 private:
  friend struct SessionLoader;
  friend SessionResult<std::size_t> repair_unmatched_tool_uses(Session&, std::string_view);
  SessionResult<void> persist_record(const JsonValue& record);

  // Set when the file on disk cannot safely take an appended line (it is in
  // the single-object form, or does not end with a line feed after a torn
  // write): the next push writes a whole snapshot instead.
  bool snapshot_before_append_ = false;
  MessageListGeneration messages_generation_;
  // The first `paired_count_` messages were found well paired (by
  // repair_unmatched_tool_uses) when the list's generation was
  // `paired_generation_`: while the stamp shows them kept, appends cannot
  // unpair them, and a later repair reads only the messages after them.
  std::uint64_t paired_generation_ = 0;
  std::size_t paired_count_ = 0;
};

// ---- what a listing reads of a file ----

// The fields of a session file a listing of sessions shows or sorts by.
struct SessionFileSummary {
  std::string session_id;
  std::uint64_t updated_at_ms = 0;
  std::optional<SessionFork> fork_origin;
  std::optional<std::filesystem::path> workspace_root;
  // Counted when asked for; else 1 when the file holds a message, 0 when not.
  std::size_t message_count = 0;
};

enum class MessageTally { AtLeastOne, All };

// Reads a session file as far as a listing needs, without loading its
// messages. The records before the first message (the meta record and the
// compaction record a snapshot writes there) are read as load_from_path
// reads them, and fail as it would. A line that holds a message or a typed
// prompt as velq writes them (members sorted: "message" or "text" opens the
// line, "type" closes it) is told apart by that frame, not parsed: a
// message line counts as one, and nothing after the first message can fail
// the read. Only the meta record at the head is taken: velq writes it first
// in every snapshot and never appends one. With AtLeastOne the read stops
// at the first message. A file velq does not write this way (the
// single-object form, a first line that is not a meta record ending with
// its line feed) is loaded in full.
SessionResult<SessionFileSummary> read_session_summary(const std::filesystem::path& path, MessageTally tally);

// The typed prompts of a session file, in file order, read from their lines
// alone (as written; other lines are not parsed).
SessionResult<std::vector<SessionPromptEntry>> read_prompt_entries(const std::filesystem::path& path);

// ---- file steps and shared readers ----

JsonValue message_record(const ConversationMessage& message);
SessionResult<std::string> workspace_root_to_string(const std::filesystem::path& path);

SessionResult<void> write_atomic_with(const fs_backend::FsBackend& fs, const std::filesystem::path& path,
                                      std::string_view text);
SessionResult<void> cleanup_rotated_logs_with(const fs_backend::FsBackend& fs, const std::filesystem::path& path);

// Files at or above this size are rotated aside when the session is saved.
inline constexpr std::uint64_t kRotateAfterBytes = 256 * 1024;
inline constexpr std::size_t kMaxRotatedFiles = 3;

// Whether `name` is a rotation of a session file with stem `stem`.
bool is_rotated_log_name(std::string_view name, std::string_view stem);

// Member readers shared by every record reader ("missing {}", "{} out of range",
// "{} must be a string").
SessionResult<std::optional<std::string>> optional_string(const JsonValue::Object& object, std::string_view key);
SessionResult<std::uint64_t> required_u64(const JsonValue::Object& object, std::string_view key);
SessionResult<std::optional<std::uint64_t>> optional_u64(const JsonValue::Object& object, std::string_view key);
SessionResult<std::uint64_t> required_u64_from_value(const JsonValue& value, std::string_view key);

// ---- process-wide clock and ids ----

// Milliseconds since the epoch, strictly increasing within the process:
// the wall clock when it is ahead, else the previous value plus one.
std::uint64_t current_time_millis();
// One step of that clock with an explicit wall reading (nullopt: the clock
// lies before the epoch). current_time_millis() is this with the real clock.
std::uint64_t next_timestamp_ms(std::optional<std::uint64_t> wall_ms);
// "session-{ms}-{counter}-{8 hex digits}": the random part keeps processes
// that start in the same millisecond apart (the counter only counts within
// one process).
std::string generate_session_id();

// Every assistant tool_use that has no tool_result among the tool messages
// right after it gets an error result with `output` (the text of a cancelled
// tool), so the history a provider sees is always well paired. A result owed
// at the end of the conversation is pushed like any message (one appended
// line); one owed before later messages is inserted there and, for a
// persisted session, the file is rewritten as a snapshot. Returns how many
// results were added. On a write failure the repaired messages stay in
// memory and the next push writes a whole snapshot.
SessionResult<std::size_t> repair_unmatched_tool_uses(Session& session,
                                                      std::string_view output = kInterruptedToolOutput);

}  // namespace runtime::session
