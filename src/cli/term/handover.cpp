/*
 * Keeps a process-wide list of the parties that read the terminal in the background and makes them
 * step aside while a Handover lives. The mutex guards the list alone; owners are called from
 * copies of it, outside the lock. A depth counter tells the outermost Handover from nested ones.
 * ChildKeyboardSignals is independent of that list.
 */
#include "cli/term/handover.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace velq::term {

namespace {

std::mutex g_mutex;
std::vector<std::shared_ptr<TerminalOwner>> g_owners;  // oldest first
std::atomic<int> g_depth{0};

}  // namespace

OwnerRegistration::OwnerRegistration(std::shared_ptr<TerminalOwner> owner) : owner_(std::move(owner)) {
  std::lock_guard lock(g_mutex);
  g_owners.push_back(owner_);
}

OwnerRegistration::~OwnerRegistration() {
  std::lock_guard lock(g_mutex);
  // Removes all entries for this owner, so an owner must not be registered twice at once.
  std::erase(g_owners, owner_);
}

// The copied pointers keep each owner alive even if its registration ends during the loop.
void interrupt_owners() {
  std::vector<std::shared_ptr<TerminalOwner>> owners;
  {
    std::lock_guard lock(g_mutex);
    owners = g_owners;
  }
  for (const auto& owner : owners) owner->interrupt();
}

Handover::Handover() {
  // fetch_add returns the old depth: 0 for the outermost, 1 for one nested in it.
  outermost_ = g_depth.fetch_add(1) == 0;
  if (!outermost_) return;
  {
    // Released outside the lock: an owner's thread may be registering or
    // leaving meanwhile, and release() waits for that thread.
    std::lock_guard lock(g_mutex);
    released_.assign(g_owners.rbegin(), g_owners.rend());
  }
  for (const auto& owner : released_) owner->release();
}

Handover::~Handover() {
  if (outermost_) {
    // Walks this Handover's own list, so owners registered since are not reclaimed. The depth
    // drops afterwards, so a Handover taken during reclaim() counts as nested.
    for (auto it = released_.rbegin(); it != released_.rend(); ++it) (*it)->reclaim();
  }
  g_depth.fetch_sub(1);
}

struct ChildKeyboardSignals::Saved {
  struct sigaction old_int {};
  struct sigaction old_quit {};
};

// Signal actions are process-wide, so nested guards must end in reverse order to restore the right
// handlers.
ChildKeyboardSignals::ChildKeyboardSignals() : saved_(std::make_unique<Saved>()) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGINT, &ignore, &saved_->old_int);
  ::sigaction(SIGQUIT, &ignore, &saved_->old_quit);
}

ChildKeyboardSignals::~ChildKeyboardSignals() {
  ::sigaction(SIGQUIT, &saved_->old_quit, nullptr);
  ::sigaction(SIGINT, &saved_->old_int, nullptr);
}

}  // namespace velq::term
