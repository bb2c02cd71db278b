// Who owns the keyboard. At any moment one party reads the terminal: the
// line editor, the abort monitor of a classic turn, or the full-screen
// interface thread. A party that runs in the background while something else
// may want the keyboard (the abort monitor, the interface) registers itself
// as a terminal owner. A foreground reader (a menu, a prompt, the plan
// review, $EDITOR, the pager) takes a Handover for as long as it reads: every
// registered owner stops reading and puts back the mode it found, newest
// first, and takes the terminal back, oldest first, when the Handover ends.
//
// Without a registered owner a Handover does nothing, so one-shot commands
// and tests pay nothing for it.
#pragma once

#include <memory>
#include <vector>

namespace velq::term {

class TerminalOwner {
 public:
  virtual ~TerminalOwner() = default;
  // Stops reading the keyboard and restores the terminal mode the owner
  // found; returns once that is done. Nothing when the owner has stopped.
  virtual void release() = 0;
  // Takes the terminal back after release(): its mode, its reading, and for
  // a drawn interface a full redraw.
  virtual void reclaim() = 0;
  // A foreground reader saw Ctrl-C (it reads the keyboard raw, so no
  // SIGINT came): the owner treats it as its own Ctrl-C. The turn's watcher
  // aborts the turn, or asks to leave on a second press. Called while the
  // owner is released; it acts once it takes the terminal back.
  virtual void interrupt() {}
};

// Tells every registered owner that a foreground reader saw Ctrl-C.
void interrupt_owners();

// Registers `owner` for the registration's lifetime.
class OwnerRegistration {
 public:
  explicit OwnerRegistration(std::shared_ptr<TerminalOwner> owner);
  ~OwnerRegistration();
  OwnerRegistration(const OwnerRegistration&) = delete;
  OwnerRegistration& operator=(const OwnerRegistration&) = delete;

 private:
  std::shared_ptr<TerminalOwner> owner_;
};

// The foreground reader's hold on the terminal. Handovers nest: only the
// outermost one releases and reclaims. Handovers are taken by one thread at
// a time (the thread that runs the turn or the slash command).
class Handover {
 public:
  Handover();
  ~Handover();
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

 private:
  std::vector<std::shared_ptr<TerminalOwner>> released_;
  bool outermost_ = false;
};

// While a child runs on the terminal in its cooked mode (the pager,
// $EDITOR), Ctrl-C and Ctrl-\ signal the whole foreground process group,
// velq included. velq ignores SIGINT and SIGQUIT for the guard's lifetime, as
// system(3) does, so the keys act only in the child (children start with
// every signal at its default); the earlier handlers come back afterwards.
class ChildKeyboardSignals {
 public:
  ChildKeyboardSignals();
  ~ChildKeyboardSignals();
  ChildKeyboardSignals(const ChildKeyboardSignals&) = delete;
  ChildKeyboardSignals& operator=(const ChildKeyboardSignals&) = delete;

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// Runs `action` under a Handover and returns its result.
template <typename Action>
decltype(auto) with_terminal(Action&& action) {
  Handover handover;
  return static_cast<Action&&>(action)();
}

}  // namespace velq::term
