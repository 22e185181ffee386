#include "support/removetree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "support/spawn.h"

namespace {

constexpr ino_t kSubvolumeRootInode = 256;

// Where the btrfs program is looked for, in this order.
constexpr const char* kBtrfsPaths[] = {"/sbin/btrfs", "/bin/btrfs",
                                       "/usr/sbin/btrfs", "/usr/bin/btrfs"};

constexpr int kOpenDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The mount that an open directory lies on: its mount id where the kernel
// reports one, else its device number. A btrfs subvolume has a device
// number of its own but no mount of its own: it is removed with its parent
// wherever mount ids exist, and only the device-number fallback stops at
// it.
struct mount_key {
  bool by_id;
  uint64_t value;
  bool operator==(const mount_key&) const = default;
};

int mount_of(int fd, mount_key* key) {
  struct statx status;
  if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID,
            &status) == 0 &&
      (status.stx_mask & STATX_MNT_ID) != 0) {
    *key = {true, status.stx_mnt_id};
    return 0;
  }
  struct stat plain;
  if (fstat(fd, &plain) != 0) return -1;
  *key = {false, static_cast<uint64_t>(plain.st_dev)};
  return 0;
}

int remove_entries(int dir_fd, const mount_key& top);

// Removes the subdirectory `name` of dir_fd with everything below it. The
// subdirectory is opened relative to its parent without following a link,
// so an entry that was swapped for a symbolic link since its status was
// taken fails here instead of leading the removal elsewhere. A directory on
// another mount than the top of the tree (something mounted inside it) is
// not entered: it fails with EXDEV, and what is mounted there stays.
int remove_subdirectory(int dir_fd, const char* name, const mount_key& top) {
  int child_fd = openat(dir_fd, name, kOpenDirFlags);
  if (child_fd == -1) return -1;
  mount_key here;
  int error = mount_of(child_fd, &here) != 0 ? errno : here != top ? EXDEV : 0;
  if (error != 0) {
    close(child_fd);
    errno = error;
    return -1;
  }
  if (remove_entries(child_fd, top) != 0) return -1;
  return unlinkat(dir_fd, name, AT_REMOVEDIR);
}

// Removes every entry of the directory open on dir_fd and closes dir_fd.
// Stops at the first entry that cannot be removed; an entry whose status
// cannot be taken is left in place.
int remove_entries(int dir_fd, const mount_key& top) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    int saved = errno;
    close(dir_fd);
    errno = saved;
    return -1;
  }
  int result = 0;
  // A failing read of the directory ends the walk like its end does.
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A symbolic link is unlinked, whatever it points to.
    int removed = S_ISDIR(status.st_mode)
                      ? remove_subdirectory(dir_fd, name, top)
                      : unlinkat(dir_fd, name, 0);
    if (removed != 0) {
      result = -1;
      break;
    }
  }
  int saved = errno;
  closedir(dir);
  errno = saved;
  return result;
}

}  // namespace

int remove_dir_tree(const char* path, bool remove_root) {
  // The top itself must be a real directory: a symbolic link there is
  // refused, not followed. A trailing "/" or "/." would make the system
  // follow a link at the last name all the same, so they are dropped first
  // and the directory is named by its own entry.
  size_t length = strlen(path);
  for (;;) {
    if (length > 1 && path[length - 1] == '/') {
      --length;
    } else if (length > 2 && path[length - 1] == '.' &&
               path[length - 2] == '/') {
      length -= 2;
    } else {
      break;
    }
  }
  char* top = strndup(path, length);
  if (top == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  int result = -1;
  // The top itself may be a mount point (a file system of the user's own);
  // the removal stays on that mount.
  int dir_fd = open(top, kOpenDirFlags);
  mount_key top_mount;
  if (dir_fd != -1 && mount_of(dir_fd, &top_mount) != 0) {
    int saved = errno;
    close(dir_fd);
    errno = saved;
    dir_fd = -1;
  }
  if (dir_fd != -1 && remove_entries(dir_fd, top_mount) == 0 &&
      (!remove_root || rmdir(top) == 0)) {
    result = 0;
  }
  int saved = errno;
  free(top);
  errno = saved;
  return result;
}

int path_is_subvolume(const char* path) {
  struct statfs fs_status;
  if (statfs(path, &fs_status) != 0) return -1;
  if (static_cast<unsigned long>(fs_status.f_type) != BTRFS_SUPER_MAGIC) {
    return 0;
  }
  struct stat status;
  if (stat(path, &status) != 0) return -1;
  return status.st_ino == kSubvolumeRootInode && S_ISDIR(status.st_mode) ? 1
                                                                         : 0;
}

int delete_subvolume(const char* path) {
  return invoke_btrfs_tool("delete", "-C", path);
}

int invoke_btrfs_tool(const char* subcommand, const char* first_arg,
                      const char* second_arg) {
  const char* program = nullptr;
  for (const char* candidate : kBtrfsPaths) {
    struct stat status;
    if (stat(candidate, &status) == 0) {
      program = candidate;
      break;
    }
  }
  if (program == nullptr) return 1;
  if (access(program, X_OK) != 0) return 1;

  const char* const argv[] = {"btrfs",   "subvolume", subcommand,
                              first_arg, second_arg,  nullptr};
  int status = 0;
  if (spawn_and_wait(program, argv, nullptr, &status) != 0) return -1;
  // The raw wait status: 0 only for a clean exit with status 0.
  return status;
}
