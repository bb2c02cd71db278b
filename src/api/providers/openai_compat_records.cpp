/*
 * Turns the JSON text of chat-completions replies into records and maps their token counts to the
 * provider-neutral usage. Each record names its keys in a static table that the generic JSON
 * reader follows; a key marked defaulted may be missing. Stream chunks try a shorter way first: a
 * hand-written scanner reads the common object form, and text it refuses is read again from the
 * start through the tables. The scanner may accept only what the tables would read to the same
 * value, so a change to a chunk table needs its counterpart in the scanner.
 */
#include "api/providers/openai_compat_records.h"

#include <cstring>

#include "json/record.h"
// The scanner the record reader uses, for the escapes and numbers of the
// fast chunk reader, so that both read them alike.
#include "json/scanner.h"
#include "support/text.h"

namespace api::providers::openai_compat {

using json::field;

const json::Table<PromptTokensDetails>& PromptTokensDetails::json_table() {
  // A function-local static is built once, on the first call, and initialised thread-safely, so
  // the returned reference stays valid for later readers. The other tables here work the same way.
  static const json::Table<PromptTokensDetails> t{
      "PromptTokensDetails", field("cached_tokens", &PromptTokensDetails::cached_tokens, json::u32).defaulted()};
  return t;
}

const json::Table<OpenAiUsage>& OpenAiUsage::json_table() {
  using U = OpenAiUsage;
  static const json::Table<U> t{
      "OpenAiUsage",
      field("prompt_tokens", &U::prompt_tokens, json::u32).defaulted(),
      field("completion_tokens", &U::completion_tokens, json::u32).defaulted(),
      field("prompt_tokens_details", &U::prompt_tokens_details, json::record<PromptTokensDetails>).defaulted(),
      field("cost_units", &U::cost_units, json::u64).defaulted(),
      field("cost_currency", &U::cost_currency, json::text).defaulted(),
      field("quota", &U::quota, json::u64).defaulted()};
  return t;
}

types::Usage to_usage(const OpenAiUsage& u) {
  types::Usage out;
  const std::uint32_t cached = u.prompt_tokens_details ? u.prompt_tokens_details->cached_tokens : 0;
  // With 100 prompt tokens of which 30 are cached, input is 70 and cache reads 30. If a server
  // reports 10 prompt and 12 cached tokens, input is 0; a plain unsigned subtraction would wrap to
  // a huge count.
  out.input_tokens = u.prompt_tokens > cached ? u.prompt_tokens - cached : 0;
  out.cache_read_input_tokens = cached;
  out.output_tokens = u.completion_tokens;
  // Presence decides, not the amount: cost_units of 0 still wins over a quota of 5, and with
  // neither present the cost stays none.
  out.cost_units = u.cost_units ? u.cost_units : u.quota;
  if (u.cost_currency) {
    // A currency the server names is kept whichever field supplied the cost, and even when there
    // is no cost at all.
    out.cost_currency = u.cost_currency;
  } else if (!u.cost_units && u.quota) {
    out.cost_currency = "vask_point";
  }
  return out;
}

const json::Table<DeltaFunction>& DeltaFunction::json_table() {
  static const json::Table<DeltaFunction> t{
      "DeltaFunction", field("name", &DeltaFunction::name, json::text).defaulted(),
      field("arguments", &DeltaFunction::arguments, json::text).defaulted()};
  return t;
}

const json::Table<DeltaToolCall>& DeltaToolCall::json_table() {
  // Everything is defaulted because a call arrives in fragments: later ones usually carry just the
  // index and another piece of the arguments.
  static const json::Table<DeltaToolCall> t{
      "DeltaToolCall", field("index", &DeltaToolCall::index, json::u32).defaulted(),
      field("id", &DeltaToolCall::id, json::text).defaulted(),
      field("function", &DeltaToolCall::function, json::record<DeltaFunction>).defaulted()};
  return t;
}

const json::Table<ChunkDelta>& ChunkDelta::json_table() {
  static const json::Table<ChunkDelta> t{
      "ChunkDelta", field("content", &ChunkDelta::content, json::text).defaulted(),
      field("reasoning_content", &ChunkDelta::reasoning_content, json::text).defaulted(),
      field("tool_calls", &ChunkDelta::tool_calls, json::records<DeltaToolCall>).defaulted()};
  return t;
}

const json::Table<ChunkChoice>& ChunkChoice::json_table() {
  // "delta" is the one required key among the chunk records; ChunkScanner::choice enforces the
  // same rule by hand.
  static const json::Table<ChunkChoice> t{
      "ChunkChoice", field("delta", &ChunkChoice::delta, json::record<ChunkDelta>),
      field("finish_reason", &ChunkChoice::finish_reason, json::text).defaulted()};
  return t;
}

const json::Table<ChatCompletionChunk>& ChatCompletionChunk::json_table() {
  using C = ChatCompletionChunk;
  static const json::Table<C> t{"ChatCompletionChunk", field("id", &C::id, json::text).defaulted(),
                                field("model", &C::model, json::text).defaulted(),
                                field("choices", &C::choices, json::records<ChunkChoice>).defaulted(),
                                field("usage", &C::usage, json::record<OpenAiUsage>).defaulted()};
  return t;
}

const json::Table<ResponseToolFunction>& ResponseToolFunction::json_table() {
  // Unlike the streamed DeltaFunction, a whole reply must carry both name and arguments, as no
  // later piece could supply them.
  static const json::Table<ResponseToolFunction> t{
      "ResponseToolFunction", field("name", &ResponseToolFunction::name, json::text),
      field("arguments", &ResponseToolFunction::arguments, json::text)};
  return t;
}

const json::Table<ResponseToolCall>& ResponseToolCall::json_table() {
  static const json::Table<ResponseToolCall> t{
      "ResponseToolCall", field("id", &ResponseToolCall::id, json::text),
      field("function", &ResponseToolCall::function, json::record<ResponseToolFunction>)};
  return t;
}

const json::Table<ChatMessage>& ChatMessage::json_table() {
  using M = ChatMessage;
  static const json::Table<M> t{"ChatMessage", field("role", &M::role, json::text),
                                field("content", &M::content, json::text).defaulted(),
                                field("reasoning_content", &M::reasoning_content, json::text).defaulted(),
                                field("tool_calls", &M::tool_calls, json::records<ResponseToolCall>).defaulted()};
  return t;
}

const json::Table<ChatChoice>& ChatChoice::json_table() {
  static const json::Table<ChatChoice> t{
      "ChatChoice", field("message", &ChatChoice::message, json::record<ChatMessage>),
      field("finish_reason", &ChatChoice::finish_reason, json::text).defaulted()};
  return t;
}

const json::Table<ChatCompletionResponse>& ChatCompletionResponse::json_table() {
  using R = ChatCompletionResponse;
  // A whole reply must have id, model and choices, which a streamed chunk may omit.
  static const json::Table<R> t{"ChatCompletionResponse", field("id", &R::id, json::text),
                                field("model", &R::model, json::text),
                                field("choices", &R::choices, json::records<ChatChoice>),
                                field("usage", &R::usage, json::record<OpenAiUsage>).defaulted()};
  return t;
}

const json::Table<ErrorBody>& ErrorBody::json_table() {
  static const json::Table<ErrorBody> t{"ErrorBody", field("type", &ErrorBody::type, json::text),
                                        field("message", &ErrorBody::message, json::text)};
  return t;
}

const json::Table<ErrorEnvelope>& ErrorEnvelope::json_table() {
  static const json::Table<ErrorEnvelope> t{"ErrorEnvelope",
                                            field("error", &ErrorEnvelope::error, json::record<ErrorBody>)};
  return t;
}

// ---- the fast chunk reader ----
//
// Nearly every payload of a stream is one small chunk object in the plain
// form servers write. This reader takes that form directly, in one pass and
// without building a JSON value: objects with their keys in any order,
// unknown members skipped, strings with any escapes. Whatever it does not
// take (array forms, a usage object, a repeated field, a wrong type, a
// malformed value) it hands to the general reader, which also gives every
// error, so both agree on every chunk this one accepts.

namespace {

// A cursor i_ moves over the borrowed text s_, which must outlive the scanner; strings are copied
// into the record, so the result does not depend on the text. Each reader returns false at the
// first thing it does not take and leaves the cursor and the output half-way, so a failed scan is
// abandoned, never resumed.
class ChunkScanner {
 public:
  explicit ChunkScanner(std::string_view text) : s_(text) {}

  // Reads into `out`, reusing its storage; false (and `out` unspecified)
  // for anything but the plain form.
  bool chunk(ChatCompletionChunk& out) {
    // One flag for each known key, so that a repeated key ends the scan instead of silently
    // overwriting the first value.
    bool id = false, model = false, choices = false, usage = false;
    // Counts the choices read in this chunk. Elements left from an earlier chunk are overwritten
    // in place, and the vector grows once they run out.
    std::size_t count = 0;
    out.id.reset();
    out.model.reset();
    out.usage.reset();
    const bool ok = object([&](std::string_view key) {
      if (key == "id") return once(id) && optional_string(out.id);
      if (key == "model") return once(model) && optional_string(out.model);
      if (key == "choices") {
        return once(choices) && array([&] {
          if (count == out.choices.size()) out.choices.emplace_back();
          return choice(out.choices[count++]);
        });
      }
      if (key == "usage") return once(usage) && null();  // a usage object goes to the general reader
      // The key alone is enough to refuse, even when its value is null.
      if (key == "error") return false;  // possibly the provider's error: the caller looks closer
      return skip_value(0);
    });
    if (!ok) return false;
    // Cuts off choices left from the previous chunk: after one with two choices, a chunk with one
    // leaves count at 1 and the stale second is dropped. Without a "choices" key count is 0 and
    // the list ends empty.
    out.choices.resize(count);
    // Only whitespace may follow the object; a second value or stray bytes leave the cursor short
    // of the end and refuse the text.
    ws();
    return i_ == s_.size();
  }

 private:
  static bool once(bool& seen) {
    // Callers put this before the value reader in an && chain, so a second occurrence fails before
    // it touches the field, and the general reader then reports the duplicate.
    if (seen) return false;
    seen = true;
    return true;
  }

  bool choice(ChunkChoice& out) {
    bool delta = false, finish = false;
    out.finish_reason.reset();
    // The trailing test of the flag runs after the whole object is read, so "delta" may stand
    // anywhere in it. A missing delta must fail here also because out.delta may still hold the
    // previous chunk's contents; they are cleared only in chunk_delta.
    return object([&](std::string_view key) {
             if (key == "delta") return once(delta) && chunk_delta(out.delta);
             if (key == "finish_reason") return once(finish) && optional_string(out.finish_reason);
             return skip_value(0);
           }) &&
           delta;
  }

  bool chunk_delta(ChunkDelta& out) {
    bool content = false, reasoning = false, calls = false;
    out.content.reset();
    out.reasoning_content.reset();
    out.tool_calls.reset();
    return object([&](std::string_view key) {
      if (key == "content") return once(content) && optional_string(out.content);
      if (key == "reasoning_content") return once(reasoning) && optional_string(out.reasoning_content);
      if (key == "tool_calls") {
        if (!once(calls)) return false;
        // The cursor stands just after the colon, so whitespace has to go before the peek that
        // tells null from a list.
        ws();
        if (peek() == 'n') return null();
        // Starts a new, empty list, so each call is appended default-made. tool_call relies on
        // this: it resets nothing, and an absent index stays 0. An empty array leaves a present
        // but empty list, unlike null.
        out.tool_calls.emplace();
        return array([&] {
          out.tool_calls->emplace_back();
          return tool_call(out.tool_calls->back());
        });
      }
      return skip_value(0);
    });
  }

  bool tool_call(DeltaToolCall& out) {
    bool index = false, id = false, function = false;
    return object([&](std::string_view key) {
      if (key == "index") return once(index) && u32(out.index);
      if (key == "id") return once(id) && optional_string(out.id);
      if (key == "function") {
        // The flags live for one function object; the inner scan finishes before this lambda
        // returns, so capturing them by reference is sound.
        bool name = false, arguments = false;
        return once(function) && object([&](std::string_view k) {
                 if (k == "name") return once(name) && optional_string(out.function.name);
                 if (k == "arguments") return once(arguments) && optional_string(out.function.arguments);
                 return skip_value(0);
               });
      }
      return skip_value(0);
    });
  }

  // ---- the JSON grammar ----

  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool literal(std::string_view word) {
    // Near the end of the text substr gives a shorter view, which cannot match. Only the word
    // itself is checked: in "nullx" the x is left for the enclosing object, array or end check to
    // refuse.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  bool null() {
    ws();
    return literal("null");
  }

  // Calls member(key) with the cursor before each value.
  template <class F>
  bool object(F&& member) {
    ws();
    if (peek() != '{') return false;
    ++i_;
    ws();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    // Holds a decoded key when it has escapes. The key view may point here or into the text, so
    // member may use it only until the next key is read; nested objects have their own scratch.
    std::string scratch;
    for (;;) {
      ws();
      if (peek() != '"') return false;
      ++i_;
      std::string_view key;
      if (!string_view_body(key, scratch)) return false;
      ws();
      if (peek() != ':') return false;
      ++i_;
      if (!member(key)) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        // The loop then insists on a quote, so a comma before the closing brace, as in
        // {"id":"a",}, is refused.
        continue;
      }
      if (peek() != '}') return false;
      ++i_;
      return true;
    }
  }

  template <class F>
  bool array(F&& element) {
    ws();
    if (peek() != '[') return false;
    ++i_;
    ws();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      // Runs straight after a comma too, so a trailing comma brings the element reader to "]",
      // where it fails.
      if (!element()) return false;
      ws();
      if (peek() == ',') {
        ++i_;
        continue;
      }
      if (peek() != ']') return false;
      ++i_;
      return true;
    }
  }

  bool string(std::string& out) {
    ws();
    if (peek() != '"') return false;
    ++i_;
    return string_body(out);
  }
  bool optional_string(std::optional<std::string>& out) {
    ws();
    if (peek() == 'n') {
      out.reset();
      return literal("null");
    }
    // An empty string ends up present with no characters, while null leaves none; stream consumers
    // can tell the two apart.
    if (!out) out.emplace();
    return string(*out);
  }

  // Moves past the bytes a string takes literally (no quote, backslash or
  // control character), eight at a time; true when one of them was not ASCII.
  bool literal_run() {
    // Multiplying kOnes by a byte copies it into all eight lanes. For a quote, 0x22 xor 0x22 is 0,
    // and subtracting 1 borrows to 0xFF, which sets the lane's top bit. For "A", 0x41 xor 0x22 is
    // 0x63; 0x62 masked with ~0x63 is 0, so nothing is flagged. A borrow can wrongly flag a higher
    // lane, but only when a lower one really matched, so the block would stop anyway.
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    bool high = false;
    while (i_ + 8 <= s_.size()) {
      std::uint64_t w;
      // memcpy reads the word at any alignment; the loop condition keeps all eight bytes inside
      // the text.
      std::memcpy(&w, s_.data() + i_, 8);
      const std::uint64_t quote = w ^ (kOnes * '"');
      const std::uint64_t slash = w ^ (kOnes * '\\');
      // A lane is flagged when it is zero after the xor, or below 0x20.
      const std::uint64_t special =
          ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w);
      // Leaves before high is updated, since this block may hold bytes beyond the closing quote
      // that are not part of the string. The byte loop below goes over it again and finds the
      // exact stop.
      if (special & kHigh) break;
      high |= (w & kHigh) != 0;
      i_ += 8;
    }
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      high |= c >= 0x80;
      ++i_;
    }
    return high;
  }

  // After the opening quote, through the closing one: a view into the text
  // when the string has no escape, else the decoded copy in `scratch`.
  bool string_view_body(std::string_view& out, std::string& scratch) {
    const std::size_t start = i_;
    const bool high = literal_run();
    if (i_ < s_.size() && s_[i_] == '"') {
      out = s_.substr(start, i_ - start);
      ++i_;
      // Pure ASCII is already valid UTF-8, so the check is paid for only when a byte of 0x80 or
      // more was passed.
      return !high || support::text::is_valid_utf8(out);
    }
    // The run stopped at a backslash, a control character or the end of the text; go back to the
    // first byte and let string_body decide.
    i_ = start;
    if (!string_body(scratch)) return false;
    out = scratch;
    return true;
  }

  // After the opening quote, through the closing one, escapes decoded by the
  // shared JSON scanner.
  bool string_body(std::string& out) {
    const std::size_t start = i_;
    const bool high = literal_run();
    if (i_ < s_.size() && s_[i_] == '"') {
      const std::string_view text = s_.substr(start, i_ - start);
      ++i_;
      if (high && !support::text::is_valid_utf8(text)) return false;
      out.assign(text);
      return true;
    }
    i_ = start;
    out.clear();
    // The scanner sees only the text from the cursor on, so its index counts from there and is
    // added to i_ rather than assigned.
    json::detail::Scanner scanner(s_.substr(i_));
    if (!scanner.string(out)) return false;
    i_ += scanner.index();
    return true;
  }

  bool number(json::detail::Number& out) {
    json::detail::Scanner scanner(s_.substr(i_));
    if (!scanner.number(out)) return false;
    i_ += scanner.index();
    return true;
  }

  bool u32(std::uint32_t& out) {
    ws();
    json::detail::Number n;
    if (!number(n)) return false;
    const auto* v = std::get_if<std::uint64_t>(&n);
    // Only numbers the scanner holds as unsigned integers pass, so -1 and 1.5 are refused.
    // 4294967295 fits and 4294967296 does not; the check comes before the cast, which would turn
    // the latter into 0.
    if (v == nullptr || *v > 0xFFFFFFFFull) return false;
    out = static_cast<std::uint32_t>(*v);
    return true;
  }

  bool skip_value(int depth) {
    // Bounds the recursion, so deep nesting in an unknown member cannot exhaust the stack here.
    // The outermost skipped value has depth 0, so values at depth 100 still pass and one at 101
    // sends the text to the general reader.
    if (depth > 100) return false;
    ws();
    std::string scratch;
    switch (peek()) {
      case '{': return object([&](std::string_view) { return skip_value(depth + 1); });
      case '[': return array([&] { return skip_value(depth + 1); });
      case '"': {
        ++i_;
        std::string_view ignored;
        // A skipped string is still checked for bad escapes and UTF-8, so a malformed unknown
        // member refuses the chunk.
        return string_view_body(ignored, scratch);
      }
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Also reached at the end of the text, where peek gives -1 and no number can be read.
      default: {
        json::detail::Number n;
        return number(n);
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool read_plain_chunk_into(std::string_view text, ChatCompletionChunk& out) { return ChunkScanner(text).chunk(out); }

std::optional<ChatCompletionChunk> read_plain_chunk(std::string_view text) {
  ChatCompletionChunk out;
  if (!read_plain_chunk_into(text, out)) return std::nullopt;
  return out;
}

std::expected<ChatCompletionChunk, std::string> read_chunk(std::string_view text) {
  // A refusal carries no reason, so the whole text is read again and any error message comes from
  // the general reader. A chunk with an "error" member takes this path too; the table does not
  // know that key and skips it, so success here does not rule out a provider error.
  if (auto plain = read_plain_chunk(text)) return std::move(*plain);
  return json::from_text<ChatCompletionChunk>(text);
}
std::expected<ChatCompletionResponse, std::string> read_chat_completion(std::string_view text) {
  return json::from_text<ChatCompletionResponse>(text);
}
std::expected<ErrorEnvelope, std::string> read_error_envelope(std::string_view text) {
  return json::from_text<ErrorEnvelope>(text);
}
std::expected<OpenAiUsage, std::string> read_usage(std::string_view text) {
  return json::from_text<OpenAiUsage>(text);
}

}  // namespace api::providers::openai_compat
