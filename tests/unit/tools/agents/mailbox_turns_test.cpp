/*
 * Renders batches of mailbox envelopes into next-turn text and compares the result with exact
 * strings. Attribute escaping is checked inside that text and once on its own.
 */
#include "tools/agents/mailbox_turns.h"

#include <gtest/gtest.h>

namespace {

using runtime::agent_mailbox::MailboxEnvelope;

MailboxEnvelope env(std::string from, std::string text, std::string kind,
                    std::optional<std::string> request_id = std::nullopt) {
  // Recipient, summary, timestamp and color are filled in so that a leak of one of them into the
  // text would break the exact comparison.
  MailboxEnvelope e;
  e.from = std::move(from);
  e.to = "agent-1";
  e.text = std::move(text);
  e.summary = "ignored";
  e.timestamp = 7;
  e.color = "blue";
  e.kind = std::move(kind);
  e.request_id = std::move(request_id);
  return e;
}

TEST(MailboxTurns, Elements) {
  struct Case {
    std::vector<MailboxEnvelope> in;
    std::string out;
  };
  // Kinds match by exact case: "Shutdown_Response" falls back to the mailbox-message element.
  // Escaping applies to attribute values, while the body keeps its quotes and angle brackets.
  const Case cases[] = {
      {{}, ""},
      {{env("team-lead", "hello", "message")}, "<mailbox-message from=\"team-lead\">\nhello\n</mailbox-message>"},
      {{env("a", "one", "message"), env("b", "two", "task_notification")},
       "<mailbox-message from=\"a\">\none\n</mailbox-message>\n\n<mailbox-message "
       "from=\"b\">\ntwo\n</mailbox-message>"},
      {{env("team-lead", R"({"approve":true})", "plan_approval_response", "req-1")},
       "<plan-approval-response from=\"team-lead\" "
       "request-id=\"req-1\">\n{\"approve\":true}\n</plan-approval-response>"},
      {{env("w", "ok", "shutdown_response")}, "<shutdown-response from=\"w\">\nok\n</shutdown-response>"},
      {{env("x", "t", "Shutdown_Response", "r")},
       "<mailbox-message from=\"x\" request-id=\"r\">\nt\n</mailbox-message>"},
      {{env("a\"&<b>'", "body \"&<b>'", "message", "<&>")},
       "<mailbox-message from=\"a&quot;&amp;&lt;b&gt;'\" request-id=\"&lt;&amp;&gt;\">\nbody "
       "\"&<b>'\n</mailbox-message>"},
  };
  for (const Case& c : cases) EXPECT_EQ(tools::compose_next_turn_from_envelopes(c.in), c.out);
}

TEST(MailboxTurns, AttributeEscapeTwiceEscapesAmpersandsAgain) {
  // Escaping does not look for existing entities, so the ampersand of "&amp;" is escaped again.
  EXPECT_EQ(tools::xml_attr_escape("&amp; é\n'"), "&amp;amp; é\n'");
}

}  // namespace
