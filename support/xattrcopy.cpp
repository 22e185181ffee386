#include "support/xattrcopy.h"

#include <errno.h>
#include <linux/limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <string_view>

namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// The largest name list and value the kernel hands out (a larger one it
// refuses with E2BIG), so that every read fits. The program runs in one
// thread; the pages are touched only by a file that has attributes.
char name_list[XATTR_LIST_MAX];
char value[XATTR_SIZE_MAX];

enum class rule { required, optional, skipped };

bool in_namespace(const char* name, std::string_view prefix) {
  return std::string_view(name).starts_with(prefix);
}

// Never copied: a default ACL, which only a directory carries, and the
// integrity names, which describe the old file's bytes and inode. The
// system. names are the file's ACLs, in whichever model its file system
// keeps them, and the security. names its labels: they decide who may read
// the file. The other namespaces hold data of programs.
rule rule_for(const char* name) {
  if (strcmp(name, "system.posix_acl_default") == 0 ||
      strcmp(name, "security.ima") == 0 || strcmp(name, "security.evm") == 0) {
    return rule::skipped;
  }
  if (in_namespace(name, "system.") || in_namespace(name, "security.")) {
    return rule::required;
  }
  return rule::optional;
}

// What the kernel or the file system refuses for one name alone.
bool refused(int error) { return error == EPERM || error == ENOTSUP; }

// Reads through `read(buffer, size)` as many bytes as `read(nullptr, 0)`
// says there are: the size, or -1 with errno.
template <typename Read>
ssize_t read_sized(Read read, char* buffer, size_t capacity) {
  ssize_t size = read(nullptr, 0);
  if (size <= 0) return size;
  ssize_t got = read(buffer, std::min(static_cast<size_t>(size), capacity));
  // It grew since it was measured; the largest size always fits.
  if (got < 0 && errno == ERANGE) got = read(buffer, capacity);
  return got;
}

// Copies one attribute; 1 when it was set, 0 when it was left out, -1 on
// failure.
int copy_one(int from, int to, const char* name) {
  rule how = rule_for(name);
  if (how == rule::skipped) return 0;
  ssize_t size = read_sized(
      [&](char* buffer, size_t length) {
        return fgetxattr(from, name, buffer, length);
      },
      value, sizeof value);
  // ENODATA: the name went away since the list was read.
  if (size < 0 &&
      (errno == ENODATA || (how == rule::optional && refused(errno)))) {
    return 0;
  }
  if (size < 0) return -1;
  if (fsetxattr(to, name, value, static_cast<size_t>(size), 0) == 0) return 1;
  return how == rule::optional && refused(errno) ? 0 : -1;
}

}  // namespace

int copy_xattrs(int from, int to, mode_t mode) {
  ssize_t listed = read_sized(
      [&](char* buffer, size_t length) {
        return flistxattr(from, buffer, length);
      },
      name_list, sizeof name_list);
  if (listed < 0) return errno == ENOTSUP ? 0 : -1;

  bool acl_set = false;
  size_t rest = static_cast<size_t>(listed);
  for (const char* name = name_list; rest > 0;) {
    size_t length = strnlen(name, rest);
    if (length == rest) break;  // the kernel ends every name with a NUL
    int copied = copy_one(from, to, name);
    if (copied < 0) return -1;
    if (copied > 0 && strcmp(name, kAccessAcl) == 0) acl_set = true;
    name += length + 1;
    rest -= length + 1;
  }
  if (!acl_set) return 0;

  struct stat status;
  if (fstat(to, &status) != 0) return -1;
  if ((status.st_mode & 07777) != mode && fchmod(to, mode) != 0) return -1;
  return 0;
}
