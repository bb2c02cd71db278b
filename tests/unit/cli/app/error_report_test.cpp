#include "cli/error_report.h"

#include <gtest/gtest.h>

namespace velq::cli {
namespace {

TEST(ErrorKind, FragmentTableInOrder) {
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

TEST(SplitHint, Cases) {
  EXPECT_EQ(split_error_hint("plain"), (std::pair<std::string, std::optional<std::string>>{"plain", std::nullopt}));
  EXPECT_EQ(split_error_hint("word\n").second, std::optional<std::string>(""));
  EXPECT_EQ(split_error_hint("first\n  hint text  \n").second, std::optional<std::string>("hint text"));
}

TEST(Report, TextAndJsonForms) {
  auto text = render_error_report("boom", {"velq", "x"});
  EXPECT_FALSE(text.to_stdout);
  EXPECT_EQ(text.text, "[error-kind: unknown]\nerror: boom\n\nRun `velq --help` for usage.\n");
  auto named = render_error_report("see `velq --help`", {"velq"});
  EXPECT_EQ(named.text, "[error-kind: unknown]\nerror: see `velq --help`\n");

  auto json = render_error_report("unknown option '--x'\nUsage: velq", {"velq", "a", "--output-format", "json"});
  EXPECT_TRUE(json.to_stdout);
  EXPECT_EQ(json.text, "{\"error\":\"unknown option '--x'\",\"hint\":\"Usage: velq\",\"kind\":\"cli_parse\",\"type\":\"error\"}\n");
  EXPECT_EQ(render_error_report("", {"velq", "--output-format=json"}).text,
            "{\"error\":\"\",\"hint\":null,\"kind\":\"unknown\",\"type\":\"error\"}\n");
  EXPECT_FALSE(render_error_report("x", {"velq", "--output-format"}).to_stdout);
  EXPECT_FALSE(render_error_report("x", {"velq", "--output-format", "JSON"}).to_stdout);
}

}  // namespace
}  // namespace velq::cli
