/*
 * Checks what slash commands answer inside an ACP prompt, from the fixed texts and diff framing up
 * to whole commands run against a session. The command tests open a session through the fixture's
 * agent and send prompts through acp_slash_command_text together with a session id. Refused
 * commands come back as ordinary text, while an unknown session is an error for commands that need
 * one. The last test holds the offered commands, the help text and the refusal's list to the same
 * set.
 */
#include "cli/acp/acp_slash.h"

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "acp_fixture.h"

namespace velq::acp {
namespace {

namespace fs = std::filesystem;

TEST(AcpSlashTexts, DiffFramingAndTheFixedTexts) {
  struct Case {
    std::string staged, unstaged, expected;
  };
  // The staged part ends with a blank line even when it stands alone, and the unstaged part ends
  // at its fence without a newline. Joining the two therefore needs no extra separator.
  const std::vector<Case> cases = {
      {"", "", "No changes detected."},
      {"S\n", "", "**Staged:**\n```diff\nS\n```\n\n"},
      {"", "U\n", "**Unstaged:**\n```diff\nU\n```"},
      {"S\n", "U\n", "**Staged:**\n```diff\nS\n```\n\n**Unstaged:**\n```diff\nU\n```"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_acp_diff(c.staged, c.unstaged), c.expected);
  EXPECT_EQ(unknown_slash_command_text("/"), "Unknown slash command: `/`. Type `/help` for available commands.");
  // Only the first word is quoted: "/compact now" is answered as `/compact`.
  EXPECT_EQ(unsupported_slash_command_text("/compact now"),
            "`/compact` is not supported in ACP mode. Available: /model, /status, /cost, /config, /diff, /doctor, /help");
}

TEST_F(AcpAgentTest, SlashCommandsAnswerTheirTexts) {
  auto& agent = make_agent();
  auto opened = agent.new_session(work(), {});
  ASSERT_TRUE(opened.has_value());
  const std::string id = opened->session_id;

  struct Case {
    std::string session;
    std::string prompt;
    std::expected<std::string, AcpError> expected;
  };
  // An unknown id is paired with two commands that read the session. The refusals use a valid id,
  // so the command itself is the only reason for the answer.
  const std::vector<Case> cases = {
      {id, "/cost", std::string("Token usage: 0 input, 0 output, 0 cache-create, 0 cache-read")},
      {"nope", "/cost", std::unexpected(AcpError::invalid_params("unknown sessionId: nope"))},
      {"nope", "/status", std::unexpected(AcpError::invalid_params("unknown sessionId: nope"))},
      {id, "/", unknown_slash_command_text("/")},
      {id, "/compact", unsupported_slash_command_text("/compact")},
      {id, "/config set x y", std::string("/config set is only available in interactive REPL mode")},
      // Outside a git work tree git writes to its standard error only.
      {id, "/diff", std::string("No changes detected.")},
  };
  const fs::path before = fs::current_path();
  for (const auto& c : cases) EXPECT_EQ(acp_slash_command_text(agent, c.session, c.prompt), c.expected) << c.prompt;

  // The id is unknown on purpose: /help needs no session and still answers.
  auto help = acp_slash_command_text(agent, "nope", "/help");
  ASSERT_TRUE(help.has_value());
  EXPECT_NE(help->find("/status"), std::string::npos);
  auto model = acp_slash_command_text(agent, id, "/model");
  ASSERT_TRUE(model.has_value());
  EXPECT_TRUE(model->starts_with("Model")) << *model;

  // The status shows the mode the session's runtime enforces.
  ASSERT_TRUE(agent.set_permission_mode(id, PermissionMode::ReadOnly).has_value());
  auto status = acp_slash_command_text(agent, id, "/status");
  ASSERT_TRUE(status.has_value()) << status.error().message;
  // The mode was changed after the session opened, so a status that showed the directory's default
  // would fail here.
  EXPECT_NE(status->find("read-only"), std::string::npos) << *status;
  EXPECT_EQ(fs::current_path(), before) << "the process's directory never changes";
}

// What an ACP client is offered, what /help lists there and what the
// refusal names are one set: the commands an ACP prompt answers.
TEST_F(AcpAgentTest, OfferedCommandsAreTheOnesAnAcpPromptAnswers) {
  auto& agent = make_agent();
  auto opened = agent.new_session(work(), {});
  ASSERT_TRUE(opened.has_value());
  // A set, so the order in which the commands are offered does not matter.
  std::set<std::string> offered;
  for (const auto& command : opened->commands) offered.insert(command.name);
  EXPECT_EQ(offered, (std::set<std::string>{"help", "status", "model", "cost", "config", "diff", "doctor"}));

  auto help = acp_slash_command_text(agent, opened->session_id, "/help");
  ASSERT_TRUE(help.has_value());
  for (const auto& command : opened->commands) {
    EXPECT_NE(help->find("/" + command.name), std::string::npos) << command.name;
    // Each one runs, none is refused.
    auto ran = acp_slash_command_text(agent, opened->session_id, "/" + command.name);
    ASSERT_TRUE(ran.has_value()) << command.name << ": " << ran.error().message;
    // A refusal also arrives as a value, so has_value() alone would let one through; the text has
    // to be checked as well.
    EXPECT_EQ(ran->find("not supported in ACP mode"), std::string::npos) << command.name;
    EXPECT_NE(std::string(kAcpSlashCommands).find("/" + command.name), std::string::npos) << command.name;
  }
  // The loop shows only that offered commands are listed. This covers the other direction with one
  // that is refused.
  EXPECT_EQ(help->find("/compact"), std::string::npos) << *help;
}

}  // namespace
}  // namespace velq::acp
