/*
 * Turns a provider error into the text a user reads. The first function picks one of three forms:
 * the context window report, a one-line failure class with session and trace, or the bare message.
 * The report is built as a vector of aligned lines, gains figures or a detail line depending on
 * which variant the error holds, then gets the recovery steps and is joined with line feeds.
 */
#include "cli/render/error_text.h"

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "cli/render/neutralize.h"
#include "cli/render/tool_format.h"
#include "support/text.h"

namespace velq::cli::format {
namespace {

using api::error::ApiError;
using render::LineBreaks;
using render::neutralize;

// Prefers the message over the raw body. A message that is set but blank gives no line rather than
// falling back to the body. The limit of 120 is applied after neutralize, so it counts the text as
// shown.
std::optional<std::string> detail_line(const api::error::Api& api) {
  std::string_view raw = api.message ? std::string_view(*api.message) : std::string_view(api.body);
  std::string detail = neutralize(support::text::trim_unicode_ws(raw), LineBreaks::visible);
  if (detail.empty()) return std::nullopt;
  return "  Detail           " + truncate_for_summary(detail, 120);
}

}  // namespace

std::string format_user_visible_api_error(std::string_view session_id, const ApiError& error) {
  // Tested first, so an error that meets both conditions gets the full report instead of the
  // one-line form.
  if (error.is_context_window_failure()) return format_context_window_blocked_error(session_id, error);
  if (error.is_generic_fatal_wrapper()) {
    std::string details = fmt::format("session {}", neutralize(session_id, LineBreaks::visible));
    if (auto id = error.request_id()) details += ", trace " + neutralize(*id, LineBreaks::visible);
    return fmt::format("{} ({}): {}", error.safe_failure_class(), details, neutralize(error.message()));
  }
  return neutralize(error.message());
}

std::string format_context_window_blocked_error(std::string_view session_id, const ApiError& error) {
  std::string session = neutralize(session_id, LineBreaks::visible);
  // Labels are padded so that values start after 19 characters; a new line has to keep that to
  // stay aligned.
  std::vector<std::string> lines = {"Context window blocked", "  Failure class    context_window_blocked",
                                    "  Session          " + session};
  if (auto id = error.request_id()) lines.push_back("  Trace            " + neutralize(*id, LineBreaks::visible));
  if (const auto* exceeded = error.get_if<api::error::ContextWindowExceeded>()) {
    lines.push_back("  Model            " + neutralize(exceeded->model, LineBreaks::visible));
    lines.push_back(fmt::format("  Input estimate   ~{} tokens (heuristic)", exceeded->estimated_input_tokens));
    lines.push_back(fmt::format("  Requested output {} tokens", exceeded->requested_output_tokens));
    lines.push_back(fmt::format("  Total estimate   ~{} tokens (heuristic)", exceeded->estimated_total_tokens));
    lines.push_back(fmt::format("  Context window   {} tokens", exceeded->context_window_tokens));
  } else if (const auto* api = error.get_if<api::error::Api>()) {
    if (auto line = detail_line(*api)) lines.push_back(*line);
  } else if (const auto* retries = error.get_if<api::error::RetriesExhausted>();
             retries && retries->last_error) {
    const ApiError& last = *retries->last_error;
    if (const auto* inner = last.get_if<api::error::Api>()) {
      if (auto line = detail_line(*inner)) lines.push_back(*line);
    } else {
      // Returns the inner error's report in place of this one and drops the lines gathered so far;
      // appending it would repeat the heading, session and recovery steps. Nested retry errors
      // unwrap one level per call.
      return format_context_window_blocked_error(session_id, last);
    }
  }
  lines.insert(lines.end(), {"", "Recovery", "  Compact          /compact",
                             fmt::format("  Resume compact   velq --resume {} /compact", session),
                             "  Fresh session    /clear --confirm",
                             "  Reduce scope     remove large pasted context/files or ask for a smaller slice",
                             "  Retry            rerun after compacting or reducing the request"});
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace velq::cli::format
