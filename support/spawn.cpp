#include "support/spawn.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/report.h"
#include "support/signals.h"

extern char** environ;

namespace {

// Gives every caught signal its default action again. Run in the child
// before it unblocks signals: until execve it shares this process's memory,
// and a handler of ours must not run there. Execution would reset these
// actions anyway; ignored signals stay ignored, as across execve.
void restore_default_actions() {
  for (int signal_number = 1; signal_number < NSIG; signal_number++) {
    struct sigaction action;
    if (sigaction(signal_number, nullptr, &action) != 0) continue;
    if (action.sa_handler == SIG_DFL || action.sa_handler == SIG_IGN) continue;
    action.sa_handler = SIG_DFL;
    action.sa_flags = 0;
    sigaction(signal_number, &action, nullptr);
  }
}

// What the child of start_child executes, and the error of its execve.
struct exec_request {
  const char* path;
  char* const* argv;
  char* const* env;
  const sigset_t* child_mask;
  int dir_fd;  // the child's working directory; -1 keeps this process's
  int error;   // set by the child when fchdir or execve fails
};

// The child is made with vfork: it borrows this process's memory until
// execve succeeds or it exits, so a large process pays no copy of its page
// tables for each program it runs. Until then the child only makes system
// calls and stores the error of a failed execve where the parent reads it;
// the parent prints what the child could not safely print itself. Kept
// apart so that nothing of the caller's frame is live across vfork.
[[gnu::noinline]] pid_t start_child(exec_request* request) {
  pid_t child = vfork();
  if (child == 0) {
    restore_default_actions();
    restore_child_file_size_signal();
    sigprocmask(SIG_SETMASK, request->child_mask, nullptr);
    // The child has a working directory of its own: vfork shares memory,
    // not the file-system context.
    if (request->dir_fd != -1 && fchdir(request->dir_fd) != 0) {
      request->error = errno;
      _exit(126);
    }
    execve(request->path, request->argv, request->env);
    request->error = errno;
    _exit(request->error == ENOENT ? 127 : 126);
  }
  return child;
}

}  // namespace

int spawn_and_wait(const char* path, const char* const argv[],
                   const char* const envp[], int* status) {
  return spawn_in_directory_and_wait(-1, path, argv, envp, status);
}

int spawn_in_directory_and_wait(int dir_fd, const char* path,
                                const char* const argv[],
                                const char* const envp[], int* status) {
  char* const* env = envp != nullptr ? const_cast<char* const*>(envp) : environ;
  // Whatever this process buffered must reach its streams before the
  // child's output, and must not be written a second time by the child.
  fflush(stdout);
  fflush(stderr);

  // Every signal is held while the child shares this process's memory.
  sigset_t all_signals;
  sigset_t caller_mask;
  sigfillset(&all_signals);
  sigprocmask(SIG_SETMASK, &all_signals, &caller_mask);
  // The program gets the caller's mask, without what the commit holds.
  sigset_t child_mask = caller_mask;
  child_signal_mask(&child_mask);
  exec_request request = {.path = path,
                          .argv = const_cast<char* const*>(argv),
                          .env = env,
                          .child_mask = &child_mask,
                          .dir_fd = dir_fd,
                          .error = 0};
  pid_t child = start_child(&request);
  int fork_error = errno;
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  if (child == -1) {
    // The site command's path is a value of login.defs.
    fprintf(stderr, "%s: cannot execute %s: %s\n", prog_name, shown_text(path),
            strerror(fork_error));
    return -1;
  }
  // When its execve failed the child has ended by now; a missing program
  // ends it silently.
  if (request.error != 0 && request.error != ENOENT) {
    fprintf(stderr, "%s: cannot execute %s: %s\n", prog_name, shown_text(path),
            strerror(request.error));
  }

  for (;;) {
    pid_t waited = waitpid(child, status, 0);
    if (waited == child) return 0;
    if (waited == -1 && errno != EINTR) {
      fprintf(stderr, "%s: waitpid (status: %d): %s\n", prog_name, *status,
              strerror(errno));
      return -1;
    }
  }
}

int flush_nscd_cache(const char* table) {
  const char* const argv[] = {"nscd", "-i", table, nullptr};
  const char* const no_environment[] = {nullptr};
  int status = 0;
  if (spawn_and_wait("/usr/sbin/nscd", argv, no_environment, &status) != 0) {
    fprintf(stderr, _("%s: Failed to flush the nscd cache.\n"), prog_name);
    return -1;
  }
  if ((status & 0x7f) != 0) {
    fprintf(stderr, _("%s: nscd did not terminate normally (signal %d)\n"),
            prog_name, status & 0x7f);
    return -1;
  }
  int code = WEXITSTATUS(status);
  // 127: the program is not installed, which leaves nothing to flush.
  if (code == 0 || code == 1 || code == 127) return 0;
  fprintf(stderr, _("%s: nscd exited with status %d\n"), prog_name, code);
  fprintf(stderr, _("%s: Failed to flush the nscd cache.\n"), prog_name);
  return -1;
}

int flush_sssd_cache(int flags) {
  char* option = static_cast<char*>(malloc(4));
  if (option == nullptr) return -1;
  char* cursor = option;
  *cursor++ = '-';
  if ((flags & SSSD_USERS) != 0) *cursor++ = 'U';
  if ((flags & SSSD_GROUPS) != 0) *cursor++ = 'G';
  *cursor = '\0';
  if (cursor == option + 1) {
    free(option);
    return 0;
  }

  const char* const argv[] = {"sss_cache", option, nullptr};
  const char* const no_environment[] = {nullptr};
  int status = 0;
  int rc = spawn_and_wait("/usr/sbin/sss_cache", argv, no_environment, &status);
  free(option);
  if (rc != 0) {
    fprintf(stderr, _("%s: Failed to flush the sssd cache.\n"), prog_name);
    return -1;
  }
  if ((status & 0x7f) != 0) {
    fprintf(stderr, _("%s: sss_cache did not terminate normally (signal %d)\n"),
            prog_name, status & 0x7f);
    return -1;
  }
  int code = WEXITSTATUS(status);
  // 127: sss_cache is not installed. Unlike nscd, 1 is a real failure.
  if (code == 0 || code == 127) return 0;
  fprintf(stderr, _("%s: sss_cache exited with status %d\n"), prog_name, code);
  fprintf(stderr, _("%s: Failed to flush the sssd cache.\n"), prog_name);
  return -1;
}

void flush_account_caches() {
  (void)flush_nscd_cache("passwd");
  (void)flush_nscd_cache("group");
  (void)flush_sssd_cache(SSSD_USERS | SSSD_GROUPS);
}
