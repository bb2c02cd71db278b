#pragma once

// Keeping a long conversation within reach of the model: the token estimate,
// the split between summarised and kept messages, local (model-free)
// compaction, summary merging, and compaction through a model. Everything is
// a pure function over a Session value: no I/O, and the given session is
// never changed; the caller decides whether to adopt the result.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/session.h"

namespace runtime::compact {

using session::ConversationMessage;
using session::MessageUsage;
using session::Session;

struct CompactionConfig {
  std::size_t preserve_recent_messages = 4;
  std::size_t max_estimated_tokens = 10000;
};

struct CompactionResult {
  std::string summary;            // raw merged summary, with its <summary> tags
  std::string formatted_summary;  // after format_compact_summary
  Session compacted_session;
  std::size_t removed_message_count = 0;
};

inline constexpr std::string_view kContinuationPreamble =
    "This session is being continued from a previous conversation that ran out of context. The summary below "
    "covers the earlier portion of the conversation.\n\n";
inline constexpr std::string_view kRecentMessagesNote = "Recent messages are preserved verbatim.";
inline constexpr std::string_view kContinueInstruction =
    "Continue the conversation from where it left off without asking the user any further questions. Resume "
    "directly — do not acknowledge the summary, do not recap what was happening, and do not preface with "
    "continuation text.";

std::size_t estimate_message_tokens(const ConversationMessage& message);
std::size_t estimate_session_tokens(const Session& session);
bool should_compact(const Session& session, const CompactionConfig& config);
std::size_t find_safe_compaction_boundary(const Session& session, std::size_t raw_boundary,
                                          std::size_t first_compactable);
CompactionResult compact_session_sync(const Session& session, const CompactionConfig& config);

std::string format_compact_summary(std::string_view text);
std::vector<std::string> extract_summary_highlights(std::string_view text);
std::string merge_compact_summaries(const std::optional<std::string>& existing, std::string_view new_summary);
std::string get_compact_continuation_message(std::string_view summary, bool suppress_follow_up_questions,
                                             bool recent_messages_preserved);
std::optional<std::string> extract_existing_compacted_summary(const ConversationMessage& message);
std::optional<MessageUsage> aggregate_compaction_usage(const std::optional<MessageUsage>& previous,
                                                       const std::vector<ConversationMessage>& messages);

// --- Compaction through a model -------------------------------------------

inline constexpr std::string_view kCompactionSystemPrompt =
    "You are a helpful AI assistant tasked with summarizing conversations.";

struct CompactionError {
  enum class Kind { NothingToCompact, ClientFailed };
  Kind kind = Kind::NothingToCompact;
  std::string message;  // the client's error text for ClientFailed
  std::string to_string() const;
};

// What one summarisation request carries to the model client: the
// summarised messages read in place from the session, each made into its
// request form only as the client asks for it (so a long history is never
// held converted beside the session), then the instruction. `history` must
// outlive the input.
struct CompactionInput {
  std::span<const ConversationMessage> history;
  std::string prompt;
  std::string model;
  std::string system;
  std::uint32_t max_output_tokens = 0;
  // Calls `visit` with each message the request sends, in order: those of
  // `history` that keep a block (build_compaction_messages), then the prompt.
  void each_message(const std::function<void(ConversationMessage&&)>& visit) const;
};

// The same request with its messages made all at once.
struct CompactionRequest {
  CompactionRequest() = default;
  CompactionRequest(const CompactionInput& input);  // NOLINT: implicit, a request is its input made whole
  std::vector<ConversationMessage> messages;
  std::string model;
  std::string system;
  std::uint32_t max_output_tokens = 0;
};

// The model client's send_compaction: the summary text, or the client's error text.
using SendCompaction = std::function<std::expected<std::string, std::string>(const CompactionInput&)>;

std::string build_compaction_prompt(const std::optional<std::string>& custom_instructions);
// Roles other than the assistant's become the user's, thinking is dropped,
// an image becomes its "[image: type]" line and a message left with no
// block is left out; the prompt is the last message.
std::vector<ConversationMessage> build_compaction_messages(std::span<const ConversationMessage> messages,
                                                           const std::string& prompt);

// `model_max_output_tokens` is the model's maximum output (from the model
// capabilities); the request's limit is that, capped at 20000.
std::expected<CompactionResult, CompactionError> compact_session(
    const Session& session, const SendCompaction& send, const CompactionConfig& config,
    const std::optional<std::string>& custom_instructions, const std::string& model,
    std::uint64_t model_max_output_tokens);

}  // namespace runtime::compact
