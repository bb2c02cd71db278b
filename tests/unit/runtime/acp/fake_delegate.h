// A scripted stand-in for the agent behind the ACP server: it keeps
// sessions in memory, records every call, and per operation can throw (with
// or without a text), fail with an AcpError, or block until released.
// Shared by the unit tests and the test agent binary the e2e tests drive.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/acp/sdk_delegate.h"
#include "runtime/conversation/observer.h"
#include "support/abort_signal.h"

namespace acp_test {

namespace acp = runtime::acp_sdk_server;

// What one operation does besides its normal work.
struct Behaviour {
  std::optional<std::string> throw_text{};// throws std::runtime_error(text)
  bool throw_without_text = false;        // throws an int
  std::optional<acp::AcpError> fail{};    // returns the error
  bool block = false;                     // waits for `release` first
  std::chrono::milliseconds sleep{0};     // sleeps first, lock held
  std::size_t text_deltas = 0;            // a turn streams this many "x" deltas
};

struct FakeSession {
  std::string id;
  std::filesystem::path cwd;
  support::AbortSignal abort;
  acp::PermissionMode mode = acp::PermissionMode::DangerFullAccess;
  std::string model = "claude-opus-4-6";
};

// The part a test keeps after the delegate moved into the server.
struct FakeState {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::map<std::string, Behaviour> script;
  std::map<std::string, FakeSession> sessions;
  // An operation scripted to block sets `entered` and waits for `release`.
  support::AbortSignal entered;
  support::AbortSignal release;
  int next_id = 1;
  // Each call also goes to standard error as "[fake-delegate] CALL".
  bool echo_calls = false;

  std::vector<std::string> calls_copy() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::optional<FakeSession> session(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = sessions.find(id);
    if (it == sessions.end()) return std::nullopt;
    return it->second;
  }
};

class FakeDelegate final : public acp::SdkAcpDelegate {
 public:
  explicit FakeDelegate(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}

  std::expected<acp::OpenedSession, acp::AcpError> new_session(std::filesystem::path cwd,
                                                               acp::ScopedMcpServers servers) override {
    if (auto e = enter("new_session " + cwd.string() + describe(servers))) return std::unexpected(*e);
    std::lock_guard lock(state_->mutex);
    FakeSession s;
    s.id = "sess-" + std::to_string(state_->next_id++);
    s.cwd = cwd;
    state_->sessions[s.id] = s;
    return acp::OpenedSession{s.id, s.cwd, s.abort};
  }

  std::expected<acp::OpenedSession, acp::AcpError> load_session(const std::string& id, std::filesystem::path cwd,
                                                                acp::ScopedMcpServers servers) override {
    if (auto e = enter("load_session " + id + " " + cwd.string() + describe(servers))) return std::unexpected(*e);
    std::lock_guard lock(state_->mutex);
    // "latest" names the newest session; any other id is opened afresh
    // with a new signal, as a reload from disk would.
    std::string resolved = id;
    if (id == "latest") resolved = "sess-" + std::to_string(state_->next_id - 1);
    FakeSession s;
    s.id = resolved;
    s.cwd = cwd;
    state_->sessions[resolved] = s;
    return acp::OpenedSession{s.id, s.cwd, s.abort};
  }

  std::expected<acp::PromptOutcome, acp::AcpError> run_prompt(const std::string& id, std::string prompt,
                                                              runtime::conversation::RuntimeObserver&,
                                                              std::optional<std::string>) override {
    if (auto e = enter("run_prompt " + id + " " + prompt)) return std::unexpected(*e);
    return acp::PromptOutcome{};
  }

  std::expected<acp::PromptOutcome, acp::AcpError> run_prompt_with_prompter(
      const std::string& id, std::string prompt, runtime::conversation::RuntimeObserver& observer,
      runtime::permissions::PermissionPrompter&, std::optional<std::string>) override {
    if (auto e = enter("run_prompt_with_prompter " + id + " " + prompt)) return std::unexpected(*e);
    std::size_t deltas = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (auto it = state_->script.find("run_prompt_with_prompter"); it != state_->script.end()) {
        deltas = it->second.text_deltas;
      }
    }
    for (std::size_t i = 0; i < deltas; ++i) observer.on_text_delta("x");
    return acp::PromptOutcome{};
  }

  std::expected<void, acp::AcpError> set_question_prompter(
      const std::string& id, std::unique_ptr<runtime::permissions::QuestionPrompter>) override {
    if (auto e = enter("set_question_prompter " + id)) return std::unexpected(*e);
    return {};
  }

  std::expected<void, acp::AcpError> handle_slash_command(const std::string& id, std::string_view prompt,
                                                          runtime::conversation::RuntimeObserver&) override {
    if (auto e = enter("handle_slash_command " + id + " " + std::string(prompt))) return std::unexpected(*e);
    return {};
  }

  std::vector<acp::SessionListing> list_sessions() override {
    (void)enter("list_sessions");
    std::lock_guard lock(state_->mutex);
    std::vector<acp::SessionListing> out;
    for (const auto& [id, s] : state_->sessions) out.push_back({id, s.cwd});
    return out;
  }

  bool close_session(const std::string& id) override {
    (void)enter("close_session " + id);
    std::lock_guard lock(state_->mutex);
    return state_->sessions.erase(id) > 0;
  }

  std::expected<std::string, acp::AcpError> set_model(const std::string& id, const std::string& model) override {
    if (auto e = enter("set_model " + id + " " + model)) return std::unexpected(*e);
    std::lock_guard lock(state_->mutex);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return std::unexpected(acp::AcpError::invalid_params("unknown sessionId: " + id));
    std::string report = "Model updated " + it->second.model + " -> " + model;
    it->second.model = model;
    return report;
  }

  std::pair<std::string, std::vector<std::string>> get_model_info() override {
    (void)enter("get_model_info");
    return {"claude-opus-4-6", {"claude-opus-4-6"}};
  }

  std::expected<void, acp::AcpError> set_permission_mode(const std::string& id, acp::PermissionMode mode) override {
    if (auto e = enter("set_permission_mode " + id + " " + std::string(runtime::permissions::to_string(mode)))) {
      return std::unexpected(*e);
    }
    std::lock_guard lock(state_->mutex);
    auto it = state_->sessions.find(id);
    if (it == state_->sessions.end()) return std::unexpected(acp::AcpError::invalid_params("unknown sessionId: " + id));
    it->second.mode = mode;
    return {};
  }

  std::expected<void, acp::AcpError> push_images(const std::string& id,
                                                 const std::vector<acp::PromptImage>& images) override {
    if (auto e = enter("push_images " + id + " " + std::to_string(images.size()))) return std::unexpected(*e);
    return {};
  }

 private:
  // " [name:command arg.. {K=V..} @cwd]" per server, in map order.
  static std::string describe(const acp::ScopedMcpServers& servers) {
    std::string out;
    for (const auto& [name, scoped] : servers) {
      const auto* stdio = scoped.config.stdio();
      out += " [" + name + ":" + (stdio ? stdio->command : "?");
      if (stdio) {
        for (const auto& a : stdio->args) out += " " + a;
        out += " {";
        for (const auto& [k, v] : stdio->env) out += k + "=" + v + ";";
        out += "} @" + stdio->current_dir.value_or("");
      }
      out += "]";
    }
    return out;
  }

  // Records the call and runs the operation's script. The operation's name
  // is the call's first word.
  std::optional<acp::AcpError> enter(const std::string& call) {
    const std::string op = call.substr(0, call.find(' '));
    Behaviour b;
    {
      std::lock_guard lock(state_->mutex);
      state_->calls.push_back(call);
      if (state_->echo_calls) std::fprintf(stderr, "[fake-delegate] %s\n", call.c_str());
      if (auto it = state_->script.find(op); it != state_->script.end()) b = it->second;
    }
    if (b.sleep.count() > 0) std::this_thread::sleep_for(b.sleep);
    if (b.block) {
      state_->entered.abort();
      state_->release.cancelled();
    }
    if (b.throw_text) throw std::runtime_error(*b.throw_text);
    if (b.throw_without_text) throw 42;
    return b.fail;
  }

  std::shared_ptr<FakeState> state_;
};

}  // namespace acp_test
