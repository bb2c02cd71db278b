// Readable transcripts of a saved conversation and the report of past
// prompts: the `velq export` subcommand (Markdown), the plain-text
// transcript and export path of `/export`, and the pieces of `/history`.
// Characters are counted as Unicode scalar values throughout.
//
// The namespace is `export_` because `export` is a C++ keyword.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/session.h"

namespace velq::cli::export_ {

struct PromptHistoryEntry {
  std::uint64_t timestamp_ms = 0;
  std::string text;

  bool operator==(const PromptHistoryEntry&) const = default;
};

// `velq export [reference] [--output path]`: loads the managed session
// (reference "latest" by default) and prints its Markdown transcript, or
// writes it to `output` and prints a short report; `json` prints one
// pretty-printed object instead. Nothing is printed on an error.
std::expected<void, std::string> run_export(std::string_view reference,
                                            const std::optional<std::filesystem::path>& output, bool json);
std::expected<void, std::string> run_export_with(std::string_view reference,
                                                 const std::optional<std::filesystem::path>& output, bool json,
                                                 std::FILE* out);

// The Markdown transcript of `session`, saved at `session_file`.
std::string render_markdown_transcript(const runtime::session::Session& session,
                                       const std::filesystem::path& session_file);
// The plain-text transcript used by `/export`.
std::string render_export_text(const runtime::session::Session& session);

// The requested name (made to end in ".txt"), or one derived from the first
// prompt, under the working directory; an absolute request stays as it is.
std::expected<std::filesystem::path, std::string> resolve_export_path(const std::optional<std::string>& requested,
                                                                     const runtime::session::Session& session);
std::filesystem::path resolve_export_path_in(const std::filesystem::path& cwd,
                                             const std::optional<std::string>& requested,
                                             const runtime::session::Session& session);

// `/export`: writes the plain-text transcript of `session` to the path
// `resolve_export_path` gives for `requested`; the path written, or an error.
std::expected<std::filesystem::path, std::string> export_transcript(const std::optional<std::string>& requested,
                                                                    const runtime::session::Session& session);
// The "Export" report of a written transcript.
std::string format_export_report(const std::filesystem::path& file, std::size_t message_count);

// More than 12 characters: the first 12 and "…".
std::string short_tool_id(std::string_view id);
// JSON written back compactly (keys sorted), else the words joined by single
// blanks; cut to 280 characters and "…".
std::string summarize_tool_payload_for_markdown(std::string_view payload);
// Longer than `max_chars`: the first `max_chars`, trailing white space
// removed, and "\n…[truncated]"; otherwise the text trimmed at both ends.
std::string truncate_for_prompt(std::string_view text, std::size_t max_chars);

// The recorded prompts, or when there are none the user messages' first
// text blocks, each stamped with the session's update time.
std::vector<PromptHistoryEntry> collect_session_prompt_history(const runtime::session::Session& session);
// None gives 20; otherwise a positive decimal, optionally after "+".
std::expected<std::size_t, std::string> parse_history_count(const std::optional<std::string>& argument);
// "Prompt history" with the totals and the last `count` entries.
std::string render_prompt_history_report(const std::vector<PromptHistoryEntry>& entries, std::size_t count);
// "1970-01-01T00:00:00.000Z": the UTC time of `timestamp_ms`.
std::string format_history_timestamp(std::uint64_t timestamp_ms);

}  // namespace velq::cli::export_
