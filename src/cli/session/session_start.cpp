#include "cli/session/session_start.h"

#include <cstdlib>
#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/client/tool_executor.h"
#include "runtime/config/config.h"
#include "runtime/config/model_capabilities.h"
#include "runtime/session/fs_backend.h"
#include "support/crypto.h"
#include "support/http_client.h"
#include "support/process_lifeline.h"
#include "support/text.h"
#include "telemetry/session_tracer.h"

namespace velq {

namespace fs = std::filesystem;
using Step = SessionStartError::Step;

SessionStartOptions SessionStartOptions::for_cron(fs::path directory, std::string model,
                                                  runtime::permissions::PermissionMode mode, bool mode_typed,
                                                  std::optional<api::providers::AuthMode> auth,
                                                  std::optional<std::set<std::string>> allowed_tools) {
  SessionStartOptions options;
  options.front_end = FrontEnd::Cron;
  options.workspace = std::move(directory);
  options.model = std::move(model);
  options.permission_mode = mode;
  options.permission_mode_typed = mode_typed;
  options.auth = auth;
  options.allowed_tools = std::move(allowed_tools);
  return options;
}

namespace {

SessionStartError failed(Step step, std::string text) { return {step, cli::CliError::outside(text)}; }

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

std::expected<StartedSession, SessionStartError> start_session(SessionStartOptions options) {
  const fs::path& cwd = options.workspace;
  // The longest waits before a first request are the git probes of the
  // system prompt and loading libcurl (and libcrypto, which the prompt
  // cache hashes every request with); none needs another or the
  // configuration read here, so they run beside it. The libraries are
  // loaded by the time this returns: the request follows.
  // The first child is the git probe, and with it starts the lifeline
  // watcher (support/process_lifeline.h): each start waits for its child's
  // exec, which on a busy machine is a wait for a processor. Started on a
  // thread of its own (and first: a thread's start waits while another
  // loads a library), the watcher's wait overlaps the probe's.
  std::jthread lifeline_starter;
  try {
    lifeline_starter = std::jthread([] { support::process_lifeline::start(); });
  } catch (const std::system_error&) {
    // No thread: the probe's first child starts it.
  }
  std::jthread library_loader;
  try {
    library_loader = std::jthread([] {
      support::http::preload();
      support::crypto::preload();
    });
  } catch (const std::system_error&) {
    // No thread: the first request and the first digest load them.
  }
  auto pending_prompt = system_prompt_in_background(cwd, options.model);

  auto loader = runtime::config::ConfigLoader::default_for(cwd);
  auto velloq = loader.load_velloq_config();
  runtime::fs_backend::StdFsBackend fs_backend;
  if (velloq) runtime::model_capabilities::load(runtime::config::default_config_home(), fs_backend);

  auto prompt = pending_prompt.get();
  if (!prompt) return std::unexpected(failed(Step::SystemPrompt, prompt.error()));

  runtime::session::Session session;
  runtime::session::SessionHandle handle;
  // Until the session is started, a failure takes a new file back (the
  // session's lock is still held then): a run that ends before its first
  // message leaves no session behind. A loaded session's file stays.
  struct Unclaim {
    fs::path path;
    ~Unclaim() {
      std::error_code ec;
      if (!path.empty()) fs::remove(path, ec);
    }
  } unclaim;
  if (options.loaded) {
    session = std::move(options.loaded->session);
    handle = std::move(options.loaded->handle);
  } else {
    auto store = runtime::session::SessionStore::from_cwd(cwd);
    if (!store) return std::unexpected(SessionStartError{Step::SessionFile, cli::session_error(store.error())});
    session = runtime::session::Session::create();
    session.workspace_root = cwd;
    // Claimed with O_EXCL: parallel runs never share a session file.
    auto claimed = store->create_session_file(session);
    if (!claimed) return std::unexpected(SessionStartError{Step::SessionFile, cli::session_error(claimed.error())});
    handle = std::move(*claimed);
    unclaim.path = handle.path;
  }
  if (!velloq) {
    const auto& e = velloq.error();
    return std::unexpected(SessionStartError{
        Step::Config, e.file_missing ? cli::CliError::of_message(cli::CliErrorKind::MissingConfig, e.display())
                                     : cli::CliError::outside(e.display())});
  }

  auto auth_mode = resolve_auth_mode(options.model, options.auth, *velloq, AuthChoice::Start);
  if (!auth_mode) return std::unexpected(failed(Step::AuthMode, auth_mode.error()));

  RuntimeConfig config;
  config.allowed_tools = std::move(options.allowed_tools);
  config.model = options.model;
  config.system_prompt = std::move(*prompt);
  config.velloq_config = std::move(*velloq);
  config.enable_tools = true;
  config.auth_mode = *auth_mode;
  config.permission_mode = options.permission_mode;
  config.question_console = std::move(options.question_console);
  // The workspace's settings may hold plan mode.
  config.plan_mode =
      cli::tool_executor::FollowedPlanMode::for_session(options.permission_mode, options.permission_mode_typed, cwd);

  auto built = build_runtime_for_cwd(cwd, std::move(session), handle.id, std::move(config), options.scoped_mcp_servers);
  if (!built) return std::unexpected(failed(Step::Runtime, built.error()));
  BuiltRuntime runtime = std::move(*built);
  if (options.telemetry) {
    runtime = std::move(runtime).with_session_tracer(telemetry::SessionTracer(handle.id, options.telemetry));
  }
  // EnterPlanMode makes the session's next tool call read-only.
  runtime.follow_plan_mode();
  runtime.set_reasoning_effort(options.reasoning_effort);
  runtime.set_preferred_auth_mode(options.auth);

  if (options.loaded) {
    return StartedSession{std::move(runtime), std::move(handle)};
  }
  // The empty session's file exists as soon as the session has started.
  auto& conversation = runtime.engine().session();
  std::expected<void, std::string> saved;
  if (options.save) {
    saved = options.save(conversation, handle.path);
  } else if (auto r = conversation.save_to_path(handle.path); !r) {
    saved = std::unexpected(r.error().to_string());
  }
  if (!saved) return std::unexpected(failed(Step::Save, saved.error()));
  unclaim.path.clear();

  if (const auto& tracer = runtime.session_tracer()) {
    // Set at all, even to the empty text, marks a child process; a value
    // that is not valid UTF-8 does not.
    const char* child = std::getenv("HALDRAK_CHILD_PROCESS");
    bool is_child = child != nullptr && support::text::is_valid_utf8(child);
    tracer->record_session_started(options.version, support::text::to_utf8_lossy(cwd.string()),
                                   is_child ? "child" : "standalone", options.model);
  }
  return StartedSession{std::move(runtime), std::move(handle)};
}

}  // namespace velq
