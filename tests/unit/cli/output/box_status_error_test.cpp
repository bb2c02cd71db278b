// The permission box, the turn status line and the provider error texts.
#include <gtest/gtest.h>

#include <string>

#include "cli/render/error_text.h"
#include "cli/render/permission_box.h"
#include "cli/render/status_line.h"

namespace velq::cli::format {
namespace {

using namespace std::chrono_literals;
using runtime::session::MessageUsage;

// The dash takes several bytes in UTF-8, so the `std::string(n, c)` constructor cannot build this;
// `n` counts characters, not bytes.
std::string dashes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "─";
  return s;
}

TEST(PermissionBox, NarrowBoxHasMinimumWidth) {
  // The longest row is `Action    reading a`, 19 characters, too short to set the width. The title
  // does so instead: dash, space, 21 characters of title, space and three dashes make 27, the
  // length of the bottom line. Without a reason there is no Reason row.
  std::string box = format_permission_prompt_box("Read", R"({"file_path":"a"})", "ro", "rw", std::nullopt);
  EXPECT_EQ(box,
            "  \x1b[38;5;245m╭─ \x1b[1;33m⚠ Permission required\x1b[0m\x1b[38;5;245m ───╮\x1b[0m\n"
            "  \x1b[38;5;245m│\x1b[0m Tool      \x1b[1;36mRead\x1b[0m\n"
            "  \x1b[38;5;245m│\x1b[0m Action    \x1b[2mreading a\x1b[0m\n"
            "  \x1b[38;5;245m│\x1b[0m Mode      \x1b[2mro → rw\x1b[0m\n"
            "  \x1b[38;5;245m╰" + dashes(27) + "╯\x1b[0m");
}

TEST(PermissionBox, WidthFollowsLongestRow) {
  // Must outlive `cases`, whose `reason` is a view into it.
  const std::string fifty(50, 'r');
  struct Case {
    std::string tool;
    std::optional<std::string_view> reason;
    std::size_t fill;    // dashes between the title and "─╮"
    // Longest row plus 2. The mode row has a 10-character label column and 30 characters of text,
    // giving 42. The bottom is also `fill` plus 25, the title part and the last dash: 17 and 42,
    // 37 and 62, 23 and 48.
    std::size_t bottom;  // dashes of the bottom line
  } cases[] = {
      {"bash", std::nullopt, 17, 42},                    // the 40-character mode row
      {"bash", fifty, 37, 62},  // a 60-character reason row
      {"工具工具工具工具工具工具工具工具工具工具工具工具工具工具工具工具", std::nullopt, 23, 48},  // "name: {}" counted in characters, not columns
  };
  for (const auto& c : cases) {
    std::string box = format_permission_prompt_box(c.tool, "{}", "read-only", "danger-full-access", c.reason);
    // The space on the left and the corner on the right pin the number of dashes exactly; a bare
    // run of dashes would also match inside a longer one.
    EXPECT_NE(box.find("\x1b[38;5;245m " + dashes(c.fill) + "─╮"), std::string::npos) << box;
    EXPECT_NE(box.find("╰" + dashes(c.bottom) + "╯"), std::string::npos) << box;
    EXPECT_EQ(box.find("╰" + dashes(c.bottom + 1)), std::string::npos);
  }
  std::string with_reason = format_permission_prompt_box("bash", "{}", "a", "b", "because");
  EXPECT_NE(with_reason.find("│\x1b[0m Reason    \x1b[2mbecause\x1b[0m\n"), std::string::npos);
}

// The arguments after the first are output, cache creation and cache read tokens, in that order.
MessageUsage usage(std::uint32_t in, std::uint32_t out = 0, std::uint32_t cc = 0, std::uint32_t cr = 0) {
  MessageUsage u;
  u.input_tokens = in;
  u.output_tokens = out;
  u.cache_creation_input_tokens = cc;
  u.cache_read_input_tokens = cr;
  return u;
}

TEST(StatusLine, Parts) {
  struct Case {
    MessageUsage turn;
    std::optional<MessageUsage> context;
    std::optional<std::uint32_t> window;
    std::optional<std::string_view> branch;
    // The turn count adds up all token kinds and stays in thousands (`2500.0k`), while the context
    // part moves on to `M`. Zero tokens drop the cost, but a tiny cost still prints as `$0.00`. An
    // empty branch counts as none. Context use is rounded, 1500 of 200000 being 0.75% and shown as
    // 1%, and capped at 100%; a window of zero or none removes that part.
    std::string expected;
  } cases[] = {
      {usage(999), std::nullopt, std::nullopt, std::nullopt, "[m] · turn 2 · 999 tokens · $0.01 · 1.5s"},
      {usage(1000), std::nullopt, std::nullopt, "main", "[m] · turn 2 · 1.0k tokens · $0.01 · 1.5s · main"},
      {usage(0), std::nullopt, std::nullopt, "", "[m] · turn 2 · 0 tokens · 1.5s"},
      {usage(0, 0, 0, 2500000), std::nullopt, std::nullopt, std::nullopt, "[m] · turn 2 · 2500.0k tokens · $3.75 · 1.5s"},
      {usage(100, 10), usage(1500), 200000, std::nullopt, "[m] · turn 2 · 110 tokens · $0.00 · 1.5s · ctx 1.5k/200k (1%)"},
      {usage(0), usage(300000), 200000, std::nullopt, "[m] · turn 2 · 0 tokens · 1.5s · ctx 300.0k/200k (100%)"},
      {usage(0), usage(2000000), 1000000, std::nullopt, "[m] · turn 2 · 0 tokens · 1.5s · ctx 2.0M/1M (100%)"},
      {usage(0), usage(500), 0, std::nullopt, "[m] · turn 2 · 0 tokens · 1.5s"},
      {usage(0), usage(500), std::nullopt, std::nullopt, "[m] · turn 2 · 0 tokens · 1.5s"},
      {usage(0), usage(999), 999, std::nullopt, "[m] · turn 2 · 0 tokens · 1.5s · ctx 999/999 (100%)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_turn_status_line_with_branch("m", 2, c.turn, c.context, c.window, 1500ms, c.branch),
              "\x1b[2m" + c.expected + "\x1b[0m");
  }
}

// A missing message and a blank one are different inputs to the formatter, which is why `message`
// is optional while `body` is a plain string.
api::error::ApiError api_error(std::uint16_t status, std::optional<std::string> message, std::string body,
                               std::optional<std::string> request_id) {
  api::error::Api a;
  a.status = status;
  a.message = std::move(message);
  a.body = std::move(body);
  a.request_id = std::move(request_id);
  return api::error::ApiError(std::move(a));
}

// The session id `s1` is part of this text, so tests comparing against it must format with that
// same id.
const std::string kRecovery =
    "\n\nRecovery\n  Compact          /compact\n  Resume compact   velq --resume s1 /compact\n"
    "  Fresh session    /clear --confirm\n"
    "  Reduce scope     remove large pasted context/files or ask for a smaller slice\n"
    "  Retry            rerun after compacting or reducing the request";

TEST(ErrorText, ContextWindowReports) {
  // An input of 190000 plus 16000 requested gives 206000, over the window of 200000. The figures
  // come with the error, so the report can list them.
  api::error::ApiError exceeded(api::error::ContextWindowExceeded{"claude-x", 190000, 16000, 206000, 200000});
  std::string bare = format_user_visible_api_error("s1", exceeded);
  EXPECT_EQ(bare,
            "Context window blocked\n  Failure class    context_window_blocked\n  Session          s1\n"
            "  Model            claude-x\n  Input estimate   ~190000 tokens (heuristic)\n"
            "  Requested output 16000 tokens\n  Total estimate   ~206000 tokens (heuristic)\n"
            "  Context window   200000 tokens" + kRecovery);
  // The wrapper is looked through: the text is identical to that of the inner error and says
  // nothing of the retries.
  api::error::ApiError wrapped(api::error::RetriesExhausted(3, exceeded));
  EXPECT_EQ(format_user_visible_api_error("s1", wrapped), bare);

  // A provider's refusal is recognised as an overflow from its message. It carries no separate
  // estimates, so the report shows the request id and the message in their place.
  auto overflow = api_error(400, std::string("prompt is too long: 250000 tokens"), "{}", std::string("req_9"));
  api::error::ApiError retried(api::error::RetriesExhausted(2, overflow));
  EXPECT_EQ(format_user_visible_api_error("s1", retried),
            "Context window blocked\n  Failure class    context_window_blocked\n  Session          s1\n"
            "  Trace            req_9\n  Detail           prompt is too long: 250000 tokens" + kRecovery);
}

TEST(ErrorText, DetailLine) {
  // A message of only white space hides a non-empty body.
  auto blank = api_error(413, std::string("   "), "context length exceeded", std::nullopt);
  EXPECT_EQ(format_context_window_blocked_error("s1", blank).find("Detail"), std::string::npos);
  // With no message at all the body supplies the detail, trimmed at both ends.
  auto body_only = api_error(413, std::nullopt, "  input is too long  ", std::nullopt);
  EXPECT_NE(format_context_window_blocked_error("s1", body_only).find("\n  Detail           input is too long\n"),
            std::string::npos);
  // The detail is 215 characters long. The expected piece is the 15 of `context window ` and 105
  // of the `x`s, 120 together, followed by an ellipsis.
  auto long_detail = api_error(400, std::string("context window " + std::string(200, 'x')), "", std::nullopt);
  EXPECT_NE(format_context_window_blocked_error("s1", long_detail).find(std::string(105, 'x') + "…\n"),
            std::string::npos);
}

TEST(ErrorText, OtherErrors) {
  auto plain = api_error(500, std::string("overloaded"), "", std::string("req_1"));
  // A message that already says something specific is passed through unchanged, without session or
  // trace.
  EXPECT_EQ(format_user_visible_api_error("s1", plain), plain.message());
  EXPECT_EQ(format_user_visible_api_error("s1", plain).find("s1"), std::string::npos);

  // A vague message gets the failure class, session and trace put in front, so that a user's
  // report can be matched to a request.
  auto generic = api_error(500, std::string("Something went wrong while processing your request"), "",
                           std::string("req_2"));
  EXPECT_EQ(format_user_visible_api_error("s1", generic),
            std::string(generic.safe_failure_class()) + " (session s1, trace req_2): " + generic.message());
  // Without a request id the trace is dropped together with its comma, leaving just the session in
  // the brackets.
  auto generic_no_id = api_error(500, std::string("Something went wrong while processing your request"), "", std::nullopt);
  EXPECT_EQ(format_user_visible_api_error("s1", generic_no_id),
            std::string(generic_no_id.safe_failure_class()) + " (session s1): " + generic_no_id.message());
}

}  // namespace
}  // namespace velq::cli::format
