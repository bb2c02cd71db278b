// Scripted stand-ins for the engine's collaborators.
#pragma once

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/conversation/conversation.h"
#include "runtime/conversation/observer.h"
#include "support/start_directory.h"
#include "telemetry/events.h"
#include "telemetry/session_tracer.h"

namespace engine_test {

using namespace runtime::conversation;
namespace ev = runtime::conversation::assistant_event;
using runtime::permissions::PermissionMode;
using runtime::permissions::PermissionPolicy;
using runtime::session::MessageRole;
using runtime::session::TextBlock;
using runtime::session::ToolResultBlock;
using runtime::session::ToolUseBlock;

using StreamItem = std::variant<AssistantEvent, RuntimeError>;

// One scripted model response.
struct Response {
  // Declaring constructors means braces call them instead of filling the fields in order. The two
  // abort fields are not constructor arguments; a test sets them on the finished object.
  Response() = default;
  Response(std::optional<RuntimeError> error, std::vector<StreamItem> stream_items)
      : open_error(std::move(error)), items(std::move(stream_items)) {}

  // Returned from opening the stream, so no item is read. A failure in mid-stream is scripted as a
  // RuntimeError among the items instead.
  std::optional<RuntimeError> open_error;
  // Read from front to back. Reading past the last one reports the end of the stream, so a list
  // without a MessageStop describes a response that breaks off.
  std::vector<StreamItem> items;
  // Raise the abort signal while the response is being opened.
  bool abort_on_open = false;
  // Raise it while reading item n (the item is still returned).
  std::optional<std::size_t> abort_at_item;
};

// The order is model name, text, usage, stop. Tests reach the usage through its index, 2, so an
// event added before it would break them.
inline Response text_response(std::string text, std::uint32_t input_tokens = 10, std::string model = "served-model") {
  MessageUsage usage;
  usage.input_tokens = input_tokens;
  usage.output_tokens = 5;
  return Response{std::nullopt,
                  {AssistantEvent{ev::ModelName{std::move(model)}}, AssistantEvent{ev::TextDelta{std::move(text)}},
                   AssistantEvent{ev::Usage{usage}}, AssistantEvent{ev::MessageStop{}}}};
}

struct ToolCall {
  std::string id;
  std::string name;
  std::string input;
};

// Usage follows the tool uses, so its index is the number of calls, plus one if text is given: one
// call without text puts it at 1.
inline Response tool_response(std::vector<ToolCall> calls, std::string text = {}) {
  Response r;
  if (!text.empty()) r.items.push_back(AssistantEvent{ev::TextDelta{std::move(text)}});
  // Built in place: moving a temporary event into the item makes GCC 12
  // warn, falsely, of an uninitialised member of another alternative.
  for (auto& c : calls) {
    r.items.emplace_back(std::in_place_type<AssistantEvent>, ev::ToolUse{c.id, c.name, c.input, std::nullopt});
  }
  MessageUsage usage;
  usage.input_tokens = 20;
  usage.output_tokens = 3;
  r.items.emplace_back(std::in_place_type<AssistantEvent>, ev::Usage{usage});
  r.items.emplace_back(std::in_place_type<AssistantEvent>, ev::MessageStop{});
  return r;
}

// A stop with no content and no usage before it.
inline Response empty_response() { return Response{std::nullopt, {AssistantEvent{ev::MessageStop{}}}}; }

// Plays back the queued responses in order, one for each request, and keeps what it was asked. It
// holds a copy of the test's abort signal, which shares its state, so a script can interrupt the
// turn from inside a model call.
class ScriptedApiClient : public ApiClient {
 public:
  explicit ScriptedApiClient(HookAbortSignal abort) : abort_(std::move(abort)) {}

  void push(Response r) { script.push_back(std::move(r)); }

  std::expected<std::string, RuntimeError> send_compaction(const std::vector<ConversationMessage>& messages,
                                                           std::string_view model, std::string_view system,
                                                           std::uint32_t max_output_tokens) override {
    // Recorded before the outcome is known, so a failing request is visible too. Summary requests
    // use neither the script nor the request list, which keeps both free for ordinary turns.
    compaction_models.emplace_back(model);
    compaction_limits.push_back(max_output_tokens);
    if (!compaction_summary) return ApiClient::send_compaction(messages, model, system, max_output_tokens);
    return *compaction_summary;
  }

  // Unset: the interface's default, which fails.
  std::optional<std::string> compaction_summary;
  std::vector<std::string> compaction_models;
  std::vector<std::uint32_t> compaction_limits;

  std::expected<std::unique_ptr<AssistantEventStream>, RuntimeError> stream(ApiRequest request,
                                                                           const HookAbortSignal&) override {
    // Recorded first, so a request is kept even when opening fails or the script is empty.
    requests.push_back(RecordedRequest{{request.system_prompt.begin(), request.system_prompt.end()},
                                       {request.messages.begin(), request.messages.end()},
                                       request.model_override,
                                       request.messages_stamp});
    if (script.empty()) {
      // Marks the test as failed but does not stop it. The error returned next lets the engine end
      // the turn in its normal way.
      ADD_FAILURE() << "model asked for more responses than scripted";
      return std::unexpected(RuntimeError("script exhausted"));
    }
    Response r = std::move(script.front());
    script.pop_front();
    // Comes before the error check, so one response can both raise the signal and fail to open.
    // Without an error the stream is returned as usual, and noticing the signal is up to the
    // engine.
    if (r.abort_on_open) abort_.abort();
    if (r.open_error) return std::unexpected(*r.open_error);
    return std::make_unique<Stream>(std::move(r), abort_);
  }

  // The request's views copied out: they are valid during the call only.
  struct RecordedRequest {
    std::vector<std::string> system_prompt;
    std::vector<ConversationMessage> messages;
    std::optional<std::string> model_override;
    runtime::session::MessageListStamp messages_stamp;
  };
  // Public so that a test can still change a response after queueing it.
  std::deque<Response> script;
  std::vector<RecordedRequest> requests;

 private:
  class Stream : public AssistantEventStream {
   public:
    Stream(Response r, HookAbortSignal abort) : r_(std::move(r)), abort_(std::move(abort)) {}
    // The signal passed in is ignored and items keep coming after an abort. This puts the duty to
    // stop on the engine, which is what the cancellation tests check.
    std::expected<std::optional<AssistantEvent>, RuntimeError> next(const HookAbortSignal&) override {
      // Compared before the position moves and before the end check. An index equal to the number
      // of items therefore raises the signal on the read that reports the end.
      if (r_.abort_at_item && *r_.abort_at_item == pos_) abort_.abort();
      if (pos_ >= r_.items.size()) return std::optional<AssistantEvent>{};
      // The position moves on for errors as well, so a read after an error would give the item
      // behind it.
      StreamItem& item = r_.items[pos_++];
      if (auto* err = std::get_if<RuntimeError>(&item)) return std::unexpected(*err);
      return std::optional<AssistantEvent>{std::get<AssistantEvent>(item)};
    }

   private:
    Response r_;
    HookAbortSignal abort_;
    std::size_t pos_ = 0;
  };

  HookAbortSignal abort_;
};

// The dispatch context copied out: its views are valid during the call only.
struct RecordedContext {
  // Empty when the call was not made for an assistant message, as with the health probe.
  std::optional<ConversationMessage> assistant_message;
  std::vector<ConversationMessage> messages;
  // This and the prompter are kept as plain addresses, not copies. They are good for comparing
  // identity, and may be dereferenced only while the original object lives.
  const runtime::permissions::PermissionPolicy* permission_policy = nullptr;
  runtime::permissions::PermissionPrompter* prompter = nullptr;
  std::shared_ptr<runtime::prompt::SharedGitFacts> git_facts;  // kept, so addresses stay distinct
  std::optional<HookAbortSignal> abort;                        // the call's signal, shared
};

struct ExecutedCall {
  std::string name;
  std::string input;
  RecordedContext context;
};

// Records the calls and answers them from per-tool handlers. A tool without a handler succeeds, so
// a test needs to register just the tools whose behaviour matters to it.
class FakeToolExecutor : public ToolExecutor {
 public:
  using Handler = std::function<std::expected<std::string, ToolError>(const std::string& input)>;

  std::expected<std::string, ToolError> execute_with_context(std::string_view tool_name, std::string_view input,
                                                             const ToolDispatchContext& context) override {
    RecordedContext recorded;
    if (context.assistant_message) recorded.assistant_message = *context.assistant_message;
    recorded.messages.assign(context.messages.begin(), context.messages.end());
    recorded.permission_policy = context.permission_policy;
    recorded.prompter = context.prompter;
    recorded.git_facts = context.git_facts;
    if (context.abort != nullptr) recorded.abort = *context.abort;
    // Stored before the handler runs, so a call that fails or raises the abort signal is counted
    // as executed.
    calls.push_back({std::string(tool_name), std::string(input), std::move(recorded)});
    auto it = handlers.find(std::string(tool_name));
    // For example, tool "fast" with input "{}" gives "fast ran with {}".
    if (it == handlers.end()) return fmt_output(tool_name, input);
    return it->second(std::string(input));
  }

  static std::string fmt_output(std::string_view name, std::string_view input) {
    return std::string(name) + " ran with " + std::string(input);
  }

  std::map<std::string, Handler> handlers;
  std::vector<ExecutedCall> calls;
};

// The meaning of a, b and c depends on the kind. Text and thinking use a alone; tool_use holds id,
// name and input; tool_result holds id, name and output, and is the kind that fills in is_error.
struct ObservedEvent {
  std::string kind;
  std::string a, b, c;
  bool is_error = false;
  bool operator==(const ObservedEvent&) const = default;
};

class RecordingObserver : public RuntimeObserver {
 public:
  void on_thinking_delta(std::string_view text) override { events.push_back({"thinking", std::string(text), {}, {}}); }
  void on_text_delta(std::string_view text) override { events.push_back({"text", std::string(text), {}, {}}); }
  void on_tool_use(std::string_view id, std::string_view name, std::string_view input) override {
    events.push_back({"tool_use", std::string(id), std::string(name), std::string(input)});
  }
  void on_tool_result(std::string_view id, std::string_view name, std::string_view output, bool is_error) override {
    events.push_back({"tool_result", std::string(id), std::string(name), std::string(output), is_error});
  }
  std::vector<ObservedEvent> events;
};

// Collects the engine's trace records through a real SessionTracer.
class RecordingTracer : public telemetry::TelemetrySink {
 public:
  void record(telemetry::TelemetryEvent event) override {
    // Other kinds of telemetry event are dropped, so records holds trace records alone, in the
    // order they arrived.
    const auto* trace = event.get_if<telemetry::TraceRecord>();
    if (trace == nullptr) return;
    records.emplace_back(trace->name, trace->attributes.get());
    // Called within record, after the entry is stored. A test can thus act at an exact point of
    // the turn, such as raising the abort signal once an iteration has been recorded.
    if (on_record) on_record(trace->name);
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [n, _] : records) out.push_back(n);
    return out;
  }
  // Gives the first record of that name, or null if there is none, which tests use to show that
  // something was not traced. The pointer leads into the vector and may dangle once another record
  // is added.
  const nlohmann::json* find(std::string_view name) const {
    for (const auto& [n, a] : records)
      if (n == name) return &a;
    return nullptr;
  }
  std::vector<std::pair<std::string, nlohmann::json>> records;
  std::function<void(std::string_view)> on_record;
};

// Gives the same decision to each request and keeps the requests, so a test can check both what
// was asked and how often.
class FakePrompter : public runtime::permissions::PermissionPrompter {
 public:
  explicit FakePrompter(runtime::permissions::PermissionPromptDecision d) : decision(std::move(d)) {}
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& r) override {
    requests.push_back(r);
    return decision;
  }
  runtime::permissions::PermissionPromptDecision decision;
  std::vector<runtime::permissions::PermissionRequest> requests;
};

// Everything a test needs, wired into one engine.
struct Harness {
  // Copied into the client and into each turn's context. The copies share one state, so raising
  // this one reaches them all, and it stays raised until reset.
  HookAbortSignal abort;
  // This and the executor belong to the runtime. The pointers are for scripting and inspection,
  // and are valid as long as the runtime holds the objects.
  ScriptedApiClient* client = nullptr;
  FakeToolExecutor* executor = nullptr;
  std::shared_ptr<RecordingTracer> tracer = std::make_shared<RecordingTracer>();
  std::optional<ConversationRuntime> runtime;
  // Where the engine's turns and policy work when the session names no root:
  // the test run's start directory, where the hooks' commands can start.
  static support::Workspace harness_workspace() { return support::Workspace(support::start_directory()); }

  explicit Harness(Session session = Session::create(), PermissionMode mode = PermissionMode::DangerFullAccess,
                   runtime::config::RuntimeHookConfig hooks = {}) {
    auto c = std::make_unique<ScriptedApiClient>(abort);
    auto e = std::make_unique<FakeToolExecutor>();
    // The addresses must be taken here, since both owners are moved into the runtime below and are
    // null afterwards.
    client = c.get();
    executor = e.get();
    runtime::config::RuntimeFeatureConfig features;
    features.hooks = std::move(hooks);
    runtime.emplace(ConversationRuntime::new_with_features(std::move(session), std::move(c), std::move(e),
                                                           PermissionPolicy(mode, harness_workspace()),
                                                           {"static section", "dynamic section"}, features)
                        .with_session_tracer(telemetry::SessionTracer("session-under-test", tracer)));
  }

  ConversationRuntime& rt() { return *runtime; }
  // Refers to the runtime's own list. Another turn can grow the list or replace the session, so
  // fetch it again instead of keeping a reference across turns.
  const std::vector<ConversationMessage>& messages() const { return runtime->session().messages; }
  // One turn on a text message, cancelled by `abort`.
  std::expected<TurnSummary, RuntimeError> turn(std::string text,
                                                runtime::permissions::PermissionPrompter* prompter = nullptr,
                                                RuntimeObserver* observer = nullptr, bool with_abort = true) {
    std::vector<ContentBlock> blocks;
    blocks.push_back(ContentBlock::text(std::move(text)));
    const auto& root = runtime->session().workspace_root;
    // A root named by the session wins over the harness's own directory, so tests of sessions with
    // a workspace need no other set-up.
    runtime::conversation::TurnContext context{.workspace = root ? support::Workspace(*root) : harness_workspace()};
    context.prompter = prompter;
    context.observer = observer;
    // Without this the context keeps its default, and raising the harness's signal does not reach
    // the turn through it.
    if (with_abort) context.abort = abort;
    return runtime->run_turn(std::move(blocks), context);
  }
};

// Blocks of other kinds are skipped, so positions in the result can differ from those in the
// message. A message without text gives an empty list.
inline std::vector<std::string> block_texts(const ConversationMessage& m) {
  std::vector<std::string> out;
  for (const auto& b : m.blocks)
    if (const auto* t = std::get_if<TextBlock>(&b)) out.push_back(t->text);
  return out;
}

// A session whose every write fails: its file would sit below a regular file.
inline Session unwritable_session() {
  // The process id keeps the name distinct between test processes running at once.
  const auto blocker = std::filesystem::temp_directory_path() / ("velq-engine-not-a-dir-" + std::to_string(::getpid()));
  { std::ofstream(blocker) << "x"; }
  // A path cannot continue below a regular file, so opening the session file fails whatever the
  // user's permissions are, even for root.
  return Session::create().with_persistence_path(blocker / "session.jsonl");
}

// Returns a reference into the response, so usage can be changed in place. An index out of range
// or an item that is not a usage event throws, which shows up a wrong index at once.
inline MessageUsage& usage_item(Response& r, std::size_t i) {
  return std::get<ev::Usage>(std::get<AssistantEvent>(r.items.at(i))).usage;
}

// Expects the tool result as the first block and throws otherwise. The reference points into the
// message, which must outlive it.
inline const ToolResultBlock& result_of(const ConversationMessage& m) { return std::get<ToolResultBlock>(m.blocks.at(0)); }

// The output a tool call cut short by an interrupt is left with.
inline const std::string kInterrupt = std::string(kInterruptText);

}  // namespace engine_test
