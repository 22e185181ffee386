/* Test-only stand-in for the two libaudit calls the command makes. Preloaded
 * into the binary under test, it records each account record as one line
 * "TYPE op=... name=... id=... result=... pgname=... host=... addr=... tty=..."
 * on the inherited descriptor named by TARNIX_AUDIT_FD (which survives a
 * change of root) or else in the file named by TARNIX_AUDIT_LOG, and makes
 * audit_open fail with the errno given in TARNIX_AUDIT_OPEN_ERRNO. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int audit_open(void) {
  const char* fail = getenv("TARNIX_AUDIT_OPEN_ERRNO");
  if (fail != NULL && *fail != '\0') {
    errno = atoi(fail);
    return -1;
  }
  /* Any descriptor of 0 or more will do; it is only handed back to us. A
   * socket needs no file, so this works inside a bare chroot tree too. */
  return socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

int audit_log_acct_message(int fd, int type, const char* pgname, const char* op,
                           const char* name, unsigned int id, const char* host,
                           const char* addr, const char* tty, int result) {
  (void)fd;
  const char* out_fd = getenv("TARNIX_AUDIT_FD");
  const char* path = getenv("TARNIX_AUDIT_LOG");
  if ((out_fd == NULL || *out_fd == '\0') && (path == NULL || *path == '\0'))
    return 1;
  char line[2048];
  int n = snprintf(line, sizeof line,
                   "%d op=%s name=%s id=%u result=%d pgname=%s host=%s "
                   "addr=%s tty=%s\n",
                   type, op ? op : "(null)", name ? name : "(null)", id, result,
                   pgname ? pgname : "(null)", host ? host : "(null)",
                   addr ? addr : "(null)", tty ? tty : "(null)");
  if (n < 0) return -1;
  if ((size_t)n >= sizeof line) n = sizeof line - 1;
  /* One write per record, appended, keeps the records of one run in order. */
  if (out_fd != NULL && *out_fd != '\0') {
    ssize_t written = write(atoi(out_fd), line, (size_t)n);
    return written == n ? 1 : -1;
  }
  int out = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) return -1;
  ssize_t written = write(out, line, (size_t)n);
  close(out);
  return written == n ? 1 : -1;
}
