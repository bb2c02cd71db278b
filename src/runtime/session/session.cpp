#include "runtime/session/session.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <typeinfo>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"

#include "support/atomic_file.h"
#include "support/fd.h"
#include "support/path_text.h"
#include "support/small_file.h"
#include "support/text.h"
#include "support/time.h"
#include "support/worker_pool.h"

namespace runtime::session {

using json::JsonValue;
using support::Fd;
using Object = JsonValue::Object;

namespace {

constexpr std::uint64_t kMaxJsonNumber = static_cast<std::uint64_t>(INT64_MAX);

SessionError fmt_error(std::string message) { return SessionError::format(std::move(message)); }

// The member `key` when it is a string, moved out of the object.
std::optional<std::string> take_if_string(Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  std::string* s = it->second.as_string();
  if (s == nullptr) return std::nullopt;
  return std::move(*s);
}

SessionResult<std::string> take_required_string(Object& object, std::string_view key) {
  auto s = take_if_string(object, key);
  if (!s) return std::unexpected(fmt_error(fmt::format("missing {}", key)));
  return std::move(*s);
}

SessionResult<std::uint32_t> required_u32(const Object& object, std::string_view key) {
  auto it = object.find(key);
  const std::int64_t* n = it == object.end() ? nullptr : it->second.as_number();
  if (n == nullptr) return std::unexpected(fmt_error(fmt::format("missing {}", key)));
  if (*n < 0 || *n > static_cast<std::int64_t>(UINT32_MAX)) {
    return std::unexpected(fmt_error(fmt::format("{} out of range", key)));
  }
  return static_cast<std::uint32_t>(*n);
}

void make_valid_utf8(std::string& s) {
  if (!support::text::is_valid_utf8(s)) s = support::text::to_utf8_lossy(s);
}

// Strings are written lossily (the renderer replaces broken UTF-8), so the
// in-memory copy is normalised the same way before it is written.
void make_valid_utf8(ConversationMessage& message) {
  for (ContentBlock& block : message.blocks) {
    std::visit(
        [](auto& b) {
          using B = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<B, TextBlock>) {
            make_valid_utf8(b.text);
          } else if constexpr (std::is_same_v<B, ImageBlock>) {
            make_valid_utf8(b.data);
            make_valid_utf8(b.mime_type);
          } else if constexpr (std::is_same_v<B, ThinkingBlock>) {
            make_valid_utf8(b.thinking);
            if (b.signature) make_valid_utf8(*b.signature);
          } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
            make_valid_utf8(b.id);
            make_valid_utf8(b.name);
            make_valid_utf8(b.input);
            if (b.thought_signature) make_valid_utf8(*b.thought_signature);
          } else {
            make_valid_utf8(b.tool_use_id);
            make_valid_utf8(b.tool_name);
            make_valid_utf8(b.output);
          }
        },
        block);
  }
  if (message.model) make_valid_utf8(*message.model);
}

std::string file_stem_or_session(const std::filesystem::path& path) {
  const std::string stem = path.stem().native();
  if (stem.empty() || !support::text::is_valid_utf8(stem)) return "session";
  return stem;
}

}  // namespace

// ---- errors ----

std::string SessionError::to_string() const {
  switch (kind) {
    case Kind::Io: return path.empty() ? io.message() : fmt::format("{}: {}", path, io.message());
    case Kind::Json: return json.message;
    case Kind::Format: return message;
  }
  return message;
}

std::string SessionError::debug_string() const {
  switch (kind) {
    case Kind::Io: return fmt::format("Io(Os {{ code: {}, message: {} }})", io.value(), support::text::debug_quote(io.message()));
    case Kind::Json: return fmt::format("Json({})", json::debug_string(json));
    case Kind::Format: return fmt::format("Format({})", support::text::debug_quote(message));
  }
  return {};
}

// ---- member readers ----

SessionResult<std::optional<std::string>> optional_string(const Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::string>();
  const std::string* s = it->second.as_string();
  if (s == nullptr) return std::unexpected(fmt_error(fmt::format("{} must be a string", key)));
  return std::optional<std::string>(*s);
}

SessionResult<std::uint64_t> required_u64_from_value(const JsonValue& value, std::string_view key) {
  const std::int64_t* n = value.as_number();
  if (n == nullptr) return std::unexpected(fmt_error(fmt::format("missing {}", key)));
  if (*n < 0) return std::unexpected(fmt_error(fmt::format("{} out of range", key)));
  return static_cast<std::uint64_t>(*n);
}

SessionResult<std::uint64_t> required_u64(const Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt_error(fmt::format("missing {}", key)));
  return required_u64_from_value(it->second, key);
}

SessionResult<std::optional<std::uint64_t>> optional_u64(const Object& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::optional<std::uint64_t>();
  auto n = required_u64_from_value(it->second, key);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint64_t>(*n);
}

// ---- roles, usage, blocks, messages ----

std::string_view to_string(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "system";
    case MessageRole::User: return "user";
    case MessageRole::Assistant: return "assistant";
    case MessageRole::Tool: return "tool";
  }
  return "user";
}

std::optional<MessageRole> message_role_from_string(std::string_view text) {
  if (text == "system") return MessageRole::System;
  if (text == "user") return MessageRole::User;
  if (text == "assistant") return MessageRole::Assistant;
  if (text == "tool") return MessageRole::Tool;
  return std::nullopt;
}

JsonValue usage_to_json(const MessageUsage& usage) {
  Object o;
  o.emplace("input_tokens", usage.input_tokens);
  o.emplace("output_tokens", usage.output_tokens);
  o.emplace("cache_creation_input_tokens", usage.cache_creation_input_tokens);
  o.emplace("cache_read_input_tokens", usage.cache_read_input_tokens);
  if (usage.cost_units && *usage.cost_units <= kMaxJsonNumber) {
    o.emplace("cost_units", static_cast<std::int64_t>(*usage.cost_units));
  }
  if (usage.cost_currency) o.emplace("cost_currency", kCostCurrencyPoint);
  return o;
}

SessionResult<MessageUsage> usage_from_json(const JsonValue& value) {
  const Object* o = value.as_object();
  if (o == nullptr) return std::unexpected(fmt_error("usage must be an object"));
  MessageUsage u;
  for (auto [key, field] : {std::pair{"input_tokens", &u.input_tokens}, std::pair{"output_tokens", &u.output_tokens},
                            std::pair{"cache_creation_input_tokens", &u.cache_creation_input_tokens},
                            std::pair{"cache_read_input_tokens", &u.cache_read_input_tokens}}) {
    auto n = required_u32(*o, key);
    if (!n) return std::unexpected(std::move(n.error()));
    *field = *n;
  }
  auto cost = optional_u64(*o, "cost_units");
  if (!cost) return std::unexpected(std::move(cost.error()));
  u.cost_units = *cost;
  auto currency = optional_string(*o, "cost_currency");
  if (!currency) return std::unexpected(std::move(currency.error()));
  u.cost_currency = *currency == kCostCurrencyPoint;
  return u;
}

std::string_view ContentBlock::type() const {
  static constexpr std::string_view kTags[] = {"text", "image", "thinking", "tool_use", "tool_result"};
  return kTags[index()];
}

JsonValue ContentBlock::to_json() const {
  Object o;
  o.emplace("type", type());
  std::visit(
      [&o](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, TextBlock>) {
          o.emplace("text", b.text);
        } else if constexpr (std::is_same_v<B, ImageBlock>) {
          o.emplace("data", b.data);
          o.emplace("mime_type", b.mime_type);
        } else if constexpr (std::is_same_v<B, ThinkingBlock>) {
          o.emplace("thinking", b.thinking);
          if (b.signature) o.emplace("signature", *b.signature);
        } else if constexpr (std::is_same_v<B, ToolUseBlock>) {
          o.emplace("id", b.id);
          o.emplace("name", b.name);
          o.emplace("input", b.input);
          if (b.thought_signature) o.emplace("thought_signature", *b.thought_signature);
        } else {
          o.emplace("tool_use_id", b.tool_use_id);
          o.emplace("tool_name", b.tool_name);
          o.emplace("output", b.output);
          o.emplace("is_error", b.is_error);
        }
      },
      *this);
  return o;
}

SessionResult<ContentBlock> ContentBlock::from_json(JsonValue value) {
  Object* o = value.as_object();
  if (o == nullptr) return std::unexpected(fmt_error("block must be an object"));
  auto type = take_if_string(*o, "type");
  if (!type) return std::unexpected(fmt_error("missing block type"));
  // Each required member in the documented order; the first missing one wins.
  auto need = [o](std::string_view key) { return take_required_string(*o, key); };
  if (*type == "text") {
    auto text = need("text");
    if (!text) return std::unexpected(std::move(text.error()));
    return TextBlock{std::move(*text)};
  }
  if (*type == "image") {
    auto data = need("data");
    if (!data) return std::unexpected(std::move(data.error()));
    auto mime = need("mime_type");
    if (!mime) return std::unexpected(std::move(mime.error()));
    return ImageBlock{std::move(*data), std::move(*mime)};
  }
  if (*type == "thinking") {
    auto thinking = need("thinking");
    if (!thinking) return std::unexpected(std::move(thinking.error()));
    return ThinkingBlock{std::move(*thinking), take_if_string(*o, "signature")};
  }
  if (*type == "tool_use") {
    auto id = need("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = need("name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto input = need("input");
    if (!input) return std::unexpected(std::move(input.error()));
    return ToolUseBlock{std::move(*id), std::move(*name), std::move(*input), take_if_string(*o, "thought_signature")};
  }
  if (*type == "tool_result") {
    auto id = need("tool_use_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = need("tool_name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto output = need("output");
    if (!output) return std::unexpected(std::move(output.error()));
    auto it = o->find("is_error");
    const bool* is_error = it == o->end() ? nullptr : it->second.as_bool();
    if (is_error == nullptr) return std::unexpected(fmt_error("missing is_error"));
    return ToolResultBlock{std::move(*id), std::move(*name), std::move(*output), *is_error};
  }
  return std::unexpected(fmt_error(fmt::format("unsupported block type: {}", *type)));
}

ConversationMessage ConversationMessage::user_text(std::string text) {
  ConversationMessage m;
  m.role = MessageRole::User;
  m.blocks.push_back(TextBlock{std::move(text)});
  return m;
}

ConversationMessage ConversationMessage::tool_result(std::string tool_use_id, std::string tool_name,
                                                     std::string_view output, bool is_error) {
  ConversationMessage m;
  m.role = MessageRole::Tool;
  m.blocks.push_back(
      ToolResultBlock{std::move(tool_use_id), std::move(tool_name), support::text::to_utf8_lossy(output), is_error});
  return m;
}

JsonValue ConversationMessage::to_json() const {
  Object o;
  JsonValue::Array items;
  items.reserve(blocks.size());
  for (const ContentBlock& b : blocks) items.push_back(b.to_json());
  o.emplace("blocks", std::move(items));
  o.emplace("role", to_string(role));
  if (model) o.emplace("model", *model);
  if (usage) o.emplace("usage", usage_to_json(*usage));
  return o;
}

SessionResult<ConversationMessage> ConversationMessage::from_json(JsonValue value) {
  Object* o = value.as_object();
  if (o == nullptr) return std::unexpected(fmt_error("message must be an object"));
  ConversationMessage m;
  auto role_text = take_if_string(*o, "role");
  if (!role_text) return std::unexpected(fmt_error("missing role"));
  auto role = message_role_from_string(*role_text);
  if (!role) return std::unexpected(fmt_error(fmt::format("unsupported message role: {}", *role_text)));
  m.role = *role;
  auto blocks_it = o->find("blocks");
  JsonValue::Array* blocks = blocks_it == o->end() ? nullptr : blocks_it->second.as_array();
  if (blocks == nullptr) return std::unexpected(fmt_error("missing blocks"));
  m.blocks.reserve(blocks->size());
  for (JsonValue& item : *blocks) {
    auto block = ContentBlock::from_json(std::move(item));
    if (!block) return std::unexpected(std::move(block.error()));
    m.blocks.push_back(std::move(*block));
  }
  if (auto it = o->find("usage"); it != o->end()) {
    auto usage = usage_from_json(it->second);
    if (!usage) return std::unexpected(std::move(usage.error()));
    m.usage = *usage;
  }
  m.model = take_if_string(*o, "model");
  return m;
}

// ---- compaction, fork, prompt entries ----

SessionResult<JsonValue> SessionCompaction::to_jsonl_record() const {
  if (removed_message_count > kMaxJsonNumber) {
    return std::unexpected(fmt_error("removed_message_count out of range for JSON number"));
  }
  Object o;
  o.emplace("type", "compaction");
  o.emplace("count", count);
  o.emplace("removed_message_count", static_cast<std::int64_t>(removed_message_count));
  o.emplace("summary", summary);
  if (usage) o.emplace("usage", usage_to_json(*usage));
  return JsonValue(std::move(o));
}

SessionResult<SessionCompaction> SessionCompaction::from_json(JsonValue value) {
  Object* o = value.as_object();
  if (o == nullptr) return std::unexpected(fmt_error("compaction must be an object"));
  SessionCompaction c;
  auto count = required_u32(*o, "count");
  if (!count) return std::unexpected(std::move(count.error()));
  c.count = *count;
  auto removed = required_u64(*o, "removed_message_count");
  if (!removed) return std::unexpected(std::move(removed.error()));
  c.removed_message_count = *removed;
  auto summary = take_required_string(*o, "summary");
  if (!summary) return std::unexpected(std::move(summary.error()));
  c.summary = std::move(*summary);
  if (auto it = o->find("usage"); it != o->end()) {
    auto usage = usage_from_json(it->second);
    if (!usage) return std::unexpected(std::move(usage.error()));
    c.usage = *usage;
  }
  return c;
}

JsonValue SessionFork::to_json() const {
  Object o;
  o.emplace("parent_session_id", parent_session_id);
  if (branch_name) o.emplace("branch_name", *branch_name);
  return o;
}

SessionResult<SessionFork> SessionFork::from_json(JsonValue value) {
  Object* o = value.as_object();
  if (o == nullptr) return std::unexpected(fmt_error("fork metadata must be an object"));
  auto parent = take_required_string(*o, "parent_session_id");
  if (!parent) return std::unexpected(std::move(parent.error()));
  return SessionFork{std::move(*parent), take_if_string(*o, "branch_name")};
}

JsonValue SessionPromptEntry::to_jsonl_record() const {
  Object o;
  o.emplace("type", "prompt_history");
  o.emplace("timestamp_ms", static_cast<std::int64_t>(std::min(timestamp_ms, kMaxJsonNumber)));
  o.emplace("text", text);
  return o;
}

std::optional<SessionPromptEntry> SessionPromptEntry::from_json_opt(JsonValue value) {
  Object* o = value.as_object();
  if (o == nullptr) return std::nullopt;
  auto ts_it = o->find("timestamp_ms");
  const std::int64_t* ts = ts_it == o->end() ? nullptr : ts_it->second.as_number();
  if (ts == nullptr || *ts < 0) return std::nullopt;
  auto text = take_if_string(*o, "text");
  if (!text) return std::nullopt;
  return SessionPromptEntry{static_cast<std::uint64_t>(*ts), std::move(*text)};
}

JsonValue message_record(const ConversationMessage& message) {
  Object o;
  o.emplace("message", message.to_json());
  o.emplace("type", "message");
  return o;
}

SessionResult<std::string> workspace_root_to_string(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!support::text::is_valid_utf8(text)) {
    return std::unexpected(
        fmt_error(fmt::format("workspace_root is not valid UTF-8: {}", support::text::path_text(path))));
  }
  return text;
}

// ---- clock and ids ----

namespace {
std::atomic<std::uint64_t> g_last_timestamp_ms{0};
std::atomic<std::uint64_t> g_session_id_counter{0};

std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }
}  // namespace

std::uint64_t next_timestamp_ms(std::optional<std::uint64_t> wall_ms) {
  std::uint64_t expected = g_last_timestamp_ms.load();
  std::uint64_t candidate = wall_ms && *wall_ms > expected ? *wall_ms : saturating_inc(expected);
  for (;;) {
    std::uint64_t found = expected;
    if (g_last_timestamp_ms.compare_exchange_strong(found, candidate)) return candidate;
    // Another thread moved the clock: step past both what we saw and what is
    // there now, without reading the wall clock again.
    const std::uint64_t fresh = g_last_timestamp_ms.load();
    candidate = std::max(saturating_inc(found), saturating_inc(fresh));
    expected = fresh;
  }
}

std::uint64_t current_time_millis() {
  const std::int64_t wall = support::time::unix_millis();
  return next_timestamp_ms(wall < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(wall)));
}

std::string generate_session_id() {
  const std::uint64_t ms = current_time_millis();
  const std::uint64_t counter = g_session_id_counter.fetch_add(1);
  std::uint32_t salt = 0;
  if (::getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) {
    // No entropy yet (early boot): the pid still keeps processes apart.
    salt = static_cast<std::uint32_t>(::getpid()) * 2654435761u;
  }
  return fmt::format("session-{}-{}-{:08x}", ms, counter, salt);
}

// ---- in-memory operations ----

Session Session::create() {
  Session s;
  s.version = 1;
  s.created_at_ms = current_time_millis();
  s.updated_at_ms = s.created_at_ms;
  s.session_id = generate_session_id();
  return s;
}

std::uint64_t MessageListGeneration::next() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

Session Session::fork(std::optional<std::string_view> branch_name) const {
  const std::uint64_t now = current_time_millis();
  Session f;
  f.session_id = generate_session_id();
  f.version = version;
  f.messages = messages;
  f.compaction = compaction;
  f.workspace_root = workspace_root;
  f.prompt_history = prompt_history;
  f.model = model;
  SessionFork origin{session_id, std::nullopt};
  if (branch_name) {
    const std::string_view trimmed = support::text::trim_unicode_ws(*branch_name);
    if (!trimmed.empty()) origin.branch_name = std::string(trimmed);
  }
  f.fork_origin = std::move(origin);
  f.created_at_ms = now;
  f.updated_at_ms = now;
  return f;
}

Session Session::with_messages_copy(std::vector<ConversationMessage> new_messages) const {
  Session out;
  out.version = version;
  out.session_id = session_id;
  out.created_at_ms = created_at_ms;
  out.updated_at_ms = updated_at_ms;
  out.messages = std::move(new_messages);
  out.compaction = compaction;
  out.fork_origin = fork_origin;
  out.workspace_root = workspace_root;
  out.prompt_history = prompt_history;
  out.model = model;
  out.persistence = persistence;
  out.dropped_torn_line_bytes = dropped_torn_line_bytes;
  out.snapshot_before_append_ = snapshot_before_append_;
  return out;
}

Session Session::with_messages(std::vector<ConversationMessage> new_messages) && {
  messages = std::move(new_messages);
  note_messages_changed();
  touch();
  return std::move(*this);
}

Session Session::with_persistence_path(std::filesystem::path path) && {
  return std::move(*this).with_persistence_path_with(std::move(path), std::make_shared<fs_backend::StdFsBackend>());
}

Session Session::with_persistence_path_with(std::filesystem::path path, fs_backend::SharedFsBackend fs) && {
  // Re-attaching the same file keeps its writer lock; another file has none.
  std::shared_ptr<const SessionFileLock> lock;
  if (persistence && persistence->path == path) lock = std::move(persistence->lock);
  persistence = SessionPersistence{std::move(path), std::move(fs), std::move(lock)};
  snapshot_before_append_ = false;
  return std::move(*this);
}

void Session::truncate_messages(std::size_t count) {
  if (messages.size() <= count) return;
  messages.resize(count);
  messages_generation_.cut(count);
}

void Session::touch() { updated_at_ms = current_time_millis(); }

SessionResult<void> Session::push_message(ConversationMessage message) {
  touch();
  make_valid_utf8(message);
  messages.push_back(std::move(message));
  if (!persistence) return {};
  auto written = persist_record(message_record(messages.back()));
  if (!written) truncate_messages(messages.size() - 1);
  return written;
}

SessionResult<std::size_t> repair_unmatched_tool_uses(Session& session, std::string_view output) {
  std::vector<ConversationMessage>& messages = session.messages;
  // (index to insert at, result) in message order.
  std::vector<std::pair<std::size_t, ConversationMessage>> owed;
  std::vector<std::string_view> answered;
  // A well-paired list stays so when messages are appended (they can only
  // lengthen the run of results after its last tool use), so only the
  // messages after those found paired before are read. A cut into them (a
  // turn taken back) can only have taken results of the last tool use it
  // left, so reading starts at that use's message.
  const std::size_t kept =
      std::min(session.messages_stamp().kept_of(session.paired_generation_, session.paired_count_), messages.size());
  std::size_t from = kept;
  if (kept < session.paired_count_) {
    for (std::size_t i = kept; i > 0; --i) {
      if (messages[i - 1].role == MessageRole::Assistant) {
        from = i - 1;
        break;
      }
    }
  }
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (messages[i].role != MessageRole::Assistant) continue;
    // A provider pairs a tool use only with the results right after it.
    std::size_t end = i + 1;
    answered.clear();
    for (; end < messages.size() && messages[end].role == MessageRole::Tool; ++end) {
      for (const ContentBlock& block : messages[end].blocks) {
        if (const auto* result = std::get_if<ToolResultBlock>(&block)) answered.push_back(result->tool_use_id);
      }
    }
    for (const ContentBlock& block : messages[i].blocks) {
      const auto* use = std::get_if<ToolUseBlock>(&block);
      if (use == nullptr || std::find(answered.begin(), answered.end(), use->id) != answered.end()) continue;
      answered.push_back(use->id);
      owed.emplace_back(end, ConversationMessage::tool_result(use->id, use->name, output, true));
    }
  }
  const auto note_paired = [&session] {
    session.paired_generation_ = session.messages_stamp().generation;
    session.paired_count_ = session.messages.size();
  };
  if (owed.empty()) {
    note_paired();
    return 0;
  }

  const std::size_t tail = messages.size();
  const bool all_at_tail = std::all_of(owed.begin(), owed.end(), [&](const auto& o) { return o.first == tail; });
  session.touch();
  // Back to front, so the earlier indexes still hold; equal indexes keep
  // their order.
  for (auto it = owed.rbegin(); it != owed.rend(); ++it) {
    messages.insert(messages.begin() + static_cast<std::ptrdiff_t>(it->first), std::move(it->second));
  }
  // The messages before the first insertion are where they were.
  if (!all_at_tail) session.messages_generation_.cut(owed.front().first);
  note_paired();
  if (!session.persistence) return owed.size();

  SessionResult<void> written;
  if (all_at_tail) {
    for (std::size_t i = tail; i < messages.size() && written; ++i) written = session.persist_record(message_record(messages[i]));
  } else {
    written = session.save_to_path(session.persistence->path);
  }
  if (!written) {
    session.snapshot_before_append_ = true;
    return std::unexpected(std::move(written.error()));
  }
  return owed.size();
}

SessionResult<void> Session::push_user_text(std::string text) {
  return push_message(ConversationMessage::user_text(std::move(text)));
}

SessionResult<void> Session::push_user_blocks(std::vector<ContentBlock> blocks) {
  ConversationMessage m;
  m.role = MessageRole::User;
  m.blocks = std::move(blocks);
  return push_message(std::move(m));
}

SessionResult<void> Session::push_prompt_entry(std::string text) {
  SessionPromptEntry entry{current_time_millis(), std::move(text)};
  make_valid_utf8(entry.text);
  prompt_history.push_back(std::move(entry));
  if (!persistence) return {};
  return append_persisted_prompt_entry(prompt_history.back());
}

SessionResult<void> Session::append_persisted_prompt_entry(const SessionPromptEntry& entry) {
  if (!persistence) return {};
  return persist_record(entry.to_jsonl_record());
}

void Session::record_compaction_with_usage(std::string summary, std::uint64_t removed_message_count,
                                           std::optional<MessageUsage> usage) {
  touch();
  const std::uint32_t count = compaction ? compaction->count + 1 : 1;
  compaction = SessionCompaction{count, removed_message_count, std::move(summary), usage};
}

bool Session::operator==(const Session& o) const {
  return version == o.version && session_id == o.session_id && created_at_ms == o.created_at_ms &&
         updated_at_ms == o.updated_at_ms && messages == o.messages && compaction == o.compaction &&
         fork_origin == o.fork_origin && workspace_root == o.workspace_root && prompt_history == o.prompt_history &&
         model == o.model;
}

// ---- writing ----

SessionResult<std::string> Session::render_jsonl_snapshot() const {
  if (created_at_ms > kMaxJsonNumber) return std::unexpected(fmt_error("created_at_ms out of range for JSON number"));
  if (updated_at_ms > kMaxJsonNumber) return std::unexpected(fmt_error("updated_at_ms out of range for JSON number"));
  Object meta;
  meta.emplace("type", "session_meta");
  meta.emplace("version", version);
  meta.emplace("session_id", session_id);
  meta.emplace("created_at_ms", static_cast<std::int64_t>(created_at_ms));
  meta.emplace("updated_at_ms", static_cast<std::int64_t>(updated_at_ms));
  if (fork_origin) meta.emplace("fork", fork_origin->to_json());
  if (workspace_root) {
    auto root = workspace_root_to_string(*workspace_root);
    if (!root) return std::unexpected(std::move(root.error()));
    meta.emplace("workspace_root", std::move(*root));
  }
  if (model) meta.emplace("model", *model);

  std::string out;
  JsonValue(std::move(meta)).render_to(out);
  out += '\n';
  if (compaction) {
    auto record = compaction->to_jsonl_record();
    if (!record) return std::unexpected(std::move(record.error()));
    record->render_to(out);
    out += '\n';
  }
  for (const SessionPromptEntry& entry : prompt_history) {
    entry.to_jsonl_record().render_to(out);
    out += '\n';
  }
  for (const ConversationMessage& message : messages) {
    message_record(message).render_to(out);
    out += '\n';
  }
  return out;
}

// Appends one record line when the file exists and is not empty; otherwise
// (or when the file cannot take a line, see snapshot_before_append_) writes
// the whole snapshot, which already holds the record.
SessionResult<void> Session::persist_record(const JsonValue& record) {
  const fs_backend::FsBackend& fs = *persistence->fs;
  const std::string path = support::text::path_text(persistence->path);
  if (!snapshot_before_append_ && fs.exists(path)) {
    auto meta = fs.stat(path);
    if (meta && meta->len > 0) {
      std::string line = record.render();
      line += '\n';
      if (auto appended = fs.append(path, line); !appended) {
        // A failed append may have left part of the line behind; the next
        // write replaces the file with a clean snapshot.
        snapshot_before_append_ = true;
        return std::unexpected(SessionError::from_io(appended.error(), path));
      }
      return {};
    }
  }
  return save_to_path(persistence->path);
}

SessionResult<void> Session::save_to_path(const std::filesystem::path& path) {
  auto snapshot = render_jsonl_snapshot();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const fs_backend::SharedFsBackend fs =
      persistence ? persistence->fs : std::make_shared<const fs_backend::StdFsBackend>();
  const std::string target = support::text::path_text(path);

  auto meta = fs->stat(target);
  if (meta && meta->len >= kRotateAfterBytes) {
    // Stage the new snapshot first, so that a failed write leaves the old
    // file in place rather than no file at all.
    const std::string staged = target + ".next";
    if (auto w = write_atomic_with(*fs, staged, *snapshot); !w) {
      return std::unexpected(SessionError::from_io(w.error().io, target));
    }
    const std::filesystem::path rotated =
        path.parent_path() / fmt::format("{}.rot-{}.jsonl", file_stem_or_session(path), current_time_millis());
    if (auto r = fs->rename(target, support::text::path_text(rotated)); !r) {
      (void)fs->delete_file(staged);
      return std::unexpected(SessionError::from_io(r.error(), target));
    }
    if (auto r = fs->rename(staged, target); !r) {
      (void)fs->rename(support::text::path_text(rotated), target);  // put the old file back
      return std::unexpected(SessionError::from_io(r.error(), target));
    }
  } else if (auto w = write_atomic_with(*fs, path, *snapshot); !w) {
    return w;
  }
  if (auto c = cleanup_rotated_logs_with(*fs, path); !c) return c;
  if (persistence && persistence->path == path) snapshot_before_append_ = false;
  return {};
}

SessionResult<void> write_atomic_with(const fs_backend::FsBackend& fs, const std::filesystem::path& path,
                                      std::string_view text) {
  // A failure here shows up as the write's own failure.
  if (path.has_parent_path()) (void)fs.create_dir_all(support::text::path_text(path.parent_path()));
  const std::string target = support::text::path_text(path);
  // Session files are private: a new one is created 0600 first, and the
  // atomic replacement keeps the mode of the file it replaces.
  bool created = false;
  if (!fs.exists(target)) created = fs.create_new_private(target).has_value();
  // A snapshot of one line is the meta record of a session without a
  // message yet (a new session claiming its file before its first request):
  // after a power loss the old file, the new one or an empty one all load
  // as a session without a message, so the disk is not waited for. On the
  // disk backend only; any other writes as it always does.
  const bool meta_only = text.find('\n') + 1 == text.size();
  fs_backend::FsResult<void> written;
  if (meta_only && typeid(fs) == typeid(fs_backend::StdFsBackend)) {
    if (auto w = support::write_file_atomically(target, text, {.mode = std::nullopt, .through_link = false, .sync = false}); !w) {
      written = std::unexpected(w.error().code);
    }
  } else {
    written = fs.write_atomic(target, text);
  }
  if (!written) {
    if (created) (void)fs.delete_file(target);
    return std::unexpected(SessionError::from_io(written.error(), target));
  }
  return {};
}

bool is_rotated_log_name(std::string_view name, std::string_view stem) {
  const std::string prefix = fmt::format("{}.rot-", stem);
  if (!name.starts_with(prefix)) return false;
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && support::text::eq_ignore_ascii_case(name.substr(dot + 1), "jsonl");
}

SessionResult<void> cleanup_rotated_logs_with(const fs_backend::FsBackend& fs, const std::filesystem::path& path) {
  if (!path.has_parent_path()) return {};
  const std::filesystem::path dir = path.parent_path();
  auto entries = fs.readdir(support::text::path_text(dir));
  if (!entries) return {};
  const std::string stem = file_stem_or_session(path);
  struct Rotated {
    std::filesystem::path path;
    std::chrono::system_clock::time_point modified;
  };
  std::vector<Rotated> rotated;
  for (const fs_backend::FsDirEntry& e : *entries) {
    if (!is_rotated_log_name(e.name, stem)) continue;
    Rotated r{dir / e.name, {}};
    if (auto meta = fs.stat(support::text::path_text(r.path)); meta && meta->modified) r.modified = *meta->modified;
    rotated.push_back(std::move(r));
  }
  if (rotated.size() <= kMaxRotatedFiles) return {};
  std::stable_sort(rotated.begin(), rotated.end(),
                   [](const Rotated& a, const Rotated& b) { return a.modified < b.modified; });
  for (std::size_t i = 0; i + kMaxRotatedFiles < rotated.size(); ++i) {
    if (auto d = fs.delete_file(support::text::path_text(rotated[i].path)); !d) {
      return std::unexpected(SessionError::from_io(d.error(), support::text::path_text(rotated[i].path)));
    }
  }
  return {};
}

// ---- reading ----

// Accumulates the records of a JSON-lines file; later meta and compaction
// records replace earlier ones.
namespace {

// A line of a session file as parsed: nothing for a blank one, else the
// value or the parser's error.
using ParsedLine = std::optional<std::expected<JsonValue, json::JsonError>>;

ParsedLine parse_line(std::string_view raw) {
  const std::string_view line = support::text::trim_unicode_ws(raw);
  if (line.empty()) return std::nullopt;
  return JsonValue::parse(line);
}

}  // namespace

struct SessionLoader {
  Session session;
  bool have_meta = false;
  std::size_t records_read = 0;

  SessionResult<void> apply_meta(Object& o) {
    auto version = required_u32_version(o);
    if (!version) return std::unexpected(std::move(version.error()));
    auto id = take_required_string(o, "session_id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto created = required_u64(o, "created_at_ms");
    if (!created) return std::unexpected(std::move(created.error()));
    auto updated = required_u64(o, "updated_at_ms");
    if (!updated) return std::unexpected(std::move(updated.error()));
    std::optional<SessionFork> fork;
    if (auto it = o.find("fork"); it != o.end()) {
      auto f = SessionFork::from_json(std::move(it->second));
      if (!f) return std::unexpected(std::move(f.error()));
      fork = std::move(*f);
    }
    session.version = *version;
    session.session_id = std::move(*id);
    session.created_at_ms = *created;
    session.updated_at_ms = *updated;
    session.fork_origin = std::move(fork);
    auto root = take_if_string(o, "workspace_root");
    session.workspace_root = root ? std::optional<std::filesystem::path>(std::move(*root)) : std::nullopt;
    session.model = take_if_string(o, "model");
    have_meta = true;
    return {};
  }

  static SessionResult<std::uint32_t> required_u32_version(const Object& o) {
    auto it = o.find("version");
    const std::int64_t* n = it == o.end() ? nullptr : it->second.as_number();
    if (n == nullptr) return std::unexpected(fmt_error("missing version"));
    if (*n < 0 || *n > static_cast<std::int64_t>(UINT32_MAX)) return std::unexpected(fmt_error("version out of range"));
    return static_cast<std::uint32_t>(*n);
  }

  SessionResult<void> apply_record(JsonValue record, std::size_t line_no) {
    Object* o = record.as_object();
    if (o == nullptr) return std::unexpected(fmt_error(fmt::format("JSONL record at line {} must be an object", line_no)));
    auto type_it = o->find("type");
    const std::string* type = type_it == o->end() ? nullptr : type_it->second.as_string();
    if (type == nullptr) return std::unexpected(fmt_error(fmt::format("JSONL record at line {} missing type", line_no)));
    if (*type == "message") {
      auto it = o->find("message");
      if (it == o->end()) return std::unexpected(fmt_error(fmt::format("JSONL record at line {} missing message", line_no)));
      auto message = ConversationMessage::from_json(std::move(it->second));
      if (!message) return std::unexpected(std::move(message.error()));
      session.messages.push_back(std::move(*message));
      return {};
    }
    if (*type == "compaction") {
      auto c = SessionCompaction::from_json(std::move(record));
      if (!c) return std::unexpected(std::move(c.error()));
      session.compaction = std::move(*c);
      return {};
    }
    if (*type == "session_meta") return apply_meta(*o);
    if (*type == "prompt_history") {
      if (auto entry = SessionPromptEntry::from_json_opt(std::move(record))) {
        session.prompt_history.push_back(std::move(*entry));
      }
      return {};
    }
    return std::unexpected(fmt_error(fmt::format("unsupported JSONL record type at line {}: {}", line_no, *type)));
  }

  // One physical line (without its line feed), numbered from 1 in the order
  // fed. `terminated` is false only for a last line without a line feed.
  SessionResult<void> feed_line(std::string_view raw, bool terminated) {
    return feed_parsed_line(raw, terminated, parse_line(raw));
  }

  // feed_line with the line already parsed by parse_line (on any thread).
  SessionResult<void> feed_parsed_line(std::string_view raw, bool terminated, ParsedLine parsed) {
    const std::size_t line_no = ++lines_fed;
    if (!parsed) return {};
    auto& value = *parsed;
    if (!value) {
      // An unterminated last line after complete records is an append cut
      // short (a crash mid-write): the records before it are kept. A file of
      // nothing but such a line is corrupt, not empty.
      if (!terminated && records_read > 0) {
        session.dropped_torn_line_bytes = raw.size();
        return {};
      }
      return std::unexpected(
          fmt_error(fmt::format("invalid JSONL record at line {}: {}", line_no, value.error().message)));
    }
    return feed_record(std::move(*value), line_no);
  }

  SessionResult<void> feed_record(JsonValue record, std::size_t line_no) {
    if (auto r = apply_record(std::move(record), line_no); !r) return r;
    ++records_read;
    return {};
  }

  SessionResult<void> read_lines(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      const std::size_t nl = text.find('\n', pos);
      if (nl == std::string_view::npos) return feed_line(text.substr(pos), false);
      if (auto r = feed_line(text.substr(pos, nl - pos), true); !r) return r;
      pos = nl + 1;
    }
    return {};
  }

  Session finish() && {
    if (!have_meta) {
      session.version = 1;
      session.created_at_ms = current_time_millis();
      session.updated_at_ms = session.created_at_ms;
      session.session_id = generate_session_id();
    }
    return std::move(session);
  }

  std::size_t lines_fed = 0;
};

SessionResult<Session> Session::from_jsonl(std::string_view text) {
  SessionLoader loader;
  if (auto r = loader.read_lines(text); !r) return std::unexpected(std::move(r.error()));
  return std::move(loader).finish();
}

SessionResult<Session> Session::from_json(JsonValue value) {
  Object* o = value.as_object();
  if (o == nullptr) return std::unexpected(fmt_error("session must be an object"));
  Session s;
  auto version = SessionLoader::required_u32_version(*o);
  if (!version) return std::unexpected(std::move(version.error()));
  s.version = *version;
  auto messages_it = o->find("messages");
  JsonValue::Array* messages = messages_it == o->end() ? nullptr : messages_it->second.as_array();
  if (messages == nullptr) return std::unexpected(fmt_error("missing messages"));
  s.messages.reserve(messages->size());
  for (JsonValue& item : *messages) {
    auto m = ConversationMessage::from_json(std::move(item));
    if (!m) return std::unexpected(std::move(m.error()));
    s.messages.push_back(std::move(*m));
  }
  const std::uint64_t now = current_time_millis();
  auto id = take_if_string(*o, "session_id");
  s.session_id = id ? std::move(*id) : generate_session_id();
  s.created_at_ms = now;
  if (auto it = o->find("created_at_ms"); it != o->end()) {
    auto created = required_u64_from_value(it->second, "created_at_ms");
    if (!created) return std::unexpected(std::move(created.error()));
    s.created_at_ms = *created;
  }
  s.updated_at_ms = s.created_at_ms;
  if (auto it = o->find("updated_at_ms"); it != o->end()) {
    auto updated = required_u64_from_value(it->second, "updated_at_ms");
    if (!updated) return std::unexpected(std::move(updated.error()));
    s.updated_at_ms = *updated;
  }
  if (auto it = o->find("compaction"); it != o->end()) {
    auto c = SessionCompaction::from_json(std::move(it->second));
    if (!c) return std::unexpected(std::move(c.error()));
    s.compaction = std::move(*c);
  }
  if (auto it = o->find("fork"); it != o->end()) {
    auto f = SessionFork::from_json(std::move(it->second));
    if (!f) return std::unexpected(std::move(f.error()));
    s.fork_origin = std::move(*f);
  }
  if (auto root = take_if_string(*o, "workspace_root")) s.workspace_root = std::filesystem::path(std::move(*root));
  s.model = take_if_string(*o, "model");
  if (auto it = o->find("prompt_history"); it != o->end()) {
    if (JsonValue::Array* entries = it->second.as_array()) {
      for (JsonValue& item : *entries) {
        if (auto entry = SessionPromptEntry::from_json_opt(std::move(item))) s.prompt_history.push_back(std::move(*entry));
      }
    }
  }
  return s;
}

namespace {

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool all_json_ws(std::string_view s) { return std::all_of(s.begin(), s.end(), is_json_ws); }

// No one record of a session comes near this (a message holds a few images
// at most); a file that does, a sparse file or one planted in the session
// folder, is refused before it can take the memory.
constexpr std::size_t kMaxSessionRecordBytes = std::size_t{64} << 20;

std::error_code record_too_long() { return std::make_error_code(std::errc::value_too_large); }

// JSON text never holds a NUL byte. A file whose first line does (a sparse
// file, a binary one) is no session, which its first chunk already shows;
// NUL bytes after a complete record are a torn tail (a crash can leave a
// file padded so) and end the file there, as a cut line would.
std::error_code holds_nul() { return std::make_error_code(std::errc::bad_message); }
bool has_nul(const char* bytes, std::size_t n) { return n > 0 && std::memchr(bytes, '\0', n) != nullptr; }
// The bytes before the first NUL of `n` bytes.
std::size_t before_nul(const char* bytes, std::size_t n) {
  const void* nul = n > 0 ? std::memchr(bytes, '\0', n) : nullptr;
  return nul == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(nul) - bytes);
}

// A read failure of the session file at `path`, as the loader reports it.
SessionError read_failure(std::error_code ec, const std::filesystem::path& path) {
  if (ec == holds_nul()) {
    return SessionError::format(
        fmt::format("{}: not a session file (it holds a NUL byte)", support::text::to_utf8_lossy(path.native())));
  }
  if (ec == record_too_long()) {
    return SessionError::format(fmt::format("{}: a line is longer than {} MiB, the limit for one session record",
                                            support::text::to_utf8_lossy(path.native()), kMaxSessionRecordBytes >> 20));
  }
  return SessionError::from_io(ec);
}

// Hands out the lines of a file through one reused buffer, so that a long
// session is parsed as it is read instead of first being copied whole into
// fresh memory (which, for a file of many megabytes, costs more than the
// parse).
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its line feed, or nullopt at the end of the file.
  // The view stays valid until the next call.
  std::optional<std::string_view> next(std::error_code& ec) {
    for (;;) {
      // Bytes before `scanned_` are known to hold no line feed, so a line
      // longer than a chunk is searched once, not once per chunk.
      const std::size_t from = std::max(pos_, scanned_);
      const char* nl = static_cast<const char*>(std::memchr(buf_.data() + from, '\n', len_ - from));
      if (nl != nullptr) {
        const std::string_view line(buf_.data() + pos_, static_cast<std::size_t>(nl - (buf_.data() + pos_)));
        pos_ += line.size() + 1;
        scanned_ = pos_;
        terminated_ = true;
        past_first_line_ = true;
        return line;
      }
      scanned_ = len_;
      if (len_ - pos_ > kMaxSessionRecordBytes) {
        ec = record_too_long();
        return std::nullopt;
      }
      if (eof_) {
        if (pos_ == len_) return std::nullopt;
        const std::string_view line(buf_.data() + pos_, len_ - pos_);
        pos_ = len_;
        terminated_ = false;
        return line;
      }
      if (ec = fill(); ec) return std::nullopt;
    }
  }

  // Whether the line last returned ended with a line feed.
  bool terminated() const { return terminated_; }

  // The bytes read and not yet handed out, and whether the file has ended;
  // the reader is done with.
  std::string take_rest(bool& eof) {
    eof = eof_;
    std::string rest(buf_.data() + pos_, len_ - pos_);
    pos_ = len_ = scanned_ = 0;
    return rest;
  }

 private:
  std::error_code fill() {
    // Keep the unfinished line, at the front of the buffer.
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
      len_ -= pos_;
      scanned_ -= pos_;
      pos_ = 0;
    }
    if (buf_.size() - len_ < kChunk) buf_.resize(std::max(buf_.size() * 2, len_ + kChunk));
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {errno, std::generic_category()};
      }
      if (n == 0) eof_ = true;
      const std::size_t kept = before_nul(buf_.data() + len_, static_cast<std::size_t>(n));
      if (kept < static_cast<std::size_t>(n)) {
        if (std::memchr(buf_.data(), '\n', len_ + kept) == nullptr && !past_first_line_) return holds_nul();
        eof_ = true;
      }
      len_ += kept;
      return {};
    }
  }

  static constexpr std::size_t kChunk = 256 * 1024;
  int fd_;
  std::vector<char> buf_ = std::vector<char>(kChunk);
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::size_t scanned_ = 0;
  bool eof_ = false;
  bool terminated_ = true;
  bool past_first_line_ = false;
};

// The lines of the rest of a file with each one already parsed, in file
// order. Parsing is most of a load, and lines are independent, so the file
// is cut into runs of whole lines that are parsed on the shared worker
// pool while this thread reads ahead and the caller applies the records
// before them in order. A file that ends within the first run is parsed on
// the calling thread.
class ParsedLines {
 public:
  struct Line {
    std::string_view raw;  // without its line feed; valid until the next call
    bool terminated = true;
    ParsedLine parsed;
  };

  // `head`: bytes already read from `fd` (the start of a line); `eof`: the
  // file ended with them.
  ParsedLines(int fd, std::string head, bool eof) : fd_(fd), carry_(std::move(head)), eof_(eof) {}

  ParsedLines(const ParsedLines&) = delete;
  ParsedLines& operator=(const ParsedLines&) = delete;

  std::optional<Line> next(std::error_code& ec) {
    for (;;) {
      if (!pending_.empty() && next_line_ < pending_.front().run->lines.size()) {
        return std::move(pending_.front().run->lines[next_line_++]);
      }
      if (!pending_.empty()) {
        pending_.pop_front();  // every line handed out: its bytes go
        next_line_ = 0;
      }
      while (pending_.size() < kInFlight && !(eof_ && carry_.empty())) {
        auto run = std::make_unique<Run>();
        if (ec = read_run(*run); ec) return std::nullopt;
        Run* r = run.get();
        // Only a file that fits in one run is parsed here, on this thread.
        const bool alone = pending_.empty() && eof_ && carry_.empty() && !started_;
        started_ = true;
        if (alone) {
          r->parse();
          pending_.push_back({std::move(run), {}});
        } else {
          pending_.push_back({std::move(run), support::WorkerPool::shared().run([r] { r->parse(); })});
        }
      }
      if (pending_.empty()) return std::nullopt;
      if (pending_.front().done.joinable()) pending_.front().done.join();
    }
  }

 private:
  struct Run {
    std::string text;
    std::vector<Line> lines;

    void parse() {
      const char* data = text.data();
      std::size_t pos = 0;
      while (pos < text.size()) {
        const void* nl = std::memchr(data + pos, '\n', text.size() - pos);
        if (nl == nullptr) {
          const std::string_view raw(data + pos, text.size() - pos);
          lines.push_back({raw, false, parse_line(raw)});
          break;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - data);
        const std::string_view raw(data + pos, end - pos);
        lines.push_back({raw, true, parse_line(raw)});
        pos = end + 1;
      }
    }
  };
  // `done` goes first, joining a parse still running before its run goes.
  struct Pending {
    std::unique_ptr<Run> run;
    support::WorkerPool::Handle done;
  };

  // The next run: at least kRunBytes when the file has them, cut after its
  // last line feed (the bytes after it start the next run); the file's tail
  // when it ends.
  std::error_code read_run(Run& run) {
    run.text = std::move(carry_);
    carry_.clear();
    std::size_t scanned = 0;  // bytes of run.text known to hold no line feed
    for (;;) {
      if (eof_) return {};
      if (run.text.size() >= kRunBytes) {
        const std::size_t last = std::string_view(run.text).substr(scanned).rfind('\n');
        if (last != std::string_view::npos) {
          carry_.assign(run.text, scanned + last + 1);
          run.text.resize(scanned + last + 1);
          return {};
        }
        scanned = run.text.size();  // a line longer than a run: read on
        if (scanned > kMaxSessionRecordBytes) return record_too_long();
      }
      const std::size_t have = run.text.size();
      ssize_t n = 0;
      int error = 0;
      run.text.resize_and_overwrite(std::max(have + kReadBytes, kRunBytes), [&](char* buf, std::size_t size) {
        do {
          n = ::read(fd_, buf + have, size - have);
        } while (n < 0 && errno == EINTR);
        if (n < 0) error = errno;
        return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n < 0) return {error, std::generic_category()};
      if (n == 0) eof_ = true;
      // Past the first record: a NUL starts a torn tail, the file's end.
      if (const std::size_t kept = before_nul(run.text.data() + have, static_cast<std::size_t>(n));
          kept < static_cast<std::size_t>(n)) {
        run.text.resize(have + kept);
        eof_ = true;
      }
    }
  }

  static constexpr std::size_t kRunBytes = 1u << 20;
  static constexpr std::size_t kReadBytes = 256u << 10;
  // Runs read ahead of the one being applied: enough to keep a few parsers
  // busy, few enough that their bytes stay small beside the session's.
  static constexpr std::size_t kInFlight = 5;

  int fd_;
  std::string carry_;
  bool eof_;
  bool started_ = false;
  std::deque<Pending> pending_;
  std::size_t next_line_ = 0;
};

SessionError invalid_utf8() { return SessionError::from_io(std::make_error_code(std::errc::illegal_byte_sequence)); }

// The file opened for reading through the guard every file velq reads
// passes: a regular file only, opened without blocking (a FIFO, a device).
SessionResult<Fd> open_session_file(const std::filesystem::path& path) {
  auto opened = support::open_regular_file(path);
  if (!opened) {
    const support::FileError& e = opened.error();
    if (e.kind == support::FileError::Kind::os) return std::unexpected(SessionError::from_io(e.code));
    return std::unexpected(SessionError::format(e.message()));
  }
  return std::move(*opened);
}

}  // namespace

// The whole file in memory, read by the general rule: the single-object form
// when the text is one object with "messages", else JSON lines.
static SessionResult<void> load_whole_text(std::string_view text, SessionLoader& loader, bool& legacy) {
  if (!support::text::is_valid_utf8(text)) return std::unexpected(invalid_utf8());
  auto whole = JsonValue::parse(text);
  if (whole) {
    const JsonValue::Object* o = whole->as_object();
    if (o != nullptr && o->contains("messages")) {
      auto s = Session::from_json(std::move(*whole));
      if (!s) return std::unexpected(std::move(s.error()));
      loader.session = std::move(*s);
      loader.have_meta = true;
      legacy = true;
      return {};
    }
  }
  return loader.read_lines(text);
}

// Reads the file as it streams in. The form is decided as the whole-text
// rule would decide it: when the first value stands complete on its own line,
// any later content makes the file JSON lines, and none makes it a single
// value. Any other start (a value spread over lines, a broken first line)
// takes the whole-text path.
SessionResult<Session> Session::load_from_path(const std::filesystem::path& path) {
  auto opened = open_session_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);

  SessionLoader loader;
  bool legacy = false;
  bool ends_with_newline = true;
  LineReader reader(fd.get());
  std::error_code ec;

  // Leading blank lines, then the first record.
  std::size_t first_line_no = 0;
  std::optional<JsonValue> first;
  bool streaming = true;
  while (auto line = reader.next(ec)) {
    ++first_line_no;
    ends_with_newline = reader.terminated();
    if (all_json_ws(*line)) continue;
    json::Parser parser(*line);
    auto value = parser.parse_value();
    if (value && all_json_ws(line->substr(parser.position())) && reader.terminated()) {
      first = std::move(*value);
    } else {
      streaming = false;
    }
    break;
  }
  if (ec) return std::unexpected(read_failure(ec, path));

  if (streaming && first) {
    loader.lines_fed = first_line_no;
    bool confirmed_jsonl = false;
    SessionResult<void> status;
    bool eof = false;
    std::string head = reader.take_rest(eof);
    ParsedLines lines(fd.get(), std::move(head), eof);
    // A line that parses is valid UTF-8 (the parser checks every non-ASCII
    // byte), so only lines that fail are checked: broken UTF-8 is an I/O
    // error and outranks a format error, except in a last line that an
    // interrupted append cut short, which is dropped.
    while (auto line = lines.next(ec)) {
      ends_with_newline = line->terminated;
      if (status && !confirmed_jsonl) {
        if (all_json_ws(line->raw)) {
          ++loader.lines_fed;
          continue;
        }
        confirmed_jsonl = true;
        status = loader.feed_record(std::move(*first), first_line_no);
      }
      const bool parsed = line->parsed && line->parsed->has_value();
      if (status) status = loader.feed_parsed_line(line->raw, line->terminated, std::move(line->parsed));
      if (!status && !parsed && !support::text::is_valid_utf8(line->raw)) return std::unexpected(invalid_utf8());
    }
    if (ec) return std::unexpected(read_failure(ec, path));
    if (!status) return std::unexpected(std::move(status.error()));
    if (!confirmed_jsonl) {
      // The file is this one value alone.
      const JsonValue::Object* o = first->as_object();
      if (o != nullptr && o->contains("messages")) {
        auto s = from_json(std::move(*first));
        if (!s) return s;
        loader.session = std::move(*s);
        loader.have_meta = true;
        legacy = true;
      } else if (auto r = loader.feed_record(std::move(*first), first_line_no); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  } else if (!streaming) {
    // Slow path: read everything and apply the whole-text rule, from the
    // descriptor already checked, within the bound on one record (the whole
    // text is one record here).
    if (::lseek(fd.get(), 0, SEEK_SET) != 0)
      return std::unexpected(SessionError::from_io({errno, std::generic_category()}));
    auto bytes = support::read_up_to(fd.get(), kMaxSessionRecordBytes + 1);
    if (!bytes) return std::unexpected(SessionError::from_io(bytes.error()));
    if (bytes->size() > kMaxSessionRecordBytes) return std::unexpected(read_failure(record_too_long(), path));
    if (has_nul(bytes->data(), bytes->size())) return std::unexpected(read_failure(holds_nul(), path));
    ends_with_newline = bytes->empty() || bytes->back() == '\n';
    if (auto r = load_whole_text(*bytes, loader, legacy); !r) return std::unexpected(std::move(r.error()));
  }
  // (No first record at all: an empty or blank file, a fresh session.)

  Session session = std::move(loader).finish();
  session = std::move(session).with_persistence_path(path);
  // A file that cannot take an appended line as it stands (the single-object
  // form, or a last line without its line feed) is rewritten by the next push.
  session.snapshot_before_append_ = legacy || !ends_with_newline;
  return session;
}

// ---- what a listing reads of a file ----

namespace {

// A message record as velq renders it: members in byte order, so the
// record's "message" opens the line and its "type" closes it. A quote
// inside a string is escaped, so in a line that is JSON this end can only
// be the record's own "type".
bool is_written_message_line(std::string_view line) {
  return line.starts_with(R"({"message":)") && line.ends_with(R"(,"type":"message"})");
}

bool is_written_prompt_line(std::string_view line) {
  return line.starts_with(R"({"text":)") && line.ends_with(R"(,"type":"prompt_history"})");
}

// A line in no written form (a file edited by hand, a torn end) is a
// message when it parses as a record of that type.
bool parses_as_message_record(std::string_view line) {
  ParsedLine parsed = parse_line(line);
  if (!parsed || !*parsed) return false;
  const JsonValue* type = (*parsed)->get("type");
  const std::string* name = type == nullptr ? nullptr : type->as_string();
  return name != nullptr && *name == "message";
}

SessionFileSummary summary_of(Session& session, std::size_t message_count) {
  return SessionFileSummary{std::move(session.session_id), session.updated_at_ms, std::move(session.fork_origin),
                            std::move(session.workspace_root), message_count};
}

}  // namespace

SessionResult<SessionFileSummary> read_session_summary(const std::filesystem::path& path, MessageTally tally) {
  auto load_whole = [&]() -> SessionResult<SessionFileSummary> {
    auto session = Session::load_from_path(path);
    if (!session) return std::unexpected(std::move(session.error()));
    const std::size_t n = session->messages.size();
    return summary_of(*session, tally == MessageTally::All ? n : std::min<std::size_t>(n, 1));
  };
  auto opened = open_session_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);

  SessionLoader loader;
  LineReader reader(fd.get());
  std::error_code ec;
  // The meta record, alone on the first line that is not blank; any other
  // start is read by the general rule.
  {
    std::optional<std::string_view> first;
    while ((first = reader.next(ec))) {
      ++loader.lines_fed;
      if (!all_json_ws(*first)) break;
    }
    if (ec) return std::unexpected(read_failure(ec, path));
    if (!first || !reader.terminated()) return load_whole();
    auto meta = JsonValue::parse(*first);
    const JsonValue* type = meta ? meta->get("type") : nullptr;
    if (type == nullptr || type->as_string() == nullptr || *type->as_string() != "session_meta" ||
        meta->get("messages") != nullptr) {
      return load_whole();
    }
    if (auto r = loader.feed_record(std::move(*meta), loader.lines_fed); !r) return std::unexpected(std::move(r.error()));
  }

  // The head, read as the loader reads it up to the first message, but for
  // the typed prompts a snapshot puts there: one per turn, and a listing
  // needs none of them.
  std::size_t count = 0;
  while (count == 0) {
    auto line = reader.next(ec);
    if (!line) break;
    if (is_written_message_line(*line)) {
      count = 1;
      break;
    }
    if (is_written_prompt_line(*line)) {
      ++loader.lines_fed;
      continue;
    }
    if (auto fed = loader.feed_line(*line, reader.terminated()); !fed) {
      // As the load ranks them: broken UTF-8 in a line that does not parse
      // is an I/O error.
      if (!support::text::is_valid_utf8(*line)) return std::unexpected(invalid_utf8());
      return std::unexpected(std::move(fed.error()));
    }
    count = loader.session.messages.size();
  }
  // The rest is only counted.
  if (tally == MessageTally::All && count > 0) {
    while (auto line = reader.next(ec)) {
      if (is_written_message_line(*line)) {
        ++count;
      } else if (!is_written_prompt_line(*line) && parses_as_message_record(*line)) {
        ++count;
      }
    }
  }
  if (ec) return std::unexpected(read_failure(ec, path));
  return summary_of(loader.session, count);
}

SessionResult<std::vector<SessionPromptEntry>> read_prompt_entries(const std::filesystem::path& path) {
  auto opened = open_session_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Fd fd = std::move(*opened);
  LineReader reader(fd.get());
  std::error_code ec;
  std::vector<SessionPromptEntry> out;
  while (auto line = reader.next(ec)) {
    if (!is_written_prompt_line(*line)) continue;
    auto value = JsonValue::parse(*line);
    if (!value) continue;
    if (auto entry = SessionPromptEntry::from_json_opt(std::move(*value))) out.push_back(std::move(*entry));
  }
  if (ec) return std::unexpected(SessionError::from_io(ec));
  return out;
}

// ---- parsed tool inputs ----

struct ParsedToolInput {
  std::string text;  // what `value` was parsed from
  std::shared_ptr<const nlohmann::json> value;
};

std::shared_ptr<const nlohmann::json> ToolUseBlock::parsed_input() const {
  if (!parsed_cache_ || parsed_cache_->text != input) {
    auto parsed = ::json::parse(input);
    auto value = parsed ? std::make_shared<const nlohmann::json>(std::move(*parsed)) : nullptr;
    parsed_cache_ = std::make_shared<const ParsedToolInput>(ParsedToolInput{input, std::move(value)});
  }
  return parsed_cache_->value;
}

}  // namespace runtime::session
