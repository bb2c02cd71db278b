/*
 * Writes mailbox envelopes as tagged elements for a sub-agent's next turn, escaping the attribute
 * values but not the message text.
 */
#include "tools/agents/mailbox_turns.h"

namespace tools {

// Goes over the input once, so the ampersand of an entity just written is not escaped again.
std::string xml_attr_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string compose_next_turn_from_envelopes(const std::vector<runtime::agent_mailbox::MailboxEnvelope>& envelopes) {
  std::string out;
  for (const auto& e : envelopes) {
    // The default for each kind not named below.
    std::string_view element = "mailbox-message";
    if (e.kind == "shutdown_response") element = "shutdown-response";
    else if (e.kind == "plan_approval_response") element = "plan-approval-response";
    // Each envelope writes at least its tags, so `out` is empty only before the first.
    if (!out.empty()) out += "\n\n";
    out += '<';
    out += element;
    out += " from=\"";
    out += xml_attr_escape(e.from);
    out += '"';
    if (e.request_id) {
      out += " request-id=\"";
      out += xml_attr_escape(*e.request_id);
      out += '"';
    }
    out += ">\n";
    out += e.text;
    out += "\n</";
    out += element;
    out += '>';
  }
  return out;
}

}  // namespace tools
