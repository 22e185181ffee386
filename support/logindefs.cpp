#include "support/logindefs.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "support/getlong.h"
#include "support/inroot.h"
#include "support/report.h"

// Items whose values are kept. The order is that of the table shared with
// the other account tools.
defs_item defs_items[] = {
    {"CHFN_RESTRICT", nullptr},
    {"CONSOLE_GROUPS", nullptr},
    {"CONSOLE", nullptr},
    {"CREATE_HOME", nullptr},
    {"DEFAULT_HOME", nullptr},
    {"ENCRYPT_METHOD", nullptr},
    {"ENV_PATH", nullptr},
    {"ENV_SUPATH", nullptr},
    {"ERASECHAR", nullptr},
    {"FAIL_DELAY", nullptr},
    {"FAKE_SHELL", nullptr},
    {"GID_MAX", nullptr},
    {"GID_MIN", nullptr},
    {"HOME_MODE", nullptr},
    {"HUSHLOGIN_FILE", nullptr},
    {"KILLCHAR", nullptr},
    {"LASTLOG_UID_MAX", nullptr},
    {"LOGIN_RETRIES", nullptr},
    {"LOGIN_TIMEOUT", nullptr},
    {"LOG_OK_LOGINS", nullptr},
    {"LOG_UNKFAIL_ENAB", nullptr},
    {"MAIL_DIR", nullptr},
    {"MAIL_FILE", nullptr},
    {"MAX_MEMBERS_PER_GROUP", nullptr},
    {"MD5_CRYPT_ENAB", nullptr},
    {"PASS_MAX_DAYS", nullptr},
    {"PASS_MIN_DAYS", nullptr},
    {"PASS_WARN_AGE", nullptr},
    {"SHA_CRYPT_MAX_ROUNDS", nullptr},
    {"SHA_CRYPT_MIN_ROUNDS", nullptr},
    {"SUB_GID_COUNT", nullptr},
    {"SUB_GID_MAX", nullptr},
    {"SUB_GID_MIN", nullptr},
    {"SUB_UID_COUNT", nullptr},
    {"SUB_UID_MAX", nullptr},
    {"SUB_UID_MIN", nullptr},
    {"SULOG_FILE", nullptr},
    {"SU_NAME", nullptr},
    {"SYS_GID_MAX", nullptr},
    {"SYS_GID_MIN", nullptr},
    {"SYS_UID_MAX", nullptr},
    {"SYS_UID_MIN", nullptr},
    {"TTYGROUP", nullptr},
    {"TTYPERM", nullptr},
    {"TTYTYPE_FILE", nullptr},
    {"UID_MAX", nullptr},
    {"UID_MIN", nullptr},
    {"UMASK", nullptr},
    {"TARNIX_CMD", nullptr},
    {"USERGROUPS_ENAB", nullptr},
    {"SYSLOG_SG_ENAB", nullptr},
    {"SYSLOG_SU_ENAB", nullptr},
    {"FORCE_SHADOW", nullptr},
    {nullptr, nullptr},
};

// Items other tools read from the same file: accepted, never kept.
defs_item defs_ignored_items[] = {
    {"CHFN_AUTH", nullptr},
    {"CHSH_AUTH", nullptr},
    {"CRACKLIB_DICTPATH", nullptr},
    {"ENV_HZ", nullptr},
    {"ENVIRON_FILE", nullptr},
    {"ENV_TZ", nullptr},
    {"FAILLOG_ENAB", nullptr},
    {"FTMP_FILE", nullptr},
    {"ISSUE_FILE", nullptr},
    {"LASTLOG_ENAB", nullptr},
    {"LOGIN_STRING", nullptr},
    {"MAIL_CHECK_ENAB", nullptr},
    {"MOTD_FILE", nullptr},
    {"NOLOGINS_FILE", nullptr},
    {"OBSCURE_CHECKS_ENAB", nullptr},
    {"PASS_ALWAYS_WARN", nullptr},
    {"PASS_CHANGE_TRIES", nullptr},
    {"PASS_MAX_LEN", nullptr},
    {"PASS_MIN_LEN", nullptr},
    {"PORTTIME_CHECKS_ENAB", nullptr},
    {"QUOTAS_ENAB", nullptr},
    {"SU_WHEEL_ONLY", nullptr},
    {"ULIMIT", nullptr},
    // Carried by current distributions' stock files for their other tools.
    {"NONEXISTENT", nullptr},
    {"PREVENT_NO_AUTH", nullptr},
    {"BCRYPT_MIN_ROUNDS", nullptr},
    {"BCRYPT_MAX_ROUNDS", nullptr},
    {"YESCRYPT_COST_FACTOR", nullptr},
    {nullptr, nullptr},
};

namespace {

constexpr const char* kDefaultPath = "/etc/login.defs";
constexpr long kLargestUint = 2147483647;

bool defs_ready = false;
const char* defs_file_path = kDefaultPath;
// The length of the tree's top at the head of defs_file_path; 0 without a
// tree.
size_t defs_top_length = 0;
int defs_top_fd = -1;
// Set when a value could not be kept for lack of memory.
bool defs_lost_value = false;

// The system's text for `error` as the "C" locale gives it, so that the
// log line is never translated. The text may belong to the locale object,
// which is kept until the process ends.
const char* untranslated_error(int error) {
  locale_t c_locale = c_locale_object();
  if (c_locale == static_cast<locale_t>(0)) return strerror(error);
  return strerror_l(error, c_locale);
}

[[noreturn]] void fail_reading(const char* format, int error) {
  syslog_c_locale(LOG_CRIT, format, defs_file_path, untranslated_error(error));
  exit(STATUS_FAILURE);
}

void report_lost_value() {
  fputs(_("Could not allocate space for config info.\n"), stderr);
  syslog_c_locale(LOG_ERR, "could not allocate space for config info");
  defs_lost_value = true;
}

void ensure_read() {
  if (!defs_ready) defs_read_file();
}

// Parses one line of the file and stores what it sets. The line is
// changed in place.
void parse_line(char* line) {
  size_t length = strlen(line);
  while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1]))) {
    line[--length] = '\0';
  }
  char* name = line + strspn(line, " \t");
  if (*name == '\0' || *name == '#') return;
  char* separator = name + strcspn(name, " \t");
  if (*separator == '\0') return;  // a name without a value
  *separator = '\0';
  char* value = separator + 1;
  value += strspn(value, " \"\t");
  char* quote = strchr(value, '"');
  if (quote != nullptr) *quote = '\0';
  defs_store(name, value);
}

// Opens the definitions file with `flags`, following links at its name: in
// a tree as the tree resolves them, else as the system does. -1 with errno.
int open_definitions(int flags) {
  if (defs_top_length > 0) {
    return open_in_root(defs_top_fd, defs_file_path + defs_top_length, flags,
                        0);
  }
  return open(defs_file_path, flags | O_CLOEXEC);
}

// A fifo, device, socket or directory is no definitions file, and not a
// byte of it is read: it cannot be opened as one.
[[noreturn]] void fail_not_regular(mode_t mode) {
  fprintf(stderr, _("%s: %s is not a regular file\n"), prog_name,
          defs_file_path);
  fail_reading("cannot open login definitions %s [%s]",
               S_ISDIR(mode) ? EISDIR : EINVAL);
}

}  // namespace

void defs_set_file(const char* path) {
  defs_file_path = path;
  defs_top_length = 0;
}

void defs_set_file_in_tree(const char* path, size_t top_length, int top_fd) {
  defs_file_path = path;
  defs_top_length = top_length;
  defs_top_fd = top_fd;
}

const char* defs_file() { return defs_file_path; }

int defs_open_directory() {
  const char* slash = strrchr(defs_file_path, '/');
  size_t length =
      slash == nullptr ? 0 : static_cast<size_t>(slash + 1 - defs_file_path);
  char* dir = strndup(defs_file_path, length);
  if (dir == nullptr) return -1;
  int fd =
      defs_top_length > 0 && length >= defs_top_length
          ? open_in_root(defs_top_fd, dir + defs_top_length,
                         O_PATH | O_DIRECTORY, 0)
          : open(length == 0 ? "." : dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  int saved = errno;
  free(dir);
  errno = saved;
  return fd;
}

bool defs_complete() { return !defs_lost_value; }

defs_item* defs_lookup(const char* name) {
  for (defs_item* item = defs_items; item->name != nullptr; ++item) {
    if (strcmp(item->name, name) == 0) return item;
  }
  for (const defs_item* item = defs_ignored_items; item->name != nullptr;
       ++item) {
    if (strcmp(item->name, name) == 0) return nullptr;
  }
  fprintf(stderr,
          _("configuration error - unknown item '%s' (notify administrator)\n"),
          name);
  syslog_c_locale(LOG_CRIT, "unknown configuration item `%s'", name);
  return nullptr;
}

int defs_store(const char* name, const char* value) {
  ensure_read();
  defs_item* item = defs_lookup(name);
  if (item == nullptr) return -1;
  char* copy = strdup(value);
  if (copy == nullptr) {
    report_lost_value();
    return -1;
  }
  free(item->value);
  item->value = copy;
  return 0;
}

void defs_read_file() {
  // Set first: the stores below must not start another read, and a read
  // that failed is not tried again.
  defs_ready = true;
  // What the name leads to is looked at first, without opening it:
  // opening a device can be an action of its own. A link at the name is
  // followed, in a tree as the tree resolves it.
  int fd = open_definitions(O_PATH);
  if (fd < 0) {
    // No file at the name, or a name that leads nowhere (a dangling link,
    // one through a file, a loop): there are no definitions.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
    fail_reading("cannot open login definitions %s [%s]", errno);
  }
  struct stat found;
  if (fstat(fd, &found) != 0) {
    fail_reading("cannot open login definitions %s [%s]", errno);
  }
  close(fd);
  if (!S_ISREG(found.st_mode)) fail_not_regular(found.st_mode);
  // Then opened without waiting, so that a fifo swapped in meanwhile cannot
  // stop the run; it must be the very file that was looked at.
  fd = open_definitions(O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) fail_reading("cannot open login definitions %s [%s]", errno);
  struct stat status;
  if (fstat(fd, &status) != 0) {
    fail_reading("cannot read login definitions %s [%s]", errno);
  }
  if (!S_ISREG(status.st_mode)) fail_not_regular(status.st_mode);
  if (status.st_dev != found.st_dev || status.st_ino != found.st_ino) {
    fail_reading("cannot open login definitions %s [%s]", ESTALE);
  }
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    fail_reading("cannot open login definitions %s [%s]", errno);
  }
  // Each line is read whole, whatever its length: read in pieces, the tail
  // of a long line would be parsed as a line of its own, and a comment
  // could set an item.
  char* line = nullptr;
  size_t room = 0;
  for (;;) {
    errno = 0;
    if (getline(&line, &room, file) == -1) break;
    parse_line(line);
  }
  if (ferror(file)) {
    fail_reading("cannot read login definitions %s [%s]", errno);
  }
  if (errno == ENOMEM && !feof(file)) {
    // The rest of the file is not read: what it sets is lost like a value
    // that could not be kept.
    report_lost_value();
  }
  free(line);
  fclose(file);
}

const char* defs_str(const char* name) {
  ensure_read();
  const defs_item* item = defs_lookup(name);
  return item != nullptr ? item->value : nullptr;
}

bool defs_bool(const char* name) {
  ensure_read();
  const defs_item* item = defs_lookup(name);
  if (item == nullptr || item->value == nullptr) return false;
  return strcasecmp(item->value, "yes") == 0;
}

unsigned int defs_uint(const char* name, unsigned int fallback) {
  ensure_read();
  const defs_item* item = defs_lookup(name);
  if (item == nullptr || item->value == nullptr) return fallback;
  long value = 0;
  if (text_to_long(item->value, &value) && value >= 0 &&
      value <= kLargestUint) {
    return static_cast<unsigned int>(value);
  }
  fprintf(stderr, _("configuration error - cannot parse %s value: '%s'"), name,
          item->value);
  return fallback;
}

void defs_reset() {
  for (defs_item* item = defs_items; item->name != nullptr; ++item) {
    free(item->value);
    item->value = nullptr;
  }
  defs_ready = false;
  defs_file_path = kDefaultPath;
  defs_top_length = 0;
  defs_lost_value = false;
}
