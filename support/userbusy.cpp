// Whether a running process still uses an account, found by walking /proc.
//
// A process is the user's when its real, effective or saved user id is the
// user's id or, for a process in another user namespace, when one of those
// ids (as /proc shows it to us) lies in a subordinate range that
// /etc/subuid gives the user. Processes whose root directory is not ours
// live in another tree and are left out; threads are examined one by one,
// since each can carry credentials of its own.
#include "support/userbusy.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "accountdb/subidio.h"
#include "support/getlong.h"
#include "support/report.h"

namespace {

// Whether the process's root directory is ours (`our_root` is the status
// of "/"), compared by device and inode.
bool has_our_root(pid_t pid, const struct stat& our_root) {
  char path[22];
  snprintf(path, sizeof path, "/proc/%lu/root",
           static_cast<unsigned long>(pid));
  struct stat root;
  if (stat(path, &root) != 0) return false;
  return static_cast<uint64_t>(root.st_dev) ==
             static_cast<uint64_t>(our_root.st_dev) &&
         static_cast<uint64_t>(root.st_ino) ==
             static_cast<uint64_t>(our_root.st_ino);
}

// The real, effective and saved user ids of /proc/ENTRY/status; false when
// the file cannot be read or holds no such line. The file-system id that
// follows them is derived from the effective one and not read.
bool read_user_ids(const char* entry, unsigned long* ruid, unsigned long* euid,
                   unsigned long* suid) {
  char path[40];
  snprintf(path, sizeof path, "/proc/%s/status", entry);
  FILE* status = fopen(path, "r");
  if (status == nullptr) return false;
  char line[1024];
  bool have_uid_line = false;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "Uid:\t", 5) == 0) {
      have_uid_line = true;
      break;
    }
  }
  fclose(status);
  return have_uid_line &&
         sscanf(line, "Uid:\t%lu\t%lu\t%lu\n", ruid, euid, suid) >= 3;
}

// The target of a user-namespace link, unterminated; its length, or -1.
ssize_t read_namespace(const char* path, char (&target)[512]) {
  return readlink(path, target, sizeof target);
}

// Whether /proc/ENTRY lives in a user namespace other than ours; false
// when either namespace cannot be read.
bool in_another_user_namespace(const char* entry) {
  char ns_path[41];
  snprintf(ns_path, sizeof ns_path, "/proc/%s/ns/user", entry);
  char theirs[512], ours[512];
  ssize_t their_length = read_namespace(ns_path, theirs);
  if (their_length < 0) return false;
  ssize_t our_length = read_namespace("/proc/self/ns/user", ours);
  if (our_length < 0) return false;
  return their_length != our_length ||
         memcmp(theirs, ours, static_cast<size_t>(our_length)) != 0;
}

// Whether a thread of the process other than its main thread (which the
// caller has tested already) belongs to the user.
bool thread_belongs_to(const char* name, pid_t pid, uid_t uid) {
  char path[22];
  snprintf(path, sizeof path, "/proc/%lu/task",
           static_cast<unsigned long>(pid));
  DIR* tasks = opendir(path);
  if (tasks == nullptr) return false;
  bool found = false;
  while (const struct dirent* task = readdir(tasks)) {
    pid_t tid;
    if (text_to_pid(task->d_name, &tid) == 0 || tid == pid) continue;
    char entry[64];
    snprintf(entry, sizeof entry, "%lu/task/%lu",
             static_cast<unsigned long>(pid), static_cast<unsigned long>(tid));
    if (process_belongs_to(name, entry, uid)) {
      found = true;
      break;
    }
  }
  closedir(tasks);
  return found;
}

// The first process in our root directory that belongs to the user, or 0
// when there is none or /proc or "/" cannot be examined.
pid_t find_user_process(const char* name, uid_t uid) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    perror("opendir /proc");
    return 0;
  }
  struct stat our_root;
  if (stat("/", &our_root) != 0) {
    perror("stat (\"/\")");
    closedir(proc);
    return 0;
  }
  pid_t busy_pid = 0;
  while (const struct dirent* process = readdir(proc)) {
    const char* entry = process->d_name;
    if (strcmp(entry, ".") == 0 || strcmp(entry, "..") == 0) continue;
    if (entry[0] == '.') entry++;
    pid_t pid;
    if (text_to_pid(entry, &pid) == 0) continue;
    if (!has_our_root(pid, our_root)) continue;
    if (process_belongs_to(name, entry, uid) ||
        thread_belongs_to(name, pid, uid)) {
      busy_pid = pid;
      break;
    }
  }
  closedir(proc);
  return busy_pid;
}

}  // namespace

bool process_belongs_to(const char* name, const char* entry, uid_t uid) {
  unsigned long ruid, euid, suid;
  if (!read_user_ids(entry, &ruid, &euid, &suid)) return false;
  if (ruid == uid || euid == uid || suid == uid) return true;
  if (!in_another_user_namespace(entry)) return false;
  // Another user namespace: its ids are the user's when they come from the
  // user's subordinate ranges.
  return subuid_span_owned(name, ruid, 1) || subuid_span_owned(name, euid, 1) ||
         subuid_span_owned(name, suid, 1);
}

int account_in_use(const char* name, uid_t uid) {
  // A missing or unreadable /etc/subuid only means that no subordinate
  // range matches.
  bool subuid_opened = subuid_open(O_RDONLY) != 0;
  pid_t busy_pid = find_user_process(name, uid);
  if (subuid_opened) subuid_close();
  if (busy_pid == 0) return 0;
  fprintf(stderr, _("%s: user %s is currently used by process %d\n"), prog_name,
          name, busy_pid);
  return 1;
}
