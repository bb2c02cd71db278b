#include "api/providers/anthropic_body.h"

#include <atomic>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/prompt_cache.h"
#include "api/providers/anthropic.h"
#include "json/compact_writer.h"
#include "json/string_text.h"
#include "json/write.h"
#include "support/overload.h"

namespace api::providers::anthropic {

namespace {

using types::InputContentBlock;
using types::JsonValue;
using types::MessageRequest;
using types::RequestJsonText;
using types::ToolResultContentBlock;

// Members are written in the order a sorted tree dumps them (byte order of
// the keys), which each writer below keeps by hand.
using Writer = ::json::CompactWriter;

void ephemeral(Writer& w, bool global) {
  w.key("cache_control");
  w.open_object();
  if (global) w.member("scope", "global");
  w.member("type", "ephemeral");
  w.close_object();
}

void source(Writer& w, const types::ImageSource& s) {
  w.key("source");
  w.open_object();
  w.member("data", s.data);
  w.member("media_type", s.media_type);
  w.member("type", s.type);
  w.close_object();
}

void result_block(Writer& w, const ToolResultContentBlock& b) {
  w.open_object();
  std::visit(support::Overload{
                 [&](const ToolResultContentBlock::Text& t) {
                   w.member("text", t.text);
                   w.member("type", "text");
                 },
                 [&](const ToolResultContentBlock::Json& j) {
                   w.member("type", "json");
                   w.key("value");
                   w.value(j.value);
                 },
                 [&](const ToolResultContentBlock::Image& i) {
                   source(w, i.source);
                   w.member("type", "image");
                 },
             },
             b.value);
  w.close_object();
}

void content_block(Writer& w, const InputContentBlock& b, bool cached) {
  using B = InputContentBlock;
  w.open_object();
  if (cached) ephemeral(w, false);  // "cache_control" sorts before every other key
  std::visit(support::Overload{
                 [&](const B::Text& t) {
                   w.member("text", t.text);
                   w.member("type", "text");
                 },
                 [&](const B::Image& i) {
                   source(w, i.source);
                   w.member("type", "image");
                 },
                 [&](const B::Thinking& t) {
                   if (t.signature) w.member("signature", *t.signature);
                   w.member("thinking", t.thinking);
                   w.member("type", "thinking");
                 },
                 [&](const B::ToolUse& t) {
                   // The thought signature is another provider's; never sent here.
                   w.member("id", t.id);
                   w.key("input");
                   w.value(t.input);
                   w.member("name", t.name);
                   w.member("type", "tool_use");
                 },
                 [&](const B::ToolResult& t) {
                   w.key("content");
                   w.open_array();
                   for (const auto& c : t.content) result_block(w, c);
                   w.close_array();
                   if (t.is_error) {
                     w.key("is_error");
                     w.literal("true");
                   }
                   w.member("tool_use_id", t.tool_use_id);
                   w.member("type", "tool_result");
                 },
             },
             b.value);
  w.close_object();
}

// What a body keeps for the next: its text, of which the messages from
// `messages_at` to `prefix_end` are those the history source counts as kept,
// and the cell a digest of it leaves its state at `prefix_end` in.
struct KeptBody final : types::WrittenPrefix {
  std::shared_ptr<const RequestJsonText> body;
  std::size_t messages_at = 0;
  std::size_t prefix_end = 0;
  std::shared_ptr<types::DigestCell> digest;
};

// The format name of the tool list's text (types::ToolList::text).
constexpr std::string_view kToolsText = "anthropic-tools";

types::ToolListText tools_text(const std::vector<types::ToolDefinition>& tools) {
  std::string text;
  Writer w(text);
  w.open_array();
  for (const auto& t : tools) {
    w.open_object();
    if (t.description) w.member("description", *t.description);
    w.key("input_schema");
    w.value(t.input_schema);
    w.member("name", t.name);
    w.close_object();
  }
  w.close_array();
  return prompt_cache::digest_tool_list_text(std::move(text));
}

// The string of a body nothing but `kept` holds any more, for the next body
// to write on; null while someone else (a transfer, a digest) still reads it.
std::string* reclaimable(KeptBody& kept) {
  if (kept.body.use_count() != 1) return nullptr;
  // The other holders read the text before letting go of it.
  std::atomic_thread_fence(std::memory_order_acquire);
  return &const_cast<RequestJsonText&>(*kept.body).text;
}

struct SystemBlock {
  std::string_view text;
  enum class Marker { none, ephemeral, global } marker = Marker::none;
};

// About the body's size (its texts and room for the JSON around them), so a
// long body is not moved over and over while it grows.
std::size_t size_hint(const MessageRequest& r) {
  std::size_t n = 4096 + (r.system ? 2 * r.system->size() : 0) + (r.history ? r.history->size_hint() : 0);
  for (const auto& m : r.messages) {
    for (const auto& b : m.content) {
      n += 64;
      std::visit(support::Overload{
                     [&](const InputContentBlock::Text& t) { n += t.text.size(); },
                     [&](const InputContentBlock::Image& i) { n += i.source.data.size(); },
                     [&](const InputContentBlock::Thinking& t) { n += t.thinking.size(); },
                     [&](const InputContentBlock::ToolUse&) { n += 192; },
                     [&](const InputContentBlock::ToolResult& t) {
                       for (const auto& c : t.content) {
                         if (const auto* text = std::get_if<ToolResultContentBlock::Text>(&c.value)) {
                           n += text->text.size() + 32;
                         } else if (const auto* image = std::get_if<ToolResultContentBlock::Image>(&c.value)) {
                           n += image->source.data.size() + 64;
                         } else {
                           n += 128;
                         }
                       }
                     },
                 },
                 b.value);
    }
  }
  return n + n / 16;
}

}  // namespace

RequestJsonText write_wire_body(const MessageRequest& r, bool oauth_mode) {
  return write_wire_body(r, oauth_mode, r.stream);
}

RequestJsonText write_wire_body(const MessageRequest& r, bool oauth_mode, bool stream) {
  return *write_shared_wire_body(r, oauth_mode, stream);
}

std::shared_ptr<const RequestJsonText> write_shared_wire_body(const MessageRequest& r, bool oauth_mode, bool stream) {
  auto shared = std::make_shared<RequestJsonText>();
  RequestJsonText& out = *shared;
  const std::size_t hint = size_hint(r);
  // Room for later turns too when the text may be written on again: pages
  // never written are never touched, so the headroom costs no memory.
  auto reserve = [&] { out.text.reserve(r.history ? hint + hint / 2 : hint); };
  if (!r.history) reserve();
  Writer w(out.text);
  auto part = [&](std::string_view name, auto&& write_value) {
    w.key(name);
    const std::size_t offset = w.size();
    write_value();
    return RequestJsonText::Span{offset, w.size() - offset};
  };

  // The system: the request's text, replaced by the cache hints' blocks
  // when either is non-empty, and the identity block put first in OAuth mode.
  std::optional<std::string_view> system_text;
  if (r.system) system_text = *r.system;
  std::vector<SystemBlock> system_blocks;
  bool system_as_blocks = false;
  if (r.cache_hints) {
    const auto& hints = *r.cache_hints;
    if (hints.static_system && !hints.static_system->empty()) {
      system_blocks.push_back({*hints.static_system, SystemBlock::Marker::global});
    }
    if (hints.dynamic_system && !hints.dynamic_system->empty()) {
      system_blocks.push_back({*hints.dynamic_system, SystemBlock::Marker::ephemeral});
    }
    system_as_blocks = !system_blocks.empty();
  }
  if (oauth_mode) {
    if (!system_as_blocks && system_text && !system_text->empty()) system_blocks.push_back({*system_text});
    system_blocks.insert(system_blocks.begin(), SystemBlock{kIdentityText});
    system_as_blocks = true;
  }

  const bool cache_last = r.cache_hints && r.cache_hints->cache_last_message;

  w.open_object();
  w.key("max_tokens");
  w.unsigned_number(r.max_tokens);
  auto message = [&](const types::InputMessage& m, bool last_message) {
    w.open_object();
    w.key("content");
    w.open_array();
    for (std::size_t j = 0; j < m.content.size(); ++j) {
      content_block(w, m.content[j], last_message && j + 1 == m.content.size());
    }
    w.close_array();
    w.member("role", m.role);
    w.close_object();
  };
  std::shared_ptr<KeptBody> keep;
  std::size_t keep_through = 0;
  out.messages = part("messages", [&] {
    w.open_array();
    // A source's message is written once the next has come, so that the
    // last one can take the cache marker; each is dropped once written.
    std::optional<types::InputMessage> held;
    if (r.history) {
      // The text of the messages ahead of the last one depends on them
      // alone (and on the bytes ahead of them, the same when the maximum
      // is): an earlier body's is taken over and only the rest written.
      const std::size_t messages_at = w.size();
      std::size_t resume_at = 0;
      auto kept = std::dynamic_pointer_cast<KeptBody>(r.history->take_written_prefix(kMessagesTextWriter, resume_at));
      if (kept && (resume_at == 0 || kept->messages_at != messages_at || kept->prefix_end <= messages_at ||
                   !std::string_view(kept->body->text).starts_with(out.text))) {
        kept.reset();
        resume_at = 0;
      }
      if (!kept) {
        reserve();
      } else {
        if (std::string* text = reclaimable(*kept)) {
          text->resize(kept->prefix_end);
          out.text.swap(*text);
          kept->body.reset();
          if (out.text.capacity() < hint) reserve();
        } else {
          reserve();
          out.text.append(std::string_view(kept->body->text).substr(messages_at, kept->prefix_end - messages_at));
        }
        w.appended_value();
        if (kept->digest) {
          if (auto state = kept->digest->get(); state && state->offset <= kept->prefix_end) out.digest_from = state;
        }
      }
      std::size_t held_at = 0;
      r.history->each_from(resume_at, [&](types::InputMessage&& m, std::size_t position) {
        if (held) message(*held, false);
        held = std::move(m);
        held_at = position;
      });
      if (held && held_at > 0 && w.size() > messages_at) {
        keep = std::make_shared<KeptBody>();
        keep->messages_at = messages_at;
        keep->prefix_end = w.size();
        keep->digest = std::make_shared<types::DigestCell>();
        keep_through = held_at;
        out.digest_keep_at = keep->prefix_end;
        out.digest_keep = keep->digest;
      }
    }
    if (held) message(*held, cache_last && r.messages.empty());
    held.reset();
    for (std::size_t i = 0; i < r.messages.size(); ++i) message(r.messages[i], cache_last && i + 1 == r.messages.size());
    w.close_array();
  });
  out.model = part("model", [&] { w.string(r.model); });
  if (r.reasoning_effort) w.member("reasoning_effort", *r.reasoning_effort);
  if (r.stop && !r.stop->empty()) {
    w.key("stop_sequences");
    w.open_array();
    for (const auto& s : *r.stop) w.string(s);
    w.close_array();
  }
  if (stream) {
    w.key("stream");
    w.literal("true");
  }
  if (system_as_blocks) {
    out.system = part("system", [&] {
      w.open_array();
      for (const auto& b : system_blocks) {
        w.open_object();
        if (b.marker != SystemBlock::Marker::none) ephemeral(w, b.marker == SystemBlock::Marker::global);
        w.member("text", b.text);
        w.member("type", "text");
        w.close_object();
      }
      w.close_array();
    });
  } else if (system_text) {
    out.system = part("system", [&] { w.string(*system_text); });
  }
  if (r.temperature) {
    w.key("temperature");
    w.number(*r.temperature);
  }
  if (r.tool_choice) {
    out.tool_choice = part("tool_choice", [&] {
      w.open_object();
      std::visit(support::Overload{
                     [&](const types::ToolChoice::Auto&) { w.member("type", "auto"); },
                     [&](const types::ToolChoice::Any&) { w.member("type", "any"); },
                     [&](const types::ToolChoice::Tool& t) {
                       w.member("name", t.name);
                       w.member("type", "tool");
                     },
                 },
                 r.tool_choice->value);
      w.close_object();
    });
  }
  if (r.tools) {
    out.tools_text = r.tools->text(kToolsText, tools_text);
    out.tools = part("tools", [&] { w.literal(out.tools_text->text); });
  }
  if (r.top_p) {
    w.key("top_p");
    w.number(*r.top_p);
  }
  w.close_object();
  std::shared_ptr<const RequestJsonText> body = std::move(shared);
  if (keep) {
    keep->body = body;
    r.history->keep_written_prefix(kMessagesTextWriter, std::move(keep), keep_through);
  }
  return body;
}

}  // namespace api::providers::anthropic
