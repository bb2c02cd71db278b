/*
 * Checks how an error message becomes a kind code, a text with an optional hint, and a finished
 * report. Plain text gets its kind from a table of message fragments, while an error built with a
 * kind keeps that kind. The same errors then go through `render_error_report` with different
 * argument lists, because the arguments choose between text on stderr and JSON on stdout. Reports
 * are compared as whole strings, newlines included.
 */
#include "cli/error_report.h"

#include <gtest/gtest.h>

#include "runtime/session/session_store.h"

namespace velq::cli {
namespace {

TEST(ErrorKind, FragmentTableInOrder) {
  // The second and third rows share the start "failed to restore session", so the narrower
  // "session not found" has to win over the general load failure.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"missing velloq.json: expected at /h/velloq.json", "missing_config"},
      {"failed to restore session: session not found: abc", "session_not_found"},
      {"failed to restore session: bad line", "session_load_failed"},
      {"no worker state file found at /x\n  Hint: ...", "missing_worker_state"},
      {"unknown option '--foo'", "cli_parse"},
      {"invalid model syntax: 'x'", "invalid_model_syntax"},
      {"`velq doctor` is not yet implemented", "unsupported_command"},
      {"api returned 500", "api_http_error"},
      {"", "unknown"},
  };
  for (const auto& [message, kind] : cases) EXPECT_EQ(classify_error_kind(message), kind) << message;
}

TEST(ErrorKind, SessionStoreFailuresKeepTheirKind) {
  using runtime::session::SessionControlError;
  using Kind = SessionControlError::Kind;
  const std::vector<std::pair<SessionControlError, std::string>> cases = {
      {SessionControlError::with_text(Kind::NotFound, "session not found: x\nHint: y"), "session_not_found"},
      {SessionControlError::with_text(Kind::NoManagedSessions, "no managed sessions found in z"),
       "no_managed_sessions"},
      {SessionControlError::in_use("s1", "/w/s1.jsonl", 42), "session_in_use"},
      // Other failures are text from below: the table decides.
      {SessionControlError::format("bad line 3"), "unknown"},
      {SessionControlError::from_io(std::make_error_code(std::errc::permission_denied)), "unknown"},
  };
  for (const auto& [failure, kind] : cases) {
    const CliError error = session_error(failure);
    EXPECT_EQ(error_kind_code(error), kind) << failure.debug_string();
    // Splitting into text and hint must lose nothing: joined again, the message equals what the
    // session error prints, as with "session not found: x\nHint: y".
    EXPECT_EQ(error.message(), failure.to_string());
  }
}

TEST(SplitHint, Cases) {
  EXPECT_EQ(split_error_hint("plain"), (std::pair<std::string, std::optional<std::string>>{"plain", std::nullopt}));
  // A newline with nothing after it gives a hint that is present but blank, unlike "plain", which
  // has no hint at all.
  EXPECT_EQ(split_error_hint("word\n").second, std::optional<std::string>(""));
  EXPECT_EQ(split_error_hint("first\n  hint text  \n").second, std::optional<std::string>("hint text"));
}

TEST(Report, TextAndJsonForms) {
  // A failed action: the error alone. A wrong command line: the kind and
  // the pointer to the help, unless the message names it already.
  auto text = render_error_report("boom", {"velq", "x"});
  EXPECT_FALSE(text.to_stdout);
  EXPECT_EQ(text.text, "error: boom\n");
  auto usage = render_error_report(CliError::outside("boom").as_usage(), {"velq", "x"});
  EXPECT_EQ(usage.text, "[error-kind: unknown]\nerror: boom\n\nRun `velq --help` for usage.\n");
  auto named = render_error_report(CliError::outside("see `velq --help`").as_usage(), {"velq"});
  EXPECT_EQ(named.text, "[error-kind: unknown]\nerror: see `velq --help`\n");

  auto json = render_error_report("unknown option '--x'\nUsage: velq", {"velq", "a", "--output-format", "json"});
  EXPECT_TRUE(json.to_stdout);
  EXPECT_EQ(json.text, "{\"error\":\"unknown option '--x'\",\"hint\":\"Usage: velq\",\"kind\":\"cli_parse\",\"type\":\"error\"}\n");
  // The `=` spelling selects JSON just as the two-word spelling does. With no hint the key stays,
  // holding null.
  EXPECT_EQ(render_error_report("", {"velq", "--output-format=json"}).text,
            "{\"error\":\"\",\"hint\":null,\"kind\":\"unknown\",\"type\":\"error\"}\n");
  // A flag without its value, or with "JSON" in capitals, leaves the report in text form.
  EXPECT_FALSE(render_error_report("x", {"velq", "--output-format"}).to_stdout);
  EXPECT_FALSE(render_error_report("x", {"velq", "--output-format", "JSON"}).to_stdout);
}

TEST(CliErrorValue, MessageIsTheTextThenTheHintAsWritten) {
  CliError plain(CliErrorKind::Unknown, "boom");
  EXPECT_EQ(plain.message(), "boom");
  CliError hinted(CliErrorKind::MissingWorkerState, "no state", "  Hint: run velq");
  EXPECT_EQ(hinted.message(), "no state\n  Hint: run velq");
  auto split = CliError::of_message(CliErrorKind::CliParse, "bad flag\n\nUsage: velq");
  EXPECT_EQ(split.text, "bad flag");
  // The split happens at the first newline only, so the blank line survives as the newline that
  // opens the hint.
  EXPECT_EQ(split.hint, std::optional<std::string>("\nUsage: velq"));
  EXPECT_EQ(split.message(), "bad flag\n\nUsage: velq");
  EXPECT_EQ(CliError::outside("one line").hint, std::nullopt);
}

TEST(Report, TheKindOfATypedErrorWinsOverItsFragments) {
  // The text alone would read as a parse error; the kind says otherwise.
  CliError typed(CliErrorKind::MissingConfig, "unknown option in velloq.json", "  fix the file");
  // Text form keeps the hint's two-space indent; the JSON form below trims it to "fix the file".
  EXPECT_EQ(render_error_report(typed, {"velq"}).text, "error: unknown option in velloq.json\n  fix the file\n");
  EXPECT_EQ(render_error_report(typed, {"velq", "--output-format", "json"}).text,
            "{\"error\":\"unknown option in velloq.json\",\"hint\":\"fix the file\",\"kind\":\"missing_config\","
            "\"type\":\"error\"}\n");
  // Text from outside is still classified by the table.
  EXPECT_EQ(error_kind_code(CliError::outside("api returned 529 (overloaded)")), "api_http_error");
  // An explicit Unknown is a kind like the others: the table is not consulted, though this text
  // would match it.
  EXPECT_EQ(error_kind_code(CliError(CliErrorKind::Unknown, "api returned 529")), "unknown");
}

}  // namespace
}  // namespace velq::cli
