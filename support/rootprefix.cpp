// The --root and --prefix options act before the option parser runs and
// before any file is read, so each has its own pass over the raw argument
// vector. The option parser accepts both options again later without acting
// on them.
#include "support/rootprefix.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accountdb/account_files.h"
#include "accountdb/commonio.h"
#include "support/inroot.h"
#include "support/logindefs.h"
#include "support/report.h"

char* prefixed_passwd_file = nullptr;
char* prefixed_login_defs_file = nullptr;

namespace {

// The stream of the prefixed passwd enumeration; null outside
// pwlist_begin .. pwlist_end and when the file could not be opened.
FILE* pwlist_stream = nullptr;
// The length of the prefix at the head of the prefixed paths.
size_t prefix_length = 0;
// The prefix directory, opened once at start-up: the top of every path of
// the tree from then on, whatever happens to the prefix's own path. The
// negated error of its open when it could not be opened.
int prefix_fd = -EBADF;
// The rebased path of each account file, in the order of
// account_file_bindings; kept until the process ends.
char* rebased_paths[account_file_count] = {};

// The prefixed passwd file is read by the C library's own entry reader, so
// that its line rules (blank, comment and malformed lines skipped, long
// lines retried with a larger buffer) stay exactly those of the platform.
// On a plain file stream that reader asks the kernel for the position
// before every entry; on this stream the position is kept here, and the
// bytes come in reads of one large stdio buffer.
struct pwlist_source {
  int fd;
  off64_t position;  // of the descriptor: the bytes handed to stdio so far
};

constexpr size_t kPwlistBufferBytes = 1 << 20;

pwlist_source pwlist_file = {-1, 0};
char* pwlist_buffer = nullptr;  // the stream's stdio buffer

ssize_t pwlist_read(void* cookie, char* into, size_t size) {
  auto* source = static_cast<pwlist_source*>(cookie);
  ssize_t got;
  do {
    got = read(source->fd, into, size);
  } while (got < 0 && errno == EINTR);
  if (got > 0) source->position += got;
  return got;
}

// The reader only asks where it is, except after a line too long for its
// buffer: then it goes back to the start of that line.
int pwlist_seek(void* cookie, off64_t* offset, int whence) {
  auto* source = static_cast<pwlist_source*>(cookie);
  if (whence == SEEK_CUR && *offset == 0) {
    *offset = source->position;
    return 0;
  }
  off64_t moved = lseek64(source->fd, *offset, whence);
  if (moved < 0) return -1;
  source->position = moved;
  *offset = moved;
  return 0;
}

int pwlist_close(void* cookie) {
  auto* source = static_cast<pwlist_source*>(cookie);
  int rc = close(source->fd);
  source->fd = -1;
  return rc;
}

// The prefixed passwd file as a stream, or null when it cannot be opened
// or is no regular file; like the passwd database, it is resolved in the
// tree, from the prefix opened at start-up. Lack of memory for the stream
// ends the run: an empty list would pass for a file without other
// accounts.
FILE* open_pwlist_stream(const char* path) {
  int fd = open_in_root(prefix_fd, path + prefix_length,
                        O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
  if (fd < 0 && errno == ENOMEM) exit_no_memory(ENOMEM);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  pwlist_buffer = static_cast<char*>(alloc_or_die(kPwlistBufferBytes));
  pwlist_file = {fd, 0};
  const cookie_io_functions_t functions = {.read = pwlist_read,
                                           .write = nullptr,
                                           .seek = pwlist_seek,
                                           .close = pwlist_close};
  FILE* stream = fopencookie(&pwlist_file, "r", functions);
  if (stream == nullptr) exit_no_memory(errno);
  setvbuf(stream, pwlist_buffer, _IOFBF, kPwlistBufferBytes);
  return stream;
}

// The C library's entry readers end the list with a null entry both at
// the end and when an entry could not be held for lack of memory; only
// errno tells the two apart (ENOENT, or left alone, at the end). A list cut
// short would pass for one without the accounts after the cut, so memory
// running out ends the run.
struct passwd* entry_or_exit(struct passwd* entry) {
  if (entry == nullptr && errno == ENOMEM) exit_no_memory(ENOMEM);
  return entry;
}

void close_pwlist_stream() {
  fclose(pwlist_stream);
  pwlist_stream = nullptr;
  free(pwlist_buffer);
  pwlist_buffer = nullptr;
}

// The value of the option named `long_opt` or `short_opt`, or null when the
// option is absent. Only the separate form "OPTION VALUE" is recognised.
// Every element is examined, argv[0] included, and the scan resumes with
// the value itself, so a value that spells the option counts as a second
// occurrence. A second occurrence or a missing value ends the process
// with status 3.
const char* scan_option(const char* long_opt, const char* short_opt,
                        const char* multiple_message, int argc, char** argv) {
  const char* value = nullptr;
  for (int i = 0; i < argc; i++) {
    if (strcmp(argv[i], long_opt) != 0 && strcmp(argv[i], short_opt) != 0) {
      continue;
    }
    if (value != nullptr) {
      fprintf(stderr, multiple_message, prog_name);
      exit(STATUS_ROOT_PREFIX);
    }
    if (i + 1 >= argc) {
      fprintf(stderr, _("%s: option '%s' requires an argument\n"), prog_name,
              argv[i]);
      exit(STATUS_ROOT_PREFIX);
    }
    value = argv[i + 1];
  }
  return value;
}

// Every database path must fit the engine's path buffer whole: a cut path
// would name another file in the tree, and that file would be locked,
// created and written in place of the account file.
constexpr size_t kDatabasePathLimit = sizeof(account_db::file_name) - 1;

// The longest of the account files' own paths, before any rebasing.
size_t longest_database_path() {
  size_t longest = 0;
  for (const account_file_binding& file : account_file_bindings) {
    size_t length = strlen(file.name());
    if (length > longest) longest = length;
  }
  return longest;
}

// Whether the prefix names the root directory, in whatever spelling ("//",
// "/.", "/../", a link to "/"): it is the directory open on `fd` and that
// is the root. Such a prefix is no prefix at all: the files it would
// rebase are the system's own, and the run must treat them so.
bool names_root(int fd) {
  struct stat top;
  struct stat root;
  return fd >= 0 && fstat(fd, &top) == 0 && stat("/", &root) == 0 &&
         top.st_dev == root.st_dev && top.st_ino == root.st_ino;
}

// "PREFIX/PATH" in a buffer that lives until the process ends.
char* prefixed(const char* prefix, const char* path) {
  size_t size = strlen(prefix) + strlen(path) + 2;
  char* text = static_cast<char*>(alloc_or_die(size));
  snprintf(text, size, "%s/%s", prefix, path);
  return text;
}

}  // namespace

void apply_root_option(const char* short_opt, int argc, char** argv) {
  const char* root = scan_option(
      "--root", short_opt, _("%s: multiple --root options\n"), argc, argv);
  if (root == nullptr) return;

  // A set-user-id caller must not get another root with our privileges:
  // from here on we act with the ids of whoever ran us.
  if (setregid(getgid(), getgid()) != 0 || setreuid(getuid(), getuid()) != 0) {
    fprintf(stderr, _("%s: failed to drop privileges (%s)\n"), prog_name,
            strerror(errno));
    exit(STATUS_FAILURE);
  }
  if (root[0] != '/') {
    fprintf(stderr, _("%s: invalid chroot path '%s'\n"), prog_name, root);
    exit(STATUS_ROOT_PREFIX);
  }
  if (access(root, F_OK) != 0) {
    fprintf(stderr, _("%s: cannot access chroot directory %s: %s\n"), prog_name,
            root, strerror(errno));
    exit(STATUS_ROOT_PREFIX);
  }
  if (chdir(root) != 0) {
    fprintf(stderr, _("%s: cannot chdir to chroot directory %s: %s\n"),
            prog_name, root, strerror(errno));
    exit(STATUS_ROOT_PREFIX);
  }
  if (chroot(root) != 0) {
    fprintf(stderr, _("%s: unable to chroot to directory %s: %s\n"), prog_name,
            root, strerror(errno));
    exit(STATUS_ROOT_PREFIX);
  }
}

const char* apply_prefix_option(const char* short_opt, int argc, char** argv) {
  const char* prefix = scan_option(
      "--prefix", short_opt, _("%s: multiple --prefix options\n"), argc, argv);
  if (prefix == nullptr || prefix[0] == '\0' || strcmp(prefix, "/") == 0) {
    return "";
  }
  // Opened once, here, and never by its path again: whoever owns the
  // prefix's parent could swap it for a link to another tree between two
  // steps of the run.
  int fd = open(prefix, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int open_error = errno;
  if (names_root(fd)) {
    close(fd);
    return "";
  }
  // Refused before any path is handed out, so that either every file is
  // rebased or none is.
  if (strlen(prefix) + 1 + longest_database_path() > kDatabasePathLimit) {
    fprintf(stderr, _("%s: prefix directory too long: %s\n"), prog_name,
            prefix);
    exit(STATUS_ROOT_PREFIX);
  }

  // A prefix that cannot be opened leaves every file of the tree missing,
  // as its paths would be.
  prefix_fd = fd >= 0 ? fd : -open_error;

  // Each file is resolved in the tree as the tree sees itself, from the
  // prefix directory open on prefix_fd: the tree may belong to someone
  // else, and its links, absolute ones included, lead nowhere outside it.
  // The paths fit (see above): a file that cannot be pointed into the tree
  // is out of memory, and the run must not go on at the system's file.
  prefix_length = strlen(prefix);
  // Each account file's own path, rebased.
  for (size_t i = 0; i < account_file_count; ++i) {
    const account_file_binding& file = account_file_bindings[i];
    rebased_paths[i] = prefixed(prefix, file.name());
    if (!file.set_name_in_tree(rebased_paths[i], prefix_length, prefix_fd)) {
      exit_no_memory(errno);
    }
  }
  prefixed_passwd_file = rebased_paths[passwd_file];
  prefixed_login_defs_file = prefixed(prefix, "/etc/login.defs");
  defs_set_file_in_tree(prefixed_login_defs_file, prefix_length, prefix_fd);
  return prefix;
}

// With a prefix the entries come from the rebased passwd file alone; the
// system's user database (and every name service behind it) is not asked.
void pwlist_begin() {
  if (prefixed_passwd_file == nullptr) {
    setpwent();
    return;
  }
  if (pwlist_stream != nullptr) close_pwlist_stream();
  pwlist_stream = open_pwlist_stream(prefixed_passwd_file);
}

struct passwd* pwlist_next() {
  if (prefixed_passwd_file == nullptr) {
    errno = 0;
    return entry_or_exit(getpwent());
  }
  if (pwlist_stream == nullptr) return nullptr;
  errno = 0;
  return entry_or_exit(fgetpwent(pwlist_stream));
}

int prefix_top_fd() { return prefix_fd; }

void pwlist_end() {
  if (prefixed_passwd_file == nullptr) {
    endpwent();
    return;
  }
  if (pwlist_stream != nullptr) close_pwlist_stream();
}
