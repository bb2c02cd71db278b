/*
 * Delivers messages by appending envelopes to mailboxes in the workspace and reports the outcome
 * as pretty JSON. `run_send_message` settles recipient and sender first, then branches on the JSON
 * type of the message: a string goes to one mailbox or, for "*", to the listed ones other than the
 * sender's, while an object is handled by its `type`. Each sending path goes through
 * `write_envelope`, which turns the recipient into a file-safe mailbox name.
 */
#include "tools/tasks/send_message.h"

#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/write.h"
#include "runtime/coordination/agent_mailbox.h"
#include "support/os_error.h"
#include "support/text.h"
#include "tools/agents/agent_registries.h"
#include "tools/dispatch.h"
#include "tools/result_helpers.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Serves both as the sender when none is given and as the one recipient a shutdown response may
// have.
constexpr std::string_view kLead = "team-lead";

// A string member, or none when missing or of another JSON type.
std::optional<std::string> text_key(const nlohmann::json& object, const char* key) {
  // A member of the wrong type counts as missing, so a `request_id` of 7 fails with the same
  // "requires" message as no `request_id`.
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock before the epoch yields 0 instead of wrapping to a huge unsigned number.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

nlohmann::json routing(std::string_view target, const std::string& content, const std::string& sender,
                       const std::optional<std::string>& summary) {
  // Each inner pair starts with a string, which makes the library build an object from these
  // braces and not an array.
  return {{"content", content}, {"sender", sender}, {"summary", or_null(summary)}, {"target", std::string(target)}};
}

}  // namespace

std::string sanitize_recipient(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    // Decoding gives the length of the whole character, so "a/b" becomes "a_b" and "zoë" becomes
    // "zo_", with one underscore for the two bytes of the last letter.
    const auto decoded = support::text::decode_utf8(name.substr(i));
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool keep = decoded.length == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                              (c >= '0' && c <= '9') || c == '_' || c == '-');
    out += keep ? static_cast<char>(c) : '_';
    // A decoded length of 0 still moves on by one byte; without that the loop would never end.
    i += decoded.length == 0 ? 1 : decoded.length;
  }
  // Different names can meet in one mailbox: "a.b" and "a/b" both give "a_b". The envelope's `to`
  // still tells them apart.
  return out.empty() ? std::string("_") : out;
}

std::string generate_request_id(std::string_view recipient) {
  // For "dev 1" at Unix time 1700000000 the id is "shutdown_dev_1_6553f100".
  return fmt::format("shutdown_{}_{:x}", sanitize_recipient(recipient), now_secs());
}

std::expected<fs::path, std::string> write_envelope(const fs::path& workspace, std::string_view recipient,
                                                    std::string_view from, std::string text,
                                                    std::optional<std::string> summary, std::string kind,
                                                    std::optional<std::string> request_id) {
  runtime::agent_mailbox::MailboxEnvelope envelope;
  envelope.from = std::string(from);
  envelope.to = std::string(recipient);
  envelope.text = std::move(text);
  envelope.summary = std::move(summary);
  envelope.kind = std::move(kind);
  envelope.request_id = std::move(request_id);
  // Only the mailbox name is made file-safe; `to` was filled above with the name as given. A name
  // that is already file-safe passes through unchanged.
  return runtime::agent_mailbox::append_envelope(workspace, sanitize_recipient(recipient), std::move(envelope));
}

ToolResult run_send_message(const fs::path& workspace, SendMessageInput input) {
  const std::string& to = input.to;
  if (is_blank(to)) return tool_failure("to must not be empty");
  // An address such as "ann@ops" is refused. The "@" seen in the routing report is put there
  // later, for display only.
  if (to.find('@') != std::string::npos)
    return tool_failure("to must be a bare teammate name or \"*\" \u2014 there is only one team per session");
  // A blank sender is treated like an absent one.
  const std::string sender = input.sender && !is_blank(*input.sender) ? *input.sender : std::string(kLead);

  const nlohmann::json& message = input.message.get();
  if (message.is_string()) {
    const std::string text = message.get<std::string>();
    if (to == "*") {
      auto listed = runtime::agent_mailbox::list_recipients(workspace);
      if (!listed) return tool_failure(std::move(listed.error()));
      std::vector<std::string> names;
      for (auto& name : *listed)
        if (name != sender) names.push_back(std::move(name));
      // Having nobody to send to is reported as a success; this is also the result when the sender
      // owns the only mailbox.
      if (names.empty()) {
        return pretty_result({{"message", "No teammates to broadcast to (empty inbox directory)"},
                              {"recipients", nlohmann::json::array()},
                              {"success", true}});
      }
      // Writes happen one by one and stop at the first failure. Earlier ones stay delivered: if
      // the third of five fails, two mailboxes hold the message although the call reports an
      // error.
      for (const auto& name : names) {
        if (auto written = write_envelope(workspace, name, sender, text, input.summary, "message", std::nullopt);
            !written)
          return tool_failure(std::move(written.error()));
      }
      std::string joined;
      for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
      return pretty_result({{"message", fmt::format("Message broadcast to {} teammate(s): {}", names.size(), joined)},
                            {"recipients", names},
                            {"routing", routing("@team", text, sender, input.summary)},
                            {"success", true}});
    }
    // Only a text to a single teammate needs a summary; the broadcast above goes out without one,
    // and its report then shows null.
    if (!input.summary || is_blank(*input.summary)) return tool_failure("summary is required when message is a string");
    auto written = write_envelope(workspace, to, sender, text, input.summary, "message", std::nullopt);
    if (!written) return tool_failure(std::move(written.error()));
    return pretty_result({{"mailbox_path", written->string()},
                          {"message", fmt::format("Message sent to {}'s inbox", to)},
                          {"routing", routing("@" + to, text, sender, input.summary)},
                          {"success", true}});
  }

  // This must come before any structured write: "*" would otherwise be sanitised to "_" and land
  // in a mailbox of that name.
  if (to == "*") return tool_failure("structured messages cannot be broadcast (to: \"*\")");
  if (!message.is_object()) return tool_failure("message must be a string or a structured object");
  const auto type = text_key(message, "type");
  if (!type) return tool_failure("structured message requires a `type` field");
  auto approve_of = [&] {
    // A missing or non-boolean `approve` means rejection, so even the string "true" does not
    // approve.
    auto it = message.find("approve");
    return it != message.end() && it->is_boolean() && it->get<bool>();
  };
  // Compact, keys in byte order (the sorted value keeps them so).
  auto payload = [](const nlohmann::json& object) { return json::dump(object); };

  if (*type == "shutdown_request") {
    const auto reason = text_key(message, "reason");
    // Generated once, so that the body, the envelope and the report carry the same id and a
    // response can quote it.
    const std::string id = generate_request_id(to);
    const nlohmann::json body = {
        {"from", sender}, {"reason", or_null(reason)}, {"request_id", id}, {"type", "shutdown_request"}};
    if (auto written = write_envelope(workspace, to, sender, payload(body), std::nullopt, "shutdown_request", id);
        !written)
      return tool_failure(std::move(written.error()));
    // The abort fires only after the request is in the mailbox, so a failed write leaves the agent
    // running. A false result is reported but is no error, as the request has been delivered
    // either way.
    const bool signaled = abort_registered_agent(to);
    return pretty_result({{"live_abort_signaled", signaled},
                          {"message", fmt::format("Shutdown request sent to {}. Request ID: {}", to, id)},
                          {"request_id", id},
                          {"success", true},
                          {"target", to}});
  }
  if (*type == "shutdown_response") {
    if (to != kLead) return tool_failure("shutdown_response must be sent to \"team-lead\"");
    const auto request_id = text_key(message, "request_id");
    if (!request_id) return tool_failure("shutdown_response requires `request_id`");
    const bool approve = approve_of();
    const auto reason = text_key(message, "reason");
    // Leaving out `approve` also lands here, since it counts as a rejection. An approval may go
    // without a reason, and the body then holds null.
    if (!approve && (!reason || is_blank(*reason)))
      return tool_failure("reason is required when rejecting a shutdown request");
    const nlohmann::json body = {{"approve", approve},
                                 {"from", sender},
                                 {"reason", or_null(reason)},
                                 {"request_id", *request_id},
                                 {"type", "shutdown_response"}};
    // The request id is passed on as given, without looking up a matching request.
    if (auto written =
            write_envelope(workspace, to, sender, payload(body), std::nullopt, "shutdown_response", *request_id);
        !written)
      return tool_failure(std::move(written.error()));
    return pretty_result({{"message", approve ? fmt::format("Shutdown approved. Sent confirmation to {}.", to)
                                              : fmt::format("Shutdown rejected. Reason sent to {}.", to)},
                          {"request_id", *request_id},
                          {"success", true}});
  }
  if (*type == "plan_approval_response") {
    const auto request_id = text_key(message, "request_id");
    if (!request_id) return tool_failure("plan_approval_response requires `request_id`");
    const bool approve = approve_of();
    // Feedback stays optional even for a rejection, and any single recipient is accepted, unlike
    // in the shutdown response.
    const auto feedback = text_key(message, "feedback");
    const nlohmann::json body = {{"approve", approve},
                                 {"feedback", or_null(feedback)},
                                 {"from", sender},
                                 {"request_id", *request_id},
                                 {"type", "plan_approval_response"}};
    if (auto written =
            write_envelope(workspace, to, sender, payload(body), std::nullopt, "plan_approval_response", *request_id);
        !written)
      return tool_failure(std::move(written.error()));
    return pretty_result({{"message", approve ? fmt::format("Plan approved for {}. They will receive the approval.", to)
                                              : fmt::format("Plan rejected for {}.", to)},
                          {"request_id", *request_id},
                          {"success", true}});
  }
  // The known types have all returned by now, so only an unknown one gets here; the type names are
  // compared exactly, case included.
  return tool_failure(
      fmt::format("unknown structured message type: {} (expected one of: shutdown_request, shutdown_response, "
                  "plan_approval_response)",
                  *type));
}

void install_send_message_tool(ToolHandlers& handlers) {
  // The workspace is taken from the context of each call, not captured at installation, so one
  // handler can serve calls with different workspaces.
  handlers.send_message = [](SendMessageInput in, DispatchContext c) {
    return run_send_message(workspace_of(c), std::move(in));
  };
}

}  // namespace tools
