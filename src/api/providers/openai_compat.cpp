/*
 * Sends message requests to an OpenAI-style endpoint in one of two wire formats and turns the
 * answers into provider-neutral responses or events. Both ways of asking go through send_request,
 * which checks the key, builds and measures the body and leaves retries to the transport. A
 * streamed reply becomes a MessageStream: next_event pulls chunks, a parser and a state matching
 * the format turn them into events, and a queue hands these out one by one. The classes at the end
 * put client and stream behind the general provider interface, built from a resolved credential
 * and base URL.
 */
#include "api/providers/openai_compat.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "api/providers/openai_compat_body.h"
#include "api/providers/openai_compat_reply.h"
#include "api/stream_fold.h"
#include "json/parse.h"
#include "json/write.h"
#include "telemetry/events.h"

namespace api::providers::openai_compat {

using error::ApiError;
using types::MessageRequest;
using types::StreamEvent;

namespace {

// A stream cut short is reported as a failure of the HTTP body, since the request itself had been
// answered.
ApiError ended_early(std::string_view what) {
  return ApiError(error::Http{error::HttpError{error::HttpError::Kind::Body, std::string(what)}});
}

// The error envelope's type and message replace the generic reading; a body
// that is not an envelope carries neither.
void read_envelope_fields(error::Api& api) {
  // Handed to the transport as the reader of error fields, so it relies on api.body being filled
  // before the call. Both fields are overwritten even when the envelope lacks them.
  auto envelope = read_error_envelope(api.body);
  api.error_type = envelope ? envelope->error.type : std::nullopt;
  api.message = envelope ? envelope->error.message : std::nullopt;
}

}  // namespace

std::expected<void, ApiError> validate_api_key(std::string_view api_key) {
  // The length 3 is needed: without it the view would end at the NUL and not search for it. A line
  // break in the key would end the authorization header early. An empty key passes, as it stands
  // for a server that wants none.
  if (api_key.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::unexpected(
        ApiError(error::Configuration{"the OpenAI API key contains a line break or NUL; refusing to send it"}));
  }
  return {};
}

// Follows the causes from the outside in and joins them with " -> ". Exhausted retries recurse
// into the last attempt's error, so a JSON failure inside them gives three links: retries, JSON
// error, parser message. Other kinds end the chain.
std::string format_error_chain(const ApiError& error) {
  std::string out = error.message();
  if (const auto* r = error.get_if<error::RetriesExhausted>(); r && r->last_error) {
    out += " -> " + format_error_chain(*r->last_error);
  } else if (const auto* j = error.get_if<error::Json>()) {
    out += " -> " + j->source.message;
  }
  return out;
}

// ---- the client ----

OpenAiCompatClient OpenAiCompatClient::create(std::string api_key, OpenAiCompatConfig config) {
  // The key is stored unchecked; send_request checks it before use. The base URL and retry policy
  // set here are defaults that the with_ methods replace.
  OpenAiCompatClient c;
  c.api_key_ = std::move(api_key);
  c.config_ = config;
  c.base_url_ = read_base_url(config);
  c.transport_.client = http_transport::build_http_client_or_default();
  c.transport_.retry_policy = http_transport::RetryPolicy{};
  return c;
}

// The with_ methods consume the client they are called on and return it, so they chain on a
// temporary. Any format but OpenAiResponses is stored as OpenAiCompletions, which lets later code
// compare with a single value.
OpenAiCompatClient OpenAiCompatClient::with_format(ApiFormat format) && {
  format_ = format == ApiFormat::OpenAiResponses ? ApiFormat::OpenAiResponses : ApiFormat::OpenAiCompletions;
  return std::move(*this);
}
OpenAiCompatClient OpenAiCompatClient::with_base_url(std::string base_url) && {
  base_url_ = std::move(base_url);
  return std::move(*this);
}
OpenAiCompatClient OpenAiCompatClient::with_retry_policy(http_transport::RetryPolicy policy) && {
  transport_.retry_policy = policy;
  return std::move(*this);
}
OpenAiCompatClient OpenAiCompatClient::with_sleeper(http_transport::HttpTransport::Sleeper sleeper) && {
  transport_.sleeper = std::move(sleeper);
  return std::move(*this);
}
OpenAiCompatClient OpenAiCompatClient::with_diagnostics(http_transport::HttpTransport::LineWriter writer) && {
  transport_.diagnostics = std::move(writer);
  return std::move(*this);
}
// An open stream holds its own copy of the tracer, so a change here reaches only requests and
// streams started afterwards.
void OpenAiCompatClient::set_session_tracer(std::optional<telemetry::SessionTracer> tracer) {
  transport_.tracer = std::move(tracer);
}

nlohmann::json OpenAiCompatClient::build_body(const MessageRequest& request) const {
  if (format_ == ApiFormat::OpenAiResponses) return build_responses_request(request);
  return build_chat_completion_request(request, config_);
}

std::expected<http_transport::HttpRequestResult, ApiError> OpenAiCompatClient::send_request(
    const MessageRequest& request, const std::optional<std::string>& caller_request_id,
    const std::optional<support::AbortSignal>& abort) const {
  // Checked here because both send paths pass through this method, whichever way the client was
  // built.
  if (auto ok = validate_api_key(api_key_); !ok) return std::unexpected(std::move(ok.error()));
  nlohmann::json body = build_body(request);
  http_transport::RetryingRequest retrying;
  // The guard measures the very text that is sent.
  retrying.body = ::json::dump(body);
  // A body of exactly the limit is still sent; one byte more fails here, before the transport is
  // called.
  if (retrying.body.size() > config_.max_request_body_bytes) {
    return std::unexpected(ApiError(error::RequestBodySizeExceeded{
        retrying.body.size(), static_cast<std::size_t>(config_.max_request_body_bytes), config_.provider_name}));
  }
  retrying.url = endpoint_for_format(base_url_, format_);
  retrying.headers = {{"content-type", "application/json"}};
  // A proxy or local server without a key gets no empty "Bearer " header.
  if (!api_key_.empty()) retrying.headers.push_back({"authorization", "Bearer " + api_key_});
  retrying.caller_request_id = caller_request_id;
  retrying.abort = abort;
  retrying.read_error_fields = &read_envelope_fields;
  // The idle limit concerns gaps between pieces of a stream, so a request for a whole reply leaves
  // it at its default.
  if (request.stream) retrying.idle_timeout = request.stream_idle_timeout;
  return transport_.send_with_retry(retrying);
}

std::expected<MessageStream, ApiError> OpenAiCompatClient::stream_message(
    const MessageRequest& request, const std::optional<std::string>& caller_request_id,
    const std::optional<support::AbortSignal>& abort) const {
  if (auto ok = providers::preflight_message_request(request); !ok) return std::unexpected(std::move(ok.error()));
  // The caller's request is const and may not ask for streaming, so the flag is set on a copy.
  MessageRequest streamed = request;
  streamed.stream = true;
  auto sent = send_request(streamed, caller_request_id, abort);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Read before the response is moved into the stream below.
  auto request_id = http_transport::request_id_from_headers(sent->response.headers());
  // Parser and state have to be of the same format: the stream chooses its parser by the type of
  // its state, and std::get would throw on a mixed pair.
  if (format_ == ApiFormat::OpenAiResponses) {
    return MessageStream(std::move(sent->response), ResponsesSseParser{}, ResponsesStreamState(request.model),
                         std::move(request_id), transport_.tracer);
  }
  return MessageStream(std::move(sent->response), OpenAiSseParser(std::string(config_.provider_name), request.model),
                       ChatStreamState(request.model), std::move(request_id), transport_.tracer);
}

std::expected<types::MessageResponse, ApiError> OpenAiCompatClient::send_message(
    const MessageRequest& caller_request, const std::optional<std::string>& trace,
    const std::optional<support::AbortSignal>& abort) const {
  MessageRequest request = caller_request;
  request.stream = false;
  if (auto ok = providers::preflight_message_request(request); !ok) return std::unexpected(std::move(ok.error()));

  // In this format a whole reply is also fetched as a stream and folded into one response. The
  // lambda refers to the local stream, so the folding has to be done before this function returns.
  if (format_ == ApiFormat::OpenAiResponses) {
    request.stream = true;
    auto stream = stream_message(request, trace, abort);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return stream_fold::collect_stream([&] { return stream->next_event(); }, request.model,
                                       stream->provider_request_id());
  }

  auto sent = send_request(request, trace, abort);
  if (!sent) return std::unexpected(std::move(sent.error()));
  const auto provider_request_id = http_transport::request_id_from_headers(sent->response.headers());
  auto text = sent->response.read_to_string();
  if (!text) return std::unexpected(http_transport::from_http_error(text.error()));

  // A server may answer with a success status and still put an error in the body, so this is
  // checked before the text is read as a completion. A null error member counts as none, and text
  // that does not parse is left for read_chat_completion to report.
  if (auto value = ::json::parse(*text); value && value->is_object()) {
    if (auto e = value->find("error"); e != value->end() && !e->is_null()) {
      ApiError failure = error_from_member(*e, *text, "provider returned an error");
      // Copied out so that the request id from the headers can be added. The dereference relies on
      // error_from_member building an error::Api.
      error::Api api = *failure.get_if<error::Api>();
      api.request_id = provider_request_id;
      return std::unexpected(ApiError(std::move(api)));
    }
  }
  auto reply = read_chat_completion(*text);
  if (!reply) {
    return std::unexpected(ApiError::json_deserialize(config_.provider_name, request.model, *text,
                                                      error::JsonSourceError{std::move(reply.error())}));
  }
  // Noted before the reply is moved away: the response holds a plain usage, which cannot show
  // whether the server sent one.
  const bool carried_usage = reply->usage.has_value();
  auto response = normalize_response(request.model, std::move(*reply));
  if (!response) return std::unexpected(std::move(response.error()));
  // An id set from the reply itself wins over the one in the headers.
  if (!response->request_id) response->request_id = provider_request_id;
  // Usage the server did not send is not recorded, so filled-in counts do not enter the telemetry.
  if (carried_usage && transport_.tracer) {
    const types::Usage& u = response->usage;
    transport_.tracer->record_usage_with_cost(response->request_id.value_or("unknown"), u.input_tokens,
                                              u.output_tokens, u.cache_creation_input_tokens,
                                              u.cache_read_input_tokens, u.cost_units, u.cost_currency);
  }
  return std::move(*response);
}

// ---- the stream ----

MessageStream::MessageStream(support::http::Response response, Parser parser, MessageStreamState state,
                             std::optional<std::string> request_id, std::optional<telemetry::SessionTracer> tracer)
    : response_(std::move(response)),
      parser_(std::move(parser)),
      state_(std::move(state)),
      request_id_(std::move(request_id)),
      tracer_(std::move(tracer)) {}

// For chat completions either sign is enough, a finish reason in the state or a [DONE] seen by the
// parser. The end of the connection alone does not count, for either format.
bool MessageStream::provider_finished() const {
  if (const auto* chat = std::get_if<ChatStreamState>(&state_)) {
    return chat->finish_reason_seen() || std::get<OpenAiSseParser>(parser_).done_seen();
  }
  return std::get<ResponsesStreamState>(state_).provider_finished();
}

const std::string& MessageStream::model() const {
  // The spelled-out return type matters: without it the lambda would return a copy, and the
  // reference handed on would dangle.
  return std::visit([](const auto& s) -> const std::string& { return s.model(); }, state_);
}

const std::optional<types::Usage>& MessageStream::usage() const {
  // Returned by reference for the same reason; the result lives in the state and changes as chunks
  // come in.
  return std::visit([](const auto& s) -> const std::optional<types::Usage>& { return s.usage(); }, state_);
}

// Decodes one piece of the body into pending_ and error_. With last set the bytes are ignored and
// the parser gives up what it still holds.
void MessageStream::ingest(std::string_view bytes, bool last) {
  if (auto* chat = std::get_if<ChatStreamState>(&state_)) {
    auto& parser = std::get<OpenAiSseParser>(parser_);
    ChatSseBatch batch = last ? parser.finish() : parser.push(bytes);
    // Chunks decoded before a failure are queued even when the batch also carries an error;
    // next_event empties the queue before it reports the error.
    for (auto& chunk : batch.chunks) {
      ++sse_events_read_;
      // Emptied for each chunk, since it still holds the moved-from events of the one before; its
      // capacity is kept.
      scratch_.clear();
      chat->ingest_chunk(chunk, scratch_);
      for (auto& e : scratch_) pending_.push_back(std::move(e));
    }
    if (batch.error) error_ = std::move(batch.error);
    return;
  }
  auto& responses = std::get<ResponsesStreamState>(state_);
  auto& parser = std::get<ResponsesSseParser>(parser_);
  for (const auto& frame : last ? parser.finish() : parser.push(bytes)) {
    // Counted before decoding, so the frame that fails is part of the number reported.
    ++sse_events_read_;
    auto events = responses.ingest_frame(frame);
    if (!events) {
      error_ = std::move(events.error());
      return;  // the frames after it are dropped
    }
    for (auto& e : *events) pending_.push_back(std::move(e));
  }
}

void MessageStream::record_usage_once() {
  if (usage_recorded_) return;
  // Set before the checks, so a call that finds no usage or no tracer also uses up the one
  // attempt.
  usage_recorded_ = true;
  if (!usage() || !tracer_) return;
  const types::Usage& u = *usage();
  tracer_->record_usage_with_cost(request_id_.value_or("unknown"), u.input_tokens, u.output_tokens,
                                  u.cache_creation_input_tokens, u.cache_read_input_tokens, u.cost_units,
                                  u.cost_currency);
}

// Describes the stream as it stands at the failure: the counters, and whether usage or a sign of
// the end had been seen by then.
void MessageStream::record_stream_error(const ApiError& error) const {
  if (!tracer_) return;
  telemetry::StreamErrorInfo info;
  info.request_id = request_id_.value_or("unknown");
  info.model = model();
  info.chunks_read = chunks_read_;
  info.sse_events_read = sse_events_read_;
  info.usage_seen = usage().has_value();
  info.stream_finished = provider_finished();
  info.error_message = error.message();
  info.error_chain = format_error_chain(error);
  tracer_->record_stream_error(info);
}

// Each turn of the loop either returns or moves the stream one step on, and the order of the tests
// is the contract: queued events first, then an error, then the end. Three events followed by a
// broken frame in one chunk thus give three events and then the error. A chunk may complete no
// event, in which case the loop simply reads on.
std::expected<std::optional<StreamEvent>, ApiError> MessageStream::next_event() {
  for (;;) {
    if (!pending_.empty()) {
      StreamEvent event = std::move(pending_.front());
      pending_.pop_front();
      return event;
    }
    // The error is copied and kept, so later calls return it again and do not touch the response.
    if (error_) return std::unexpected(*error_);
    if (finished_) return std::optional<StreamEvent>();
    // Reached once, when the body has ended and its last events are handed out. The response is
    // released here, before the closing events are returned.
    if (done_) {
      finished_ = true;
      response_.reset();
      if (!provider_finished()) {
        // With finished_ already true, it is the error test coming first that makes the next turn
        // report a failure and not a normal end.
        error_ = ended_early(std::holds_alternative<ChatStreamState>(state_)
                                 ? "chat completions stream ended before a finish reason or [DONE]"
                                 : "responses stream ended before response.completed");
        continue;
      }
      // The closing events go through the queue like others, and only once it is empty does
      // finished_ give the empty result.
      auto closing = std::visit([](auto& s) { return s.finish(); }, state_);
      for (auto& e : closing) pending_.push_back(std::move(e));
      record_usage_once();
      continue;
    }
    // The response is still held here: it is released only after done_ is set, and the test above
    // keeps such a stream from getting this far.
    auto chunk = response_->next_chunk();
    if (!chunk) {
      ApiError failure = http_transport::from_http_error(chunk.error());
      record_stream_error(failure);
      error_ = std::move(failure);
      continue;
    }
    if (!*chunk) {
      // Set before the last ingest, so the next turns hand out what that yields, then an error if
      // there was one, and only then close the message.
      done_ = true;
      ingest({}, true);  // what the parser still holds is the last event
      continue;
    }
    ++chunks_read_;
    ingest(**chunk, false);
  }
}

// ---- behind the provider seam ----

namespace {

// Owns the stream, so dropping this object drops the stream and the response it may still hold.
class OpenAiCompatStream final : public provider::ProviderStream {
 public:
  explicit OpenAiCompatStream(MessageStream stream) : stream_(std::move(stream)) {}
  std::expected<std::optional<StreamEvent>, ApiError> next_event() override { return stream_.next_event(); }
  std::optional<std::string> provider_request_id() const override { return stream_.provider_request_id(); }

 private:
  MessageStream stream_;
};

// Passes calls on to the client unchanged; its own work is to wrap a started stream in the
// interface type. The stream takes over the response and a copy of the tracer, so it holds no
// reference to this provider.
class OpenAiCompatProvider final : public provider::Provider {
 public:
  explicit OpenAiCompatProvider(OpenAiCompatClient client) : client_(std::move(client)) {}

  std::expected<std::unique_ptr<provider::ProviderStream>, ApiError> stream_message(
      const MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort) override {
    auto stream = client_.stream_message(request, request_id, abort);
    if (!stream) return std::unexpected(std::move(stream.error()));
    return std::make_unique<OpenAiCompatStream>(std::move(*stream));
  }
  std::expected<types::MessageResponse, ApiError> send_message(
      const MessageRequest& request, const std::optional<std::string>& request_id,
      const std::optional<support::AbortSignal>& abort) override {
    return client_.send_message(request, request_id, abort);
  }

  const OpenAiCompatClient& client() const { return client_; }

 private:
  OpenAiCompatClient client_;
};

}  // namespace

// Reduces the credential to a single key string, since an API key and a token are sent the same
// way. A credential of a kind not named here leaves the key empty, and requests then go out
// without an authorization header.
std::expected<OpenAiCompatClient, ApiError> client_from_resolved(const ResolvedProvider& resolved) {
  std::string key;
  const auto& credential = resolved.credential.value;
  if (const auto* k = std::get_if<Credential::ApiKey>(&credential)) {
    key = k->key;
  } else if (const auto* t = std::get_if<Credential::Token>(&credential)) {
    key = t->token;
  } else if (std::holds_alternative<Credential::AuthFile>(credential)) {
    return std::unexpected(
        ApiError(error::Configuration{"auth file credential not supported for OpenAI-compat providers"}));
  }
  // Checked already here so that a malformed key fails when the client is made and not at its
  // first request.
  if (auto ok = validate_api_key(key); !ok) return std::unexpected(std::move(ok.error()));
  // The resolved base URL replaces the one create reads from the configuration.
  return OpenAiCompatClient::create(std::move(key), OpenAiCompatConfig::openai())
      .with_format(resolved.api_format)
      .with_base_url(resolved.base_url);
}

std::expected<std::unique_ptr<provider::Provider>, ApiError> make_provider(const ResolvedProvider& resolved,
                                                                           provider::ProviderOptions options) {
  auto client = client_from_resolved(resolved);
  if (!client) return std::unexpected(std::move(client.error()));
  // A tracer is set only if one was given; otherwise the client keeps what it has.
  if (options.tracer) client->set_session_tracer(std::move(options.tracer));
  return std::make_unique<OpenAiCompatProvider>(std::move(*client));
}

// Null when the provider is of another kind. The client belongs to the provider, so the pointer
// must not outlive it.
const OpenAiCompatClient* client_of(const provider::Provider& p) {
  const auto* openai = dynamic_cast<const OpenAiCompatProvider*>(&p);
  return openai ? &openai->client() : nullptr;
}

}  // namespace api::providers::openai_compat
