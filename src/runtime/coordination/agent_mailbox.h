// The teammate mailbox: one append-only JSON-lines file per recipient under
// "<workspace>/.velloq-inbox/", through which the agents of a session pass
// messages (the main agent, its sub-agents by agent id, and the coordinator
// that receives its workers' task notifications).
//
// Recipients are file stems: only [A-Za-z0-9_-]+ is accepted, so no caller
// can leave the mailbox directory whatever name it passes. The directory is
// made 0700 and the files 0600: what lands in a mailbox ends up in a model's
// prompt, so other users of the machine must not be able to write there.
//
// Files only grow. Readers keep their own position; nothing here marks an
// envelope as read. Errors are plain texts.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace runtime::agent_mailbox {

// One line of a mailbox, keys written in this order, absent optionals left
// out. On read a null optional counts as absent; a repeated key, a wrong
// type, a missing required key or text after the object makes the line
// invalid.
struct MailboxEnvelope {
  std::string from;
  std::string to;
  std::string text;
  std::optional<std::string> summary;
  std::uint64_t timestamp = 0;  // Unix seconds; 0 on append means "now"
  std::optional<std::string> color;
  std::string kind;
  std::optional<std::string> request_id;

  bool operator==(const MailboxEnvelope&) const = default;
  static const ::json::Table<MailboxEnvelope>& json_table();
};

// The compact one-line JSON of an envelope, without a line feed.
std::string render_envelope(const MailboxEnvelope& envelope);
// Nothing for a line that is not a valid envelope.
std::optional<MailboxEnvelope> parse_envelope(std::string_view line);

// "<workspace>/.velloq-inbox".
std::filesystem::path mailbox_dir(const std::filesystem::path& workspace);
// "<workspace>/.velloq-inbox/<recipient>.jsonl". Pure.
std::filesystem::path mailbox_path(const std::filesystem::path& workspace, std::string_view recipient);
// Whether `recipient` is a file-safe stem: [A-Za-z0-9_-]+.
bool is_valid_recipient(std::string_view recipient);

// Appends one envelope (timestamp 0 becomes now, an empty "to" becomes the
// recipient) as one write under the process-wide write lock and an flock on
// the file. A file whose last line was torn (no final line feed) gets a line
// feed first, so the torn line never swallows this one. Gives the file's
// path, or "invalid mailbox recipient: {name}", "create mailbox dir: {err}",
// "open mailbox {path}: {err}", "write mailbox {path}: {err}".
std::expected<std::filesystem::path, std::string> append_envelope(const std::filesystem::path& workspace,
                                                                  std::string_view recipient, MailboxEnvelope envelope);

// The recipient's valid envelopes in file order; none when there is no file.
// Lines are split at line feeds, a carriage return before one dropped, and
// trimmed; blank and invalid lines are skipped. Errors: "invalid mailbox
// recipient: {name}", "read mailbox {path}: {err}".
std::expected<std::vector<MailboxEnvelope>, std::string> read_all(const std::filesystem::path& workspace,
                                                                  std::string_view recipient);

// The stems of the "*.jsonl" files, sorted by bytes; none without the
// directory. Errors: "read mailbox dir: {err}", "read mailbox dir entry: {err}".
std::expected<std::vector<std::string>, std::string> list_recipients(const std::filesystem::path& workspace);

}  // namespace runtime::agent_mailbox
