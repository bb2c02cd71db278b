// velq's own time per turn, independent of history length: one agent turn
// (the real model client and engine, a provider that answers at once with a
// short text, after writing the request's Anthropic body and its prompt-cache
// digest as the real client does, holding the body until the reply ends)
// over a 2,000-message session against the same over a 10-message session,
// tool outputs of 2 KB, alternated in the same run. Target: the ratio of the
// median turns (large / small) at most 1.5: a later turn writes and hashes
// only what was added. Then a turn offering 5,000 MCP tools against one
// offering none: target at most 1 ms more per request, the tool list's text
// being made when the tool set changes. Each prints its target and whether it
// was met, and reports an error when it was not.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/prompt_cache.h"
#include "api/provider.h"
#include "api/providers/anthropic_body.h"
#include "cli/client/api_client.h"
#include "runtime/conversation/conversation.h"
#include "tools/registry.h"

namespace {

using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

class ImmediateStream final : public api::provider::ProviderStream {
 public:
  explicit ImmediateStream(std::shared_ptr<const api::types::RequestJsonText> body) : body_(std::move(body)) {}
  std::expected<std::optional<api::types::StreamEvent>, api::error::ApiError> next_event() override {
    using namespace api::types;
    switch (step_++) {
      case 0: {
        MessageStartEvent e;
        e.message.model = "bench-model";
        return StreamEvent{e};
      }
      case 1: return StreamEvent{ContentBlockStartEvent{0, {OutputContentBlock::Text{""}}}};
      case 2: return StreamEvent{ContentBlockDeltaEvent{0, {ContentBlockDelta::TextDelta{"All done."}}}};
      case 3: return StreamEvent{ContentBlockStopEvent{0}};
      case 4: {
        MessageDeltaEvent e;
        e.usage.input_tokens = 100;
        e.usage.output_tokens = 5;
        return StreamEvent{e};
      }
      case 5: return StreamEvent{MessageStopEvent{}};
      default: return std::optional<StreamEvent>();
    }
  }

 private:
  std::shared_ptr<const api::types::RequestJsonText> body_;  // held while the reply is read, as a transfer does
  int step_ = 0;
};

class ImmediateProvider final : public api::provider::Provider {
 public:
  std::expected<std::unique_ptr<api::provider::ProviderStream>, api::error::ApiError> stream_message(
      const api::types::MessageRequest& request, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>&) override {
    // The one serialisation a real request makes, its wire body, and the
    // digest the prompt cache and the request record take of it.
    auto body = api::providers::anthropic::write_shared_wire_body(request, false, true);
    auto digest = api::prompt_cache::RequestDigest::of(*body);
    benchmark::DoNotOptimize(digest.request_hash.data());
    return std::make_unique<ImmediateStream>(std::move(body));
  }
  std::expected<api::types::MessageResponse, api::error::ApiError> send_message(
      const api::types::MessageRequest&, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>&) override {
    return std::unexpected(api::error::ApiError(api::error::Configuration{"not used"}));
  }
  // As the Anthropic provider: the body is written from the session's messages.
  bool takes_history_source() const override { return true; }
};

// A conversation of `count` messages: prompts, replies with a tool use and
// its JSON input, and tool results.
std::vector<ConversationMessage> history(std::size_t count) {
  std::vector<ConversationMessage> out;
  for (std::size_t i = 0; out.size() < count; ++i) {
    out.push_back(ConversationMessage::user_text("Please look at file number " + std::to_string(i) +
                                                 " and tell me what the function there does."));
    ConversationMessage reply;
    reply.role = MessageRole::Assistant;
    reply.blocks.push_back(runtime::session::TextBlock{"Let me read it first."});
    reply.blocks.push_back(runtime::session::ToolUseBlock{
        "toolu_" + std::to_string(i), "read_file",
        R"({"path":"src/module_)" + std::to_string(i) + R"(.cpp","offset":0,"limit":200})", std::nullopt});
    out.push_back(std::move(reply));
    out.push_back(ConversationMessage::tool_result("toolu_" + std::to_string(i), "read_file",
                                                   std::string(2000, 'x') + "\nint f() { return 42; }\n", false));
  }
  out.resize(count);
  // Well paired, as a session is after its first request: a tool use left
  // last would have its result inserted before every turn's prompt, and the
  // turn taken back after it, which no later turn of a session does.
  auto& last = out.back().blocks;
  if (std::holds_alternative<runtime::session::ToolUseBlock>(last.back())) last.pop_back();
  return out;
}

class NoTools final : public runtime::conversation::ToolExecutor {
 public:
  std::expected<std::string, runtime::conversation::ToolError> execute_with_context(
      std::string_view, std::string_view, const runtime::conversation::ToolDispatchContext&) override {
    return std::string();
  }
};

// `count` tools as an MCP server offers them: a name, a line of
// description and a small object schema.
tools::GlobalToolRegistry registry_with_mcp_tools(std::size_t count) {
  std::vector<tools::RuntimeToolDefinition> defs;
  for (std::size_t i = 0; i < count; ++i) {
    nlohmann::json schema = {{"type", "object"},
                             {"properties",
                              {{"path", {{"type", "string"}, {"description", "The file to work on."}}},
                               {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
                             {"required", {"path"}}};
    defs.push_back({"mcp__bench__tool_" + std::to_string(i),
                    "Does thing number " + std::to_string(i) + " to a file of the workspace.", std::move(schema)});
  }
  auto registry =
      tools::GlobalToolRegistry(std::make_shared<const tools::ToolHandlers>()).with_runtime_tools(std::move(defs));
  if (!registry) std::abort();
  return std::move(*registry);
}

runtime::conversation::ConversationRuntime engine_over(std::size_t messages, std::size_t mcp_tools = 0) {
  velq::cli::api_client::ClientSettings settings(registry_with_mcp_tools(mcp_tools));
  settings.session_id = "bench";
  settings.model = "bench-model";
  settings.max_tokens = 1000;
  auto client = std::make_unique<velq::cli::api_client::AnthropicRuntimeClient>(
      std::make_shared<ImmediateProvider>(), std::move(settings));
  auto session = runtime::session::Session::create().with_messages(history(messages));
  return runtime::conversation::ConversationRuntime(
      std::move(session), std::move(client), std::make_unique<NoTools>(),
      runtime::permissions::PermissionPolicy(runtime::permissions::PermissionMode::DangerFullAccess,
                                             support::Workspace("/bench-workspace")),
      {"You are a coding agent.", "Today is a fine day."});
}

// One turn, then the conversation is put back so every turn sees the same
// history length.
std::chrono::nanoseconds one_turn(runtime::conversation::ConversationRuntime& engine) {
  const auto checkpoint = engine.checkpoint();
  const auto started = std::chrono::steady_clock::now();
  std::vector<runtime::session::ContentBlock> blocks{runtime::session::ContentBlock::text("What next?")};
  auto summary = engine.run_turn(
      std::move(blocks), runtime::conversation::TurnContext{.workspace = support::Workspace("/bench-workspace")});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  benchmark::DoNotOptimize(summary);
  engine.roll_back(checkpoint);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

double median_us(std::vector<std::chrono::nanoseconds>& samples) {
  std::sort(samples.begin(), samples.end());
  const std::size_t n = samples.size();
  const auto mid = n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
  return static_cast<double>(mid.count()) / 1e3;
}

void BM_TurnOverhead(benchmark::State& state) {
  constexpr std::size_t kSmall = 10;
  constexpr std::size_t kLarge = 2000;
  auto small = engine_over(kSmall);
  auto large = engine_over(kLarge);
  // Warm both (allocator, first parse of the history's tool inputs).
  for (int i = 0; i < 3; ++i) {
    (void)one_turn(small);
    (void)one_turn(large);
  }
  std::vector<std::chrono::nanoseconds> small_turns, large_turns;
  for (auto _ : state) {
    small_turns.push_back(one_turn(small));
    large_turns.push_back(one_turn(large));
  }
  const double small_us = median_us(small_turns);
  const double large_us = median_us(large_turns);
  const double ratio = large_us / small_us;
  state.counters["small_us_per_turn"] = small_us;
  state.counters["large_us_per_turn"] = large_us;
  state.counters["ratio"] = ratio;
  constexpr double kMaxRatio = 1.5;
  std::printf(
      "turn overhead (medians of %zu turns, tool outputs of 2 KB): %zu messages %.1f us, %zu messages %.1f us, "
      "ratio %.2f (target at most %.1f: %s)\n",
      small_turns.size(), kSmall, small_us, kLarge, large_us, ratio, kMaxRatio, ratio <= kMaxRatio ? "met" : "MISSED");
  if (ratio > kMaxRatio) state.SkipWithError("a turn over 2,000 messages costs more than 1.5x a turn over 10");
}
// A fixed count, so that one run gives the medians (an error ends a run).
BENCHMARK(BM_TurnOverhead)->Unit(benchmark::kMicrosecond)->Iterations(101);

void BM_ManyMcpTools(benchmark::State& state) {
  constexpr std::size_t kTools = 5000;
  auto none = engine_over(10);
  auto many = engine_over(10, kTools);
  for (int i = 0; i < 3; ++i) {
    (void)one_turn(none);
    (void)one_turn(many);
  }
  std::vector<std::chrono::nanoseconds> none_turns, many_turns;
  for (auto _ : state) {
    none_turns.push_back(one_turn(none));
    many_turns.push_back(one_turn(many));
  }
  const double none_us = median_us(none_turns);
  const double many_us = median_us(many_turns);
  const double added_ms = (many_us - none_us) / 1e3;
  constexpr double kMaxAddedMs = 1.0;
  state.counters["no_tools_us_per_turn"] = none_us;
  state.counters["many_tools_us_per_turn"] = many_us;
  std::printf(
      "%zu MCP tools (medians of %zu turns of one request): %.1f us against %.1f us without, "
      "%.3f ms added (target at most %.1f ms: %s)\n",
      kTools, many_turns.size(), many_us, none_us, added_ms, kMaxAddedMs, added_ms <= kMaxAddedMs ? "met" : "MISSED");
  if (added_ms > kMaxAddedMs) state.SkipWithError("5,000 MCP tools add more than 1 ms per request");
}
BENCHMARK(BM_ManyMcpTools)->Unit(benchmark::kMicrosecond)->Iterations(101);

}  // namespace
