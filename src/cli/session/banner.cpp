/*
 * Builds the text that greets a new session: a logo, a framed table of facts about the session and
 * a line of tips, returned as one string without a final newline. The rows come from the session
 * controller, the provider lookup and the status facts, and are then laid out in a box as wide as
 * the widest row. That fit depends on measuring rows without their colour sequences, since those
 * take bytes but no columns.
 */
#include "cli/session/banner.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include "api/providers/registry.h"
#include "cli/admin/status.h"
#include "cli/session/session_controller.h"

namespace velq {

namespace fs = std::filesystem;

namespace {

std::size_t visible_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A colour sequence runs from ESC to its closing 'm' and adds no width; one that is never
    // closed hides the rest of the text from the count.
    if (c == 0x1b) {
      auto m = text.find('m', i);
      i = m == std::string_view::npos ? text.size() : m + 1;
      continue;
    }
    // Count one per scalar value: skip continuation bytes.
    if ((c & 0xC0) != 0x80) ++width;
    ++i;
  }
  return width;
}

std::string_view auth_label(api::providers::AuthMode mode) {
  switch (mode) {
    case api::providers::AuthMode::Subscription: return "subscription";
    case api::providers::AuthMode::Proxy: return "proxy";
    case api::providers::AuthMode::ApiKey: return "api key";
  }
  // Reached only by a value outside the enumerators. With no default case above, the compiler can
  // warn when a mode is added.
  return "api key";
}

}  // namespace

std::string frame_banner_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<std::string> lines;
  std::size_t width = 0;
  for (const auto& [label, value] : rows) {
    std::string line = "  \x1b[2m" + label + "\x1b[0m";
    // Pads labels to 17 columns so the values line up: "Model" gets 12 spaces. The test keeps the
    // unsigned subtraction from wrapping on a longer label.
    line += std::string(label.size() < 17 ? 17 - label.size() : 0, ' ');
    line += value;
    width = std::max(width, visible_width(line));
    lines.push_back(std::move(line));
  }
  std::string border;
  // The extra 2 covers the space on each side of a row. The dash is several bytes long, so it is
  // appended as a string, not repeated as a char.
  for (std::size_t i = 0; i < width + 2; ++i) border += "─";
  const std::string grey = "\x1b[38;5;245m", reset = "\x1b[0m";
  std::string out = grey + "╭" + border + "╮" + reset + "\n";
  for (const auto& line : lines) {
    // `width` is the maximum over these same lines, so the subtraction cannot go below zero.
    out += grey + "│" + reset + " " + line + std::string(width - visible_width(line), ' ') + " " + grey + "│" +
           reset + "\n";
  }
  out += grey + "╰" + border + "╯" + reset;
  return out;
}

std::string startup_banner(const SessionController& live) {
  const fs::path& cwd = live.workspace();
  std::string directory = cwd.string();
  std::string session_path = live.session_handle().path.string();
  std::string auto_save = session_path;
  if (session_path.starts_with(directory)) {
    auto_save = session_path.substr(directory.size());
    while (!auto_save.empty() && auto_save.front() == '/') auto_save.erase(0, 1);
  }
  std::string endpoint;
  // When no provider resolves, the Endpoint row stays, with an empty value.
  if (auto provider = api::providers::registry::resolve_provider_from_config(live.config().model, live.config().auth_mode,
                                                                             live.config().velloq_config)) {
    endpoint = provider->base_url;
  }
  // The same facts /status reports; unknown when they cannot be gathered.
  std::string branch = "unknown", workspace = "unknown";
  if (auto facts = cli::status::status_context_for(cwd, std::nullopt)) {
    if (facts->git_branch) branch = *facts->git_branch;
    workspace = facts->git_summary.headline();
  }
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Model", live.config().model},
      {"Auth mode", std::string(auth_label(live.config().auth_mode))},
      {"Endpoint", endpoint},
      {"Permissions", std::string(runtime::permissions::to_string(live.config().permission_mode))},
      {"Branch", branch},
      {"Workspace", workspace},
      {"Directory", directory},
      {"Session", live.session_handle().id},
      {"Auto-save", auto_save},
  };
  const std::string blue = "\x1b[38;5;117m", orange = "\x1b[38;5;208m", reset = "\x1b[0m";
  std::string logo = blue +
                     "██╗   ██╗███████╗██╗      ██████╗ \n"
                     "██║   ██║██╔════╝██║     ██╔═══██╗\n"
                     "██║   ██║█████╗  ██║     ██║   ██║\n"
                     "╚██╗ ██╔╝██╔══╝  ██║     ██║▄▄ ██║\n"
                     " ╚████╔╝ ███████╗███████╗╚██████╔╝\n"
                     "  ╚═══╝  ╚══════╝╚══════╝ ╚══▀▀═╝" +
                     reset + " " + orange + "Velq" + reset;
  std::string tip = "  Type \x1b[1m/help\x1b[0m for commands · \x1b[1m/status\x1b[0m for live context · "
                    "\x1b[2m/resume latest\x1b[0m jumps back to the newest session · \x1b[1m/diff\x1b[0m then "
                    "\x1b[1m/commit\x1b[0m to ship · \x1b[2mTab\x1b[0m for /command completions";
  // The tip stays outside the rows, so its length does not widen the frame.
  return logo + "\n\n" + frame_banner_rows(rows) + "\n\n" + tip;
}

}  // namespace velq
