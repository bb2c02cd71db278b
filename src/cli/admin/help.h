// The command line's help texts: the full usage text (`velq help`,
// `--help`), the help of one local subcommand (a help topic, `velq status
// --help`) and the short REPL help behind `/help`. All of them are fixed
// texts; the only live part is the slash-command listing, which comes from
// the slash-command table.
//
// The callers pass the slash-command names the help must never show (the
// commands the program recognises but does not carry out), so that one list
// serves the help, the REPL's completion and the resume path alike.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cli/term/edit_buffer.h"

namespace velq::cli::help {

// The local subcommands with a help topic, in slug-table order.
enum class HelpTopic {
  Status,
  Sandbox,
  Doctor,
  Acp,
  Init,
  State,
  Export,
  Version,
  SystemPrompt,
  DumpManifests,
  BootstrapPlan,
};

inline constexpr std::array<HelpTopic, 11> kHelpTopics = {
    HelpTopic::Status, HelpTopic::Sandbox,      HelpTopic::Doctor,        HelpTopic::Acp,
    HelpTopic::Init,   HelpTopic::State,        HelpTopic::Export,        HelpTopic::Version,
    HelpTopic::SystemPrompt, HelpTopic::DumpManifests, HelpTopic::BootstrapPlan,
};

// The subcommand word that selects the topic ("status", ..., "bootstrap-plan").
std::string_view help_topic_slug(HelpTopic topic);
// The topic whose slug is exactly `slug`; none for any other word.
std::optional<HelpTopic> help_topic_from_slug(std::string_view slug);

// Slash-command names left out of every listing here (exact names; aliases
// are not compared).
using HiddenCommands = std::span<const std::string_view>;

// Appends the whole usage text to `out`; it ends with a line feed. With a
// `width` (a terminal's columns) no line is wider than it.
void print_help_to(std::string& out, HiddenCommands hidden, std::size_t width = 0);

// `text` with every line wider than `width` cells broken between words; a
// line laid out as "  label   text" keeps its text column on the rows it
// breaks into.
std::string fit_to_width(std::string_view text, std::size_t width);

// What `print_help` writes: the usage text, or {"kind": "help", "message":
// usage text} pretty-printed with a final line feed.
std::string render_help_output(bool json_output, HiddenCommands hidden);

// Prints `render_help_output` on standard output; fails only when standard
// output cannot be written.
std::expected<void, std::string> print_help(bool json_output, HiddenCommands hidden);

// The topic's text block for a terminal: a title line and aligned rows whose
// values wrap under themselves to fit 80 columns, no final line feed.
std::string render_help_topic(HelpTopic topic);

// {"kind": "help", "topic", "command", "message"}, the message holding each
// row on one line, unwrapped (its reader lays it out at its own width); the
// export topic is a structured object (usage, purpose, defaults, formats,
// options, related).
nlohmann::json help_topic_json(HelpTopic topic);

// What `print_help_topic` writes: the text block or the pretty JSON, each
// with one final line feed.
std::string render_help_topic_output(HelpTopic topic, bool json_output);

// Prints `render_help_topic_output`; fails only when standard output cannot
// be written.
std::expected<void, std::string> print_help_topic(HelpTopic topic, bool json_output);

// The REPL's `/help`: key bindings, a blank line, then the grouped
// slash-command help. No final line feed.
// With a `width` (the terminal's columns) no line is wider than it.
std::string render_repl_help(HiddenCommands hidden, term::KeyTable keys = term::KeyTable::classic,
                             std::size_t width = 0);

}  // namespace velq::cli::help
