// velq's own time per turn, independent of history length: one agent turn
// (the real model client and engine, a provider that answers at once with a
// short text) over a 1,000-message session against the same over a
// 10-message session, measured in the same run. The ratio (large / small)
// must stay under 2: a request views the history instead of copying it and
// past tool inputs are not parsed again. The benchmark reports an error
// when the ratio is 2 or more.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/provider.h"
#include "cli/client/api_client.h"
#include "runtime/conversation/conversation.h"

namespace {

using runtime::session::ConversationMessage;
using runtime::session::MessageRole;

class ImmediateStream final : public api::provider::ProviderStream {
 public:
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
  int step_ = 0;
};

class ImmediateProvider final : public api::provider::Provider {
 public:
  std::expected<std::unique_ptr<api::provider::ProviderStream>, api::error::ApiError> stream_message(
      const api::types::MessageRequest& request, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>&) override {
    benchmark::DoNotOptimize(request.messages.size());
    return std::make_unique<ImmediateStream>();
  }
  std::expected<api::types::MessageResponse, api::error::ApiError> send_message(
      const api::types::MessageRequest&, const std::optional<std::string>&,
      const std::optional<support::AbortSignal>&) override {
    return std::unexpected(api::error::ApiError(api::error::Configuration{"not used"}));
  }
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
                                                   std::string(600, 'x') + "\nint f() { return 42; }\n", false));
  }
  out.resize(count);
  return out;
}

class NoTools final : public runtime::conversation::ToolExecutor {
 public:
  std::expected<std::string, runtime::conversation::ToolError> execute_with_context(
      std::string_view, std::string_view, const runtime::conversation::ToolDispatchContext&) override {
    return std::string();
  }
};

runtime::conversation::ConversationRuntime engine_over(std::size_t messages) {
  velq::cli::api_client::ClientSettings settings;
  settings.session_id = "bench";
  settings.model = "bench-model";
  settings.max_tokens = 1000;
  auto client = std::make_unique<velq::cli::api_client::AnthropicRuntimeClient>(
      std::make_shared<ImmediateProvider>(), std::move(settings));
  auto session = runtime::session::Session::create().with_messages(history(messages));
  return runtime::conversation::ConversationRuntime(
      std::move(session), std::move(client), std::make_unique<NoTools>(),
      runtime::permissions::PermissionPolicy(runtime::permissions::PermissionMode::DangerFullAccess),
      {"You are a coding agent.", "Today is a fine day."});
}

// One turn, then the conversation is put back so every turn sees the same
// history length.
std::chrono::nanoseconds one_turn(runtime::conversation::ConversationRuntime& engine) {
  const auto checkpoint = engine.checkpoint();
  const auto started = std::chrono::steady_clock::now();
  std::vector<runtime::session::ContentBlock> blocks{runtime::session::ContentBlock::text("What next?")};
  auto summary = engine.run_turn(std::move(blocks), runtime::conversation::TurnContext{});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  benchmark::DoNotOptimize(summary);
  engine.roll_back(checkpoint);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
}

void BM_TurnOverhead(benchmark::State& state) {
  auto small = engine_over(10);
  auto large = engine_over(1000);
  // Warm both (allocator, first parse of the history's tool inputs).
  for (int i = 0; i < 3; ++i) {
    (void)one_turn(small);
    (void)one_turn(large);
  }
  std::chrono::nanoseconds small_total{0}, large_total{0};
  std::int64_t turns = 0;
  for (auto _ : state) {
    small_total += one_turn(small);
    large_total += one_turn(large);
    ++turns;
  }
  const double small_us = small_total.count() / 1e3 / static_cast<double>(turns);
  const double large_us = large_total.count() / 1e3 / static_cast<double>(turns);
  const double ratio = large_us / small_us;
  state.counters["small_us_per_turn"] = small_us;
  state.counters["large_us_per_turn"] = large_us;
  state.counters["ratio"] = ratio;
  std::printf("turn overhead: 10 messages %.1f us, 1000 messages %.1f us, ratio %.2f (must stay under 2)\n",
              small_us, large_us, ratio);
  if (ratio >= 2.0) state.SkipWithError("a turn over 1,000 messages costs twice a turn over 10 or more");
}
BENCHMARK(BM_TurnOverhead)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
