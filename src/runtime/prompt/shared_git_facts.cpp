/*
 * Lets callers share one git probe per directory: the first to ask for a path runs it, and the
 * others wait on the same future.
 */
#include "runtime/prompt/shared_git_facts.h"

#include <exception>
#include <utility>

namespace runtime::prompt {

GitFacts SharedGitFacts::get(const std::filesystem::path& cwd) {
  std::promise<GitFacts> promise;
  std::shared_future<GitFacts> answer;
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    auto [it, inserted] = facts_.try_emplace(cwd);
    if (inserted) {
      it->second = promise.get_future().share();
      probe = true;
    }
    answer = it->second;
  }
  // Runs outside the lock, so a slow probe does not hold up other directories.
  if (probe) {
    try {
      promise.set_value(probe_git_facts(cwd));
    } catch (...) {
      // The waiters fail as this caller does.
      promise.set_exception(std::current_exception());
    }
  }
  return answer.get();
}

}  // namespace runtime::prompt
