/*
 * Turns a session into text in two styles, Markdown with shortened tool payloads and plain text
 * with raw ones, and reports past prompts. Both renderers collect lines in a vector and glue them
 * with join_lines, so an empty last element gives the text its final newline. The Markdown path
 * loads a session by reference, renders it, then prints it or writes it to a file. The plain path
 * takes a session the caller already holds and can derive the file name from it. Failures travel
 * up as strings in std::expected, and a success report comes only after the write has succeeded.
 */
#include "cli/admin/export.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "cli/admin/managed_sessions.h"
#include "cli/render/tool_format.h"
#include "runtime/session/fs_backend.h"
#include "support/file_error.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq::cli::export_ {

namespace fs = std::filesystem;
using runtime::session::ContentBlock;
using runtime::session::MessageRole;
using runtime::session::Session;

namespace {

// The switch has no default, so a compiler can warn when a role is added but not handled; the
// return after it serves a value outside the enumerators.
std::string_view markdown_role(MessageRole role) {
  switch (role) {
    case MessageRole::System: return "System";
    case MessageRole::User: return "User";
    case MessageRole::Assistant: return "Assistant";
    case MessageRole::Tool: return "Tool";
  }
  return "User";
}

// Newlines go between elements and not after the last one: {"a", "b"} gives "a\nb", while {"a",
// ""} gives "a\n".
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The first line without its line end ("\n" or "\r\n").
std::string_view first_line(std::string_view text) {
  // Without a '\n', find gives npos and substr takes the whole text, so one-line input needs no
  // case of its own.
  auto line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The words of `text` (split at any Unicode white space) joined by one blank.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  // A blank is only noted when white space is met and written just before the next word, so
  // trailing white space is dropped: "  a \t b " gives "a b".
  bool pending_blank = false;
  while (!text.empty()) {
    auto d = support::text::decode_utf8(text);
    auto piece = text.substr(0, d.length);
    text.remove_prefix(d.length);
    if (d.scalar && support::text::is_unicode_whitespace(*d.scalar)) {
      // The flag stays false while nothing has been written, which drops leading white space.
      pending_blank = !out.empty();
      continue;
    }
    if (pending_blank) out += ' ';
    pending_blank = false;
    // Copies the original bytes, not the decoded scalar, so bytes that do not decode pass through
    // unchanged.
    out += piece;
  }
  return out;
}

// Wraps a backend error with the operation and the path, so that the caller gets a finished
// message.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view text) {
  runtime::fs_backend::StdFsBackend backend;
  if (auto w = backend.write(path.string(), text); !w)
    return std::unexpected(support::FileError::os("write", path, w.error()).message());
  return {};
}

// Writes by length and not as a C string, so a zero byte in a transcript does not cut the output
// short.
void print(std::FILE* out, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

// By default dump throws on a string that is not valid UTF-8. The replace handler writes U+FFFD
// instead, so stray bytes in a message cannot stop a JSON export.
std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Counts characters, not bytes, so the cut cannot split a multi-byte character. An id of exactly
// 12 characters comes back whole.
std::string short_tool_id(std::string_view id) {
  if (support::text::char_count(id) <= 12) return std::string(id);
  return support::text::truncate_chars(id, 12) + "…";
}

// Before the cut, both branches yield a single line: compact JSON escapes newlines inside strings,
// and other text has its white space collapsed. The Markdown renderer relies on this, because it
// puts just one "> " in front.
std::string summarize_tool_payload_for_markdown(std::string_view payload) {
  std::string summary;
  // The last argument turns exceptions off: a payload that is not JSON comes back as a discarded
  // value, since plain tool output is an ordinary case here.
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (!parsed.is_discarded()) {
    summary = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    summary = collapse_whitespace(payload);
  }
  // Reached with an empty result for a payload that is empty or all white space; the renderer then
  // leaves out the quote line.
  if (summary.empty()) return summary;
  return format::truncate_for_summary(summary, 280);
}

// The limit is tested on the untrimmed text, so white space counts: with max_chars 5, "ab"
// followed by six blanks is over it and gives "ab" plus the marker. The marker comes on top of
// max_chars. Leading white space is removed only when the text fits.
std::string truncate_for_prompt(std::string_view text, std::size_t max_chars) {
  if (support::text::char_count(text) > max_chars) {
    auto cut = support::text::truncate_chars(text, max_chars);
    return std::string(support::text::trim_end_unicode_ws(cut)) + "\n…[truncated]";
  }
  return std::string(support::text::trim_unicode_ws(text));
}

// Header lines for optional facts appear only when the session has them. Messages follow in stored
// order, and within each the blocks in stored order. An empty element is added after each item
// because Markdown needs a blank line to end a paragraph or a quote; without it the next text
// would run on into the previous item.
std::string render_markdown_transcript(const Session& session, const fs::path& session_file) {
  std::vector<std::string> lines = {"# Conversation Export", ""};
  lines.push_back(fmt::format("- **Session**: `{}`", session.session_id));
  lines.push_back(fmt::format("- **File**: `{}`", session_file.string()));
  lines.push_back(fmt::format("- **Messages**: {}", session.messages.size()));
  if (session.workspace_root) lines.push_back(fmt::format("- **Workspace**: `{}`", session.workspace_root->string()));
  if (session.fork_origin) {
    lines.push_back(fmt::format("- **Forked from**: `{}` (branch `{}`)", session.fork_origin->parent_session_id,
                                session.fork_origin->branch_name.value_or("(unnamed)")));
  }
  if (session.compaction) {
    lines.push_back(fmt::format("- **Compactions**: {} (last removed {} messages)", session.compaction->count,
                                session.compaction->removed_message_count));
  }
  lines.insert(lines.end(), {"", "---", ""});
  std::size_t number = 0;
  for (const auto& message : session.messages) {
    lines.push_back(fmt::format("## {}. {}", ++number, markdown_role(message.role)));
    lines.push_back("");
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<runtime::session::TextBlock>(&block)) {
        // Only the end is trimmed, because blanks at the start can carry meaning in Markdown, such
        // as an indented code block. A block of nothing but white space adds no lines.
        auto trimmed = support::text::trim_end_unicode_ws(text->text);
        if (!trimmed.empty()) {
          lines.emplace_back(trimmed);
          lines.push_back("");
        }
      } else if (const auto* image = std::get_if<runtime::session::ImageBlock>(&block)) {
        lines.push_back(fmt::format("_[image: {}]_", image->mime_type));
        lines.push_back("");
      } else if (const auto* use = std::get_if<runtime::session::ToolUseBlock>(&block)) {
        lines.push_back(fmt::format("**Tool call** `{}` _(id `{}`)_", use->name, short_tool_id(use->id)));
        if (auto summary = summarize_tool_payload_for_markdown(use->input); !summary.empty())
          lines.push_back("> " + summary);
        lines.push_back("");
      } else if (const auto* result = std::get_if<runtime::session::ToolResultBlock>(&block)) {
        lines.push_back(fmt::format("**Tool result** `{}` _(id `{}`, {})_", result->tool_name,
                                    short_tool_id(result->tool_use_id), result->is_error ? "error" : "ok"));
        if (auto summary = summarize_tool_payload_for_markdown(result->output); !summary.empty())
          lines.push_back("> " + summary);
        lines.push_back("");
      }
    }
    // Token counts close the message, after its blocks, and are left out when no usage was stored.
    if (message.usage) {
      lines.push_back(fmt::format("_tokens: in={} out={} cache_create={} cache_read={}_", message.usage->input_tokens,
                                  message.usage->output_tokens, message.usage->cache_creation_input_tokens,
                                  message.usage->cache_read_input_tokens));
      lines.push_back("");
    }
  }
  return join_lines(lines);
}

// Unlike the Markdown version, this keeps text untrimmed and writes tool ids and payloads in full.
// Blank lines separate messages, not blocks, so the blocks of one message stand directly below
// each other.
std::string render_export_text(const Session& session) {
  std::vector<std::string> lines = {"# Conversation Export", ""};
  std::size_t number = 0;
  for (const auto& message : session.messages) {
    lines.push_back(fmt::format("## {}. {}", ++number, runtime::session::to_string(message.role)));
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<runtime::session::TextBlock>(&block)) {
        lines.push_back(text->text);
      } else if (const auto* image = std::get_if<runtime::session::ImageBlock>(&block)) {
        lines.push_back(fmt::format("[image: {}]", image->mime_type));
      } else if (const auto* use = std::get_if<runtime::session::ToolUseBlock>(&block)) {
        lines.push_back(fmt::format("[tool_use id={} name={}] {}", use->id, use->name, use->input));
      } else if (const auto* result = std::get_if<runtime::session::ToolResultBlock>(&block)) {
        lines.push_back(fmt::format("[tool_result id={} name={} error={}] {}", result->tool_use_id,
                                    result->tool_name, result->is_error, result->output));
      }
    }
    lines.push_back("");
  }
  return join_lines(lines);
}

// A requested name is taken as given. Otherwise the first line of a user prompt is mapped to
// lower-case ASCII and cut into a slug: "Fix the  Parser's bug!" becomes "fix-the--parser-s-bug-"
// and then "fix-the-parser-s-bug.txt".
fs::path resolve_export_path_in(const fs::path& cwd, const std::optional<std::string>& requested,
                                const Session& session) {
  std::string name;
  if (requested) {
    name = *requested;
  } else {
    std::string_view source;
    for (const auto& message : session.messages) {
      if (message.role != MessageRole::User) continue;
      const runtime::session::TextBlock* text = nullptr;
      for (const auto& block : message.blocks)
        if ((text = std::get_if<runtime::session::TextBlock>(&block))) break;
      // A user message without a text block, such as one holding just an image, is passed over.
      // The first one with text ends the search, even if its first line is blank.
      if (!text) continue;
      source = first_line(text->text);
      break;
    }
    std::string mapped;
    for (std::string_view rest = source; !rest.empty();) {
      auto d = support::text::decode_utf8(rest);
      // Undecodable bytes are treated like punctuation and become '-'. The mapped name therefore
      // holds nothing but a-z, 0-9 and '-', and cannot contain a path separator or a dot.
      char32_t c = d.scalar.value_or(U'-');
      rest.remove_prefix(d.length);
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        mapped += static_cast<char>(c);
      } else if (c >= 'A' && c <= 'Z') {
        mapped += static_cast<char>(c - 'A' + 'a');
      } else {
        mapped += '-';
      }
    }
    std::string slug;
    std::size_t pieces = 0;
    // Collects up to 8 non-empty pieces between dashes; runs of dashes give empty pieces, which
    // are skipped. Setting start to end + 1 moves it past mapped.size() after the last piece,
    // which ends the loop, also for an empty name.
    for (std::size_t start = 0; start <= mapped.size() && pieces < 8;) {
      auto end = mapped.find('-', start);
      if (end == std::string::npos) end = mapped.size();
      if (end > start) {
        if (pieces++) slug += '-';
        slug += mapped.substr(start, end - start);
      }
      start = end + 1;
    }
    // Covers a session without user text and a prompt with no ASCII letter or digit in its first
    // line.
    if (slug.empty()) slug = "conversation";
    name = slug + ".txt";
  }
  // A name the user gave an extension keeps it ("x.md"); a bare one gets ".txt".
  if (fs::path(name).extension().empty()) name += ".txt";
  // The extension test above follows std::filesystem: "v1.2" counts ".2" as its extension and
  // stays, while ".notes" has none and becomes ".notes.txt". The operator/ drops cwd when name is
  // absolute.
  return cwd / name;
}

// Has no failing path of its own; the expected type matches what export_transcript checks.
std::expected<fs::path, std::string> resolve_export_path(const std::optional<std::string>& requested,
                                                         const Session& session) {
  const std::filesystem::path& cwd = support::start_directory();
  return resolve_export_path_in(cwd, requested, session);
}

// The session is loaded and rendered before the output is chosen, so a bad reference fails before
// anything is written. The output path is used as given and does not pass through
// resolve_export_path, so no ".txt" is added.
std::expected<void, std::string> run_export_with(std::string_view reference, const std::optional<fs::path>& output,
                                                 bool json, std::FILE* out) {
  auto loaded = session::read_session_reference(reference);
  if (!loaded) return std::unexpected(loaded.error().message());
  // Refers into `loaded`, which must stay alive and unmoved until the function returns.
  const auto& s = loaded->session;
  auto markdown = render_markdown_transcript(s, loaded->handle.path);
  if (!output) {
    if (json) {
      // A brace list whose elements are all pairs starting with a string is read by nlohmann::json
      // as an object, not as an array.
      print(out, pretty(nlohmann::json{{"file", loaded->handle.path.string()},
                                       {"kind", "export"},
                                       {"markdown", markdown},
                                       {"messages", s.messages.size()},
                                       {"session_id", s.session_id}}) +
                     "\n");
    } else {
      if (!markdown.ends_with('\n')) markdown += '\n';
      print(out, markdown);
    }
    return {};
  }
  if (auto w = write_file(*output, markdown); !w) return w;
  // Built once for both forms: printed as it is, or carried in the "message" field of the JSON
  // object. It has no final newline, so the print calls add one.
  auto report = fmt::format(
      "Export\n  Result           wrote markdown transcript\n  File             {}\n  Session          {}\n"
      "  Messages         {}",
      output->string(), s.session_id, s.messages.size());
  if (json) {
    print(out, pretty(nlohmann::json{{"file", output->string()},
                                     {"kind", "export"},
                                     {"message", report},
                                     {"messages", s.messages.size()},
                                     {"session_id", s.session_id}}) +
                   "\n");
  } else {
    print(out, report + "\n");
  }
  return {};
}

std::expected<void, std::string> run_export(std::string_view reference, const std::optional<fs::path>& output,
                                            bool json) {
  return run_export_with(reference, output, json, stdout);
}

// The two sources are never mixed: a single recorded prompt is enough for the messages to be
// ignored.
std::vector<PromptHistoryEntry> collect_session_prompt_history(const Session& session) {
  std::vector<PromptHistoryEntry> entries;
  if (!session.prompt_history.empty()) {
    for (const auto& entry : session.prompt_history) entries.push_back({entry.timestamp_ms, entry.text});
    return entries;
  }
  for (const auto& message : session.messages) {
    if (message.role != MessageRole::User) continue;
    for (const auto& block : message.blocks) {
      if (const auto* text = std::get_if<runtime::session::TextBlock>(&block)) {
        entries.push_back({session.updated_at_ms, text->text});
        // One entry per message: later text blocks of the same message are not prompts of their
        // own.
        break;
      }
    }
  }
  return entries;
}

// Accepts digits with at most one leading '+'; blanks, a minus sign or a lone "+" are invalid.
// Zero, also written "+00", gets its own message.
std::expected<std::size_t, std::string> parse_history_count(const std::optional<std::string>& argument) {
  if (!argument) return 20;
  auto invalid = [&] {
    return std::unexpected(fmt::format("history: invalid count '{}'. Expected a positive integer.", *argument));
  };
  std::string_view digits = *argument;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return invalid();
  std::size_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    auto d = static_cast<std::size_t>(c - '0');
    // Tests before multiplying, so value * 10 + d cannot wrap around. With a 64-bit size_t,
    // 1844674407370955161 may still take a 5, the largest value, but a 6 is rejected.
    if (value > (std::numeric_limits<std::size_t>::max() - d) / 10) return invalid();
    value = value * 10 + d;
  }
  if (value == 0) return std::unexpected(std::string("history: count must be greater than 0."));
  return value;
}

std::string format_history_timestamp(std::uint64_t timestamp_ms) {
  // Days to a proleptic Gregorian date (H. Hinnant's civil_from_days).
  std::int64_t days = static_cast<std::int64_t>(timestamp_ms / 86400000);
  std::uint64_t in_day = timestamp_ms % 86400000;
  // Shifts day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day is the
  // last day of a year and needs no special case.
  std::int64_t z = days + 719468;
  // An era is 400 years, or 146097 days, after which the calendar repeats. Days are never negative
  // here, as the timestamp is unsigned, so plain division is enough.
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // Removes the leap days before dividing by 365. For 2000-02-29, z is 730484, era 4 and doe
  // 146096, which gives yoe 399 and the March-based year 1999.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. In the same example doy is 365, mp 11, day 29 and month 2.
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so 1999 becomes 2000 here.
  if (month <= 2) ++year;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, in_day / 3600000,
                     in_day / 60000 % 60, in_day / 1000 % 60, in_day % 1000);
}

std::string render_prompt_history_report(const std::vector<PromptHistoryEntry>& entries, std::size_t count) {
  if (entries.empty()) return "Prompt history\n  Result           no prompts recorded yet";
  // Capping at the number of entries keeps the unsigned subtraction in the loop below from
  // wrapping around.
  auto showing = std::min(count, entries.size());
  std::vector<std::string> lines = {"Prompt history", fmt::format("  Total            {}", entries.size()),
                                    fmt::format("  Showing          {} most recent", showing),
                                    "  Reverse search   Ctrl-R in the REPL", ""};
  for (std::size_t i = entries.size() - showing; i < entries.size(); ++i) {
    std::string text(support::text::trim_unicode_ws(first_line(entries[i].text)));
    // 77 characters plus "..." make 80, so a shortened line is no longer than the longest one
    // shown whole.
    if (support::text::char_count(text) > 80) text = support::text::truncate_chars(text, 77) + "...";
    // Numbers are positions in the whole history, oldest first: the last 2 of 5 entries show as 4
    // and 5.
    lines.push_back(fmt::format("  {:>3}. [{}] {}", i + 1, format_history_timestamp(entries[i].timestamp_ms), text));
  }
  return join_lines(lines);
}

// Returns the path that was really used, because it may have been derived from the session; the
// caller can hand it to format_export_report.
std::expected<fs::path, std::string> export_transcript(const std::optional<std::string>& requested,
                                                      const Session& session) {
  auto target = resolve_export_path(requested, session);
  if (!target) return std::unexpected(target.error());
  runtime::fs_backend::StdFsBackend backend;
  if (auto w = backend.write(target->string(), render_export_text(session)); !w)
    return std::unexpected(support::FileError::os("write", *target, w.error()).message());
  return *target;
}

std::string format_export_report(const fs::path& file, std::size_t message_count) {
  return fmt::format("Export\n  Result           wrote transcript\n  File             {}\n  Messages         {}",
                     file.string(), message_count);
}

}  // namespace velq::cli::export_
