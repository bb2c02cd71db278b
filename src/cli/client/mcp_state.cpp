#include "cli/client/mcp_state.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "cli/client/mcp_tool_definitions.h"
#include "json/write.h"
#include "telemetry/log_sink.h"
#include "tools/mcp_result.h"

namespace velq::cli::mcp {

namespace mm = runtime::mcp_server_manager;
namespace lh = runtime::mcp_lifecycle_hardened;
namespace cfg = runtime::config;

namespace {

using Answer = std::expected<std::string, std::string>;

std::string pretty(const nlohmann::json& value) { return ::json::dump(value, ::json::Layout::pretty); }

template <class T>
nlohmann::json values_of(const std::vector<T>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const T& item : items) out.push_back(mm::to_value(item));
  return out;
}

std::string control_text(std::string_view title, std::string_view server) {
  return fmt::format("{}\n  {:<17}{}", title, "Server", server);
}

// A tool left out because another server's tool took its qualified name:
// the server itself works.
bool is_name_collision(const mm::McpDiscoveryFailure& failure) { return failure.context.contains("conflicting_server"); }

class RuntimeMcpState final : public McpState {
 public:
  RuntimeMcpState(std::unique_ptr<mm::McpServerManager> manager, mm::McpToolDiscoveryReport report,
                  std::vector<lh::McpFailedServer> extra_failures)
      : manager_(std::move(manager)), report_(std::move(report)), extra_failures_(std::move(extra_failures)) {
    summarise();
  }

  Answer call_tool(std::string_view qualified_name, const nlohmann::json* arguments,
                   const McpProgressCallback& progress) override {
    std::optional<nlohmann::json> args;
    if (arguments != nullptr && !arguments->is_null()) args = *arguments;
    mm::McpProgressSink sink;
    if (progress) {
      sink = [&progress](mm::McpProgressNotification n) {
        progress(McpProgressNotification{n.progress, n.total, std::move(n.message)});
      };
    }
    auto reply = manager_->call_tool(qualified_name, std::move(args), abort_, progress ? &sink : nullptr);
    if (!reply) return std::unexpected(reply.error().message());
    if (reply->error) {
      return std::unexpected(fmt::format("MCP tool `{}` returned JSON-RPC error: {} ({})", qualified_name,
                                         reply->error->message, reply->error->code));
    }
    if (!reply->result) return std::unexpected(fmt::format("MCP tool `{}` returned no result payload", qualified_name));
    // Text stays text and images become image lines (tools/mcp_result.h).
    std::string text = tools::mcp_tool_result_text(*reply->result);
    // A tool that reports its own failure fails for the model and the
    // failure hooks too, with the same text.
    if (reply->result->is_error.value_or(false)) return std::unexpected(std::move(text));
    return text;
  }

  Answer list_resources_for_server(std::string_view server) override {
    auto listed = manager_->list_resources(server, abort_);
    if (!listed) return std::unexpected(listed.error().message());
    return pretty({{"resources", values_of(listed->resources)}, {"server", server}});
  }

  Answer list_resources_for_all_servers() override {
    return for_all_servers("resources", [&](const std::string& name) -> std::expected<nlohmann::json, std::string> {
      auto listed = manager_->list_resources(name, abort_);
      if (!listed) return std::unexpected(listed.error().message());
      return values_of(listed->resources);
    });
  }

  Answer read_resource(std::string_view server, std::string_view uri) override {
    auto read = manager_->read_resource(server, uri, abort_);
    if (!read) return std::unexpected(read.error().message());
    return pretty({{"contents", values_of(read->contents)}, {"server", server}});
  }

  Answer list_prompts_for_server(std::string_view server) override {
    auto listed = manager_->list_prompts(server, abort_);
    if (!listed) return std::unexpected(listed.error().message());
    return pretty({{"prompts", values_of(listed->prompts)}, {"server", server}});
  }

  Answer list_prompts_for_all_servers() override {
    return for_all_servers("prompts", [&](const std::string& name) -> std::expected<nlohmann::json, std::string> {
      auto listed = manager_->list_prompts(name, abort_);
      if (!listed) return std::unexpected(listed.error().message());
      return values_of(listed->prompts);
    });
  }

  Answer get_prompt(std::string_view server, std::string_view name, const nlohmann::json* arguments) override {
    std::optional<nlohmann::json> args;
    if (arguments != nullptr && !arguments->is_null()) args = *arguments;
    auto got = manager_->get_prompt(server, name, std::move(args), abort_);
    if (!got) return std::unexpected(got.error().message());
    nlohmann::json description = got->description ? nlohmann::json(*got->description) : nlohmann::json(nullptr);
    return pretty({{"description", std::move(description)}, {"messages", values_of(got->messages)}, {"server", server}});
  }

  std::vector<std::string> pending_servers() const override { return pending_; }

  std::optional<api::types::JsonValue> degraded_report() const override {
    if (!degraded_) return std::nullopt;
    // Written in field order; the search answer holds it as a plain value.
    return nlohmann::json::parse(lh::to_json(*degraded_).dump());
  }

  void set_abort_signal(const support::AbortSignal* abort) override { abort_ = abort; }

  // Each control changes one server and its part of the tools and of the
  // degraded report; the other servers are not contacted.
  Answer enable_server(std::string_view name) override {
    if (auto done = manager_->enable_server(name); !done) return std::unexpected(done.error().message());
    rediscover(name);
    return control_text("MCP server enabled", name);
  }
  Answer disable_server(std::string_view name) override {
    if (auto done = manager_->disable_server(name); !done) return std::unexpected(done.error().message());
    // Its tools are no longer offered and it counts as failed "disabled by
    // user", which readiness answers at once without starting anything. Its
    // routes stay, so a call from an older turn hears why it fails.
    auto refused = manager_->ensure_server_ready(name, abort_);
    std::erase_if(report_.tools, [&](const auto& t) { return t.server_name == name; });
    std::erase_if(report_.failed_servers, [&](const auto& f) { return f.server_name == name; });
    if (!refused) report_.failed_servers.push_back(refused.error().discovery_failure(name));
    summarise();
    return control_text("MCP server disabled", name);
  }
  Answer reconnect_server(std::string_view name) override {
    const bool offered_tools = std::ranges::any_of(report_.tools, [&](const auto& t) { return t.server_name == name; });
    if (auto done = manager_->reconnect_server(name); !done) return std::unexpected(done.error().message());
    // A working server starts again on its next use, its tools unchanged; one
    // that offered none (disabled, or failed to start) is started now, so
    // that its tools come back.
    if (!offered_tools) rediscover(name);
    return control_text("MCP server reconnected", name);
  }

  std::vector<tools::RuntimeToolDefinition> runtime_tools() const override {
    std::vector<tools::RuntimeToolDefinition> out;
    for (const mm::ManagedMcpTool& tool : report_.tools) out.push_back(mcp_runtime_tool_definition(tool));
    if (!manager_->server_names().empty()) {
      for (auto& wrapper : mcp_wrapper_tool_definitions()) out.push_back(std::move(wrapper));
    }
    return out;
  }

  std::expected<void, std::string> shutdown() override {
    manager_->shutdown();
    return {};
  }

  std::vector<std::pair<std::string, std::string>> tools_with_server() const override {
    return manager_->tools_with_server();
  }

  std::vector<std::string> server_names() const override { return manager_->server_names(); }

  std::optional<McpServerSummary> server_summary(std::string_view name) override {
    const mm::ManagedMcpServer* entry = manager_->server(name);
    if (entry == nullptr) return std::nullopt;
    McpServerSummary summary;
    summary.tool_count = static_cast<std::size_t>(
        std::ranges::count_if(report_.tools, [&](const auto& t) { return t.server_name == name; }));
    // A working server whose connection was closed starts again on its
    // next use, so it counts as connected.
    if (entry->disabled_reason) {
      summary.status = "disconnected";
    } else if (std::ranges::binary_search(pending_, name)) {
      summary.status = "error";
    } else {
      summary.status = "connected";
      // Servers without resources answer the listing with an error: none.
      if (auto listed = manager_->list_resources(name, abort_)) summary.resource_count = listed->resources.size();
    }
    if (entry->server_info)
      summary.server_info = fmt::format("{} {}", entry->server_info->name, entry->server_info->version);
    return summary;
  }

 private:
  // The pending servers and the degraded report from the discovery records.
  void summarise() {
    std::set<std::string> pending;
    for (const auto& f : report_.failed_servers)
      if (!is_name_collision(f)) pending.insert(f.server_name);
    for (const auto& u : report_.unsupported_servers) pending.insert(u.server_name);
    for (const auto& f : extra_failures_) pending.insert(f.server_name);
    pending_.assign(pending.begin(), pending.end());

    std::vector<std::string> available;
    for (const auto& tool : report_.tools) available.push_back(tool.qualified_name);
    std::vector<std::string> working;
    for (std::string& name : manager_->server_names())
      if (!pending.contains(name)) working.push_back(std::move(name));

    // Each failure keeps its own phase, recoverable flag and context.
    std::vector<lh::McpFailedServer> failed;
    for (const auto& f : report_.failed_servers) {
      failed.push_back(lh::McpFailedServer{
          f.server_name, f.phase, lh::McpErrorSurface::create(f.phase, f.server_name, f.error, f.context, f.recoverable)});
    }
    for (const auto& u : report_.unsupported_servers) {
      std::string transport(cfg::debug_name(u.transport));
      std::ranges::transform(transport, transport.begin(), [](unsigned char c) { return std::tolower(c); });
      failed.push_back(lh::McpFailedServer{
          u.server_name, lh::McpLifecyclePhase::ServerRegistration,
          lh::McpErrorSurface::create(lh::McpLifecyclePhase::ServerRegistration, u.server_name, u.reason,
                                      {{"transport", std::move(transport)}}, false)});
    }
    for (const auto& f : extra_failures_) failed.push_back(f);
    degraded_.reset();
    if (!failed.empty()) {
      degraded_ = lh::McpDegradedReport::create(std::move(working), std::move(failed), available, available);
    }
  }

  // Discovers `name` alone and puts its tools and failures in place of
  // the ones it had.
  void rediscover(std::string_view name) {
    mm::McpToolDiscoveryReport fresh = manager_->discover_server_tools(name, abort_);
    std::erase_if(report_.tools, [&](const auto& t) { return t.server_name == name; });
    std::erase_if(report_.failed_servers, [&](const auto& f) { return f.server_name == name; });
    for (auto& tool : fresh.tools) report_.tools.push_back(std::move(tool));
    for (auto& failure : fresh.failed_servers) report_.failed_servers.push_back(std::move(failure));
    summarise();
  }

  // One listing per driven server in name order; every server failing is
  // an error of their texts joined with "; ".
  template <class List>
  Answer for_all_servers(const char* key, List&& list) {
    nlohmann::json successes = nlohmann::json::array();
    nlohmann::json failures = nlohmann::json::array();
    std::vector<std::string> errors;
    for (const std::string& name : manager_->server_names()) {
      auto items = list(name);
      if (items) {
        successes.push_back({{key, std::move(*items)}, {"server", name}});
      } else {
        failures.push_back({{"error", items.error()}, {"server", name}});
        errors.push_back(std::move(items.error()));
      }
    }
    if (successes.empty() && !failures.empty()) return std::unexpected(fmt::format("{}", fmt::join(errors, "; ")));
    return pretty({{"failures", std::move(failures)}, {key, std::move(successes)}});
  }

  std::unique_ptr<mm::McpServerManager> manager_;
  // What discovery found, kept per server as the controls change them.
  mm::McpToolDiscoveryReport report_;
  std::vector<lh::McpFailedServer> extra_failures_;
  std::vector<std::string> pending_;
  std::optional<lh::McpDegradedReport> degraded_;
  const support::AbortSignal* abort_ = nullptr;
};

lh::McpFailedServer failed_server(std::string name, lh::McpLifecyclePhase phase, std::string message,
                                  std::map<std::string, std::string> context) {
  auto surface = lh::McpErrorSurface::create(phase, name, std::move(message), std::move(context), false);
  return lh::McpFailedServer{std::move(name), phase, std::move(surface)};
}

}  // namespace

std::string not_approved_text(std::string_view server) {
  return fmt::format(
      "project MCP server `{}` was not started: not approved for this workspace (add it to trustedRoots in the user "
      "settings)",
      server);
}

std::unique_ptr<McpState> make_runtime_mcp_state(std::unique_ptr<mm::McpServerManager> manager,
                                                 mm::McpToolDiscoveryReport report,
                                                 std::vector<lh::McpFailedServer> extra_failures) {
  return std::make_unique<RuntimeMcpState>(std::move(manager), std::move(report), std::move(extra_failures));
}

namespace {

// A server that did not start says so, with its reason, on standard error
// (the caller's notices) and in the log; otherwise its tools would just be
// missing. Servers that run but left tools out are not meant here.
// A server the user turned off did not fail: it is left out silently.
void report_failed_starts(const mm::McpToolDiscoveryReport& report, const std::set<std::string>& disabled,
                          std::vector<std::string>& notices) {
  std::shared_ptr<telemetry::QuennetLogSink> log;
  for (const mm::McpDiscoveryFailure& failure : report.failed_servers) {
    if (disabled.contains(failure.server_name)) continue;
    const bool runs = std::any_of(report.tools.begin(), report.tools.end(),
                                  [&](const mm::ManagedMcpTool& tool) { return tool.server_name == failure.server_name; });
    if (runs) continue;
    const std::string phase(lh::to_string(failure.phase));
    notices.push_back(
        fmt::format("[mcp] server `{}` failed to start ({}): {}", failure.server_name, phase, failure.error));
    if (!log) {
      auto opened = telemetry::QuennetLogSink::open();
      if (!opened) return;
      log = *opened;
    }
    telemetry::TraceRecord record;
    record.name = "mcp_server_failed";
    record.timestamp_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
    record.attributes = nlohmann::json{{"server", failure.server_name}, {"phase", phase}, {"error", failure.error}};
    log->record(std::move(record));
  }
}

}  // namespace

RuntimeMcpBuild build_runtime_mcp_state(const cfg::RuntimeConfig& settings, McpStateRequest request) {
  RuntimeMcpBuild out;
  std::vector<lh::McpFailedServer> extra_failures;

  cfg::McpServerMap servers = settings.mcp_servers();
  for (const PluginMcpFiles& plugin : request.plugins) {
    if (!plugin.enabled) continue;
    for (const auto& file : plugin.files) {
      auto loaded = cfg::load_plugin_mcp_servers(file);
      if (!loaded) {
        // One bad plugin file must not stop every other server.
        extra_failures.push_back(failed_server(plugin.plugin, lh::McpLifecyclePhase::ConfigLoad,
                                               loaded.error().display(),
                                               {{"file", file.string()}, {"plugin", plugin.plugin}}));
        continue;
      }
      for (auto& [name, scoped] : *loaded) servers.try_emplace(name, std::move(scoped));
    }
  }
  for (auto& [name, scoped] : request.extra_servers) servers.insert_or_assign(name, std::move(scoped));

  // The trust gate left these out of the settings; a configured server of
  // the same name (from the user's own files) is not theirs.
  if (const auto& trust = settings.workspace_trust(); trust.withheld()) {
    std::set<std::string> withheld(trust.grants.mcp_servers.begin(), trust.grants.mcp_servers.end());
    for (const std::string& name : withheld) {
      if (servers.contains(name)) continue;
      out.notices.push_back("[mcp] " + not_approved_text(name));
      extra_failures.push_back(
          failed_server(name, lh::McpLifecyclePhase::ServerRegistration, not_approved_text(name), {{"scope", "project"}}));
    }
  }

  if (servers.empty() && extra_failures.empty()) return out;

  auto manager = mm::McpServerManager::from_servers(servers, std::move(request.options));
  for (const std::string& name : request.disabled_servers) (void)manager->disable_server(name);
  mm::McpToolDiscoveryReport report = manager->discover_tools_best_effort();
  report_failed_starts(report, request.disabled_servers, out.notices);
  out.state = std::make_shared<SharedMcpState>();
  out.state->state = make_runtime_mcp_state(std::move(manager), std::move(report), std::move(extra_failures));
  out.tools = out.state->state->runtime_tools();
  return out;
}

}  // namespace velq::cli::mcp
