// Folding a provider's stream events into one whole reply: the non-streamed
// send of every provider whose wire has only a streamed form (Gemini, Codex,
// OpenAI Responses) reads its own stream through this.
//
// Blocks stand in the order they started; a delta goes to the block its
// index names (never simply to the last one), so text that arrives after a
// tool call stays in its own block. A tool's input is gathered as the JSON
// text of its input_json_delta deltas and parsed once the stream has ended;
// text that does not parse stays a JSON string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "api/error.h"
#include "api/types.h"

namespace api::stream_fold {

// Folds one delta into `block`: text into text, thinking into thinking,
// partial JSON onto a tool input (the empty object a start put there is
// replaced by the first fragment, later ones are appended). Any other
// pairing changes nothing.
void apply_delta(types::OutputContentBlock& block, const types::ContentBlockDelta& delta);

class ResponseFold {
 public:
  // `model` stands until a message_start names another.
  explicit ResponseFold(std::string model);

  // message_start: id and model; content_block_start: a new block;
  // content_block_delta: folded by index (unknown indexes are dropped);
  // message_delta: stop reason and usage replace the earlier ones.
  void add(types::StreamEvent event);
  // The response, with tool inputs parsed.
  types::MessageResponse take(std::optional<std::string> request_id) &&;

 private:
  types::MessageResponse out_;
  std::unordered_map<std::uint32_t, std::size_t> position_;  // block index → place in content
};

using NextEvent = std::function<std::expected<std::optional<types::StreamEvent>, error::ApiError>()>;

// Reads a stream to its end into one response; the first error ends the
// fold and is returned, with nothing of what was gathered.
std::expected<types::MessageResponse, error::ApiError> collect_stream(const NextEvent& next_event,
                                                                      std::string_view model,
                                                                      std::optional<std::string> request_id);

}  // namespace api::stream_fold
