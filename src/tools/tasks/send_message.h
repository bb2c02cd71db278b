// SendMessage: the model's messages to its teammates through the workspace
// mailbox: a plain text to one teammate or to every mailbox ("*"), and the
// structured shutdown request, shutdown response and plan approval
// response. A shutdown request also fires the abort signal of a sub-agent
// running under that name, which stops it at its next check.
//
// The name as given is the envelope's "to", the report's and the abort
// key; only the mailbox file name and the request id use its file-safe form.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_handlers.h"

namespace tools {

// ASCII letters, digits, "_" and "-" kept; every other character (a
// multi-byte one counts once) one "_"; the empty name "_".
std::string sanitize_recipient(std::string_view name);

// "shutdown_{file-safe recipient}_{Unix seconds in lower-case hex}".
std::string generate_request_id(std::string_view recipient);

// Appends one envelope ("to" as given, timestamp filled in by the append)
// to the mailbox of the recipient's file-safe name; the file's path.
std::expected<std::filesystem::path, std::string> write_envelope(const std::filesystem::path& workspace,
                                                                 std::string_view recipient, std::string_view from,
                                                                 std::string text, std::optional<std::string> summary,
                                                                 std::string kind,
                                                                 std::optional<std::string> request_id);

// The mailbox is `workspace`'s, the session's directory.
ToolResult run_send_message(const std::filesystem::path& workspace, SendMessageInput input);

void install_send_message_tool(ToolHandlers& handlers);

}  // namespace tools
