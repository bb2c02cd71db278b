/*
 * Carries permission questions from a job's thread to its parent's thread and the answers back,
 * under one mutex and one condition variable. ask queues a pointer to a Question on its own stack
 * and sleeps; serve takes it, gets a decision and wakes the asker. The flags are set and never
 * cleared, so a relay serves for one job only.
 */
#include "tools/agents/prompt_relay.h"

#include <algorithm>

namespace tools {

using runtime::permissions::PermissionPromptDecision;
using runtime::permissions::PermissionRequest;

// The parent stopped waiting, so nobody is left to answer.
PermissionPromptDecision PromptRelay::denial(const PermissionRequest& request) {
  return PermissionPromptDecision::deny(runtime::permissions::unattended_refusal(request));
}

PermissionPromptDecision PromptRelay::ask(const PermissionRequest& request) {
  std::unique_lock lock(mu_);
  if (closed_) return denial(request);
  Question question{&request, std::nullopt};
  questions_.push_back(&question);
  cv_.notify_all();
  cv_.wait(lock, [&] { return question.answer.has_value() || closed_; });
  // Checked before closed_, so an answer that came in time still counts.
  if (question.answer) return std::move(*question.answer);
  // The queue must not keep a pointer to this stack frame.
  std::erase(questions_, &question);
  return denial(request);
}

PromptRelay::WaitEnd PromptRelay::serve(runtime::permissions::PermissionPrompter* parent,
                                        std::chrono::steady_clock::time_point deadline,
                                        const support::AbortSignal* abort) {
  // Declared before the lock and so destroyed after it is released: the callback takes mu_ itself.
  support::AbortRegistration on_abort;
  if (abort != nullptr) {
    on_abort = abort->on_abort([this] {
      std::lock_guard lock(mu_);
      aborted_ = true;
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  while (true) {
    if (finished_) return WaitEnd::Finished;
    if (aborted_) return WaitEnd::Aborted;
    if (!questions_.empty()) {
      Question* question = questions_.front();
      questions_.pop_front();
      // Unlocked while the prompter waits, so that finish and the abort callback can get in.
      lock.unlock();
      PermissionPromptDecision decision = parent != nullptr ? parent->decide(*question->request)
                                                            : denial(*question->request);
      lock.lock();
      question->answer = std::move(decision);
      cv_.notify_all();
      continue;
    }
    // Looked at only when no question is queued, so a waiting question is answered even past the
    // deadline.
    if (std::chrono::steady_clock::now() >= deadline) return WaitEnd::TimedOut;
    cv_.wait_until(lock, deadline);
  }
}

void PromptRelay::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
  cv_.notify_all();
}

// Belongs after serve has returned, because a freed asker takes its Question with it.
void PromptRelay::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool PromptRelay::wait_finished(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline, [&] { return finished_; });
}

}  // namespace tools
