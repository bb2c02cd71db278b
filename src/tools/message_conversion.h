// Session messages as provider request messages, and a provider's usage as
// the engine's usage event: the one conversion both model clients (the
// command line's and the sub-agents') send their requests through.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "api/types.h"
#include "runtime/conversation/model_client.h"

namespace tools {

// Thinking dropped; tool inputs parsed (text that is not JSON becomes
// {"raw": text}, read from the block's parse cache, never parsed again);
// one text block per tool result (an MCP tool's image lines as image
// blocks, tools/mcp_result.h), its tool name not sent; roles other than
// assistant sent as "user"; a message with no block left out; a tool
// message appended to the previous message when that one is a user message
// holding only tool results.
std::vector<api::types::InputMessage> convert_messages(std::span<const runtime::session::ConversationMessage> messages);

// A body writer's record of the body it wrote last, kept by a model client
// across its requests (api::types::HistorySource::take_written_prefix) with
// a fingerprint of the session messages it came from, so that any change to
// them (compaction, a clear, a rewind, an edit, another session) is seen and
// the body written afresh.
class WrittenHistory;
std::shared_ptr<WrittenHistory> make_written_history();

// The same conversion, each message made only when a writer asks for it and
// fitted to `model` as fit_images_to_model does: a request's history that is
// never held converted whole. It reads `messages`, which must outlive it.
// With `written`, a writer's text of the leading messages is kept there and
// offered to later sources made with it. `stamp` is the messages' list
// stamp (runtime::session::Session::messages_stamp): when it shows the
// kept messages unchanged since their text was written, they are not read
// again; otherwise (none known, another list) they are compared with the
// kept text's fingerprint.
std::shared_ptr<const api::types::HistorySource> converted_history(
    std::span<const runtime::session::ConversationMessage> messages, std::string_view model,
    std::shared_ptr<WrittenHistory> written = nullptr, const runtime::session::MessageListStamp& stamp = {});

// Session messages handed to the visitor in order, each valid only during
// its call: a history made as it is read (a summarisation's messages).
using MessageSequence =
    std::function<void(const std::function<void(const runtime::session::ConversationMessage&)>&)>;

// converted_history over such a sequence, called once for each pass the
// writer makes over the history; what it calls must outlive the result.
std::shared_ptr<const api::types::HistorySource> converted_history(MessageSequence messages, std::string_view model);

// For a model the capability table says takes no images, every image of
// `messages` becomes its placeholder line (api::types::images_as_text), so
// an image block reaches only a model that sees it; the request builders
// call it with the model each request goes to.
void fit_images_to_model(std::vector<api::types::InputMessage>& messages, std::string_view model);

// The four token counts and the cost units copied; the point flag set only
// for the cost currency "vask_point".
runtime::conversation::assistant_event::Usage usage_event(const api::types::Usage& usage);

}  // namespace tools
