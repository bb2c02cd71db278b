// Approval questions of a foreground sub-agent that runs on a pool thread,
// carried to the parent's turn thread, which waits for the job anyway and
// asks the parent's own prompter there (prompters belong to their turn's
// thread: a terminal box, an editor's request).
//
// Once the parent stops waiting (the job was backgrounded, the parent's turn
// was aborted) the relay is closed and every question, waiting or later, is
// denied with the policy's own text, as for a background job.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/conversation/permissions.h"
#include "support/abort_signal.h"

namespace tools {

class PromptRelay {
 public:
  enum class WaitEnd { Finished, TimedOut, Aborted };

  // The job's side: blocks until the parent answered or the relay closed.
  runtime::permissions::PermissionPromptDecision ask(const runtime::permissions::PermissionRequest& request);

  // The parent's side: answers questions with `parent` (null: each is
  // denied) until the job finished, `deadline` passed or `abort` fired.
  WaitEnd serve(runtime::permissions::PermissionPrompter* parent, std::chrono::steady_clock::time_point deadline,
                const support::AbortSignal* abort);

  // The job's end (called by its thread) and the parent's leaving.
  void finish();
  void close();
  // Waits for finish() until `deadline`; true when it came.
  bool wait_finished(std::chrono::steady_clock::time_point deadline);

  // The denial a closed relay gives.
  static runtime::permissions::PermissionPromptDecision denial(const runtime::permissions::PermissionRequest& request);

 private:
  struct Question {
    const runtime::permissions::PermissionRequest* request;
    std::optional<runtime::permissions::PermissionPromptDecision> answer;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Question*> questions_;
  bool finished_ = false;
  bool closed_ = false;
  bool aborted_ = false;
};

// The job's prompter over a relay.
class RelayPrompter final : public runtime::permissions::PermissionPrompter {
 public:
  explicit RelayPrompter(std::shared_ptr<PromptRelay> relay) : relay_(std::move(relay)) {}
  runtime::permissions::PermissionPromptDecision decide(const runtime::permissions::PermissionRequest& request) override {
    return relay_->ask(request);
  }

 private:
  std::shared_ptr<PromptRelay> relay_;
};

}  // namespace tools
