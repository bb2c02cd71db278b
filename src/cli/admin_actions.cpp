/*
 * Carries out three actions that finish after one message: printing the assembled system prompt,
 * importing credentials and clearing them. The prompt goes to standard output as text or JSON, the
 * login and logout messages to standard error. A failed step returns its error text before
 * anything is written.
 */
#include "cli/admin_actions.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "api/providers/registry.h"
#include "runtime/config/oauth.h"
#include "cli/session/plugin_stage.h"
#include "cli/session/runtime_assembly.h"
#include "runtime/prompt/prompt.h"
#include "runtime/session/fs_backend.h"

namespace velq {
namespace {

void write_out(const std::string& text, std::FILE* stream) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::expected<void, std::string> print_system_prompt(const cli::args::CliAction::SystemPrompt& action) {
  auto prompt = build_system_prompt_for(action.cwd, action.model, action.date);
  if (!prompt) return std::unexpected(prompt.error());
  auto outcome = plugin_load_outcome_for_cwd(action.cwd);
  if (!outcome) return std::unexpected(outcome.error());
  // The plugin section has to be added before render(), so that the rendered message and the JSON
  // list of sections both contain it.
  if (auto section = plugins::render_plugin_capabilities_section(outcome->plugins))
    prompt->dynamic_sections.push_back(std::move(*section));
  std::string rendered = prompt->render();
  if (action.output_format == cli::args::OutputFormat::Json) {
    nlohmann::json sections = nlohmann::json::array();
    for (const auto& s : prompt->static_sections) sections.push_back(s);
    for (const auto& s : prompt->dynamic_sections) sections.push_back(s);
    nlohmann::json report = {{"kind", "system-prompt"}, {"message", rendered}, {"sections", sections}};
    // With the replace handler, bytes that are not valid UTF-8 are substituted; the default
    // handler would make dump throw.
    write_out(report.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", stdout);
  } else {
    write_out(rendered + "\n", stdout);
  }
  return {};
}

std::expected<void, std::string> run_login() {
  auto tokens = runtime::oauth::import_claude_code_credentials();
  if (!tokens) return std::unexpected(tokens.error());
  std::string text = "Login successful — imported credentials from Claude Code.\n";
  if (!tokens->scopes.empty()) {
    text += "Scopes: ";
    // The separator depends on the index, so scopes "a" and "b" print as "a, b".
    for (std::size_t i = 0; i < tokens->scopes.size(); ++i) text += (i ? ", " : "") + tokens->scopes[i];
    text += "\n";
  }
  write_out(text, stderr);
  return {};
}

std::expected<void, std::string> run_logout() {
  auto cleared = runtime::oauth::clear_oauth_credentials();
  if (!cleared) return std::unexpected(cleared.error().message);
  write_out("Logged out. Credentials cleared from keychain and file.\n", stderr);
  return {};
}

}  // namespace velq
