/* Test-only wrapper of the extended-attribute calls, preloaded into the
 * binary under test. It makes chosen calls fail and hands every other one
 * to the C library (or the sanitizer runtime in front of it):
 *
 *   TARNIX_XATTR_REFUSE=NAME=ERRNO[,NAME=ERRNO...]  fsetxattr of NAME fails
 *                                                   with that errno number
 *   TARNIX_XATTR_LIST_ERRNO=ERRNO                   every flistxattr fails
 *                                                   with that errno number
 */
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/xattr.h>

/* The errno number given for `name`, or 0. */
static int refusal_for(const char* name) {
  const char* rules = getenv("TARNIX_XATTR_REFUSE");
  if (rules == NULL) return 0;
  size_t length = strlen(name);
  while (*rules != '\0') {
    const char* end = strchr(rules, ',');
    if (end == NULL) end = rules + strlen(rules);
    const char* equals = memchr(rules, '=', (size_t)(end - rules));
    if (equals != NULL && (size_t)(equals - rules) == length &&
        memcmp(rules, name, length) == 0) {
      return atoi(equals + 1);
    }
    rules = *end == '\0' ? end : end + 1;
  }
  return 0;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size,
              int flags) {
  static int (*next)(int, const char*, const void*, size_t, int);
  int error = refusal_for(name);
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (next == NULL) {
    next = (int (*)(int, const char*, const void*, size_t, int))dlsym(
        RTLD_NEXT, "fsetxattr");
  }
  return next(fd, name, value, size, flags);
}

ssize_t flistxattr(int fd, char* list, size_t size) {
  static ssize_t (*next)(int, char*, size_t);
  const char* error = getenv("TARNIX_XATTR_LIST_ERRNO");
  if (error != NULL && atoi(error) != 0) {
    errno = atoi(error);
    return -1;
  }
  if (next == NULL) {
    next = (ssize_t(*)(int, char*, size_t))dlsym(RTLD_NEXT, "flistxattr");
  }
  return next(fd, list, size);
}
