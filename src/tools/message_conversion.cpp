#include "tools/message_conversion.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/config/model_capabilities.h"
#include "support/overload.h"
#include "tools/mcp_result.h"

namespace tools {

using api::types::InputContentBlock;
using api::types::InputMessage;
using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

namespace {

bool only_tool_results(const InputMessage& message) {
  for (const auto& b : message.content)
    if (!std::holds_alternative<InputContentBlock::ToolResult>(b.value)) return false;
  return true;
}

}  // namespace

namespace {

// Whether convert_blocks leaves any block (only thinking is dropped).
bool converts_to_blocks(const ConversationMessage& message) {
  for (const auto& block : message.blocks)
    if (!std::holds_alternative<runtime::session::ThinkingBlock>(block)) return true;
  return false;
}

std::vector<InputContentBlock> convert_blocks(const ConversationMessage& message) {
  std::vector<InputContentBlock> blocks;
  for (const auto& block : message.blocks) {
    std::visit(
        support::Overload{
            [&](const runtime::session::TextBlock& b) { blocks.push_back({InputContentBlock::Text{b.text}}); },
            [&](const runtime::session::ImageBlock& b) {
              blocks.push_back({InputContentBlock::Image{{"base64", b.mime_type, b.data}}});
            },
            [&](const runtime::session::ThinkingBlock&) {},
            [&](const runtime::session::ToolUseBlock& b) {
              auto parsed = b.parsed_input();
              nlohmann::json input = parsed ? *parsed : nlohmann::json{{"raw", b.input}};
              blocks.push_back({InputContentBlock::ToolUse{b.id, b.name, std::move(input), b.thought_signature}});
            },
            [&](const runtime::session::ToolResultBlock& b) {
              blocks.push_back(
                  {InputContentBlock::ToolResult{b.tool_use_id, tool_result_content(b.tool_name, b.output), b.is_error}});
            },
        },
        static_cast<const runtime::session::ContentBlock::variant&>(block));
  }
  return blocks;
}

// Session messages made into request messages, each handed out as soon as
// the next session message shows it complete (a tool message may still join
// it), with the index of its first session message: a message depends only
// on the session messages from there to the next one's, so converting from
// that index gives the same messages as converting from the start.
class Converting {
 public:
  explicit Converting(const std::function<void(InputMessage&&, std::size_t)>& emit) : emit_(emit) {}

  void add(const ConversationMessage& message, std::size_t at) {
    std::vector<InputContentBlock> blocks = convert_blocks(message);
    if (blocks.empty()) return;
    if (message.role == MessageRole::Tool && has_pending_ && pending_.role == "user" && only_tool_results(pending_)) {
      for (auto& b : blocks) pending_.content.push_back(std::move(b));
      return;
    }
    if (has_pending_) emit_(std::move(pending_), pending_at_);
    pending_ = InputMessage{message.role == MessageRole::Assistant ? "assistant" : "user", std::move(blocks)};
    has_pending_ = true;
    pending_at_ = at;
  }

  void finish() {
    if (has_pending_) emit_(std::move(pending_), pending_at_);
    has_pending_ = false;
  }

 private:
  const std::function<void(InputMessage&&, std::size_t)>& emit_;
  // A flag beside the message, not an optional: GCC's Release build takes
  // an optional member's vector for uninitialised (-Wmaybe-uninitialized).
  InputMessage pending_;
  bool has_pending_ = false;
  std::size_t pending_at_ = 0;
};

void for_each_converted(std::span<const ConversationMessage> messages, std::size_t from,
                        const std::function<void(InputMessage&&, std::size_t)>& emit) {
  Converting converting(emit);
  for (std::size_t i = from; i < messages.size(); ++i) converting.add(messages[i], i);
  converting.finish();
}

void for_each_converted(const MessageSequence& messages, const std::function<void(InputMessage&&)>& emit) {
  const std::function<void(InputMessage&&, std::size_t)> each = [&](InputMessage&& m, std::size_t) {
    emit(std::move(m));
  };
  Converting converting(each);
  std::size_t i = 0;
  messages([&](const ConversationMessage& message) { converting.add(message, i++); });
  converting.finish();
}

// A message's images as their placeholder lines, for a model that takes none.
void images_to_text(InputMessage& m) {
  std::vector<InputMessage> one;
  one.push_back(std::move(m));
  api::types::images_as_text(one);
  m = std::move(one.front());
}

// What the conversion reads of a message, in bytes: a request's size hint.
std::size_t converted_size(const ConversationMessage& message) {
  std::size_t n = 0;
  for (const auto& block : message.blocks) {
    std::visit(support::Overload{
                   [&](const runtime::session::TextBlock& b) { n += b.text.size(); },
                   [&](const runtime::session::ImageBlock& b) { n += b.data.size(); },
                   [&](const runtime::session::ThinkingBlock&) {},
                   [&](const runtime::session::ToolUseBlock& b) { n += b.input.size() + b.id.size(); },
                   [&](const runtime::session::ToolResultBlock& b) { n += b.output.size(); },
               },
               static_cast<const runtime::session::ContentBlock::variant&>(block));
  }
  return n;
}

// A history made as it is read (a summarisation's messages): converted on
// each pass, nothing kept between requests.
class SequenceHistory final : public api::types::HistorySource {
 public:
  SequenceHistory(MessageSequence messages, std::string_view model)
      : messages_(std::move(messages)), text_only_(!runtime::model_capabilities::vision_capable(model)) {}

  void each(const std::function<void(InputMessage&&)>& visit) const override {
    for_each_converted(messages_, [&](InputMessage&& m) {
      if (text_only_) images_to_text(m);
      visit(std::move(m));
    });
  }

  std::size_t size_hint() const override {
    std::size_t n = 0;
    messages_([&](const ConversationMessage& message) { n += converted_size(message); });
    return n;
  }

 private:
  MessageSequence messages_;
  bool text_only_;
};

}  // namespace

// Named, not file-local: WrittenHistory holds one as a member.
namespace message_conversion_detail {

// A fingerprint of everything the conversion reads of session messages,
// taken word by word over four independent lanes so that checking a long
// history each request costs little beside writing it.
class Fingerprint {
 public:
  void word(std::uint64_t w) { lanes_[0] = mix(lanes_[0], w); }
  void bytes(std::string_view s) {
    word(s.size());
    const char* p = s.data();
    std::size_t n = s.size();
    // The lanes in locals: stored through the object, each byte read could
    // alias them and the loop would reload them every step.
    std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
    for (; n >= 32; p += 32, n -= 32) {
      a = mix(a, load(p));
      b = mix(b, load(p + 8));
      c = mix(c, load(p + 16));
      d = mix(d, load(p + 24));
    }
    for (; n >= 8; p += 8, n -= 8) b = mix(b, load(p));
    if (n > 0) {
      std::uint64_t tail = 0;
      std::memcpy(&tail, p, n);
      c = mix(c, tail);
    }
    lanes_[0] = a;
    lanes_[1] = b;
    lanes_[2] = c;
    lanes_[3] = d;
  }
  void message(const ConversationMessage& m) {
    word(static_cast<std::uint64_t>(m.role));
    word(m.blocks.size());
    for (const auto& block : m.blocks) {
      word(block.index());
      std::visit(support::Overload{
                     [&](const runtime::session::TextBlock& b) { bytes(b.text); },
                     [&](const runtime::session::ImageBlock& b) {
                       bytes(b.data);
                       bytes(b.mime_type);
                     },
                     [&](const runtime::session::ThinkingBlock&) {},  // never converted
                     [&](const runtime::session::ToolUseBlock& b) {
                       bytes(b.id);
                       bytes(b.name);
                       bytes(b.input);
                       word(b.thought_signature.has_value());
                       if (b.thought_signature) bytes(*b.thought_signature);
                     },
                     [&](const runtime::session::ToolResultBlock& b) {
                       bytes(b.tool_use_id);
                       bytes(b.tool_name);
                       bytes(b.output);
                       word(b.is_error);
                     },
                 },
                 static_cast<const runtime::session::ContentBlock::variant&>(block));
    }
  }
  bool operator==(const Fingerprint&) const = default;

 private:
  static std::uint64_t load(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  // The product is off the lane's chain (an add and a rotation a step), so
  // the lanes go at the pace of the multiplier; the rotation makes a word's
  // place count.
  static std::uint64_t mix(std::uint64_t lane, std::uint64_t w) {
    return std::rotl(lane + w * 0x9E3779B97F4A7C15ULL, 31);
  }
  std::uint64_t lanes_[4] = {0x243F6A8885A308D3ULL, 0x13198A2E03707344ULL, 0xA4093822299F31D0ULL,
                             0x082EFA98EC4E6C89ULL};
};

}  // namespace message_conversion_detail

using message_conversion_detail::Fingerprint;

// A body writer's record of the body it wrote last (its text of the
// leading messages; no copy of it), with a fingerprint of the session
// messages it came from. Checking the fingerprint reads those messages once
// at memory speed; nothing is converted, escaped or hashed for the digest.
class WrittenHistory {
 public:
  std::mutex mutex;
  std::string writer;
  std::shared_ptr<api::types::WrittenPrefix> record;
  std::size_t through = 0;  // session messages the record was written from
  Fingerprint fingerprint;  // of those messages and the fitting to the model
  std::uint64_t generation = 0;   // of the message list they were in (0: none known)
  std::size_t size = 0;           // converted_size of those messages
  bool text_only = false;         // the fitting the record was written with
  bool last_takes_tools = false;  // its last message is one a tool message joins

  void clear() {
    writer.clear();
    record.reset();
    through = 0;
    generation = 0;
    size = 0;
    last_takes_tools = false;
  }
};

namespace {

class ConvertedHistory final : public api::types::HistorySource {
 public:
  ConvertedHistory(std::span<const ConversationMessage> messages, std::string_view model,
                   std::shared_ptr<WrittenHistory> written, runtime::session::MessageListStamp stamp)
      : messages_(messages),
        text_only_(!runtime::model_capabilities::vision_capable(model)),
        written_(std::move(written)),
        stamp_(stamp) {}

  void each(const std::function<void(InputMessage&&)>& visit) const override {
    each_from(0, [&](InputMessage&& m, std::size_t) { visit(std::move(m)); });
  }

  void each_from(std::size_t position,
                 const std::function<void(InputMessage&&, std::size_t)>& visit) const override {
    for_each_converted(messages_, position, [&](InputMessage&& m, std::size_t at) {
      before_last_takes_tools_ = last_takes_tools_;
      last_takes_tools_ = m.role == "user" && only_tool_results(m);
      if (text_only_) images_to_text(m);
      visit(std::move(m), at);
    });
  }

  std::shared_ptr<api::types::WrittenPrefix> take_written_prefix(std::string_view writer,
                                                                 std::size_t& position) const override {
    position = 0;
    if (!written_) return nullptr;
    std::lock_guard lock(written_->mutex);
    auto& kept = *written_;
    if (!kept.record || kept.writer != writer || kept.through > messages_.size()) return nullptr;
    // The list shows its messages below `through` unchanged since the
    // record was written (appends only, or a cut above them): they are not
    // read. Otherwise they are read and compared (another list that may
    // hold the same messages: a copy, a resumed session's own).
    const bool same_list = stamp_.keeps(kept.generation, kept.through) && kept.text_only == text_only_;
    if (!same_list) {
      Fingerprint now = fingerprint_from(Fingerprint(), 0, kept.through);
      if (!(now == kept.fingerprint)) {
        kept.clear();  // the messages it was written from changed
        return nullptr;
      }
    }
    checked_through_ = kept.through;
    checked_ = kept.fingerprint;
    // Going on from there converts as going from the start only when a
    // message follows (the last one is written with its marker) and it does
    // not join the kept text's last one as a tool message would.
    std::size_t next = kept.through;
    while (next < messages_.size() && !converts_to_blocks(messages_[next])) ++next;
    if (next == messages_.size()) return nullptr;
    if (messages_[next].role == MessageRole::Tool && kept.last_takes_tools) return nullptr;
    position = kept.through;
    return std::move(kept.record);
  }

  void keep_written_prefix(std::string_view writer, std::shared_ptr<api::types::WrittenPrefix> record,
                           std::size_t position) const override {
    if (!written_ || !record || position > messages_.size()) return;
    std::lock_guard lock(written_->mutex);
    auto& kept = *written_;
    // The messages of the record before were found unchanged here: only
    // the messages after them are fingerprinted.
    const bool extends = kept.writer == writer && kept.through > 0 && kept.through <= position &&
                         checked_through_ == kept.through && checked_ == kept.fingerprint;
    if (extends) {
      kept.fingerprint = fingerprint_from(kept.fingerprint, kept.through, position);
      kept.size += size_of(kept.through, position);
    } else {
      kept.fingerprint = fingerprint_from(Fingerprint(), 0, position);
      kept.size = size_of(0, position);
      kept.writer = std::string(writer);
    }
    // Taken from the message the writer wrote last, just before the one at
    // `position`, when each_from handed out both; with no message added
    // before that one the kept messages are the same, and so is their last.
    if (!(extends && position == kept.through)) kept.last_takes_tools = before_last_takes_tools_;
    kept.record = std::move(record);
    kept.through = position;
    kept.generation = stamp_.generation;
    kept.text_only = text_only_;
  }

  // Only a hint (a reservation's size): the kept messages' size is taken
  // when the stamp shows them unchanged, without the full check.
  std::size_t size_hint() const override {
    if (written_) {
      std::lock_guard lock(written_->mutex);
      const auto& kept = *written_;
      if (kept.through <= messages_.size() && stamp_.keeps(kept.generation, kept.through)) {
        return kept.size + size_of(kept.through, messages_.size());
      }
    }
    return size_of(0, messages_.size());
  }

 private:
  std::size_t size_of(std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    for (std::size_t i = from; i < to; ++i) n += converted_size(messages_[i]);
    return n;
  }

  Fingerprint fingerprint_from(Fingerprint f, std::size_t from, std::size_t to) const {
    if (from == 0) f.word(text_only_);
    for (std::size_t i = from; i < to; ++i) f.message(messages_[i]);
    return f;
  }

  std::span<const ConversationMessage> messages_;
  bool text_only_;
  std::shared_ptr<WrittenHistory> written_;
  runtime::session::MessageListStamp stamp_;
  // Whether the last two messages each_from handed out were user messages
  // of tool results only, which a following tool message joins.
  mutable bool last_takes_tools_ = false;
  mutable bool before_last_takes_tools_ = false;
  // The kept messages take_written_prefix found unchanged in this history.
  mutable std::size_t checked_through_ = 0;
  mutable Fingerprint checked_;
};

}  // namespace

std::vector<InputMessage> convert_messages(std::span<const ConversationMessage> messages) {
  std::vector<InputMessage> out;
  for_each_converted(messages, 0, [&](InputMessage&& m, std::size_t) { out.push_back(std::move(m)); });
  return out;
}

std::shared_ptr<WrittenHistory> make_written_history() { return std::make_shared<WrittenHistory>(); }

std::shared_ptr<const api::types::HistorySource> converted_history(std::span<const ConversationMessage> messages,
                                                                   std::string_view model,
                                                                   std::shared_ptr<WrittenHistory> written,
                                                                   const runtime::session::MessageListStamp& stamp) {
  return std::make_shared<const ConvertedHistory>(messages, model, std::move(written), stamp);
}

std::shared_ptr<const api::types::HistorySource> converted_history(MessageSequence messages, std::string_view model) {
  return std::make_shared<const SequenceHistory>(std::move(messages), model);
}

void fit_images_to_model(std::vector<InputMessage>& messages, std::string_view model) {
  if (!runtime::model_capabilities::vision_capable(model)) api::types::images_as_text(messages);
}

runtime::conversation::assistant_event::Usage usage_event(const api::types::Usage& usage) {
  runtime::session::MessageUsage u;
  u.input_tokens = usage.input_tokens;
  u.output_tokens = usage.output_tokens;
  u.cache_creation_input_tokens = usage.cache_creation_input_tokens;
  u.cache_read_input_tokens = usage.cache_read_input_tokens;
  u.cost_units = usage.cost_units;
  u.cost_currency = usage.cost_currency && *usage.cost_currency == runtime::session::kCostCurrencyPoint;
  return runtime::conversation::assistant_event::Usage{u};
}

}  // namespace tools
