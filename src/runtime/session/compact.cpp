/*
 * Shrinks a long session by replacing its older messages with one summary message and keeping the
 * newest ones as they are. should_compact decides whether it is worth doing, and split_for cuts
 * the messages into an earlier summary, a range to summarise and a tail to keep. The range is then
 * summarised, either by counting roles and tools locally or by sending it to a model. Both ways
 * end in build_result, which merges the new summary with the earlier one and builds the new
 * session. The continuation message written there is what extract_existing_compacted_summary
 * recognises at the next compaction, so the texts those two use must stay in step.
 */
#include "runtime/session/compact.h"

#include <algorithm>
#include <limits>
#include <set>
#include <span>

#include <fmt/format.h>

#include "support/text.h"

namespace runtime::compact {
namespace {

using session::ContentBlock;
using session::ImageBlock;
using session::MessageRole;
using session::TextBlock;
using session::ThinkingBlock;
using session::ToolResultBlock;
using session::ToolUseBlock;

// Both trims return views into their argument, so the text passed in must outlive the result.
std::string_view trim(std::string_view s) { return support::text::trim_unicode_ws(s); }
std::string_view trim_end(std::string_view s) { return support::text::trim_end_unicode_ws(s); }
using support::text::join;
using support::text::split_lines;

// Index of the first message that may be summarised: 1 when the session opens with the
// continuation message of an earlier compaction, otherwise 0. An empty session gives 0, because
// front() is only read once a message is known to exist.
std::size_t leading_summary_start(const Session& session) {
  if (!session.messages.empty() && extract_existing_compacted_summary(session.messages.front())) return 1;
  return 0;
}

// Adds in 64 bits, where two 32-bit values cannot overflow, then clamps: 4294967290 + 10 gives
// 4294967295 rather than wrapping round to 4.
std::uint32_t saturating_add32(std::uint32_t a, std::uint32_t b) {
  std::uint64_t sum = std::uint64_t(a) + b;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// No wider type is used here, so the overflow test comes before the addition: a is compared with
// the room that b leaves below the maximum.
std::uint64_t saturating_add64(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Builds a summary without a model, from role counts and tool names alone; no message text is
// carried over. A user message, an assistant message calling Bash and its tool result give "3
// earlier messages compacted (user=1, assistant=1, tool=1)" and "Tools mentioned: Bash". System
// messages count in the total but in none of the three role counts, so these need not add up to
// it.
std::string summarize_messages_local(std::span<const ConversationMessage> removed) {
  std::size_t user = 0, assistant = 0, tool = 0;
  std::set<std::string> tools;
  for (const auto& message : removed) {
    if (message.role == MessageRole::User) ++user;
    if (message.role == MessageRole::Assistant) ++assistant;
    if (message.role == MessageRole::Tool) ++tool;
    for (const auto& block : message.blocks) {
      if (auto* use = std::get_if<ToolUseBlock>(&block)) tools.insert(use->name);
      // Results name their tool as well, so a tool is listed even if the range holds only its
      // result. The set drops repeats and puts the names in sorted order.
      if (auto* result = std::get_if<ToolResultBlock>(&block)) tools.insert(result->tool_name);
    }
  }
  std::vector<std::string> lines = {
      "<summary>", "Conversation summary:",
      "- Scope: " + std::to_string(removed.size()) + " earlier messages compacted (user=" + std::to_string(user) +
          ", assistant=" + std::to_string(assistant) + ", tool=" + std::to_string(tool) + ")."};
  if (!tools.empty()) {
    lines.push_back("- Tools mentioned: " + join(std::vector<std::string>(tools.begin(), tools.end()), ", ") + ".");
  }
  lines.emplace_back("</summary>");
  return join(lines, "\n");
}

// The split shared by both compactions: earlier summary, first compactable
// position and the boundary of the kept messages.
struct Split {
  // Text of the earlier summary without the fixed sentences around it; empty when the session has
  // not been compacted before.
  std::optional<std::string> earlier_summary;
  // 1 when message 0 is that earlier summary, otherwise 0. The messages from start up to, but not
  // including, boundary are the ones summarised.
  std::size_t start = 0;
  // Index of the first message kept verbatim; equal to the message count when none is kept.
  std::size_t boundary = 0;
};

// Finds the cut by counting back from the end, then moves it so that tool calls stay with their
// results. With 10 messages and 4 to preserve the raw cut is 6; if message 6 opens with a tool
// result and message 5 holds the call, the boundary becomes 5 and five messages are kept. The
// preserve setting is therefore a minimum, not an exact number.
Split split_for(const Session& session, const CompactionConfig& config) {
  Split split;
  if (!session.messages.empty()) split.earlier_summary = extract_existing_compacted_summary(session.messages.front());
  split.start = split.earlier_summary ? 1 : 0;
  std::size_t count = session.messages.size();
  // Sizes are unsigned, so the subtraction is only done when it cannot wrap below zero.
  std::size_t raw = count > config.preserve_recent_messages ? count - config.preserve_recent_messages : 0;
  split.boundary = find_safe_compaction_boundary(session, raw, split.start);
  // A raw cut of 0 in a session that opens with a summary would lie before start. Raising it keeps
  // the length boundary - start from wrapping and the old summary message out of the kept ones.
  if (split.boundary < split.start) split.boundary = split.start;
  return split;
}

// Adds up token use over several compactions: the total recorded so far plus the usage of the
// assistant messages given. Without any usage the result is empty rather than a row of zeros. A
// cost is reported only if every usage added had one: 100 input tokens with a cost and 50 without
// give 150 tokens and no cost, since a partial sum would pass for the whole.
std::optional<MessageUsage> usage_total(const std::optional<MessageUsage>& previous,
                                        std::span<const ConversationMessage> messages) {
  std::optional<MessageUsage> total;
  bool all_costed = true;
  std::uint64_t cost = 0;
  auto add = [&](const MessageUsage& usage) {
    // Created on the first usage seen, which is how "no usage at all" stays distinct from a usage
    // of zero.
    if (!total) total = MessageUsage{};
    total->input_tokens = saturating_add32(total->input_tokens, usage.input_tokens);
    total->output_tokens = saturating_add32(total->output_tokens, usage.output_tokens);
    total->cache_creation_input_tokens =
        saturating_add32(total->cache_creation_input_tokens, usage.cache_creation_input_tokens);
    total->cache_read_input_tokens = saturating_add32(total->cache_read_input_tokens, usage.cache_read_input_tokens);
    if (usage.cost_units && usage.cost_currency) {
      cost = saturating_add64(cost, *usage.cost_units);
    } else {
      all_costed = false;
    }
  };
  if (previous) add(*previous);
  for (const auto& message : messages) {
    // Usage on messages of other roles is ignored, as is an assistant message that carries none.
    if (message.role == MessageRole::Assistant && message.usage) add(*message.usage);
  }
  if (!total) return std::nullopt;
  if (all_costed) {
    total->cost_units = cost;
    total->cost_currency = true;
  } else {
    total->cost_units = std::nullopt;
    total->cost_currency = false;
  }
  return total;
}

// Shared end of both compactions. It copies the kept messages behind a new continuation message
// and records the compaction on the copy; the session passed in stays as it was. It relies on
// start <= boundary <= message count, which split_for provides.
CompactionResult build_result(const Session& session, const Split& split, std::string new_summary) {
  std::span<const ConversationMessage> all(session.messages);
  auto removed = all.subspan(split.start, split.boundary - split.start);
  auto kept = all.subspan(split.boundary);
  // Starts from the usage stored by the previous compaction, so the record covers all messages
  // summarised so far. Kept messages are left out: they still carry their own usage, and would be
  // counted twice when a later compaction removes them.
  auto usage = usage_total(session.compaction ? session.compaction->usage : std::nullopt, removed);
  CompactionResult result;
  result.summary = merge_compact_summaries(split.earlier_summary, new_summary);
  result.formatted_summary = format_compact_summary(result.summary);
  ConversationMessage continuation;
  // The System role matters: extract_existing_compacted_summary rejects other roles, and the next
  // compaction would then treat this summary as an ordinary message.
  continuation.role = MessageRole::System;
  continuation.blocks.push_back(
      ContentBlock::text(get_compact_continuation_message(result.summary, true, !kept.empty())));
  std::vector<ConversationMessage> messages;
  messages.reserve(kept.size() + 1);
  messages.push_back(std::move(continuation));
  messages.insert(messages.end(), kept.begin(), kept.end());
  // Only the kept messages are copied, never the history they replace.
  result.compacted_session = session.with_messages_copy(std::move(messages));
  // Counts only the messages summarised this time; an earlier summary message that was replaced is
  // not among them.
  result.removed_message_count = removed.size();
  result.compacted_session.record_compaction_with_usage(result.summary, result.removed_message_count, usage);
  return result;
}

// The message a summarisation request sends for `message`, or none when no
// block is left.
std::optional<ConversationMessage> compaction_message(const ConversationMessage& message) {
  ConversationMessage converted;
  // Only two roles are left in the request: System and Tool messages are sent as the user's.
  converted.role = message.role == MessageRole::Assistant ? MessageRole::Assistant : MessageRole::User;
  for (const auto& block : message.blocks) {
    if (std::holds_alternative<ThinkingBlock>(block)) continue;
    if (auto* image = std::get_if<ImageBlock>(&block)) {
      // The image data is replaced by a short line such as "[image: image/png]", so the request
      // does not carry the bytes.
      converted.blocks.push_back(ContentBlock::text("[image: " + image->mime_type + "]"));
      continue;
    }
    converted.blocks.push_back(block);
  }
  // Reached for a message that had only thinking blocks, or none at all; sending it would mean a
  // message without content.
  if (converted.blocks.empty()) return std::nullopt;
  return converted;
}

// The result when there is nothing to do: both summaries empty, a plain copy of the session and a
// count of 0.
CompactionResult uncompacted(const Session& session) { return CompactionResult{{}, {}, session, 0}; }

}  // namespace

// Rough estimate at four bytes per token, measured on stored bytes and not on characters. The + 1
// makes up for the rounding down of the division: a 10-byte text gives 10 / 4 + 1 = 3. It needs no
// tokenizer, so it is only good for thresholds such as the one in should_compact.
std::size_t estimate_message_tokens(const ConversationMessage& message) {
  std::size_t total = 0;
  for (const auto& block : message.blocks) {
    if (auto* text = std::get_if<TextBlock>(&block)) {
      total += text->text.size() / 4 + 1;
    } else if (auto* image = std::get_if<ImageBlock>(&block)) {
      std::size_t n = image->data.size();
      // Images are charged in steps by the size of their stored data: 60000 bytes cost 256. From
      // 1000000 bytes on the charge grows with the size, so 2000000 bytes cost 2000.
      total += n < 50000 ? 85 : n < 200000 ? 256 : n < 500000 ? 512 : n < 1000000 ? 1000 : n / 1000;
    } else if (auto* thinking = std::get_if<ThinkingBlock>(&block)) {
      total += thinking->thinking.size() / 4;
      if (thinking->signature) total += thinking->signature->size() / 4 + 1;
    } else if (auto* use = std::get_if<ToolUseBlock>(&block)) {
      // Name and input are added before dividing, so the rounding happens once: "Bash" with 20
      // bytes of input gives 24 / 4 + 1 = 7.
      total += (use->name.size() + use->input.size()) / 4 + 1;
    } else if (auto* result = std::get_if<ToolResultBlock>(&block)) {
      total += (result->tool_name.size() + result->output.size()) / 4 + 1;
    }
  }
  return total;
}

// Counts every message, a leading summary included; should_compact leaves that one out and can
// arrive at a smaller number for the same session.
std::size_t estimate_session_tokens(const Session& session) {
  std::size_t total = 0;
  for (const auto& message : session.messages) total += estimate_message_tokens(message);
  return total;
}

// Both conditions must hold: more messages than are to be preserved, and an estimate that reaches
// the limit. With the defaults, four messages are never compacted, five are once they come to
// 10000 tokens or more. The leading summary counts towards neither, otherwise a long summary could
// by itself set off one compaction after another. The recent messages that would be kept do count.
bool should_compact(const Session& session, const CompactionConfig& config) {
  std::size_t start = leading_summary_start(session);
  std::size_t compactable = session.messages.size() - start;
  if (compactable <= config.preserve_recent_messages) return false;
  std::size_t tokens = 0;
  for (std::size_t i = start; i < session.messages.size(); ++i) tokens += estimate_message_tokens(session.messages[i]);
  return tokens >= config.max_estimated_tokens;
}

// Moves the cut back while the first kept message opens with a tool result, so that a result is
// not kept after its call has been summarised away. With the call in message 4, results in 5 and 6
// and a raw cut of 6, it steps to 5, then to 4, finds the call and returns 4.
std::size_t find_safe_compaction_boundary(const Session& session, std::size_t raw_boundary,
                                          std::size_t first_compactable) {
  std::size_t boundary = raw_boundary;
  const auto& messages = session.messages;
  // The cut never goes below first_compactable, and a cut at the end of the session is returned
  // unchanged, as there is no kept message to look at.
  while (boundary > first_compactable && boundary < messages.size()) {
    const auto& at = messages[boundary];
    // Only the first block is examined; a message that has its tool result further back does not
    // move the cut.
    if (at.blocks.empty() || !std::holds_alternative<ToolResultBlock>(at.blocks.front())) break;
    --boundary;
    const auto& before = messages[boundary];
    bool has_tool_use = std::any_of(before.blocks.begin(), before.blocks.end(),
                                    [](const ContentBlock& b) { return std::holds_alternative<ToolUseBlock>(b); });
    // The message holding the call becomes the first kept one, so call and results stay together.
    if (has_tool_use) break;
  }
  return boundary;
}

// Compaction without a model. A session below the thresholds comes back as an unchanged copy, not
// as an error, unlike in compact_session.
CompactionResult compact_session_sync(const Session& session, const CompactionConfig& config) {
  if (!should_compact(session, config)) return uncompacted(session);
  Split split = split_for(session, config);
  std::span<const ConversationMessage> all(session.messages);
  return build_result(session, split, summarize_messages_local(all.subspan(split.start, split.boundary - split.start)));
}

// Turns a tagged summary into plain text: the analysis block is removed, the summary tags become a
// "Summary:" heading, and runs of blank lines shrink to one. "<analysis>x</analysis>", a blank
// line and "<summary>Done</summary>" become "Summary:" with "Done" on the next line. Text without
// the tags only has its blank lines and ends tidied.
std::string format_compact_summary(std::string_view input) {
  std::string text(input);
  auto a_open = text.find("<analysis>");
  auto a_close = text.find("</analysis>");
  if (a_open != std::string::npos && a_close != std::string::npos) {
    // Searched again from the opening tag, since the first closing tag may stand before it; the
    // length to erase would then be wrong. If no closing tag follows, the text stays as it is.
    auto end = text.find("</analysis>", a_open);
    if (end != std::string::npos) text.erase(a_open, end + std::string_view("</analysis>").size() - a_open);
  }
  auto s_open = text.find("<summary>");
  if (s_open != std::string::npos) {
    auto s_close = text.find("</summary>", s_open);
    if (s_close != std::string::npos) {
      // 9 is the length of "<summary>".
      std::string content = text.substr(s_open + 9, s_close - s_open - 9);
      std::string whole = "<summary>" + content + "</summary>";
      std::string replacement = "Summary:\n" + std::string(trim(content));
      std::string out;
      std::size_t pos = 0;
      // Replaces each exact repeat of this block. A second summary block with other content does
      // not match and keeps its tags. The scan moves on in the old text, so text just inserted is
      // not searched again.
      while (true) {
        auto hit = text.find(whole, pos);
        if (hit == std::string::npos) break;
        out.append(text, pos, hit - pos);
        out += replacement;
        pos = hit + whole.size();
      }
      out.append(text, pos, std::string::npos);
      text = std::move(out);
    }
  }
  std::string collapsed;
  bool previous_blank = false;
  for (std::string_view line : split_lines(text)) {
    bool blank = trim(line).empty();
    // Lines holding only whitespace count as blank too; the first of a run is kept as written.
    if (blank && previous_blank) continue;
    previous_blank = blank;
    collapsed.append(line);
    collapsed += '\n';
  }
  return std::string(trim(collapsed));
}

// Reduces a summary to the lines worth repeating inside a later one: headings and blank lines go,
// and everything from "- Key timeline:" on is cut off. Only line ends are trimmed, so nested
// points keep their indentation.
std::vector<std::string> extract_summary_highlights(std::string_view text) {
  std::vector<std::string> out;
  std::string formatted = format_compact_summary(text);
  for (std::string_view raw : split_lines(formatted)) {
    std::string_view line = trim_end(raw);
    if (line == "- Key timeline:") break;
    if (line.empty() || line == "Summary:" || line == "Conversation summary:") continue;
    out.emplace_back(line);
  }
  return out;
}

// Joins the earlier summary and the new one under separate headings. Each merge indents the
// earlier lines by two more spaces, and the headings of the previous merge are carried along as
// ordinary lines, so older context sinks one level deeper every time. Only the new summary's
// timeline is kept, as extract_summary_highlights stops before the earlier one.
std::string merge_compact_summaries(const std::optional<std::string>& existing, std::string_view new_summary) {
  // A first compaction passes the new summary through untouched, with whatever tags it has.
  if (!existing) return std::string(new_summary);
  auto earlier = extract_summary_highlights(*existing);
  std::string formatted = format_compact_summary(new_summary);
  auto fresh = extract_summary_highlights(formatted);
  std::vector<std::string> timeline;
  // Second pass over the new summary for the part the highlights leave out: lines after the
  // timeline heading, up to the first blank line.
  bool in_timeline = false;
  const std::string reformatted = format_compact_summary(formatted);
  for (std::string_view raw : split_lines(reformatted)) {
    std::string_view line = trim_end(raw);
    if (!in_timeline) {
      if (line == "- Key timeline:") in_timeline = true;
      continue;
    }
    if (line.empty()) break;
    if (line == "- Key timeline:") continue;
    timeline.emplace_back(line);
  }
  // The merged text gets its tags back, because format_compact_summary looks for them when it
  // makes the readable form.
  std::vector<std::string> lines = {"<summary>", "Conversation summary:"};
  if (!earlier.empty()) {
    lines.emplace_back("- Previously compacted context:");
    for (auto& h : earlier) lines.push_back("  " + h);
  }
  if (!fresh.empty()) {
    lines.emplace_back("- Newly compacted context:");
    for (auto& h : fresh) lines.push_back("  " + h);
  }
  if (!timeline.empty()) {
    lines.emplace_back("- Key timeline:");
    for (auto& t : timeline) lines.push_back("  " + t);
  }
  lines.emplace_back("</summary>");
  return join(lines, "\n");
}

// Lays out the message as preamble, formatted summary, then the optional note and instruction.
// extract_existing_compacted_summary takes it apart by these same constants and line breaks, so a
// change to a separator here must be made there too.
std::string get_compact_continuation_message(std::string_view summary, bool suppress_follow_up_questions,
                                             bool recent_messages_preserved) {
  std::string out(kContinuationPreamble);
  out += format_compact_summary(summary);
  if (recent_messages_preserved) {
    out += "\n\n";
    out += kRecentMessagesNote;
  }
  if (suppress_follow_up_questions) {
    out += "\n";
    out += kContinueInstruction;
  }
  return out;
}

// Undoes get_compact_continuation_message and returns only the formatted summary, or nothing if
// the message is not such a continuation. The first text block that is not blank decides: if it
// lacks the preamble, later blocks are not tried.
std::optional<std::string> extract_existing_compacted_summary(const ConversationMessage& message) {
  if (message.role != MessageRole::System) return std::nullopt;
  for (const auto& block : message.blocks) {
    auto* text = std::get_if<TextBlock>(&block);
    if (!text || trim(text->text).empty()) continue;
    std::string_view body = text->text;
    // rfind with position 0 only tests the start of the text, so a preamble quoted further on does
    // not count.
    if (body.rfind(kContinuationPreamble, 0) != 0) return std::nullopt;
    body.remove_prefix(kContinuationPreamble.size());
    std::string note = "\n\n" + std::string(kRecentMessagesNote);
    // When the note is present this cut removes the instruction as well, since that follows it;
    // the next cut serves messages written without the note.
    if (auto cut = body.find(note); cut != std::string_view::npos) body = body.substr(0, cut);
    std::string instruction = fmt::format("\n{}", kContinueInstruction);
    if (auto cut = body.find(instruction); cut != std::string_view::npos) body = body.substr(0, cut);
    return std::string(trim(body));
  }
  return std::nullopt;
}

std::optional<MessageUsage> aggregate_compaction_usage(const std::optional<MessageUsage>& previous,
                                                       const std::vector<ConversationMessage>& messages) {
  return usage_total(previous, messages);
}

// The message field is only used for ClientFailed; the other kind has a fixed text.
std::string CompactionError::to_string() const {
  return kind == Kind::NothingToCompact ? std::string("nothing to compact") : message;
}

// Puts the ban on tools both first and last, with the task and the caller's instructions in
// between. The tag names asked for are the ones format_compact_summary handles: it drops the
// analysis and keeps the summary, so prompt and formatter have to change together.
std::string build_compaction_prompt(const std::optional<std::string>& custom_instructions) {
  static constexpr std::string_view kNoTools =
      "CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n"
      "\n"
      "- Do NOT use Read, Bash, Grep, Glob, Edit, Write, or ANY other tool.\n"
      "- You already have all the context you need in the conversation above.\n"
      "- Tool calls will be REJECTED and will waste your only turn — you will fail the task.\n"
      "- Your entire response must be plain text: an <analysis> block followed by a <summary> block.\n\n";
  // No code here reads the nine numbered sections back; only the two pairs of tags are parsed.
  static constexpr std::string_view kTask =
      "Your task is to create a detailed summary of the conversation so far, paying close attention to the "
      "user's explicit requests and your previous actions.\n"
      "This summary should be thorough in capturing technical details, code patterns, and architectural "
      "decisions that would be essential for continuing development work without losing context.\n"
      "\n"
      "Before providing your final summary, wrap your analysis in <analysis> tags to organize your thoughts and "
      "ensure you've covered all necessary points. In your analysis process:\n"
      "\n"
      "1. Chronologically analyze each message and section of the conversation. For each section thoroughly "
      "identify:\n"
      "   - The user's explicit requests and intents\n"
      "   - Your approach to addressing the user's requests\n"
      "   - Key decisions, technical concepts and code patterns\n"
      "   - Specific details like:\n"
      "     - file names\n"
      "     - full code snippets\n"
      "     - function signatures\n"
      "     - file edits\n"
      "   - Errors that you ran into and how you fixed them\n"
      "   - Pay special attention to specific user feedback that you received, especially if the user told you "
      "to do something differently.\n"
      "2. Double-check for technical accuracy and completeness, addressing each required element thoroughly.\n"
      "\n"
      "Your summary should include the following sections:\n"
      "\n"
      "1. Primary Request and Intent: Capture all of the user's explicit requests and intents in detail\n"
      "2. Key Technical Concepts: List all important technical concepts, technologies, and frameworks "
      "discussed.\n"
      "3. Files and Code Sections: Enumerate specific files and code sections examined, modified, or created. "
      "Pay special attention to the most recent messages and include full code snippets where applicable and "
      "include a summary of why this file read or edit is important.\n"
      "4. Errors and fixes: List all errors that you ran into, and how you fixed them. Pay special attention to "
      "specific user feedback that you received, especially if the user told you to do something differently.\n"
      "5. Problem Solving: Document problems solved and any ongoing troubleshooting efforts.\n"
      "6. All user messages: List ALL user messages that are not tool results. These are critical for "
      "understanding the users' feedback and changing intent.\n"
      "7. Pending Tasks: Outline any pending tasks that you have explicitly been asked to work on.\n"
      "8. Current Work: Describe in detail precisely what was being worked on immediately before this summary "
      "request, paying special attention to the most recent messages from both user and assistant. Include file "
      "names and code snippets where applicable.\n"
      "9. Optional Next Step: List the next step that you will take that is related to the most recent work you "
      "were doing. IMPORTANT: ensure that this step is DIRECTLY in line with the user's most recent explicit "
      "requests, and the task you were working on immediately before this summary request. If your last task "
      "was concluded, then only list next steps if they are explicitly in line with the users request. Do not "
      "start on tangential requests or really old requests that were already completed without confirming with "
      "the user first.\n"
      "                       If there is a next step, include direct quotes from the most recent conversation "
      "showing exactly what task you were working on and where you left off. This should be verbatim to ensure "
      "there's no drift in task interpretation.\n"
      "\n"
      "Here's an example of how your output should be structured:\n"
      "\n"
      "<example>\n"
      "<analysis>\n"
      "[Your thought process, ensuring all points are covered thoroughly and accurately]\n"
      "</analysis>\n"
      "\n"
      "<summary>\n"
      "1. Primary Request and Intent:\n"
      "   [Detailed description]\n"
      "\n"
      "2. Key Technical Concepts:\n"
      "   - [Concept 1]\n"
      "   - [Concept 2]\n"
      "   - [...]\n"
      "\n"
      "3. Files and Code Sections:\n"
      "   - [File Name 1]\n"
      "      - [Summary of why this file is important]\n"
      "      - [Summary of the changes made to this file, if any]\n"
      "      - [Important Code Snippet]\n"
      "   - [File Name 2]\n"
      "      - [Important Code Snippet]\n"
      "   - [...]\n"
      "\n"
      "4. Errors and fixes:\n"
      "    - [Detailed description of error 1]:\n"
      "      - [How you fixed the error]\n"
      "      - [User feedback on the error if any]\n"
      "    - [...]\n"
      "\n"
      "5. Problem Solving:\n"
      "   [Description of solved problems and ongoing troubleshooting]\n"
      "\n"
      "6. All user messages:\n"
      "    - [Detailed non tool use user message]\n"
      "    - [...]\n"
      "\n"
      "7. Pending Tasks:\n"
      "   - [Task 1]\n"
      "   - [Task 2]\n"
      "   - [...]\n"
      "\n"
      "8. Current Work:\n"
      "   [Precise description of current work]\n"
      "\n"
      "9. Optional Next Step:\n"
      "   [Optional Next step to take]\n"
      "\n"
      "</summary>\n"
      "</example>\n"
      "\n"
      "Please provide your summary based on the conversation so far, following this structure and ensuring "
      "precision and thoroughness in your response.\n"
      "\n"
      "There may be additional summarization instructions provided in the included context. If so, remember to "
      "follow these instructions when creating the above summary. Examples of instructions include:\n"
      "<example>\n"
      "## Compact Instructions\n"
      "When summarizing the conversation focus on typescript code changes and also remember the mistakes you "
      "made and how you fixed them.\n"
      "</example>\n"
      "\n"
      "<example>\n"
      "# Summary instructions\n"
      "When you are using compact - please focus on test output and code changes. Include file reads verbatim.\n"
      "</example>";
  std::string prompt(kNoTools);
  prompt += kTask;
  // Instructions made of whitespace alone count as none, so no empty heading is sent; others are
  // appended as given, untrimmed.
  if (custom_instructions && !trim(*custom_instructions).empty()) {
    prompt += "\n\nAdditional Instructions:\n";
    prompt += *custom_instructions;
  }
  prompt +=
      "\n\nREMINDER: Do NOT call any tools. Respond with plain text only — an <analysis> block followed by a "
      "<summary> block. Tool calls will be rejected and you will fail the task.";
  return prompt;
}

// Converts one message at a time and hands it over by move, so a single converted copy exists at
// once unless the visitor keeps them. The order and the messages left out must match
// build_compaction_messages, as both describe the same request.
void CompactionInput::each_message(const std::function<void(ConversationMessage&&)>& visit) const {
  for (const auto& message : history)
    if (auto converted = compaction_message(message)) visit(std::move(*converted));
  visit(ConversationMessage::user_text(prompt));
}

// The prompt gets no field of its own, being the last of the messages. The history is copied
// during construction, so the finished request does not depend on the session staying alive.
CompactionRequest::CompactionRequest(const CompactionInput& input)
    : messages(build_compaction_messages(input.history, input.prompt)),
      model(input.model),
      system(input.system),
      max_output_tokens(input.max_output_tokens) {}

std::vector<ConversationMessage> build_compaction_messages(std::span<const ConversationMessage> messages,
                                                           const std::string& prompt) {
  std::vector<ConversationMessage> out;
  for (const auto& message : messages)
    if (auto converted = compaction_message(message)) out.push_back(std::move(*converted));
  out.push_back(ConversationMessage::user_text(prompt));
  return out;
}

// Compaction through a model. It fails with NothingToCompact before anything is sent, or with
// ClientFailed and the client's text; in both cases the caller's session is unchanged. `send` is
// called at most once, with no retry here.
std::expected<CompactionResult, CompactionError> compact_session(
    const Session& session, const SendCompaction& send, const CompactionConfig& config,
    const std::optional<std::string>& custom_instructions, const std::string& model,
    std::uint64_t model_max_output_tokens) {
  if (!should_compact(session, config)) return std::unexpected(CompactionError{});
  Split split = split_for(session, config);
  // The size check can pass and still leave nothing to summarise. With five messages, four to
  // preserve and a result in message 1 for a call in message 0, the cut moves from 1 back to 0.
  if (split.boundary <= split.start) return std::unexpected(CompactionError{});
  CompactionInput request;
  // A view into the session's own messages: they must not be changed or freed while `send` is
  // running.
  request.history = std::span<const ConversationMessage>(session.messages).subspan(split.start, split.boundary - split.start);
  request.prompt = build_compaction_prompt(custom_instructions);
  request.model = model;
  request.system = std::string(kCompactionSystemPrompt);
  // The cap is applied in 64 bits before narrowing, so the cast cannot lose bits: 8192 stays 8192,
  // 64000 becomes 20000.
  request.max_output_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(model_max_output_tokens, 20000));
  auto answer = send(request);
  if (!answer) return std::unexpected(CompactionError{CompactionError::Kind::ClientFailed, answer.error()});
  return build_result(session, split, *answer);
}

}  // namespace runtime::compact
