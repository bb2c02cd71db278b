/*
 * Holds two process-wide tables keyed by agent id: one lets callers sleep until a job's final
 * manifest arrives, the other keeps the signal that stops a job. An id starts as a pending entry;
 * complete() stores the manifest under the lock and wakes the waiters, and await_agent returns it
 * or turns to the store for an id it has no entry for. Each table has its own mutex, and manifest
 * files are read while neither is held.
 */
#include "tools/agents/agent_registries.h"

#include <unordered_map>

#include <fmt/format.h>

#include "support/small_file.h"

namespace tools {

// Never destroyed, as the job pool: a job thread still running when the
// process exits must not find its registries gone.
AgentCompletionRegistry& AgentCompletionRegistry::global() {
  static auto* registry = new AgentCompletionRegistry();
  return *registry;
}

void AgentCompletionRegistry::register_agent(std::string_view agent_id) {
  std::lock_guard lock(mu_);
  auto [it, inserted] = entries_.try_emplace(std::string(agent_id));
  // Reusing a finished id makes it pending again, so it leaves the completed count. Its old
  // element stays in completion_order_ but can't match: a fresh entry has seq 0, and complete()
  // hands out numbers from 1.
  if (!inserted) {
    if (it->second.manifest) --completed_count_;
    it->second = Entry{};
  }
}

// The caller holds mu_. With 256 kept, the 257th completion raises the count to 257, and the loop
// erases entries from the front until it is back at 256.
void AgentCompletionRegistry::drop_oldest_completed() {
  while (completed_count_ > kKeptCompleted && !completion_order_.empty()) {
    auto [id, seq] = std::move(completion_order_.front());
    completion_order_.pop_front();
    auto it = entries_.find(id);
    // An id completed as 1, registered again and completed as 5 has two elements here. The one
    // with 1 is discarded without touching the count, so the newer result lives until its own
    // turn.
    if (it == entries_.end() || !it->second.manifest || it->second.completed_seq != seq) continue;
    entries_.erase(it);
    --completed_count_;
  }
}

void AgentCompletionRegistry::complete(AgentOutput manifest) {
  EndListener listener;
  std::optional<AgentOutput> ended;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(manifest.agent_id);
    if (it != entries_.end()) {
      // A repeated completion replaces the manifest but must not be counted twice, or entries
      // would be dropped too early.
      if (!it->second.manifest) ++completed_count_;
      it->second.completed_seq = ++next_seq_;
      completion_order_.emplace_back(it->first, it->second.completed_seq);
      if (it->second.background) {
        // These copies have to be made before the manifest is moved into the entry below.
        ended = manifest;
        background_ends_.push_back(manifest);
        if (background_ends_.size() > kKeptBackgroundEnds) background_ends_.pop_front();
        listener = end_listener_;
      }
      it->second.manifest = std::move(manifest);
      drop_oldest_completed();
    }
  }
  cv_.notify_all();
  // The listener was copied under the lock and runs after its release, so it may call the registry
  // itself without deadlocking.
  if (listener && ended) listener(*ended);
}

bool AgentCompletionRegistry::mark_background(std::string_view agent_id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(agent_id);
  // Checked under the same lock that complete() takes: either the end is already visible here and
  // the answer is false, or complete() will see the flag and report the end.
  if (it == entries_.end() || it->second.manifest) return false;
  it->second.background = true;
  return true;
}

void AgentCompletionRegistry::set_end_listener(EndListener listener) {
  std::lock_guard lock(mu_);
  end_listener_ = std::move(listener);
}

std::vector<AgentOutput> AgentCompletionRegistry::take_background_ends() {
  std::lock_guard lock(mu_);
  std::vector<AgentOutput> out(std::make_move_iterator(background_ends_.begin()),
                               std::make_move_iterator(background_ends_.end()));
  background_ends_.clear();
  return out;
}

std::expected<AgentOutput, std::string> AgentCompletionRegistry::await_agent(const std::filesystem::path& workspace,
                                                                             std::string_view agent_id,
                                                                             std::chrono::nanoseconds timeout,
                                                                             const support::AbortSignal* abort) {
  // Fixed once, so wake-ups for other agents' completions don't lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Registered before the lock is taken (an abort already fired calls back
  // at once, on this thread) and dropped after it is released: the callback
  // takes the lock under the signal's own, so the empty critical section
  // orders its notification after this thread's check of the flag.
  support::AbortRegistration wake;
  if (abort != nullptr) {
    wake = abort->on_abort([this] {
      { std::lock_guard guard(mu_); }
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  auto it = entries_.find(agent_id);
  if (it == entries_.end()) {
    lock.unlock();
    return read_manifest_from_store(workspace, agent_id);
  }
  while (true) {
    // The lock is released while waiting, so the entry may have been erased meanwhile; the old
    // iterator can't be reused.
    it = entries_.find(agent_id);
    if (it == entries_.end()) break;
    // Tested before the abort, so a result that is already there wins over a request to stop
    // waiting.
    if (it->second.manifest) return *it->second.manifest;
    if (abort != nullptr && abort->is_aborted())
      return std::unexpected(fmt::format("stopped waiting for agent {}", agent_id));
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // A completion can land just as the deadline passes, so the entry gets one last look before
      // a timeout is reported.
      it = entries_.find(agent_id);
      if (it != entries_.end() && it->second.manifest) return *it->second.manifest;
      if (it != entries_.end()) {
        return std::unexpected(fmt::format("timed out waiting for agent {} after {}s", agent_id,
                                           std::chrono::duration_cast<std::chrono::seconds>(timeout).count()));
      }
      break;
    }
  }
  // Dropped while we waited: the store holds what the entry held.
  lock.unlock();
  auto stored = read_manifest_from_store(workspace, agent_id);
  if (!stored) return std::unexpected(fmt::format("agent {} not found after wait", agent_id));
  return stored;
}

void notify_agent_completion(const AgentOutput& manifest) {
  std::optional<AgentOutput> latest;
  if (auto text = support::read_small_file(manifest.manifest_file)) {
    if (auto parsed = parse_manifest(*text)) latest = std::move(*parsed);
  }
  // A file that reads but doesn't parse ends up here too; waiters then get a terminal manifest
  // instead of sleeping until their timeout.
  if (!latest) {
    latest = manifest;
    latest->status = "failed";
    latest->completed_at = iso8601_now();
  }
  AgentCompletionRegistry::global().complete(std::move(*latest));
}

namespace {

struct AbortRegistry {
  std::mutex mu;
  std::unordered_map<std::string, support::AbortSignal> signals;

  static AbortRegistry& global() {
    static auto* registry = new AbortRegistry();  // never destroyed, as above
    return *registry;
  }
};

}  // namespace

void register_agent_abort_signal(std::string_view agent_id, support::AbortSignal signal) {
  auto& r = AbortRegistry::global();
  std::lock_guard lock(r.mu);
  r.signals.insert_or_assign(std::string(agent_id), std::move(signal));
}

void unregister_agent_abort_signal(std::string_view agent_id) {
  auto& r = AbortRegistry::global();
  std::lock_guard lock(r.mu);
  r.signals.erase(std::string(agent_id));
}

bool abort_registered_agent(std::string_view agent_id) {
  auto& r = AbortRegistry::global();
  std::lock_guard lock(r.mu);
  auto it = r.signals.find(std::string(agent_id));
  if (it == r.signals.end()) return false;
  // The signal fires with this table's mutex held, so a callback run by abort() must not call back
  // into this table: std::mutex is not recursive.
  it->second.abort();
  return true;
}

bool has_registered_agent(std::string_view agent_id) {
  auto& r = AbortRegistry::global();
  std::lock_guard lock(r.mu);
  return r.signals.contains(std::string(agent_id));
}

}  // namespace tools
