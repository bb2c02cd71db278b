#include "api/providers/openai_compat_records.h"

#include "json/record.h"

namespace api::providers::openai_compat {

using json::field;

const json::Table<PromptTokensDetails>& PromptTokensDetails::json_table() {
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
  out.input_tokens = u.prompt_tokens > cached ? u.prompt_tokens - cached : 0;
  out.cache_read_input_tokens = cached;
  out.output_tokens = u.completion_tokens;
  out.cost_units = u.cost_units ? u.cost_units : u.quota;
  if (u.cost_currency) {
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
  static const json::Table<ChunkChoice> t{
      "ChunkChoice", field("delta", &ChunkChoice::delta, json::record<ChunkDelta>),
      field("finish_reason", &ChunkChoice::finish_reason, json::text).defaulted()};
  return t;
}

const json::Table<ChatCompletionChunk>& ChatCompletionChunk::json_table() {
  using C = ChatCompletionChunk;
  static const json::Table<C> t{"ChatCompletionChunk", field("id", &C::id, json::text),
                                field("model", &C::model, json::text).defaulted(),
                                field("choices", &C::choices, json::records<ChunkChoice>).defaulted(),
                                field("usage", &C::usage, json::record<OpenAiUsage>).defaulted()};
  return t;
}

const json::Table<ResponseToolFunction>& ResponseToolFunction::json_table() {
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

std::expected<ChatCompletionChunk, std::string> read_chunk(std::string_view text) {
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
