// The signals that could cut the commit of the account files short. The
// command installs no handler: a signal ends it where it stands. While the
// new files are renamed into place and the locks released, a termination
// signal (Ctrl-C, a service stop, a closed pipe) would leave the account
// half deleted, so those signals are held in the signal mask meanwhile;
// one that arrives ends the process as before once the mask is restored.
// A write beyond the file-size limit (ulimit -f) would end the process by
// SIGXFSZ in the middle of a write-back; while the account files are
// written that signal is ignored, so that the write fails with EFBIG and
// the file's write-back fails as any other.
//
// Programs started meanwhile get the mask and the SIGXFSZ action that the
// process had before (see child_signal_mask and
// restore_child_file_size_signal).
#ifndef TARNIX_SUPPORT_SIGNALS_H
#define TARNIX_SUPPORT_SIGNALS_H

#include <signal.h>

// Adds SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE to the signal mask,
// keeping the mask found. 0, or -1 with errno.
int hold_termination_signals();
// Puts back the mask found by hold_termination_signals; a signal that
// arrived meanwhile is delivered now. Nothing when none are held. 0, or -1
// with errno.
int release_termination_signals();

// Ignores SIGXFSZ, keeping its action. 0, or -1 with errno.
int ignore_file_size_signal();
// Puts back the action of SIGXFSZ found by ignore_file_size_signal.
// Nothing when it was not called. 0, or -1 with errno.
int restore_file_size_signal();

// Takes out of `mask` (a mask of this process) the signals that
// hold_termination_signals added, so that a program started now runs with
// the mask the process had before.
void child_signal_mask(sigset_t* mask);
// In a child about to execute another program: gives SIGXFSZ its default
// action back, unless it was ignored before ignore_file_size_signal (an
// ignored signal stays ignored across execve). Only async-signal-safe
// calls.
void restore_child_file_size_signal();

#endif  // TARNIX_SUPPORT_SIGNALS_H
