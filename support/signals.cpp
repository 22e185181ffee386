#include "support/signals.h"

#include <signal.h>

namespace {

constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT,
                                       SIGPIPE};

// The mask found when the termination signals were held, while they are.
bool termination_held = false;
sigset_t mask_before;

// Whether SIGXFSZ was ignored already when ignore_file_size_signal ignored
// it, while it does.
bool file_size_ignored = false;
bool file_size_ignored_before = false;
struct sigaction file_size_action_before;

}  // namespace

int hold_termination_signals() {
  if (termination_held) return 0;
  sigset_t held;
  sigemptyset(&held);
  for (int signal_number : kTerminationSignals) sigaddset(&held, signal_number);
  if (sigprocmask(SIG_BLOCK, &held, &mask_before) != 0) return -1;
  termination_held = true;
  return 0;
}

int release_termination_signals() {
  if (!termination_held) return 0;
  termination_held = false;
  return sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

int ignore_file_size_signal() {
  if (file_size_ignored) return 0;
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (sigaction(SIGXFSZ, &ignore, &file_size_action_before) != 0) return -1;
  file_size_ignored = true;
  file_size_ignored_before = file_size_action_before.sa_handler == SIG_IGN;
  return 0;
}

int restore_file_size_signal() {
  if (!file_size_ignored) return 0;
  file_size_ignored = false;
  return sigaction(SIGXFSZ, &file_size_action_before, nullptr);
}

void child_signal_mask(sigset_t* mask) {
  if (!termination_held) return;
  for (int signal_number : kTerminationSignals) {
    if (sigismember(&mask_before, signal_number) == 0) {
      sigdelset(mask, signal_number);
    }
  }
}

void restore_child_file_size_signal() {
  // The default action, unless the signal was ignored before: no handler
  // may run in a child that shares this process's memory.
  if (!file_size_ignored || file_size_ignored_before) return;
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  sigaction(SIGXFSZ, &default_action, nullptr);
}
