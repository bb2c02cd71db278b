#include "cli/session/session_controller.h"

#include "cli/admin/pager.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/client/tool_executor.h"
#include "support/build_info.h"
#include "support/crypto.h"
#include "support/http_client.h"
#include "runtime/config/config.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/session/fs_backend.h"
#include "runtime/session/usage.h"
#include "support/start_directory.h"
#include "support/text.h"
#include "tools/agents/agent_tool.h"

namespace velq {

namespace fs = std::filesystem;

runtime::session::Session new_cli_session(const fs::path& cwd) {
  auto session = runtime::session::Session::create();
  session.workspace_root = cwd;
  return session;
}

namespace {

// build_system_prompt_for on a thread of its own, or in turn when no thread
// can be had.
std::future<std::expected<runtime::prompt::SystemPrompt, std::string>> system_prompt_in_background(
    const fs::path& cwd, const std::string& model) {
  try {
    return std::async(std::launch::async, [cwd, model] { return build_system_prompt_for(cwd, model); });
  } catch (const std::system_error&) {
    std::promise<std::expected<runtime::prompt::SystemPrompt, std::string>> done;
    done.set_value(build_system_prompt_for(cwd, model));
    return done.get_future();
  }
}

}  // namespace

void print_red_error(const std::string& message) {
  auto text = "\x1b[31m" + message + "\x1b[0m\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

cli::CliResult<std::unique_ptr<SessionController>> SessionController::create(
    std::string model, bool enable_tools, std::optional<std::set<std::string>> allowed_tools,
    runtime::permissions::PermissionMode permission_mode, std::optional<api::providers::AuthMode> auth,
    bool permission_mode_typed) {
  return create_in(support::start_directory(), std::move(model), enable_tools, std::move(allowed_tools),
                   permission_mode, auth, permission_mode_typed);
}

cli::CliResult<std::unique_ptr<SessionController>> SessionController::create_in(
    const std::filesystem::path& cwd, std::string model, bool enable_tools,
    std::optional<std::set<std::string>> allowed_tools, runtime::permissions::PermissionMode permission_mode,
    std::optional<api::providers::AuthMode> auth, bool permission_mode_typed) {
  using cli::CliError;
  // The longest waits before a first request are the git probes of the
  // system prompt and loading libcurl (and libcrypto, which the prompt
  // cache hashes every request with); none needs another or the
  // configuration read here, so they run beside it. The libraries are
  // loaded by the time this returns: the request follows.
  std::jthread library_loader;
  try {
    library_loader = std::jthread([] {
      support::http::preload();
      support::crypto::preload();
    });
  } catch (const std::system_error&) {
    // No thread: the first request and the first digest load them.
  }
  auto pending_prompt = system_prompt_in_background(cwd, model);

  auto loader = runtime::config::ConfigLoader::default_for(cwd);
  auto velloq = loader.load_velloq_config();
  auto config_home = runtime::config::default_config_home();
  runtime::fs_backend::StdFsBackend fs_backend;
  // A failure above is reported after the prompt's, as before.
  if (velloq) runtime::model_capabilities::load(config_home, fs_backend);

  auto prompt = pending_prompt.get();
  if (!prompt) return std::unexpected(CliError::outside(prompt.error()));

  auto store = runtime::session::SessionStore::from_cwd(cwd);
  if (!store) return std::unexpected(cli::session_error(store.error()));
  auto session = new_cli_session(cwd);
  // Claimed with O_EXCL: parallel runs never share a session file.
  auto claimed = store->create_session_file(session);
  if (!claimed) return std::unexpected(cli::session_error(claimed.error()));
  auto handle = std::move(*claimed);
  // Until the controller holds the new file, a failure takes it back (the
  // session's lock is still held then): a run that ends before its first
  // message leaves no session behind.
  struct Unclaim {
    fs::path path;
    ~Unclaim() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } unclaim{handle.path};
  if (!velloq) {
    const auto& e = velloq.error();
    return std::unexpected(e.file_missing ? CliError::of_message(cli::CliErrorKind::MissingConfig, e.display())
                                          : CliError::outside(e.display()));
  }

  auto auth_mode = resolve_auth_mode(model, auth, *velloq);
  if (!auth_mode) return std::unexpected(CliError::outside(auth_mode.error()));
  // Sub-agents without an auth_mode of their own use the session's.
  tools::set_global_auth_mode(*auth_mode);

  RuntimeConfig config;
  config.allowed_tools = std::move(allowed_tools);
  config.model = model;
  config.system_prompt = std::move(*prompt);
  config.velloq_config = *velloq;
  config.enable_tools = enable_tools;
  config.auth_mode = *auth_mode;
  config.permission_mode = permission_mode;
  config.plan_mode = cli::tool_executor::FollowedPlanMode::for_session(permission_mode, permission_mode_typed, cwd);

  session = std::move(session).with_persistence_path(handle.path);
  auto built = build_runtime_for_cwd(cwd, std::move(session), handle.id, config);
  if (!built) return std::unexpected(CliError::outside(built.error()));

  std::unique_ptr<SessionController> live(new SessionController(std::move(config), std::move(*built), std::move(handle)));
  unclaim.path.clear();  // the controller's from here on: see its destructor
  live->follow_plan_mode();
  if (auto creds = extract_tolvane_credentials(live->config_.velloq_config);
      creds && runtime::model_capabilities::is_stale(config_home, fs_backend)) {
    auto abort = live->refresh_abort_;
    try {
      live->refresh_.emplace([config_home, creds = *creds, abort] {
        refresh_model_capabilities(config_home, creds.first, creds.second, abort);
      });
    } catch (const std::system_error&) {
      // No thread: the cache is refreshed by a later session.
    }
  }
  if (auto saved = live->persist_session(); !saved) return std::unexpected(CliError::outside(saved.error()));
  if (auto tracer = live->session_tracer()) {
    // Set at all, even to the empty text, marks a child process; a value
    // that is not valid UTF-8 does not.
    const char* child = std::getenv("HALDRAK_CHILD_PROCESS");
    bool is_child = child != nullptr && support::text::is_valid_utf8(child);
    tracer->record_session_started(support::build_info::kVersion, support::text::to_utf8_lossy(cwd.string()),
                                   is_child ? "child" : "standalone", live->config_.model);
  }
  return live;
}

void SessionController::record_session_end(std::chrono::steady_clock::duration elapsed) const {
  if (auto tracer = session_tracer()) velq::record_session_end(*tracer, runtime_.engine().usage_tracker(), elapsed);
}

SessionController::~SessionController() {
  if (refresh_) {
    refresh_abort_.abort();
    refresh_->join();
  }
  // A session that ends as it began, without a message (a REPL opened and
  // closed, a run that failed before its turn), leaves no file: there is
  // nothing in it to resume. Its lock is still held while it goes.
  if (runtime_.engine().session().messages.empty()) remove_if_without_messages(session_.path);
}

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

void refresh_model_capabilities(const fs::path& config_home, const std::string& base_url, const std::string& key,
                                const support::AbortSignal& abort) {
  support::http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.stall_timeout = std::chrono::seconds(10);
  auto client = support::http::HttpClient::create(options);
  if (!client) return;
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
  auto json = nlohmann::json::parse(*body, nullptr, false);
  if (json.is_discarded()) return;
  runtime::fs_backend::StdFsBackend fs_backend;
  (void)runtime::model_capabilities::merge_and_write(config_home, fs_backend,
                                                     runtime::model_capabilities::parse_api_response(json));
}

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

std::expected<void, std::string> SessionController::replace_runtime(BuiltRuntime next) {
  if (auto r = runtime_.shutdown_mcp(); !r) return r;
  if (auto r = runtime_.shutdown_plugins(); !r) return r;
  runtime_ = std::move(next);
  follow_plan_mode();
  return {};
}

void SessionController::follow_plan_mode() {
  runtime_.follow_plan_mode([this](runtime::permissions::PermissionMode mode) { config_.permission_mode = mode; });
}

std::expected<void, std::string> SessionController::switch_model(std::string model) {
  if (auto r = runtime_.set_model(model, config_.auth_mode); !r) return r;
  runtime_.engine().session().model = model;
  config_.model = std::move(model);
  return {};
}

void SessionController::switch_permission_mode(runtime::permissions::PermissionMode mode) {
  runtime_.set_permission_mode(mode);
  config_.permission_mode = mode;
}

std::expected<void, std::string> SessionController::switch_auth_mode(api::providers::AuthMode mode) {
  if (auto r = runtime_.set_model(config_.model, mode); !r) return r;
  config_.auth_mode = mode;
  return {};
}

void SessionController::replace_conversation(runtime::session::Session session) {
  (void)runtime_.replace_session(std::move(session));
}

std::expected<void, std::string> SessionController::adopt_session(runtime::session::Session session,
                                                                  runtime::session::SessionHandle handle,
                                                                  std::optional<std::string> runtime_id) {
  if (auto r = runtime_.replace_session(std::move(session), runtime_id ? *runtime_id : handle.id); !r) return r;
  session_ = std::move(handle);
  return {};
}

std::expected<std::string, std::string> SessionController::control_mcp_server(const std::string& action,
                                                                              const std::string& name) {
  auto answer = runtime_.control_mcp_server(action, name);
  if (answer) set_mcp_server_disabled(name, action == "disable");
  return answer;
}

std::expected<void, std::string> SessionController::apply_settings() {
  auto next = build_runtime(workspace(), runtime_.engine().session(), runtime_.session_id(), config_,
                            RuntimeMcpServers{{}, mcp_disabled_});
  if (!next) return std::unexpected(next.error());
  if (reasoning_effort_) next->set_reasoning_effort(reasoning_effort_);
  return replace_runtime(std::move(*next));
}

bool SessionController::set_mcp_server_disabled(const std::string& name, bool disabled) {
  return disabled ? mcp_disabled_.insert(name).second : mcp_disabled_.erase(name) > 0;
}

runtime::hooks::HookAbortSignal SessionController::next_turn_signal() {
  if (!hook_abort_signal_) return {};
  hook_abort_signal_->reset();
  return *hook_abort_signal_;
}

HookAbortMonitor SessionController::watch_turn(const runtime::hooks::HookAbortSignal& signal) const {
  return HookAbortMonitor::spawn(signal,
                                 watch_abort_keys_ ? HookAbortMonitor::Waiter::Terminal : HookAbortMonitor::Waiter::Idle);
}

void SessionController::note_exit_request(const HookAbortMonitor& stopped) {
  if (stopped.exit_requested()) exit_requested_ = true;
}

SessionController::Reports SessionController::Reports::stdio() {
  auto to = [](std::FILE* stream) {
    return [stream](std::string_view text) {
      std::fwrite(text.data(), 1, text.size(), stream);
      std::fflush(stream);
    };
  };
  return Reports{to(stdout), to(stderr)};
}

std::expected<std::optional<std::size_t>, std::string> SessionController::select(term::MenuSpec spec) const {
  if (select_menu_) return select_menu_(std::move(spec));
  return term::select_on_terminal(std::move(spec));
}

void SessionController::out_println(const std::string& text) const { reports_.out(text + "\n"); }

void SessionController::err_println(const std::string& text) const { reports_.err(text + "\n"); }

void SessionController::page(const std::string& text) const {
  auto io = cli::pager::PagerIo::from_process();
  io.write_stdout = reports_.out;
  cli::pager::print_with_pager_with(text, io);
}

void SessionController::set_reasoning_effort(std::optional<std::string> effort) {
  reasoning_effort_ = effort;
  runtime_.set_reasoning_effort(std::move(effort));
}

double estimate_turn_cost(const std::string& model, const runtime::session::MessageUsage& usage) {
  const auto price = runtime::usage::pricing_for_model_or_default(model);
  double cost = usage.output_tokens / 1e6 * price.output_cost_per_million;
  cost += usage.input_tokens / 1e6 * price.input_cost_per_million;
  cost += usage.cache_creation_input_tokens / 1e6 * price.cache_creation_cost_per_million;
  cost += usage.cache_read_input_tokens / 1e6 * price.cache_read_cost_per_million;
  return cost;
}

}  // namespace velq
