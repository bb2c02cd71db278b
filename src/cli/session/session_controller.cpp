/*
 * Starts a command-line session and keeps its runtime together with the handle of the file it is
 * saved to. start() may also launch a background refresh of the model capabilities cache, which
 * the destructor aborts and joins. For a turn, next_turn_signal gives a freshly reset abort
 * signal, watch_turn listens on it, and note_exit_request reads the stopped monitor. Saves go to
 * the current handle's path, so adopt_session also moves where later saves land. Reports and menus
 * go through replaceable callbacks.
 */
#include "cli/session/session_controller.h"

#include "cli/admin/pager.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/config/config.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/session/fs_backend.h"
#include "runtime/session/usage.h"
#include "support/http_client.h"
#include "support/start_directory.h"
#include "support/text.h"

namespace velq {

namespace fs = std::filesystem;

void print_red_error(const std::string& message) {
  auto text = "\x1b[31m" + message + "\x1b[0m\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

SessionStartOptions SessionController::options_for(FrontEnd front_end, std::string model,
                                                   std::optional<std::set<std::string>> allowed_tools,
                                                   runtime::permissions::PermissionMode permission_mode,
                                                   std::optional<api::providers::AuthMode> auth,
                                                   bool permission_mode_typed) {
  SessionStartOptions options;
  options.front_end = front_end;
  options.workspace = support::start_directory();
  options.model = std::move(model);
  options.allowed_tools = std::move(allowed_tools);
  options.permission_mode = permission_mode;
  options.permission_mode_typed = permission_mode_typed;
  options.auth = auth;
  return options;
}

cli::CliResult<std::unique_ptr<SessionController>> SessionController::start(SessionStartOptions options) {
  // Read before the options are moved into start_session.
  const bool unattended = options.unattended();
  auto started = start_session(std::move(options));
  if (!started) return std::unexpected(std::move(started.error().error));
  std::unique_ptr<SessionController> live(
      new SessionController(std::move(started->runtime), std::move(started->handle), unattended));
  const auto config_home = runtime::config::default_config_home();
  runtime::fs_backend::StdFsBackend fs_backend;
  // Needs both a proxy URL and a key; without them the staleness of the cache is not even checked.
  if (auto creds = extract_tolvane_credentials(live->config().velloq_config);
      creds && runtime::model_capabilities::is_stale(config_home, fs_backend)) {
    // The thread works on copies of the path, credentials and signal and never touches the
    // controller.
    auto abort = live->refresh_abort_;
    try {
      live->refresh_.emplace([config_home, creds = *creds, abort] {
        refresh_model_capabilities(config_home, creds.first, creds.second, abort);
      });
    } catch (const std::system_error&) {
      // No thread: the cache is refreshed by a later session.
    }
  }
  return live;
}

void SessionController::record_session_end(std::chrono::steady_clock::duration elapsed) const {
  // Does nothing without a tracer. The velq:: qualifier is required: the member's own name hides
  // the free function.
  if (auto tracer = session_tracer()) velq::record_session_end(*tracer, runtime_.engine().usage_tracker(), elapsed);
}

SessionController::~SessionController() {
  // Aborting before joining keeps the exit from waiting out the request's timeouts.
  if (refresh_) {
    refresh_abort_.abort();
    refresh_->join();
  }
  // A session that ends as it began, without a message (a REPL opened and
  // closed, a run that failed before its turn), leaves no file: there is
  // nothing in it to resume. Its lock is still held while it goes.
  if (runtime_.engine().session().messages.empty()) remove_if_without_messages(session_.path);
}

// Called from the destructor, so no exception may escape. A file that cannot be loaded is kept,
// just like one with messages.
void SessionController::remove_if_without_messages(const fs::path& path) noexcept {
  // The file is read first, so one that holds messages this process did not
  // load is never the one removed.
  try {
    auto on_disk = runtime::session::Session::load_from_path(path);
    if (!on_disk || !on_disk->messages.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
  } catch (...) {
    // Left as it is: the listing skips a session without messages anyway.
  }
}

// Best effort: a failure at any step returns silently, and the cache is written only after a 2xx
// status, a complete body and valid JSON.
void refresh_model_capabilities(const fs::path& config_home, const std::string& base_url, const std::string& key,
                                const support::AbortSignal& abort) {
  support::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.stall_timeout = std::chrono::seconds(10);
  auto client = support::http::HttpClient::create(options);
  if (!client) return;
  // Trailing slashes go first so the path joins with exactly one: a base ending in "/v1//" becomes
  // "/v1", and the request goes to "/v1/models".
  std::string url = base_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  support::http::Request request;
  request.url = url + "/models";
  request.headers.push_back({"Authorization", "Bearer " + key});
  request.abort = abort;
  auto response = client->send(std::move(request));
  if (!response || response->status() < 200 || response->status() > 299) return;
  auto body = response->read_to_string();
  if (!body) return;
  // With exceptions turned off, malformed JSON yields a discarded value; a throw leaving the
  // refresh thread would terminate the process.
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_discarded()) return;
  runtime::fs_backend::StdFsBackend fs_backend;
  (void)runtime::model_capabilities::merge_and_write(config_home, fs_backend,
                                                     runtime::model_capabilities::parse_api_response(json));
}

// The flag is cleared only after a successful save, so after a failure save_if_changed still tries
// again.
std::expected<void, std::string> SessionController::persist_session() {
  auto saved = runtime_.engine().session().save_to_path(session_.path);
  if (!saved) return std::unexpected(saved.error().to_string());
  needs_snapshot_ = false;
  return {};
}

std::expected<void, std::string> SessionController::save_if_changed() {
  if (!needs_snapshot_) return {};
  return persist_session();
}

// Passes no session id, so the reporting id and the session file stay the same and the next save
// overwrites that file.
void SessionController::replace_conversation(runtime::session::Session session) {
  (void)runtime_.replace_session(std::move(session));
}

// The runtime switches first and the handle follows only on success; otherwise saves would put the
// old conversation in the new session's file. A given runtime_id replaces the handle's id for
// reporting only, not for the file.
std::expected<void, std::string> SessionController::adopt_session(runtime::session::Session session,
                                                                  runtime::session::SessionHandle handle,
                                                                  std::optional<std::string> runtime_id) {
  if (auto r = runtime_.replace_session(std::move(session), runtime_id ? *runtime_id : handle.id); !r) return r;
  session_ = std::move(handle);
  return {};
}

// The reset clears an abort left from the previous turn, which would otherwise cancel the new one
// at once. Without a configured signal the turn gets a default one.
runtime::hooks::HookAbortSignal SessionController::next_turn_signal() {
  if (!hook_abort_signal_) return {};
  hook_abort_signal_->reset();
  return *hook_abort_signal_;
}

HookAbortMonitor SessionController::watch_turn(const runtime::hooks::HookAbortSignal& signal) const {
  return HookAbortMonitor::spawn(
      signal, watch_abort_keys_ ? HookAbortMonitor::Waiter::Terminal : HookAbortMonitor::Waiter::Idle, last_ctrl_c_);
}

// A latch: a later monitor without an exit request does not clear it.
void SessionController::note_exit_request(const HookAbortMonitor& stopped) {
  if (stopped.exit_requested()) exit_requested_ = true;
}

// Each write is flushed, so output and error reports appear in the order they were made.
SessionController::Reports SessionController::Reports::stdio() {
  auto to = [](std::FILE* stream) {
    return [stream](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    };
  };
  return Reports{to(stdout), to(stderr)};
}

// An installed select_menu_ takes the place of the terminal menu entirely.
std::expected<std::optional<std::size_t>, std::string> SessionController::select(term::MenuSpec spec) const {
  if (select_menu_) return select_menu_(std::move(spec));
  return term::select_on_terminal(std::move(spec));
}

void SessionController::out_println(const std::string& text) const { reports_.out(text + "\n"); }

void SessionController::err_println(const std::string& text) const { reports_.err(text + "\n"); }

// Only the pager's standard output writer is redirected to the report sink; its other settings
// still come from the process.
void SessionController::page(const std::string& text) const {
  auto io = cli::pager::PagerIo::from_process();
  io.write_stdout = reports_.out;
  cli::pager::print_with_pager_with(text, io);
}

void SessionController::set_reasoning_effort(std::optional<std::string> effort) {
  runtime_.set_reasoning_effort(std::move(effort));
}

// Prices are per million tokens, and dividing by 1e6 first keeps the arithmetic in floating point.
// At prices of 3 for input and 15 for output, 10,000 input and 2,000 output tokens cost 0.03 +
// 0.03 = 0.06. Cache writes and reads are added at their own rates, and a model without known
// pricing uses the default.
double estimate_turn_cost(const std::string& model, const runtime::session::MessageUsage& usage) {
  const auto price = runtime::usage::pricing_for_model_or_default(model);
  double cost = usage.output_tokens / 1e6 * price.output_cost_per_million;
  cost += usage.input_tokens / 1e6 * price.input_cost_per_million;
  cost += usage.cache_creation_input_tokens / 1e6 * price.cache_creation_cost_per_million;
  cost += usage.cache_read_input_tokens / 1e6 * price.cache_read_cost_per_million;
  return cost;
}

}  // namespace velq
