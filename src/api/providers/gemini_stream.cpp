/*
 * Decodes the data of a streamed reply in two steps: a reader fills a FrameInfo with a frame's
 * error, parts, finish reason and usage, and ingest_frame turns that into events. Three readers
 * are tried from the narrowest to the most general: a match on the exact text of a plain text
 * chunk, record tables, and a full JSON value. What must outlast a frame (block indices, the open
 * text block, the last finish reason and usage) lives in StreamState, along with two buffers the
 * readers reuse. Frames have to be fed in order, and finish is called after the last one to close
 * the message.
 */
#include "api/providers/gemini_stream.h"

#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/parse.h"
#include "json/record.h"
#include "json/object_builder.h"
#include "json/write.h"
#include "support/crypto.h"

namespace api::providers::gemini {

using error::ApiError;
using types::ContentBlockDelta;
using types::OutputContentBlock;
using types::StreamEvent;

namespace {

// The pointer leads into the value and lasts no longer than it does. A key that holds null still
// gives a pointer, so callers can tell null from absent; a value that is no object has no members.
const nlohmann::json* member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// Null for a missing member and for one of another type alike, so a caller treats both as not
// there.
const std::string* string_member(const nlohmann::json& value, const char* key) {
  const nlohmann::json* m = member(value, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

// Missing, negative or fractional counts read as 0. Larger ones keep their low 32 bits, so
// 4294967297 becomes 1; the record readers cut the same way.
std::uint32_t token_count(const nlohmann::json& usage, const char* key) {
  const nlohmann::json* m = member(usage, key);
  if (m == nullptr || !m->is_number_unsigned()) return 0;
  return static_cast<std::uint32_t>(m->get<std::uint64_t>() & 0xffffffffu);
}

// The failure a frame reports: its "error" object's code (an HTTP status),
// status word and message. Not retried: the reply has already begun.
ApiError stream_error(const nlohmann::json& error, std::string_view data) {
  // An error that is not an object, null included, has no members to find and still gives a
  // failure with status 500 and the frame as its body.
  error::Api api;
  api.status = 500;
  if (const nlohmann::json* code = member(error, "code"); code != nullptr && code->is_number_unsigned()) {
    const std::uint64_t status = code->get<std::uint64_t>();
    // A code outside the HTTP range keeps the 500 set above: 429 is taken over, 7 is not.
    if (status >= 100 && status <= 599) api.status = static_cast<std::uint16_t>(status);
  }
  if (const std::string* status = string_member(error, "status")) api.error_type = *status;
  if (const std::string* message = string_member(error, "message")) api.message = *message;
  api.body = std::string(data);
  api.retryable = false;
  return ApiError(std::move(api));
}

// The index starts at 0 again in each reply, so the four random bytes (8 hex digits) are what
// keeps calls of different replies apart.
std::string tool_use_id(std::uint32_t index) {
  return fmt::format("gemini_call_{}_{}", index, support::crypto::to_hex(support::crypto::random_bytes(4)));
}

}  // namespace

StreamState::StreamState(std::string model) : model_(std::move(model)) {}

namespace {

using PartInfo = StreamState::PartInfo;

// What the decoder takes from one frame, read either way below. The parts
// go into the state's room, emptied first.
struct FrameInfo {
  // The vector is bound by reference and belongs to the StreamState: clearing it empties the
  // state's own buffer but keeps its capacity for the next frame.
  explicit FrameInfo(std::vector<PartInfo>& room) : parts(room) { parts.clear(); }
  void clear() {
    error = nullptr;
    error_storage = nullptr;
    parts.clear();
    finish_reason.reset();
    usage.reset();
  }
  // When set it points at error_storage of this same object, so a copied or moved FrameInfo would
  // point into the old one. Being non-null is what marks a failure, even when the value it points
  // to is a JSON null.
  const nlohmann::json* error = nullptr;  // the root's "error" member
  nlohmann::json error_storage;
  std::vector<PartInfo>& parts;
  std::optional<std::string> finish_reason;
  std::optional<types::Usage> usage;
};

// Shared by the record reader and the value reader, so both give a call the same shape. A call
// without a name keeps an empty one, and one without args gets "{}" so that its input delta is
// still a JSON document.
PartInfo call_part(const nlohmann::json& call, std::optional<std::string> signature) {
  PartInfo p;
  p.call = true;
  if (const std::string* name = string_member(call, "name")) p.name = *name;
  const nlohmann::json* args = member(call, "args");
  p.args = args ? ::json::dump(*args) : std::string("{}");
  p.signature = std::move(signature);
  return p;
}

// A value that is no object gives 0 and 0, which still counts as a usage that was reported.
types::Usage usage_from(const nlohmann::json& usage) {
  types::Usage u;
  u.input_tokens = token_count(usage, "promptTokenCount");
  u.output_tokens = token_count(usage, "candidatesTokenCount");
  return u;
}

// ---- the usual frame, read straight from its text ----
// A frame the records below cannot take (another type somewhere, a repeated
// key) is read through a JSON value instead, with the
// same outcome; this road only saves building that value.

// Stands for a member that was not there, as null stands for one that was.
nlohmann::json absent() { return nlohmann::json(nlohmann::json::value_t::discarded); }

struct WirePart {
  std::optional<std::string> text;
  // A discarded value cannot come from JSON text, so it keeps a missing functionCall apart from a
  // null one. The null one still makes a call, with an empty name and "{}" as arguments, as it
  // does in read_value.
  nlohmann::json function_call = absent();
  std::optional<std::string> thought_signature;
  static const ::json::Table<WirePart>& json_table() {
    // The table is built once, at the first call, and shared by later ones; the other records do
    // the same.
    static const ::json::Table<WirePart> t{
        "WirePart", ::json::field("text", &WirePart::text, ::json::text),
        ::json::field("functionCall", &WirePart::function_call, ::json::any).defaulted(absent()),
        ::json::field("thoughtSignature", &WirePart::thought_signature, ::json::text)};
    return t;
  }
};
struct WireContent {
  std::optional<std::vector<WirePart>> parts;
  static const ::json::Table<WireContent>& json_table() {
    static const ::json::Table<WireContent> t{"WireContent",
                                              ::json::field("parts", &WireContent::parts, ::json::records<WirePart>)};
    return t;
  }
};
struct WireCandidate {
  std::optional<WireContent> content;
  std::optional<std::string> finish_reason;
  static const ::json::Table<WireCandidate>& json_table() {
    static const ::json::Table<WireCandidate> t{
        "WireCandidate", ::json::field("content", &WireCandidate::content, ::json::record<WireContent>),
        ::json::field("finishReason", &WireCandidate::finish_reason, ::json::text)};
    return t;
  }
};
// Token counts: non-negative integers (anything else sends the frame down
// the slow road).
struct WireUsage {
  // Read at full width and cut to 32 bits later, so that a large count ends up as token_count
  // would leave it.
  std::optional<std::uint64_t> prompt;
  std::optional<std::uint64_t> candidates;
  static const ::json::Table<WireUsage>& json_table() {
    static const ::json::Table<WireUsage> t{"WireUsage",
                                            ::json::field("promptTokenCount", &WireUsage::prompt, ::json::u64),
                                            ::json::field("candidatesTokenCount", &WireUsage::candidates, ::json::u64)};
    return t;
  }
};

// A member whose presence counts even when it is null.
template <class R>
struct Present {
  // Three cases: absent (false, false), null (true, true) and a record (true, false). The value
  // keeps its defaults in the first two.
  bool present = false;
  bool null = false;
  R value;
};
template <class R>
struct PresentKind {
  using value_type = Present<R>;
  // Runs when the key is met, so present is set before the value is looked at. After a null the
  // record reader is skipped and the empty counts later read as 0, the same as usage_from on null.
  bool read(::json::Cursor& c, Present<R>& out) const {
    out.present = true;
    if (!c.take_null(out.null)) return false;
    return out.null || c.record(R::json_table(), &out.value);
  }
};

// The members of a reply that came wrapped. It has no response member of its own, since wrapping
// is undone one level deep, as in read_value.
struct WireResponse {
  std::optional<std::vector<WireCandidate>> candidates;
  Present<WireUsage> usage;
  nlohmann::json error = absent();
  static const ::json::Table<WireResponse>& json_table() {
    static const ::json::Table<WireResponse> t{
        "WireResponse", ::json::field("candidates", &WireResponse::candidates, ::json::records<WireCandidate>),
        ::json::field("usageMetadata", &WireResponse::usage, PresentKind<WireUsage>{}).defaulted(),
        ::json::field("error", &WireResponse::error, ::json::any).defaulted(absent())};
    return t;
  }
};
// Key order is not known in advance, so the root's own members and a wrapped response are read in
// the same pass; read_fast then picks one of the two.
struct WireFrame {
  std::optional<std::vector<WireCandidate>> candidates;
  Present<WireUsage> usage;
  nlohmann::json error = absent();
  Present<WireResponse> response;
  static const ::json::Table<WireFrame>& json_table() {
    static const ::json::Table<WireFrame> t{
        "WireFrame", ::json::field("candidates", &WireFrame::candidates, ::json::records<WireCandidate>),
        ::json::field("usageMetadata", &WireFrame::usage, PresentKind<WireUsage>{}).defaulted(),
        ::json::field("error", &WireFrame::error, ::json::any).defaulted(absent()),
        ::json::field("response", &WireFrame::response, PresentKind<WireResponse>{}).defaulted()};
    return t;
  }
};

void take_wire(std::optional<std::vector<WireCandidate>>& candidates, const Present<WireUsage>& usage,
               nlohmann::json& error, FrameInfo& out) {
  // An error settles the frame: its candidates and usage are not looked at. The value is moved
  // into the FrameInfo because the record it came from ends with read_fast.
  if (!error.is_discarded()) {
    out.error_storage = std::move(error);
    out.error = &out.error_storage;
    return;
  }
  if (candidates && !candidates->empty()) {
    // One candidate is followed, the first; its parts and finish reason make up the reply.
    WireCandidate& candidate = candidates->front();
    if (candidate.content && candidate.content->parts) {
      for (WirePart& part : *candidate.content->parts) {
        if (part.text) {
          // Text decides the kind of a part: one with a text member is not read as a call, and an
          // empty text adds nothing. This keeps the promise that a text part's string is not
          // empty.
          if (!part.text->empty()) out.parts.push_back(PartInfo{false, std::move(*part.text), {}, {}, {}});
        } else if (!part.function_call.is_discarded()) {
          out.parts.push_back(call_part(part.function_call, std::move(part.thought_signature)));
        }
      }
    }
    out.finish_reason = std::move(candidate.finish_reason);
  }
  // A usage that is present but names no counts is still reported, as 0 and 0, and will replace an
  // earlier one.
  if (usage.present) {
    types::Usage u;
    u.input_tokens = static_cast<std::uint32_t>(usage.value.prompt.value_or(0) & 0xffffffffu);
    u.output_tokens = static_cast<std::uint32_t>(usage.value.candidates.value_or(0) & 0xffffffffu);
    out.usage = u;
  }
}

// A member only noted, whatever its value.
struct SeenKind {
  using value_type = bool;
  // The value has to be consumed even though it is thrown away, or the cursor would not stand at
  // the next member.
  bool read(::json::Cursor& c, bool& out) const {
    nlohmann::json ignored;
    out = true;
    return c.any(ignored);
  }
};

// What may follow the candidates of a text chunk: the usage and members
// that are not read. A member that would change the reading sends the frame
// down the general road.
struct WireTail {
  // A second candidates would replace the first, an error would turn the chunk into a failure, and
  // a response would move the root elsewhere. Each of these is only noted here, so that
  // read_text_chunk can step back.
  Present<WireUsage> usage;
  bool candidates = false;
  bool error = false;
  bool response = false;
  static const ::json::Table<WireTail>& json_table() {
    static const ::json::Table<WireTail> t{
        "WireTail", ::json::field("usageMetadata", &WireTail::usage, PresentKind<WireUsage>{}).defaulted(),
        ::json::field("candidates", &WireTail::candidates, SeenKind{}).defaulted(false),
        ::json::field("error", &WireTail::error, SeenKind{}).defaulted(false),
        ::json::field("response", &WireTail::response, SeenKind{}).defaulted(false)};
    return t;
  }
};

// The text chunk exactly as the generate-content endpoint writes it:
//   {"candidates": [{"content": {"parts": [{"text": "…"}],"role": "model"},"index": 0}], …}
// is recognised here and only its string and the members after the
// candidates go through the JSON reader; a frame that differs in the least
// returns false and is read by the records below, so both agree on every
// frame this one takes. `scratch` holds the members after the candidates as
// an object of their own.
bool read_text_chunk(std::string_view data, FrameInfo& out, std::string& scratch) {
  constexpr std::string_view kHead = R"({"candidates": [{"content": {"parts": [{"text": ")";
  // A finishReason stands inside the candidate and breaks this match, so a chunk taken here
  // carries none and finish_reason stays unset.
  constexpr std::string_view kTail = R"(}],"role": "model"},"index": 0}])";
  if (!data.starts_with(kHead)) return false;
  const std::size_t start = kHead.size() - 1;  // the opening quote
  // The end of the string token: the first quote not taken by an escape.
  std::size_t end = start + 1;
  // A quote ends the string when an even number of backslashes stands right before it. In a\"b"
  // the first quote has one and is skipped, the second has none and ends it; in a\\" the two
  // backslashes are an escaped backslash, so the quote ends it. Counting back stops at the opening
  // quote at the latest.
  for (;;) {
    const void* q = std::memchr(data.data() + end, '"', data.size() - end);
    if (q == nullptr) return false;
    end = static_cast<std::size_t>(static_cast<const char*>(q) - data.data());
    std::size_t backslashes = 0;
    while (data[end - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) break;
    ++end;
  }
  std::string_view rest = data.substr(end + 1);
  if (!rest.starts_with(kTail)) return false;
  rest.remove_prefix(kTail.size());
  std::optional<types::Usage> usage;
  if (rest.starts_with(',')) {
    // The comma gives way to an opening brace: ,"usageMetadata": {…}} becomes {"usageMetadata":
    // {…}}, where the frame's own last brace closes the new object.
    scratch.assign(1, '{');
    scratch.append(rest.substr(1));
    auto members = ::json::from_text<WireTail>(scratch);
    if (!members || members->candidates || members->error || members->response) return false;
    if (members->usage.present) {
      types::Usage u;
      u.input_tokens = static_cast<std::uint32_t>(members->usage.value.prompt.value_or(0) & 0xffffffffu);
      u.output_tokens = static_cast<std::uint32_t>(members->usage.value.candidates.value_or(0) & 0xffffffffu);
      usage = u;
    }
  } else if (rest != "}") {  // the data is trimmed already
    return false;
  }
  // The slice holds both quotes, a complete JSON string token, so the JSON reader resolves the
  // escapes and refuses a malformed string.
  auto text = ::json::read_text(data.substr(start, end + 1 - start), ::json::text);
  if (!text) return false;
  // The result is written after the last check, so a false return leaves out as it was.
  if (!text->empty()) out.parts.push_back(PartInfo{false, std::move(*text), {}, {}, {}});
  out.usage = usage;
  return true;
}

bool read_fast(std::string_view data, FrameInfo& out, std::string& scratch) {
  if (read_text_chunk(data, out, scratch)) return true;
  out.clear();
  auto frame = ::json::from_text<WireFrame>(data);
  if (!frame) return false;
  // A response member makes the root's own candidates, usage and error irrelevant, even when they
  // are present too.
  if (frame->response.present) {
    // A null "response" is the root all the same: nothing in it.
    if (frame->response.null) return true;
    take_wire(frame->response.value.candidates, frame->response.value.usage, frame->response.value.error, out);
    return true;
  }
  take_wire(frame->candidates, frame->usage, frame->error, out);
  return true;
}

// ---- any frame, through a JSON value ----

void read_value(const nlohmann::json& value, FrameInfo& out) {
  const nlohmann::json* root = &value;
  // A null or otherwise non-object response becomes the root as well; each lookup below then finds
  // nothing and the frame stays empty.
  if (const nlohmann::json* wrapped = member(*root, "response")) root = wrapped;
  if (const nlohmann::json* error = member(*root, "error")) {
    // Copied because the parsed value ends with its block in ingest_frame, before the error is
    // turned into an ApiError.
    out.error_storage = *error;
    out.error = &out.error_storage;
    return;
  }
  const nlohmann::json* candidates = member(*root, "candidates");
  if (candidates != nullptr && candidates->is_array() && !candidates->empty()) {
    const nlohmann::json& candidate = candidates->front();
    const nlohmann::json* content = member(candidate, "content");
    const nlohmann::json* parts = content != nullptr ? member(*content, "parts") : nullptr;
    if (parts != nullptr && parts->is_array()) {
      for (const nlohmann::json& part : *parts) {
        if (const std::string* text = string_member(part, "text")) {
          if (!text->empty()) out.parts.push_back(PartInfo{false, *text, {}, {}, {}});
          continue;
        }
        const nlohmann::json* call = member(part, "functionCall");
        if (call == nullptr) continue;
        std::optional<std::string> signature;
        if (const std::string* sig = string_member(part, "thoughtSignature")) signature = *sig;
        out.parts.push_back(call_part(*call, std::move(signature)));
      }
    }
    if (const std::string* reason = string_member(candidate, "finishReason")) out.finish_reason = *reason;
  }
  if (const nlohmann::json* usage = member(*root, "usageMetadata")) out.usage = usage_from(*usage);
}

}  // namespace

std::expected<std::vector<StreamEvent>, ApiError> StreamState::ingest_frame(std::string_view data) {
  std::vector<StreamEvent> events;
  // These leave the state untouched, so a "[DONE]" neither starts a message nor counts as a finish
  // reason.
  if (data.empty() || data == "[DONE]") return events;
  FrameInfo frame(parts_);
  if (!read_fast(data, frame, scratch_)) {
    frame.clear();
    auto parsed = ::json::parse(data);
    if (!parsed) {
      return std::unexpected(
          ApiError::json_deserialize("Gemini", model_, data, error::JsonSourceError{parsed.error().text()}));
    }
    read_value(*parsed, frame);
  }
  // Checked before any state changes: an error in the first frame gives no message_start, and
  // finish then has nothing to close.
  if (frame.error) return std::unexpected(stream_error(*frame.error, data));

  // The first frame that decodes starts the message, even if it holds no parts, only usage for
  // example.
  if (!started_) {
    started_ = true;
    types::MessageResponse start;
    start.type = "message";
    start.role = "assistant";
    start.model = model_;
    events.push_back(StreamEvent{types::MessageStartEvent{std::move(start)}});
  }
  for (PartInfo& part : frame.parts) {
    if (!part.call) {
      // Consecutive text parts share a block, within a frame and across frames. Indices are handed
      // out as blocks open: text, text, call, text gives text block 0, call block 1 and a new text
      // block 2.
      if (!text_open_) {
        text_open_ = true;
        text_index_ = next_index_++;
        events.push_back(StreamEvent{types::ContentBlockStartEvent{text_index_, {OutputContentBlock::Text{}}}});
      }
      events.push_back(StreamEvent{
          types::ContentBlockDeltaEvent{text_index_, {ContentBlockDelta::TextDelta{std::move(part.text)}}}});
      continue;
    }
    saw_function_call_ = true;
    // Blocks must not overlap, so the open text is stopped before the call takes its index. Text
    // after the call opens a new block.
    if (text_open_) {
      text_open_ = false;
      events.push_back(StreamEvent{types::ContentBlockStopEvent{text_index_}});
    }
    const std::uint32_t index = next_index_++;
    // The start carries an empty object as input; the real arguments follow whole in the one
    // delta, already serialised by call_part.
    events.push_back(StreamEvent{types::ContentBlockStartEvent{
        index,
        {OutputContentBlock::ToolUse{tool_use_id(index), std::move(part.name), nlohmann::json::object(),
                                     std::move(part.signature)}}}});
    events.push_back(
        StreamEvent{types::ContentBlockDeltaEvent{index, {ContentBlockDelta::InputJsonDelta{std::move(part.args)}}}});
    events.push_back(StreamEvent{types::ContentBlockStopEvent{index}});
  }
  // A frame without a reason or usage keeps the earlier one. A new usage replaces the old and is
  // not added to it, so the last counts seen are the ones reported.
  if (frame.finish_reason) finish_reason_ = std::move(frame.finish_reason);
  if (frame.usage) usage_ = frame.usage;
  return events;
}

std::vector<StreamEvent> StreamState::finish() {
  std::vector<StreamEvent> events;
  if (finished_) return events;
  finished_ = true;
  if (text_open_) {
    text_open_ = false;
    events.push_back(StreamEvent{types::ContentBlockStopEvent{text_index_}});
  }
  // Without a message_start there must be no message_delta or message_stop either.
  if (!started_) return events;
  // A finish reason of MAX_TOKENS outranks a function call, and a call outranks a normal end. Any
  // other reason, or none, leaves the choice to whether a call was seen.
  std::string stop = saw_function_call_ ? "tool_use" : "end_turn";
  if (finish_reason_ == "MAX_TOKENS") stop = "max_tokens";
  // Members set on a named local: GCC 12 warns (falsely) of an uninitialised
  // optional in the aggregate temporary the braced form builds.
  types::MessageDeltaEvent end;
  end.delta.stop_reason = std::move(stop);
  // Without any usage metadata the message ends with a default usage.
  end.usage = usage_.value_or(types::Usage{});
  events.push_back(StreamEvent{std::move(end)});
  events.push_back(StreamEvent{types::MessageStopEvent{}});
  return events;
}

// Reads the state without changing it, so it can be asked before or after finish. The text of a
// cut-off reply may have been handed out already; this is what tells the caller that it is
// incomplete.
std::optional<ApiError> StreamState::end_error() const {
  if (finish_reason_seen()) return std::nullopt;
  return ApiError(
      error::Http{error::HttpError{error::HttpError::Kind::Body, "gemini stream ended before a finish reason"}});
}

}  // namespace api::providers::gemini
