#include "tools/agents/agent_tool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/providers/registry.h"
#include "json/write.h"
#include "runtime/config/config.h"
#include "runtime/conversation/observer.h"
#include "runtime/conversation/tool_executor.h"
#include "runtime/coordination/agent_color.h"
#include "runtime/coordination/verification_watcher.h"
#include "runtime/prompt/local_date.h"
#include "runtime/prompt/shared_git_facts.h"
#include "runtime/session/fs_backend.h"
#include "support/os_error.h"
#include "support/small_file.h"
#include "support/text.h"
#include "tools/agents/agent_registries.h"
#include "tools/agents/fork.h"
#include "tools/agents/job_pool.h"
#include "tools/agents/prompt_relay.h"
#include "tools/agents/subagent_executor.h"
#include "tools/agents/terminal_state.h"
#include "tools/tool_catalogue.h"
#include "tools/tool_handlers.h"
#include "tools/tool_names.h"
#include "tools/web_search.h"

namespace tools {

namespace fs = std::filesystem;
using runtime::conversation::ToolDispatchContext;
using support::text::trim_unicode_ws;

namespace {

using Tools = std::set<std::string>;

struct TypeRow {
  std::string_view name;
  std::array<std::string_view, 4> tokens;  // empty entries unused
};

constexpr std::array<TypeRow, 7> kTypes{{
    {"general-purpose", {"general", "generalpurpose", "generalpurposeagent", ""}},
    {"Explore", {"explore", "explorer", "exploreagent", ""}},
    {"Plan", {"plan", "planagent", "", ""}},
    {"Verification", {"verify", "verifier", "verification", "verificationagent"}},
    {"velq-guide", {"guide", "velqguide", "velqguideagent", ""}},
    {"statusline-setup", {"statusline", "statuslinesetup", "", ""}},
    {"fork", {"fork", "forksubagent", "", ""}},
}};

constexpr std::string_view kGeneralPurpose = "general-purpose";
constexpr std::string_view kFork = "fork";

bool is_builtin_type(std::string_view type) {
  return std::any_of(kTypes.begin(), kTypes.end(), [&](const TypeRow& row) { return row.name == type; });
}

// Stale temporaries of manifest writers that died mid-write: the writer's
// own name, `<id>.json.tmp-<pid>-<n>`, and the older `<id>.json.tmp.<pid>`
// and `<id>.json….tmp`. Ten minutes leaves every live writer alone.
bool is_stale_manifest_temp(const fs::directory_entry& entry) {
  const std::string name = entry.path().filename().string();
  if (!name.starts_with("agent-") || name.find(".json") == std::string::npos) return false;
  const auto digits = [](std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  bool temp = name.ends_with(".tmp");
  if (const auto at = name.rfind(".tmp."); !temp && at != std::string::npos) {
    temp = digits(std::string_view(name).substr(at + 5));
  }
  if (const auto at = name.rfind(".tmp-"); !temp && at != std::string::npos) {
    const std::string_view rest = std::string_view(name).substr(at + 5);
    const auto dash = rest.find('-');
    temp = dash != std::string_view::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
  }
  if (!temp) return false;
  std::error_code ec;
  if (!entry.is_regular_file(ec) || ec) return false;
  const auto written = entry.last_write_time(ec);
  if (ec) return false;
  return written < fs::file_time_type::clock::now() - std::chrono::minutes(10);
}

void sweep_stale_temps(const fs::path& store) {
  std::error_code ec;
  fs::directory_iterator it(store, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    if (is_stale_manifest_temp(entry)) fs::remove(entry.path(), ec);
  }
}

// "agent-<ns since 1970>", raised past the last id of this process and past
// any manifest already in the store, so two preparations never share one.
std::string next_agent_id(const fs::path& store) {
  // The lowest number the next id of this process may take.
  static std::atomic<std::uint64_t> floor{0};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const std::uint64_t ns =
      since_epoch.count() < 0
          ? 0
          : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  std::uint64_t seen = floor.load();
  while (true) {
    std::uint64_t candidate = std::max(ns, seen);
    std::error_code ec;
    while (fs::exists(store / fmt::format("agent-{}.json", candidate), ec)) ++candidate;
    if (floor.compare_exchange_weak(seen, candidate + 1)) return fmt::format("agent-{}", candidate);
  }
}

std::expected<void, std::string> write_text_file(const fs::path& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::unexpected(support::os_error_text(errno));
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !written) return std::unexpected(support::os_error_text(written ? errno : err));
  return {};
}

struct SubagentSettings {
  runtime::config::ProviderFallbackConfig fallbacks;
  runtime::config::RuntimeHookConfig hooks;
};

// One read of the merged settings for the fallbacks and the tool hooks;
// settings that do not load give neither (the parent has reported them).
SubagentSettings load_subagent_settings(const fs::path& cwd) {
  std::ostringstream ignored;
  auto loaded = runtime::config::ConfigLoader::default_for(cwd).load_with(ignored);
  if (!loaded) return {};
  const auto features = loaded->feature_config();
  return {features.provider_fallbacks, features.hooks};
}

std::string pretty_manifest(const AgentOutput& manifest) { return render_manifest(manifest); }

std::optional<AgentOutput> read_manifest_file(const std::string& path) {
  auto text = support::read_small_file(path);
  if (!text) return std::nullopt;
  auto parsed = parse_manifest(*text);
  if (!parsed) return std::nullopt;
  (void)settle_orphaned_manifest(*parsed);
  return std::move(*parsed);
}

// Whether a provider of velloq.json can serve `model` (read without
// building a client: no credentials are looked at).
bool model_is_configured(const runtime::config::VelloqConfig& config, const std::string& model) {
  return api::providers::registry::resolve_model(config, model) != nullptr ||
         config.providers_by_mode.count("proxy") > 0;
}

// The tool's text: the manifest, and beside it what the caller should know
// of the model that runs.
std::string tool_result_text(const AgentOutput& manifest, const std::optional<std::string>& note) {
  std::string text = pretty_manifest(manifest);
  if (!note) return text;
  auto value = nlohmann::ordered_json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return text;
  value["modelNote"] = *note;
  return ::json::dump(value, ::json::Layout::pretty);
}

// A job whose result the caller sees: a failed one is the call's failure,
// so it never reads as a success.
std::expected<std::string, std::string> finished_result(const AgentOutput& manifest,
                                                        const std::optional<std::string>& note) {
  if (manifest.status == "failed") {
    std::string why = manifest.error.value_or("the sub-agent failed");
    if (note) why += " (" + *note + ")";
    return std::unexpected("sub-agent failed: " + why);
  }
  return tool_result_text(manifest, note);
}

using WorkspacePrompt = std::expected<runtime::prompt::SystemPrompt, std::string>;

// Agents started together share one load of the workspace's prompt
// sections: the first to ask runs the git probes, and those asking for the
// same load while it runs wait for its answer (the probes started no
// earlier than their own would have), instead of each spawning its own git
// children side by side. A load asked for after that runs anew.
WorkspacePrompt load_shared_workspace_prompt(const std::string& key,
                                             const std::function<WorkspacePrompt()>& load) {
  static std::mutex mu;
  static std::map<std::string, std::shared_future<WorkspacePrompt>> in_flight;
  std::promise<WorkspacePrompt> promise;
  std::shared_future<WorkspacePrompt> pending;
  {
    std::lock_guard lock(mu);
    if (auto it = in_flight.find(key); it != in_flight.end()) {
      pending = it->second;
    } else {
      in_flight.emplace(key, promise.get_future().share());
    }
  }
  if (pending.valid()) return pending.get();
  WorkspacePrompt loaded = std::unexpected(std::string(kThreadPanicked));
  try {
    loaded = load();
  } catch (...) {
    // The waiters get the same failure as this job.
  }
  promise.set_value(loaded);
  std::lock_guard lock(mu);
  in_flight.erase(key);
  return loaded;
}

}  // namespace

const std::set<std::string>& default_agent_tools() {
  static const Tools tools{"bash",       "read_file",    "write_file", "edit_file",       "glob_search",
                           "grep_search", "WebFetch",    "WebSearch",  "TodoWrite",       "Skill",
                           "ToolSearch",  "NotebookEdit", "Sleep",     "SendUserMessage", "Config",
                           "StructuredOutput", "REPL",    "PowerShell"};
  return tools;
}

std::string resolve_agent_type(const std::optional<std::string>& requested) {
  if (!requested) return std::string(kGeneralPurpose);
  const std::string trimmed(trim_unicode_ws(*requested));
  if (trimmed.empty()) return std::string(kGeneralPurpose);
  const std::string token = canonical_tool_token(trimmed);
  for (const TypeRow& row : kTypes) {
    for (std::string_view t : row.tokens)
      if (!t.empty() && t == token) return std::string(row.name);
  }
  return trimmed;
}

std::optional<std::set<std::string>> builtin_agent_tools(std::string_view type) {
  if (type == kGeneralPurpose) return default_agent_tools();
  if (type == "Explore")
    return Tools{"read_file", "glob_search", "grep_search", "WebFetch", "WebSearch", "ToolSearch", "Skill",
                 "StructuredOutput"};
  if (type == "Plan")
    return Tools{"read_file", "glob_search", "grep_search", "WebFetch",         "WebSearch",
                 "ToolSearch", "Skill",      "TodoWrite",   "StructuredOutput", "SendUserMessage"};
  if (type == "Verification")
    return Tools{"bash",      "read_file",  "glob_search",      "grep_search",     "WebFetch",  "WebSearch",
                 "ToolSearch", "TodoWrite", "StructuredOutput", "SendUserMessage", "PowerShell"};
  if (type == "velq-guide")
    return Tools{"read_file", "glob_search", "grep_search",      "WebFetch",       "WebSearch",
                 "ToolSearch", "Skill",      "StructuredOutput", "SendUserMessage"};
  if (type == "statusline-setup")
    return Tools{"bash", "read_file", "write_file", "edit_file", "glob_search", "grep_search", "ToolSearch"};
  if (type == kFork) {
    Tools tools = default_agent_tools();
    tools.insert("Agent");
    tools.insert("SendMessage");
    return tools;
  }
  return std::nullopt;
}

std::string slugify_agent_name(std::string_view text) {
  std::string mapped;
  for (std::size_t i = 0; i < text.size();) {
    const auto decoded = support::text::decode_utf8(text.substr(i));
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ascii = decoded.length == 1 && c < 0x80;
    if (ascii && c >= 'A' && c <= 'Z') {
      mapped += static_cast<char>(c - 'A' + 'a');
    } else if (ascii && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      mapped += static_cast<char>(c);
    } else if (mapped.empty() || mapped.back() != '-') {
      mapped += '-';  // runs collapse as they are made
    }
    i += decoded.length == 0 ? 1 : decoded.length;
  }
  std::size_t begin = mapped.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  std::size_t end = mapped.find_last_not_of('-');
  std::string slug = mapped.substr(begin, end - begin + 1);
  if (slug.size() > 32) slug.resize(32);
  return slug;
}

std::optional<runtime::custom_agents::CustomAgentDefinition> lookup_custom_agent(std::string_view type,
                                                                                 const fs::path& workspace) {
  if (is_builtin_type(type)) return std::nullopt;
  return runtime::custom_agents::find_custom_agent(type, workspace);
}

std::expected<PreparedAgentJob, std::string> prepare_agent_job(AgentInput input, const ToolDispatchContext* context,
                                                               const AgentToolEnv& env) {
  if (trim_unicode_ws(input.description).empty()) return std::unexpected(std::string("description must not be empty"));
  if (trim_unicode_ws(input.prompt).empty()) return std::unexpected(std::string("prompt must not be empty"));
  // The job's tools run through the caller's table (the registry or
  // sub-agent executor that dispatched the call sets it).
  if (context->tool_handlers == nullptr)
    return std::unexpected(std::string("the Agent call has no tool handler table to run the sub-agent's tools"));

  const std::string type = resolve_agent_type(input.subagent_type);
  if (type == kFork) {
    if (auto allowed = check_fork_context(context); !allowed) return std::unexpected(std::move(allowed.error()));
  }
  if (type == "Verification") runtime::verification_watcher::reset_streak();

  // The parent's directory now, kept with the job: a background job runs
  // there however late its thread starts.
  const fs::path cwd = workspace_of(context);
  auto store = agent_store_dir(cwd);
  if (!store) return std::unexpected(std::move(store.error()));
  std::error_code ec;
  fs::create_directories(*store, ec);
  if (ec) return std::unexpected(support::os_error_text(ec));
  sweep_stale_temps(*store);
  (void)record_orphaned_manifests(*store);
  const std::string agent_id = next_agent_id(*store);
  const fs::path output_file = *store / (agent_id + ".md");
  const fs::path manifest_file = *store / (agent_id + ".json");

  std::string model;
  if (input.model) model = std::string(trim_unicode_ws(*input.model));
  const bool default_model = model.empty();
  if (default_model) model = std::string(kDefaultAgentModel);
  std::string name = input.name ? slugify_agent_name(*input.name) : std::string();
  if (name.empty()) name = slugify_agent_name(input.description);
  const std::string created_at = iso8601_now();

  // The sub-agent's role sections go into the prompt now; the workspace's
  // own sections are loaded when the job starts (see AgentJob), so a burst
  // of background agents does not run its git probes one after another here.
  // The agents of one batch of the parent's tool calls take the batch's one
  // look at git; without one, agents started together share one load.
  runtime::prompt::SystemPrompt system_prompt;
  auto load_workspace_prompt = [cwd, date = runtime::time::today_local(),
                                generic = api::providers::model_family_identity_for(model), type,
                                git = context != nullptr ? context->git_facts : nullptr]() {
    auto load = [&]() -> WorkspacePrompt {
      runtime::fs_backend::StdFsBackend backend;
      // The same platform facts as the main conversation's prompt.
      const auto platform = runtime::prompt::host_platform();
      if (git) {
        auto project = runtime::prompt::ProjectContext::discover_with_known_git_fs(cwd, date, backend, git->get(cwd));
        if (!project) return std::unexpected(project.error().message());
        auto loaded = runtime::prompt::load_system_prompt_for_context(std::move(*project), platform.os_name,
                                                                      platform.os_version, generic, backend, type);
        if (!loaded) return std::unexpected(loaded.error().display());
        return std::move(*loaded);
      }
      auto loaded = runtime::prompt::load_system_prompt_impl(cwd, date, platform.os_name, platform.os_version,
                                                             generic, backend, type);
      if (!loaded) return std::unexpected(loaded.error().display());
      return std::move(*loaded);
    };
    if (git) return load();
    const std::string key = fmt::format("{}\n{}\n{}\n{}", cwd.string(), date, generic, type);
    return load_shared_workspace_prompt(key, load);
  };

  const auto custom = type == kFork ? std::nullopt : lookup_custom_agent(type, cwd);
  if (type == kFork) {
    system_prompt.dynamic_sections.emplace_back(kForkSystemPromptLine);
  } else if (custom) {
    system_prompt.dynamic_sections.push_back(fmt::format("You are the custom sub-agent `{}` defined at {}.",
                                                          custom->name, custom->source_path.string()));
    system_prompt.dynamic_sections.push_back(custom->body);
  } else {
    system_prompt.dynamic_sections.push_back(fmt::format(
        "You are a background sub-agent of type `{}`. Work only on the delegated task, use only the tools available "
        "to you, do not ask the user questions, and finish with a concise result.",
        type));
  }

  Tools allowed;
  if (custom && custom->tools && !custom->tools->empty()) {
    allowed.insert(custom->tools->begin(), custom->tools->end());
  } else if (auto builtin = builtin_agent_tools(type); builtin && !custom) {
    allowed = std::move(*builtin);
  } else {
    allowed = default_agent_tools();
  }
  // Never more than the parent: its --allowedTools narrow the type's set.
  if (context != nullptr && context->allowed_tools != nullptr) {
    std::erase_if(allowed, [&](const std::string& tool) { return !context->allowed_tools->contains(tool); });
  }

  std::vector<runtime::session::ConversationMessage> initial_messages;
  std::string job_prompt;
  if (type == kFork) {
    initial_messages = build_forked_messages(input.prompt, *context);
    job_prompt = build_fork_child_message(input.prompt);
  } else {
    job_prompt = input.prompt;
  }

  const std::string task_text = fmt::format(
      "# Agent Task\n\n- id: {}\n- name: {}\n- description: {}\n- subagent_type: {}\n- created_at: {}\n\n## Prompt\n\n"
      "{}\n",
      agent_id, name, input.description, type, created_at, input.prompt);
  if (auto written = write_text_file(output_file, task_text); !written) return std::unexpected(written.error());

  AgentOutput manifest;
  manifest.agent_id = agent_id;
  manifest.name = name;
  manifest.description = input.description;
  manifest.subagent_type = type;
  manifest.status = "running";
  manifest.output_file = output_file.string();
  manifest.manifest_file = manifest_file.string();
  manifest.created_at = created_at;
  manifest.started_at = created_at;
  manifest.derived_state = "working";
  if (auto color = runtime::agent_color::assign_agent_color(agent_id)) manifest.color = std::string(*color);

  const auto config = load_velloq_config();
  auto settings = load_subagent_settings(cwd);
  std::optional<std::string> model_note;
  // The default model is only a default: where velloq.json does not know
  // it, the session's own model serves the sub-agent.
  if (default_model && !settings.fallbacks.primary && !env.make_client && !model_is_configured(config, model) &&
      context != nullptr && context->session_model && !context->session_model->empty() &&
      *context->session_model != model) {
    model_note = fmt::format("no model was given and the default sub-agent model {} is not configured in "
                             "velloq.json; the sub-agent uses this session's model {}",
                             model, *context->session_model);
    model = *context->session_model;
  }
  // A configured primary runs instead of the job's model: the record names
  // the model that really ran.
  manifest.model = settings.fallbacks.primary ? *settings.fallbacks.primary : model;
  set_manifest_owner(manifest);
  manifest.lane_events.push_back(runtime::lane_events::LaneEvent::create(
      runtime::lane_events::LaneEventName::started, runtime::lane_events::LaneEventStatus::running, iso8601_now()));
  if (auto written = write_agent_manifest(manifest); !written) return std::unexpected(written.error());

  std::optional<api::providers::AuthMode> auth_mode;
  if (input.auth_mode) {
    auto parsed = api::providers::parse_auth_mode(*input.auth_mode);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auth_mode = *parsed;
  } else if (env.session_auth_mode) {
    auth_mode = env.session_auth_mode();
  }

  AgentJob job;
  job.workspace = cwd;
  job.manifest = manifest;
  job.prompt = std::move(job_prompt);
  job.system_prompt = std::move(system_prompt);
  job.load_workspace_prompt = std::move(load_workspace_prompt);
  job.config = config;
  job.fallback_config = std::move(settings.fallbacks);
  job.initial_messages = std::move(initial_messages);
  job.allowed_tools = std::move(allowed);
  job.auth_mode = auth_mode;
  job.policy = agent_permission_policy(context != nullptr ? context->permission_policy : nullptr, mvp_tool_specs(),
                                       workspace_of(context));
  job.hooks = std::move(settings.hooks);
  job.handlers = context->tool_handlers;
  job.make_client = env.make_client;
  job.warn = env.warn;
  return PreparedAgentJob{std::move(manifest), std::move(job), std::move(model_note)};
}

std::expected<std::string, std::string> spawn_agent_job(PreparedAgentJob prepared) {
  const std::string agent_id = prepared.manifest.agent_id;
  AgentCompletionRegistry::global().register_agent(agent_id);
  AgentCompletionRegistry::global().mark_background(agent_id);
  register_agent_abort_signal(agent_id, prepared.job.abort_signal);
  support::AbortSignal abort = prepared.job.abort_signal;
  auto job = std::make_shared<AgentJob>(std::move(prepared.job));
  AgentJobPool::global().submit(std::move(abort), [job] {
    // Background jobs have no one to ask: what needs approval is denied,
    // with the option or rule that would allow it.
    runtime::permissions::UnattendedPermissionPrompter nobody;
    run_agent_job_to_end(std::move(*job), &nobody, true);
  });
  return tool_result_text(prepared.manifest, prepared.model_note);
}

namespace {

std::uint64_t auto_background_secs() {
  return read_unsigned_env("VELLOQ_AGENT_AUTO_BG_SECS").value_or(120);
}

// Who a sub-agent is, as the user is shown it: its type and description.
std::string agent_label(const AgentOutput& manifest) {
  std::string label = manifest.subagent_type.value_or("agent");
  if (!manifest.description.empty()) label += " \u00b7 " + manifest.description;
  return label;
}

// The parent's turn shows what a foreground sub-agent does: each tool it
// starts is a progress report of the Agent call ("TYPE · DESCRIPTION ·
// TOOL"), until the parent stops waiting (a job that goes on in the
// background reports to nobody: the parent's observer ends with its turn).
class ParentWatch {
 public:
  explicit ParentWatch(runtime::conversation::RuntimeObserver* observer) : observer_(observer) {}
  void report(const std::string& line) {
    std::lock_guard lock(mu_);
    if (observer_ != nullptr) observer_->on_tool_progress("Agent", line);
  }
  void stop() {
    std::lock_guard lock(mu_);
    observer_ = nullptr;
  }

 private:
  std::mutex mu_;
  runtime::conversation::RuntimeObserver* observer_;
};

std::shared_ptr<ParentWatch> report_tools_to_parent(AgentJob& job, const ToolDispatchContext* context) {
  auto watch = std::make_shared<ParentWatch>(context != nullptr ? context->observer : nullptr);
  job.on_tool_use = [watch, label = agent_label(job.manifest)](std::string_view name, std::string_view) {
    watch->report(label + " \u00b7 " + std::string(name));
  };
  return watch;
}

// The parent's prompter, asked on behalf of a sub-agent: the question says
// which sub-agent wants the tool.
class SubagentPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  SubagentPrompter(runtime::permissions::PermissionPrompter* parent, std::string label)
      : parent_(parent), label_(std::move(label)) {}
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& request) override {
    auto named = request;
    named.reason = "sub-agent " + label_ + (request.reason ? ": " + *request.reason : std::string());
    return parent_->decide(named);
  }
  runtime::permissions::PermissionPrompter* get() { return parent_ != nullptr ? this : nullptr; }

 private:
  runtime::permissions::PermissionPrompter* parent_;
  std::string label_;
};

// Limit 0: the job runs here, on the parent's turn thread, and asks the
// parent's prompter; the parent's abort stops it.
std::expected<std::string, std::string> run_inline_on_caller(PreparedAgentJob prepared,
                                                             const ToolDispatchContext* context) {
  AgentJob& job = prepared.job;
  support::AbortRegistration link;
  if (context != nullptr && context->abort != nullptr) {
    link = context->abort->on_abort([abort = job.abort_signal]() mutable { abort.abort(); });
  }
  const support::AbortSignal abort = job.abort_signal;
  auto watch = report_tools_to_parent(job, context);
  SubagentPrompter prompter(context != nullptr ? context->prompter : nullptr, agent_label(job.manifest));
  auto text = run_agent_job_returning_text(job, prompter.get());
  watch->stop();
  link.reset();
  if (!text) {
    (void)persist_agent_terminal_state_with_telemetry(job.workspace, prepared.manifest,
                                                      abort.is_aborted() ? "stopped" : "failed", std::nullopt,
                                                      text.error(), std::nullopt);
    std::string why = text.error();
    if (prepared.model_note) why += " (" + *prepared.model_note + ")";
    return std::unexpected("sub-agent failed: " + why);
  }
  if (auto recorded = persist_agent_terminal_state_with_telemetry(
          job.workspace, prepared.manifest, abort.is_aborted() ? "stopped" : "completed", *text, std::nullopt,
          std::nullopt);
      !recorded)
    return std::unexpected(std::move(recorded.error()));
  auto stored = read_manifest_file(prepared.manifest.manifest_file);
  return finished_result(stored ? *stored : prepared.manifest, prepared.model_note);
}

// The foreground jobs on the pool, counted from their start to their end.
struct ForegroundJobs {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t running = 0;
  static ForegroundJobs& global() {
    static auto* jobs = new ForegroundJobs();  // never destroyed: jobs may outlive main
    return *jobs;
  }
};

// One job's place in the count; released once, when the job ends or when
// its work is dropped unrun.
class ForegroundHold {
 public:
  ForegroundHold() {
    std::lock_guard lock(ForegroundJobs::global().mu);
    ++ForegroundJobs::global().running;
  }
  ForegroundHold(const ForegroundHold&) = delete;
  ForegroundHold& operator=(const ForegroundHold&) = delete;
  ~ForegroundHold() { release(); }
  void release() {
    auto& jobs = ForegroundJobs::global();
    {
      std::lock_guard lock(jobs.mu);
      if (released_) return;
      released_ = true;
      --jobs.running;
    }
    jobs.changed.notify_all();
  }

 private:
  bool released_ = false;
};

// Limit N: the job runs on the pool while this thread waits N seconds,
// answering the job's questions with the parent's prompter meanwhile.
std::expected<std::string, std::string> run_inline_with_limit(PreparedAgentJob prepared,
                                                              const ToolDispatchContext* context,
                                                              std::uint64_t limit_secs) {
  const std::string agent_id = prepared.manifest.agent_id;
  const fs::path workspace = prepared.job.workspace;
  register_agent_abort_signal(agent_id, prepared.job.abort_signal);
  AgentCompletionRegistry::global().register_agent(agent_id);
  support::AbortSignal abort = prepared.job.abort_signal;
  auto relay = std::make_shared<PromptRelay>();
  auto watch = report_tools_to_parent(prepared.job, context);
  auto job = std::make_shared<AgentJob>(std::move(prepared.job));
  auto hold = std::make_shared<ForegroundHold>();
  // The hold is let go once the pool no longer counts the job, so a run
  // that waited for its foreground agents finds no job of theirs left.
  AgentJobPool::global().submit(
      abort,
      [job, relay] {
        RelayPrompter prompter(relay);
        run_agent_job_to_end(std::move(*job), &prompter, false);
        relay->finish();
      },
      [hold] { hold->release(); });

  const auto limit = std::chrono::seconds(
      std::min<std::uint64_t>(limit_secs, static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 4)));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SubagentPrompter prompter(context != nullptr ? context->prompter : nullptr, agent_label(prepared.manifest));
  const auto end = relay->serve(prompter.get(), deadline, context != nullptr ? context->abort : nullptr);
  watch->stop();
  relay->close();
  if (end == PromptRelay::WaitEnd::Aborted) {
    // The parent's turn was stopped: so is the job it was waiting for.
    abort.abort();
    (void)relay->wait_finished(deadline);
  }
  auto done = AgentCompletionRegistry::global().await_agent(workspace, agent_id, std::chrono::nanoseconds(0));
  if (done) return finished_result(*done, prepared.model_note);
  if (done.error().find("timed out") == std::string::npos) return std::unexpected(std::move(done.error()));
  // Only a manifest still "running" becomes "backgrounded"; a job that
  // ended meanwhile keeps its terminal manifest, and that is the answer.
  // From here its end is told when it comes.
  (void)AgentCompletionRegistry::global().mark_background(agent_id);
  AgentOutput shown = prepared.manifest;
  shown.status = "backgrounded";
  (void)update_manifest(prepared.manifest, [&](AgentOutput& m) {
    if (m.status == "running") m.status = "backgrounded";
    shown = m;
  });
  return tool_result_text(shown, prepared.model_note);
}

}  // namespace

std::size_t foreground_agents_running() {
  auto& jobs = ForegroundJobs::global();
  std::lock_guard lock(jobs.mu);
  return jobs.running;
}

bool wait_for_foreground_agents(const std::function<bool()>& stop) {
  auto& jobs = ForegroundJobs::global();
  std::unique_lock lock(jobs.mu);
  while (jobs.running > 0) {
    if (stop && stop()) return false;
    jobs.changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  return true;
}

std::expected<std::string, std::string> execute_agent_inline(PreparedAgentJob prepared,
                                                             const ToolDispatchContext* context) {
  // A foreground call waits for the job anyway: a prompt that cannot be
  // loaded is this call's error, as any other failure to start it.
  if (auto completed = complete_system_prompt(prepared.job); !completed) {
    (void)persist_agent_terminal_state_with_telemetry(prepared.job.workspace, prepared.manifest, "failed",
                                                      std::nullopt, completed.error(), std::nullopt);
    return std::unexpected(std::move(completed.error()));
  }
  const std::uint64_t limit = auto_background_secs();
  if (limit == 0) return run_inline_on_caller(std::move(prepared), context);
  return run_inline_with_limit(std::move(prepared), context, limit);
}

std::expected<std::string, std::string> run_agent_tool(AgentInput input, const ToolDispatchContext* context,
                                                       const AgentToolEnv& env) {
  const bool background = input.run_in_background != false;
  auto prepared = prepare_agent_job(std::move(input), context, env);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  // A model no provider serves would fail the job at once, after the call
  // had been answered as a success: the call fails instead.
  if (!prepared->job.make_client && prepared->manifest.model) {
    auto resolved = api::providers::registry::resolve_provider_from_config(
        *prepared->manifest.model, prepared->job.auth_mode, prepared->job.config);
    if (!resolved) {
      std::string why = resolved.error().message();
      if (prepared->model_note) why += " (" + *prepared->model_note + ")";
      (void)persist_agent_terminal_state_with_telemetry(prepared->job.workspace, prepared->manifest, "failed",
                                                        std::nullopt, why, std::nullopt);
      return std::unexpected("sub-agent failed: " + why);
    }
  }
  if (background) return spawn_agent_job(std::move(*prepared));
  return execute_agent_inline(std::move(*prepared), context);
}

void install_agent_tool(ToolHandlers& handlers, std::function<std::optional<api::providers::AuthMode>()> session_auth) {
  handlers.agent = [session_auth = std::move(session_auth)](AgentInput input, DispatchContext context) {
    AgentToolEnv env;
    env.session_auth_mode = session_auth;
    return run_agent_tool(std::move(input), context, env);
  };
}

}  // namespace tools
