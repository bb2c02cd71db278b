// The next user turn of a sub-agent, made from the mailbox envelopes that
// arrived since its previous turn: one element per envelope naming the
// sender, separated by blank lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/coordination/agent_mailbox.h"

namespace tools {

// "<mailbox-message from=\"…\">\n{text}\n</mailbox-message>" per envelope
// ("shutdown-response" and "plan-approval-response" for those kinds, a
// request-id attribute when the envelope has one), joined by "\n\n". The
// text goes in as stored: it is the message, not markup of ours. Empty for
// no envelopes.
std::string compose_next_turn_from_envelopes(const std::vector<runtime::agent_mailbox::MailboxEnvelope>& envelopes);

// & " < > as entities, for a double-quoted attribute; the apostrophe and
// everything else unchanged.
std::string xml_attr_escape(std::string_view text);

}  // namespace tools
