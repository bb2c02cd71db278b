/*
 * Carries one session/prompt request from its content blocks to its answer. The handler reads the
 * blocks, takes the session's place in line and starts a task; the task puts the blocking turn
 * body on the connection's pool and runs the forwarding loop itself. Body and loop meet in a
 * shared TurnChannels: the observer queues session updates, while the two bridges queue permission
 * requests and questions and block until the loop hands back the client's answer. The loop ends
 * once the body is done and nothing is queued, and its result then answers the prompt.
 */
#include "runtime/acp/prompt_turn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <cstdlib>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "support/text.h"

namespace runtime::acp_sdk_server {

using permissions::PermissionPromptDecision;
using permissions::QuestionPromptAnswer;

// ---- content, answer, error text ----

namespace {

// A missing member and one that is not a string both read as empty, so callers have one case to
// handle.
std::string string_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A resource link, named for the model: it can read the resource through
// its tools when it needs it.
std::string resource_link_line(const nlohmann::json& block) {
  const std::string uri = string_member(block, "uri");
  std::string name = string_member(block, "name");
  const std::string mime = string_member(block, "mimeType");
  // Without a name the uri stands in for it and appears twice, once as the name and once in angle
  // brackets.
  std::string line = "[Resource link: " + (name.empty() ? uri : name);
  line += " <" + uri + ">";
  if (!mime.empty()) line += " (" + mime + ")";
  line += "]";
  return line;
}

// An embedded resource: its text after its uri, or one line saying why its
// content is missing.
std::string embedded_resource_text(const nlohmann::json& block) {
  auto resource = block.find("resource");
  if (resource == block.end() || !resource->is_object()) return "[Embedded resource without content: left out]";
  const std::string uri = string_member(*resource, "uri");
  const std::string mime = string_member(*resource, "mimeType");
  // Text wins when a resource carries both text and a blob.
  if (auto text = resource->find("text"); text != resource->end() && text->is_string()) {
    return "[Resource: " + uri + "]\n" + text->get<std::string>();
  }
  std::string line = "[Resource " + uri;
  if (auto blob = resource->find("blob"); blob != resource->end() && blob->is_string()) {
    // Base64: three bytes for every four characters, less the padding.
    const std::string& data = blob->get_ref<const std::string&>();
    // Eight characters ending in "==" give 8 / 4 * 3 = 6, less 2, so 4 bytes. The count holds for
    // padded base64, whose length is a multiple of four.
    std::size_t bytes = data.size() / 4 * 3;
    if (data.ends_with("==")) bytes -= 2;
    else if (data.ends_with("=")) bytes -= 1;
    line += " (" + (mime.empty() ? std::string("binary") : mime) + ", " + std::to_string(bytes) + " bytes)";
  }
  // Also closes the line when there was no blob, and then no type or size is given.
  return line + ": binary content velq cannot read, left out]";
}

}  // namespace

// Blocks of an unknown type or with missing members are skipped without an error; the call fails
// only when nothing usable remains. Texts keep their order and are joined by line breaks, while
// images go to a list of their own, so their place among the texts is not kept.
std::expected<PromptContent, AcpError> extract_content_from_blocks(const nlohmann::json& blocks) {
  std::vector<std::string> texts;
  PromptContent content;
  if (blocks.is_array()) {
    for (const auto& block : blocks) {
      if (!block.is_object()) continue;
      auto type = block.find("type");
      if (type == block.end() || !type->is_string()) continue;
      if (*type == "text") {
        auto text = block.find("text");
        if (text == block.end() || !text->is_string()) continue;
        // Text made only of white space counts as no text, so a prompt of blanks alone is refused
        // below.
        auto trimmed = support::text::trim_unicode_ws(text->get_ref<const std::string&>());
        if (!trimmed.empty()) texts.emplace_back(trimmed);
      } else if (*type == "image") {
        auto data = block.find("data");
        if (data == block.end() || !data->is_string()) continue;
        const std::string& base64 = data->get_ref<const std::string&>();
        std::string mime;
        if (auto m = block.find("mimeType"); m != block.end() && m->is_string()) mime = *m;
        // A type the client names is taken as it is. Only a missing or empty one is worked out,
        // from the encoded text itself, without decoding the image.
        if (mime.empty()) {
          // The type read from the data's first bytes, PNG when unknown.
          if (base64.starts_with("/9j/")) mime = "image/jpeg";
          else if (base64.starts_with("R0lGO")) mime = "image/gif";
          else if (base64.starts_with("UklGR")) mime = "image/webp";
          else mime = "image/png";
        }
        content.images.push_back(PromptImage{base64, std::move(mime)});
      } else if (*type == "resource_link") {
        // The protocol's baseline beside text: never dropped unsaid.
        texts.push_back(resource_link_line(block));
      } else if (*type == "resource") {
        texts.push_back(embedded_resource_text(block));
      } else if (*type == "audio") {
        std::string mime = string_member(block, "mimeType");
        texts.push_back("[Audio" + (mime.empty() ? std::string() : " (" + mime + ")") +
                        ": velq cannot use audio, left out]");
      }
    }
  }
  // One image is enough. The lines written for links, resources and audio count as text, so a
  // prompt holding only audio still reaches the model as its notice.
  if (texts.empty() && content.images.empty()) {
    return std::unexpected(
        AcpError::invalid_params("prompt must include at least one non-empty text or image content block"));
  }
  // The break goes between texts only: "a" and "b" become "a\nb".
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) content.text += '\n';
    content.text += texts[i];
  }
  return content;
}

namespace {

// Keeps the member in the object with a null, so the client can tell an unknown count from zero.
nlohmann::json number_or_null(const std::optional<std::uint64_t>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// The token counts are always present, as null when unknown; the cost members and the cumulative
// block appear only when there is something to report.
nlohmann::json velloq_meta_from_prompt_usage(const PromptUsage& usage) {
  // nlohmann's object is a std::map: members come out in byte order.
  nlohmann::json meta = nlohmann::json::object();
  meta["contextWindowTokens"] = number_or_null(usage.context_window_tokens);
  meta["estimatedSessionTokens"] = number_or_null(usage.estimated_session_tokens);
  if (usage.cost_units) meta["costUnits"] = *usage.cost_units;
  if (usage.cost_in_points) meta["costCurrency"] = "vask_point";
  if (usage.cumulative) {
    const auto& c = *usage.cumulative;
    meta["cumulativeUsage"] = {{"inputTokens", c.input_tokens},
                               {"outputTokens", c.output_tokens},
                               {"totalTokens", c.total_tokens},
                               {"cachedReadTokens", number_or_null(c.cached_read_tokens)},
                               {"cachedWriteTokens", number_or_null(c.cached_write_tokens)}};
  }
  return meta;
}

// Without usage the answer holds the stop reason alone.
nlohmann::json prompt_response(const PromptOutcome& outcome) {
  nlohmann::json response = {{"stopReason", to_string(outcome.stop_reason)}};
  if (!outcome.usage) return response;
  const PromptUsage& usage = *outcome.usage;
  nlohmann::json tokens = {{"totalTokens", usage.total_tokens},
                           {"inputTokens", usage.input_tokens},
                           {"outputTokens", usage.output_tokens}};
  // An unknown cache count is left out here, while the cumulative block under _meta writes null
  // for one.
  if (usage.cached_read_tokens) tokens["cachedReadTokens"] = *usage.cached_read_tokens;
  if (usage.cached_write_tokens) tokens["cachedWriteTokens"] = *usage.cached_write_tokens;
  response["usage"] = std::move(tokens);
  // Figures outside the plain token counts travel under the agent's own key in _meta, apart from
  // the usage member.
  response["_meta"] = {{"velloq", velloq_meta_from_prompt_usage(usage)}};
  return response;
}

namespace {

// The text as the JSON object it holds; none for anything else.
std::optional<nlohmann::json> json_object_in(std::string_view text) {
  // With exceptions turned off, bad text gives a discarded value instead of a throw.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  // Valid JSON that is not an object, such as 42 or [1], is turned down too.
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

}  // namespace

// Input that is not a JSON object leaves the call without a rawInput member.
void set_raw_input(nlohmann::json& call, std::string_view input) {
  if (auto object = json_object_in(input)) call["rawInput"] = std::move(*object);
}

// Fills exactly one of two members: {"ok":true} becomes rawOutput, while plain text such as done
// becomes a content entry of type text.
void set_raw_output(nlohmann::json& call, std::string_view output) {
  if (auto object = json_object_in(output)) {
    call["rawOutput"] = std::move(*object);
    return;
  }
  // Tool output can hold arbitrary bytes, and a JSON string needs valid UTF-8, hence the lossy
  // conversion.
  call["content"] = nlohmann::json::array(
      {{{"type", "content"}, {"content", {{"type", "text"}, {"text", support::text::to_utf8_lossy(output)}}}}});
}

// The envelope is fixed text; the session id goes through write_string, so quotes or control
// characters in it are escaped.
std::string session_update_message(std::string_view session_id, const nlohmann::json& update) {
  std::string out = R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)";
  jsonrpc::write_string(out, session_id);
  out += R"(,"update":)";
  jsonrpc::write_value(out, update);
  out += "}}";
  return out;
}

std::string chunk_update_message(std::string_view session_id, std::string_view kind, std::string_view text) {
  std::string out;
  // Only a first guess at the size; escaped characters can make the text longer, and the string
  // then grows.
  out.reserve(text.size() + session_id.size() + 140);
  append_chunk_update_message(out, session_id, kind, text);
  return out;
}

// Appends without clearing `out`, which lets push_chunk write straight into the waiting queue. The
// text is the complete message without its final newline.
void append_chunk_update_message(std::string& out, std::string_view session_id, std::string_view kind,
                                 std::string_view text) {
  // Keys in byte order, as the JSON value would write them.
  out += R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":)";
  jsonrpc::write_string(out, session_id);
  out += R"(,"update":{"content":{"text":)";
  jsonrpc::write_string(out, text);
  out += R"(,"type":"text"},"sessionUpdate":)";
  jsonrpc::write_string(out, kind);
  out += "}}}";
}

// ---- channels ----

template <class F>
bool TurnChannels::update(F&& f) {
  {
    std::lock_guard lock(mutex);
    // A callback that returns false has changed nothing, so nobody is woken. The notify comes
    // after the unlock, so that a woken thread does not run straight into a held mutex.
    if (!f(state)) return false;
  }
  cv.notify_all();
  return true;
}

// `write` runs under the lock and appends to the shared queue, so it must neither block nor call
// another method of this class that locks. The newline is added here because the loop passes the
// queue to write_lines as it stands.
template <class F>
bool TurnChannels::append_notification(F&& write) {
  bool was_empty = false;
  {
    std::lock_guard lock(mutex);
    // False means the loop has ended and the message was dropped.
    if (state.reader_gone) return false;
    // Read before the write: afterwards the queue is never empty and nobody would be woken.
    was_empty = state.notifications.empty();
    write(state.notifications);
    state.notifications += '\n';
  }
  // The loop takes the whole queue when it wakes: only the first of a run
  // of updates needs to wake it.
  if (was_empty) cv.notify_all();
  return true;
}

// The message must be one line of JSON without a newline of its own.
bool TurnChannels::push_notification(std::string_view message) {
  return append_notification([&](std::string& out) { out += message; });
}

bool TurnChannels::push_chunk(std::string_view session_id, std::string_view kind, std::string_view text) {
  // A delta is written where it waits: no message of its own to allocate.
  return append_notification(
      [&](std::string& out) { append_chunk_update_message(out, session_id, kind, text); });
}

// False means that the loop is gone and no reply will ever come, so the caller must not wait for
// one. Otherwise the item is queued and the loop woken.
bool TurnChannels::push_permission(PermissionItem item) {
  return update([&](State& s) {
    if (s.reader_gone) return false;
    s.permissions.push_back(std::move(item));
    return true;
  });
}

// The same contract as push_permission: after false there is no answer to wait for.
bool TurnChannels::push_question(QuestionItem item) {
  return update([&](State& s) {
    if (s.reader_gone) return false;
    s.questions.push_back(std::move(item));
    return true;
  });
}

// Wakes nobody, since the forwarding loop does not wait on this list. It exists so that a tool
// name can be turned back into a call id.
void TurnChannels::open_call(std::string_view id, std::string_view name) {
  std::lock_guard lock(mutex);
  state.open_calls.emplace_back(std::string(id), std::string(name));
}

void TurnChannels::close_call(std::string_view id) {
  std::lock_guard lock(mutex);
  std::erase_if(state.open_calls, [&](const auto& call) { return call.first == id; });
}

// With several calls of one tool open, the one opened first is found until it closes. An empty
// string means that none is open.
std::string TurnChannels::open_call_id(std::string_view tool_name) {
  std::lock_guard lock(mutex);
  for (const auto& [id, name] : state.open_calls)
    if (name == tool_name) return id;
  return {};
}

void TurnChannels::close_notifications() {
  // The assignment yields true, which makes update wake the waiters.
  update([](State& s) { return s.notifications_closed = true; });
}
void TurnChannels::close_permissions() {
  update([](State& s) { return s.permissions_closed = true; });
}
void TurnChannels::close_questions() {
  update([](State& s) { return s.questions_closed = true; });
}
// Result and flag change under one lock, so a loop that sees body_done can take the result at
// once. This has to be the body's last word: the loop may leave as soon as it has seen the flag.
void TurnChannels::finish_body(std::expected<PromptOutcome, AcpError> result) {
  update([&](State& s) {
    s.result = std::move(result);
    return s.body_done = true;
  });
}

// ---- bridges ----

SdkSessionObserver::SdkSessionObserver(std::string session_id, std::shared_ptr<TurnChannels> channels)
    : session_id_(std::move(session_id)), channels_(std::move(channels)) {}

// The channels are shared, so closing them here works even if the forwarding loop has already
// gone.
SdkSessionObserver::~SdkSessionObserver() { channels_->close_notifications(); }

// Whether the update was taken is ignored: one that comes after the loop has ended is dropped, and
// the turn does not fail for it.
void SdkSessionObserver::push(const nlohmann::json& update) {
  (void)channels_->push_notification(session_update_message(session_id_, update));
}

// Deltas take the shorter way through push_chunk, which builds no JSON value for them.
void SdkSessionObserver::push_text(std::string_view kind, std::string_view text) {
  (void)channels_->push_chunk(session_id_, kind, text);
}

void SdkSessionObserver::on_thinking_delta(std::string_view text) { push_text("agent_thought_chunk", text); }

void SdkSessionObserver::on_text_delta(std::string_view text) { push_text("agent_message_chunk", text); }

void SdkSessionObserver::on_tool_use(std::string_view id, std::string_view name, std::string_view input) {
  // Recorded before the update is queued, so that a permission request or progress line that names
  // only the tool can be tied to this call's id.
  channels_->open_call(id, name);
  nlohmann::json call = {
      {"sessionUpdate", "tool_call"}, {"toolCallId", id}, {"title", name}, {"status", "in_progress"}};
  set_raw_input(call, input);
  push(call);
}

void SdkSessionObserver::on_tool_result(std::string_view tool_use_id, std::string_view, std::string_view output,
                                        bool is_error) {
  // Closed before the final update is queued, so progress that comes later no longer finds this
  // call and does not set it back to in_progress.
  channels_->close_call(tool_use_id);
  nlohmann::json update = {{"sessionUpdate", "tool_call_update"},
                           {"toolCallId", tool_use_id},
                           {"status", is_error ? "failed" : "completed"}};
  set_raw_output(update, output);
  push(update);
}

// Progress carries only the tool's name, so the id is looked up among the open calls. A line for a
// tool with no open call is dropped.
void SdkSessionObserver::on_tool_progress(std::string_view tool_name, std::string_view line) {
  const std::string id = channels_->open_call_id(tool_name);
  if (id.empty()) return;
  push({{"sessionUpdate", "tool_call_update"},
        {"toolCallId", id},
        {"status", "in_progress"},
        {"content", nlohmann::json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", line}}}}})}});
}

AcpPermissionBridge::AcpPermissionBridge(std::shared_ptr<TurnChannels> channels) : channels_(std::move(channels)) {}

AcpPermissionBridge::~AcpPermissionBridge() { channels_->close_permissions(); }

// Blocks the turn body's thread until the forwarding loop has an answer. The open call's id goes
// along so the client can show the prompt on that call's card; it is empty when no call of this
// tool is open.
PermissionPromptDecision AcpPermissionBridge::decide(const permissions::PermissionRequest& request) {
  // Shared, because this thread waits on it while the queued item carries it to the loop's thread.
  auto reply = std::make_shared<OneShot<PermissionPromptDecision>>();
  // The push has to succeed before the wait below: a refused item is never answered, and the body
  // would hang.
  if (!channels_->push_permission(PermissionItem{request, channels_->open_call_id(request.tool_name), reply})) {
    return PermissionPromptDecision::deny("permission bridge closed");
  }
  // The forwarding loop answers every item it takes, and takes every item
  // before it ends.
  return reply->wait();
}

AcpQuestionBridge::AcpQuestionBridge(std::shared_ptr<TurnChannels> channels) : channels_(std::move(channels)) {}

AcpQuestionBridge::~AcpQuestionBridge() { channels_->close_questions(); }

// Works as decide does, but makes its own "ask-" id, which serves both as the id of the message to
// the client and as the toolCallId inside it.
QuestionResult AcpQuestionBridge::ask(const permissions::QuestionPromptRequest& request) {
  auto reply = std::make_shared<OneShot<QuestionResult>>();
  if (!channels_->push_question(QuestionItem{agent_call_id("ask-"), request, reply})) {
    return std::unexpected("question bridge closed");
  }
  return reply->wait();
}

// ---- requests to the client ----

std::string agent_call_id(std::string_view prefix) {
  // The id is the prefix and 32 hex digits of the time in nanoseconds. A count of 255 gives the
  // prefix, sixteen zeros and then 00000000000000ff.
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0 rather than a negative number turned into a huge one.
  auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // The 128-bit number's upper half is 0 for any time this clock can show.
  return fmt::format("{}{:016x}{:016x}", prefix, 0, static_cast<std::uint64_t>(ns));
}

nlohmann::json build_acp_permission_request(const std::string& session_id,
                                            const permissions::PermissionRequest& request,
                                            const std::string& tool_call_id) {
  nlohmann::json options = nlohmann::json::array();
  // These ids come back in the client's answer: ask_permission compares the two "always" ids and
  // map_permission_response the two "allow" ids, so a change here must be made there as well. Each
  // id doubles as the option's kind.
  for (const auto& [id, name] : {std::pair{"allow_once", "Allow Once"}, std::pair{"allow_always", "Allow Always"},
                                 std::pair{"reject_once", "Reject Once"}, std::pair{"reject_always", "Reject Always"}}) {
    options.push_back({{"optionId", id}, {"name", name}, {"kind", id}});
  }
  nlohmann::json call = {{"toolCallId", tool_call_id}, {"title", request.tool_name}, {"status", "in_progress"}};
  set_raw_input(call, request.input);
  return {{"sessionId", session_id}, {"toolCall", std::move(call)}, {"options", std::move(options)}};
}

// Two layers tell three cases apart: an error for a malformed answer, an empty optional for a
// cancelled prompt, and a string for the chosen option.
// {"outcome":{"outcome":"selected","optionId":"allow_once"}} gives "allow_once".
std::expected<std::optional<std::string>, std::string> read_permission_outcome(const nlohmann::json& result) {
  if (!result.is_object()) return std::unexpected("permission response is not an object");
  auto outcome = result.find("outcome");
  if (outcome == result.end() || !outcome->is_object()) return std::unexpected("missing field `outcome`");
  auto tag = outcome->find("outcome");
  if (tag == outcome->end() || !tag->is_string()) return std::unexpected("missing field `outcome`");
  if (*tag == "cancelled") return std::optional<std::string>();
  if (*tag == "selected") {
    auto id = outcome->find("optionId");
    if (id == outcome->end() || !id->is_string()) return std::unexpected("missing field `optionId`");
    return std::optional<std::string>(id->get<std::string>());
  }
  return std::unexpected("unknown variant `" + tag->get<std::string>() + "`, expected `cancelled` or `selected`");
}

// Only the two allow ids grant anything. A cancelled prompt and an id that was never offered are
// both refusals; "reject_once" gives the reason "user selected: reject_once".
PermissionPromptDecision map_permission_response(const std::optional<std::string>& option_id) {
  if (!option_id) return PermissionPromptDecision::deny("user cancelled permission prompt");
  if (*option_id == "allow_once" || *option_id == "allow_always") return PermissionPromptDecision::allow();
  return PermissionPromptDecision::deny("user selected: " + *option_id);
}

namespace {

std::string_view kind_name(permissions::QuestionKind kind) {
  switch (kind) {
    case permissions::QuestionKind::SingleSelect: return "single_select";
    case permissions::QuestionKind::MultiSelect: return "multi_select";
    case permissions::QuestionKind::Text: return "text";
    case permissions::QuestionKind::Boolean: return "boolean";
  }
  // Reached only by a value outside the enumeration, which is then shown as a single choice.
  return "single_select";
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// One answer as the client sends it; `label` may be missing, `id` and `value` may not.
struct AnswerPayload {
  std::string id;
  std::string value;
  std::optional<std::string> label;
  static const ::json::Table<AnswerPayload>& json_table() {
    using R = AnswerPayload;
    // Built at the first call and shared from then on; initialising a local static is thread-safe
    // in C++.
    static const ::json::Table<R> table{"AcpAskUserQuestionAnswerPayload", ::json::field("id", &R::id, ::json::text),
                                        ::json::field("value", &R::value, ::json::text),
                                        ::json::field("label", &R::label, ::json::text).defaulted()};
    return table;
  }
};

// The client's whole reply. `answers` is not marked as defaulted, so a reply without it fails to
// read.
struct ResponsePayload {
  std::vector<AnswerPayload> answers;
  static const ::json::Table<ResponsePayload>& json_table() {
    using R = ResponsePayload;
    static const ::json::Table<R> table{"AcpAskUserQuestionResponsePayload",
                                        ::json::field("answers", &R::answers, ::json::records<AnswerPayload>)};
    return table;
  }
};

}  // namespace

nlohmann::json build_ask_user_question_payload(const std::string& session_id, const std::string& call_id,
                                               const permissions::QuestionPromptRequest& request) {
  nlohmann::json questions = nlohmann::json::array();
  for (const auto& field : request.fields) {
    nlohmann::json options = nlohmann::json::array();
    for (const auto& option : field.options) {
      nlohmann::json entry = {{"label", option.label}, {"value", option.value}, {"recommended", option.recommended}};
      // An option's description is left out when there is none, while the title, description and
      // hint at the outer levels are written as null.
      if (option.description) entry["description"] = *option.description;
      options.push_back(std::move(entry));
    }
    questions.push_back({{"id", field.id},
                         {"prompt", field.prompt},
                         {"kind", kind_name(field.kind)},
                         {"required", field.required},
                         {"allowCustomInput", field.allow_custom_input},
                         {"customInputHint", text_or_null(field.custom_input_hint)},
                         {"options", std::move(options)}});
  }
  return {{"sessionId", session_id},
          {"toolCallId", call_id},
          {"title", text_or_null(request.title)},
          {"description", text_or_null(request.description)},
          {"questions", std::move(questions)}};
}

// Checks the shape of the reply only; the answers are handed on in the client's order.
QuestionResult read_ask_user_question_reply(const nlohmann::json& result) {
  auto reply = ::json::from_value<ResponsePayload>(result);
  if (!reply) return std::unexpected("deserialize: " + reply.error());
  std::vector<QuestionPromptAnswer> answers;
  answers.reserve(reply->answers.size());
  // `reply` is a local, so its strings can be moved out.
  for (auto& a : reply->answers) answers.push_back({std::move(a.id), std::move(a.value), std::move(a.label)});
  return answers;
}

// ---- diagnostics ----

std::optional<std::filesystem::path> acp_diag_log_path() {
  const char* home = std::getenv("HOME");
  // With HOME unset or empty there is no path, and append_acp_diag_line then writes nothing.
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::filesystem::path(home) / ".orvane" / "logs" / "acp-diag.log";
}

// Every failure ends the call quietly, so a missing or unwritable log never disturbs a turn.
void append_acp_diag_line(std::string_view line) {
  auto path = acp_diag_log_path();
  if (!path) return;
  std::error_code ec;
  std::filesystem::path dir = path->parent_path();
  // The mode is tightened only on a directory made here; one that already exists keeps the mode
  // its owner gave it.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return;
    ::chmod(dir.c_str(), 0700);
  }
  // O_APPEND puts each write at the end of the file, also with several writers. O_NOFOLLOW refuses
  // a log path that is itself a symbolic link, and O_CLOEXEC keeps the descriptor out of programs
  // started later. The 0600 mode counts only when the file is created.
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The newline is joined on first, so that the whole line goes out in one write call.
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// ---- permission memory ----

struct PermissionMemory::State {
  mutable std::mutex mutex;
  // Session id, then tool name, then whether the tool is allowed; a tool that is absent has no
  // standing answer.
  std::map<std::string, std::map<std::string, bool>> by_session;
};

// Copies of a PermissionMemory share this one state. That is why an answer remembered during one
// turn holds in the next, and why the const methods below can change it.
PermissionMemory::PermissionMemory() : state_(std::make_shared<State>()) {}

// Empty means no standing answer, so the client has to be asked; false is a remembered refusal.
std::optional<bool> PermissionMemory::find(const std::string& session_id, const std::string& tool) const {
  std::lock_guard lock(state_->mutex);
  auto session = state_->by_session.find(session_id);
  if (session == state_->by_session.end()) return std::nullopt;
  auto entry = session->second.find(tool);
  if (entry == session->second.end()) return std::nullopt;
  return entry->second;
}

// A later answer for the same tool replaces the earlier one.
void PermissionMemory::remember(const std::string& session_id, const std::string& tool, bool allow) const {
  std::lock_guard lock(state_->mutex);
  state_->by_session[session_id][tool] = allow;
}

// After this the session's tools are asked about again; a session without entries is ignored.
void PermissionMemory::forget_session(const std::string& session_id) const {
  std::lock_guard lock(state_->mutex);
  state_->by_session.erase(session_id);
}

// ---- the turn ----

namespace {

// `prompt` is read as any JSON, so a badly shaped one is judged by extract_content_from_blocks
// rather than here. `_meta` may be missing.
struct PromptRequest {
  std::string session_id;
  nlohmann::json prompt;
  nlohmann::json meta;
  static const ::json::Table<PromptRequest>& json_table() {
    using R = PromptRequest;
    static const ::json::Table<R> table{"PromptRequest", ::json::field("sessionId", &R::session_id, ::json::text),
                                        ::json::field("prompt", &R::prompt, ::json::any),
                                        ::json::field("_meta", &R::meta, ::json::any).defaulted()};
    return table;
  }
};

// The wording that goes back as the result of a question; failure_debug gives the fuller form for
// the diagnostic log.
std::string failure_display(const jsonrpc::RequestFailure& failure) {
  switch (failure.kind) {
    case jsonrpc::RequestFailure::Kind::ErrorReply: return failure.error.message;
    case jsonrpc::RequestFailure::Kind::PeerGone: return "connection closed";
    case jsonrpc::RequestFailure::Kind::Aborted: return "request cancelled";
  }
  return "request failed";
}

std::string failure_debug(const jsonrpc::RequestFailure& failure) {
  switch (failure.kind) {
    case jsonrpc::RequestFailure::Kind::ErrorReply: return "ErrorReply(" + failure.error.debug_text() + ")";
    case jsonrpc::RequestFailure::Kind::PeerGone: return "PeerGone";
    case jsonrpc::RequestFailure::Kind::Aborted: return "Aborted";
  }
  return "Unknown";
}

// One forwarding loop and its exchanges.
class TurnTask {
 public:
  // The connection is held by reference and must outlive the task. It does when the task runs
  // inside spawn_task, since the connection joins those threads before it goes.
  TurnTask(jsonrpc::Connection& connection, std::string session_id, std::shared_ptr<TurnChannels> channels,
           std::optional<HookAbortSignal> signal, PermissionMemory memory)
      : connection_(connection),
        session_id_(std::move(session_id)),
        channels_(std::move(channels)),
        signal_(std::move(signal)),
        memory_(std::move(memory)) {}

  // Forwards until the body ends; the body's result. A channel that closes
  // on the way (a bridge the delegate let go) ends only its own branch:
  // updates and the other requests still go out as they come.
  std::expected<PromptOutcome, AcpError> run() {
    // Swapped with the queue at each wake, so both keep their room and a
    // run of updates costs one write and no allocation.
    std::string batch;
    // Held except while writing or asking the client, so the body can go on queueing while the
    // client is slow.
    std::unique_lock lock(channels_->mutex);
    auto& s = channels_->state;
    for (;;) {
      // The closed flags are not part of the condition: a closing channel wakes the loop, which
      // finds nothing to do and sleeps again. Only body_done lets it end.
      channels_->cv.wait(lock, [&] {
        return !s.notifications.empty() || !s.permissions.empty() || !s.questions.empty() || s.body_done;
      });
      // Updates come first on every pass, so the client has already been sent a tool call's card
      // when the permission request that refers to it arrives.
      if (!s.notifications.empty()) {
        // Everything already waiting goes out before a request found now.
        batch.swap(s.notifications);
        lock.unlock();
        connection_.write_lines(batch);
        // Must be empty before the next swap, or lines already sent would land in the queue again.
        // clear keeps the string's memory in practice.
        batch.clear();
        lock.lock();
        // Starts again from the top, because more updates may have been queued during the write.
        continue;
      }
      if (!s.permissions.empty()) {
        // Moved out and popped under the lock, since the body may add to the queue once it is
        // released.
        PermissionItem item = std::move(s.permissions.front());
        s.permissions.pop_front();
        lock.unlock();
        // The loop itself waits for the client here, so updates queued meanwhile go out after the
        // answer.
        item.reply->send(exchange_permission(item.request, item.tool_call_id));
        lock.lock();
        continue;
      }
      if (!s.questions.empty()) {
        QuestionItem item = std::move(s.questions.front());
        s.questions.pop_front();
        lock.unlock();
        item.reply->send(exchange_question(item));
        lock.lock();
        continue;
      }
      break;  // the body has ended and nothing waits
    }
    // A bridge the delegate still holds is refused from now on, so nothing
    // waits on nobody.
    s.reader_gone = true;
    // finish_body stores the result before it sets body_done, so there is one to take. It is moved
    // out, so run can be called only once per turn.
    return std::move(*s.result);
  }

 private:
  // Sends the request and waits for its answer, a cancel or the end of input.
  jsonrpc::RequestResult ask_client(std::string_view method, const std::string& call_id, const nlohmann::json& params) {
    // The same text serves as the message id, so each call needs an id that no other waiting
    // request uses.
    auto id = jsonrpc::JsonRpcId::string(call_id);
    auto pending = connection_.request(id, method, params);
    // Without an abort signal only the answer or the end of input ends the wait.
    auto result = pending->wait(signal_ ? &*signal_ : nullptr);
    // An answer after a cancel finds nobody waiting and is dropped.
    if (!result && result.error().kind == jsonrpc::RequestFailure::Kind::Aborted) connection_.forget_request(id);
    return result;
  }

  // A refusal the client's user gave reads as one given at the REPLs'
  // prompt, the client's own words after it.
  PermissionPromptDecision exchange_permission(const permissions::PermissionRequest& request,
                                               const std::string& tool_call_id) {
    auto decision = ask_permission(request, tool_call_id);
    // A request that failed on the way was refused by nobody, so its reason stays as it is. The
    // reasons are compared as text, which is why both sides use the one constant.
    if (!decision.allowed && decision.reason != kRequestFailed)
      decision.reason = fmt::format("{} ({})", permissions::user_denial(request.tool_name), decision.reason);
    return decision;
  }

  // Marks a failed request within this class, besides being the reason the caller sees.
  static constexpr std::string_view kRequestFailed = "ACP permission request failed";

  PermissionPromptDecision ask_permission(const permissions::PermissionRequest& request,
                                          const std::string& tool_call_id) {
    // A standing answer saves the round trip. The refusal is worded just as
    // map_permission_response words a fresh "reject_always", so both read alike.
    if (auto remembered = memory_.find(session_id_, request.tool_name)) {
      return *remembered ? PermissionPromptDecision::allow() : PermissionPromptDecision::deny("user selected: reject_always");
    }
    // The request's own id stays a "perm-" id: the tool call's id names
    // the card, not the message.
    const std::string call_id = agent_call_id("perm-");
    // With no open call of this tool, the request's own id stands in as the toolCallId, so the
    // field is never empty.
    auto result = ask_client("session/request_permission", call_id,
                             build_acp_permission_request(session_id_, request,
                                                          tool_call_id.empty() ? call_id : tool_call_id));
    if (!result) {
      // An abort counts as the user's own cancel and so gets the user's wording in
      // exchange_permission; other failures keep the fixed reason.
      if (result.error().kind == jsonrpc::RequestFailure::Kind::Aborted) {
        return PermissionPromptDecision::deny("user cancelled permission prompt");
      }
      return PermissionPromptDecision::deny(std::string(kRequestFailed));
    }
    auto outcome = read_permission_outcome(*result);
    // An answer that cannot be understood is a refusal, never a grant.
    if (!outcome) return PermissionPromptDecision::deny(std::string(kRequestFailed));
    // Only the two "always" answers are kept; after "allow_once" the next call asks again. A
    // cancelled prompt is an empty optional, equal to neither text, so it stores nothing.
    if (*outcome == "allow_always") memory_.remember(session_id_, request.tool_name, true);
    if (*outcome == "reject_always") memory_.remember(session_id_, request.tool_name, false);
    return map_permission_response(*outcome);
  }

  QuestionResult exchange_question(const QuestionItem& item) {
    nlohmann::json params = build_ask_user_question_payload(session_id_, item.call_id, item.request);
    append_acp_diag_line("[ACP-DIAG] sending _velq/ask_user_question request");
    // Measured now for the failure line below, where the size of the request helps to explain an
    // error.
    const std::size_t payload_size = params.dump().size();
    auto result = ask_client("_velq/ask_user_question", item.call_id, params);
    QuestionResult outcome;
    if (!result) {
      const jsonrpc::RequestFailure& failure = result.error();
      // Three kinds of failure read differently: a cancel, nobody there to ask (the peer has gone,
      // or answers with -32601, JSON-RPC's code for an unknown method), and any other error, which
      // is logged and passed on in its own words.
      if (failure.kind == jsonrpc::RequestFailure::Kind::Aborted) {
        outcome = std::unexpected("question cancelled");
      } else if (failure.kind == jsonrpc::RequestFailure::Kind::PeerGone ||
                 (failure.kind == jsonrpc::RequestFailure::Kind::ErrorReply && failure.error.code == -32601)) {
        // A client without the question method, or one that left, has no
        // one to put the question to.
        outcome = std::unexpected(permissions::no_one_to_answer(item.request));
      } else {
        append_acp_diag_line(fmt::format("[ACP-DIAG] question send_request Err debug: {} payload_size={}",
                                         failure_debug(result.error()), payload_size));
        outcome = std::unexpected(failure_display(result.error()));
      }
    } else {
      append_acp_diag_line("[ACP-DIAG] question raw_resp: " + result->dump());
      outcome = read_ask_user_question_reply(*result);
    }
    append_acp_diag_line(outcome ? fmt::format("[ACP-DIAG] question outcome: Ok n_answers={}", outcome->size())
                                 : "[ACP-DIAG] question outcome: Err " + outcome.error());
    return outcome;
  }

  jsonrpc::Connection& connection_;
  std::string session_id_;
  std::shared_ptr<TurnChannels> channels_;
  // Empty when the session had no signal at the start of the turn; requests to the client then
  // cannot be aborted.
  std::optional<HookAbortSignal> signal_;
  // A copy that shares its answers with the handler's own, so what is remembered here outlasts the
  // task.
  PermissionMemory memory_;
};

// The blocking body: the delegate for the whole turn (its lock, unless the
// delegate locks the session itself).
std::expected<PromptOutcome, AcpError> run_turn_body(const SharedDelegate& delegate, const std::string& session_id,
                                                     PromptContent content, std::optional<std::string> trace_id,
                                                     SdkSessionObserver& observer, AcpPermissionBridge& permissions,
                                                     std::unique_ptr<AcpQuestionBridge> questions) {
  // Held until the function returns, so it covers the slash command or the model run as well as
  // the setup.
  auto guard = delegate.exclusive_unless_concurrent();
  // The delegate takes ownership of the bridge and may keep it past the turn. A refusal is only
  // logged, and the turn goes on.
  bool accepted = guard->set_question_prompter(session_id, std::move(questions)).has_value();
  append_acp_diag_line(fmt::format("[ACP-DIAG] set_question_prompter sid={} ok={}", session_id, accepted));
  // Handed over before the text is run, so the images are in the session when the prompt starts. A
  // failure here does not stop the turn.
  if (!content.images.empty()) (void)guard->push_images(session_id, content.images);
  // Only the very first character of the joined text decides: a slash at the start of a later
  // block is ordinary text. A command runs in place of a prompt, so it ends the turn normally and
  // reports no usage.
  if (!content.text.empty() && content.text.front() == '/') {
    auto handled = guard->handle_slash_command(session_id, content.text, observer);
    if (!handled) return std::unexpected(std::move(handled.error()));
    return PromptOutcome{StopReason::EndTurn, std::nullopt};
  }
  // Images alone are a prompt; the turn's text points the model at them (a
  // model request takes no empty text).
  if (content.text.empty())
    content.text = content.images.size() == 1 ? "See the attached image." : "See the attached images.";
  return guard->run_prompt_with_prompter(session_id, std::move(content.text), observer, permissions,
                                         std::move(trace_id));
}

}  // namespace

void register_prompt_handler(jsonrpc::Connection& connection, const SharedDelegate& delegate,
                             const AbortRegistry& registry, const PermissionMemory& memory) {
  // The handler is stored inside the connection, so a plain pointer back to it stays valid for as
  // long as the handler can be called.
  jsonrpc::Connection* conn = &connection;
  connection.on_request<PromptRequest>(
      "session/prompt", [conn, delegate, registry, memory](PromptRequest params, jsonrpc::Responder responder) {
        // Checked before a ticket is taken, so a refused prompt is answered at once and holds no
        // place in the session's line.
        auto content = extract_content_from_blocks(params.prompt);
        if (!content) {
          responder.fail(acp_error_to_sdk(content.error()));
          return;
        }
        std::optional<std::string> trace_id;
        if (params.meta.is_object()) {
          // A trace id that is not a string is ignored rather than refused.
          if (auto t = params.meta.find("traceId"); t != params.meta.end() && t->is_string()) trace_id = *t;
        }
        std::string session_id = std::move(params.session_id);
        // Taken here, where requests are read in their order: the session's
        // prompts run one after another in that order.
        auto ticket = delegate.enter_prompt(session_id);
        // The task waits on the client; it never runs on the dispatch loop,
        // so replies and session/cancel are read meanwhile.
        conn->spawn_task([conn, delegate, registry, memory, session_id, content = std::move(*content),
                          trace_id = std::move(trace_id), responder = std::move(responder),
                          ticket = std::move(ticket)]() mutable {
          // On this task's own thread: a prompt waiting for its turn holds
          // no blocking-pool thread.
          ticket.wait();
          // Fresh for each turn, and shared because the task, the body and a question bridge the
          // delegate still holds may each be the last to let go.
          auto channels = std::make_shared<TurnChannels>();
          // The ticket moves into the body, which holds the session's turn until it ends. The
          // session id passed at the end marks the session as busy, so the abandoned-job handler
          // can be told about it.
          conn->spawn_blocking(
              [delegate, session_id, channels, content = std::move(content), trace_id = std::move(trace_id),
               ticket = std::move(ticket)]() mutable {
                // Empty until either the turn body or the catch below fills it, so there is a
                // result to pass on in both cases.
                std::optional<std::expected<PromptOutcome, AcpError>> result;
                {
                  // Dropped before the body counts as done: the channels
                  // close first, also when the delegate throws.
                  SdkSessionObserver observer(session_id, channels);
                  AcpPermissionBridge permissions(channels);
                  try {
                    result = run_turn_body(delegate, session_id, std::move(content), std::move(trace_id), observer,
                                           permissions, std::make_unique<AcpQuestionBridge>(channels));
                  } catch (...) {
                    // A throw has to become a result. The connection's worker would catch it too,
                    // but finish_body would then never run and the task would wait for good.
                    result = std::unexpected(AcpError::internal("blocking task failed"));
                  }
                }
                channels->finish_body(std::move(*result));
                // The next prompt of the session may start once this body is
                // done, even when its task stopped waiting for it earlier.
                ticket = {};
              },
              session_id);
          // The body may already be running by now. Nothing is lost, because what it queues stays
          // in the channels until the loop looks.
          TurnTask task(*conn, session_id, channels, registry.find(session_id), memory);
          // Blocks until the body has finished and the queues are empty, so whatever is written
          // below comes after the turn's own updates.
          auto result = task.run();
          if (!result) {
            // A request the agent refused (a session it does not know, say)
            // is answered with the error alone: no update goes to a session
            // that may not exist.
            if (result.error().kind != AcpError::Kind::InvalidParams) {
              conn->write_message(
                  chunk_update_message(session_id, "agent_message_chunk", result.error().user_friendly_message()));
            }
            responder.fail(acp_error_to_sdk(result.error()));
            return;
          }
          // Sent last, when every update queued before the body ended has been handed to the
          // connection.
          responder.ok(prompt_response(*result));
        });
      });
}

}  // namespace runtime::acp_sdk_server
