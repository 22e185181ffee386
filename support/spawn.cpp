#include "support/spawn.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/report.h"

extern char** environ;

int spawn_and_wait(const char* path, const char* const argv[],
                   const char* const envp[], int* status) {
  char* const* env = envp != nullptr ? const_cast<char* const*>(envp) : environ;
  // Whatever this process buffered must reach its streams before the
  // child's output, and must not be written a second time by the child.
  fflush(stdout);
  fflush(stderr);

  pid_t child = fork();
  if (child == 0) {
    execve(path, const_cast<char* const*>(argv), env);
    int saved = errno;
    if (saved == ENOENT) _exit(127);
    fprintf(stderr, "%s: cannot execute %s: %s\n", prog_name, path,
            strerror(saved));
    fflush(stderr);
    _exit(126);
  }
  if (child == -1) {
    fprintf(stderr, "%s: cannot execute %s: %s\n", prog_name, path,
            strerror(errno));
    return -1;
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
