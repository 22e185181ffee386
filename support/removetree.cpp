#include "support/removetree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <linux/magic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "support/report.h"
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

// One removal: the mount of its top, the directories it keeps, and the
// reason of the first thing it left in place on purpose (0 while none).
struct tree_walk {
  mount_key top;
  const kept_directories* kept;
  int left_error;
};

// What became of a directory's content, or of the directory.
enum walk_result { kRemoved = 0, kLeft = 1, kFailed = -1 };

bool is_kept(const tree_walk& walk, const struct stat& status) {
  if (walk.kept == nullptr) return false;
  for (size_t i = 0; i < walk.kept->count; ++i) {
    const dir_identity& kept = walk.kept->list[i];
    if (kept.device == status.st_dev && kept.inode == status.st_ino) {
      return true;
    }
  }
  return false;
}

// Whether the open directory must stay where it is: it lies on another
// mount than the top, or it is kept. Notes the reason in walk; kFailed
// when the directory cannot be examined.
walk_result check_directory(int fd, tree_walk* walk) {
  mount_key here;
  struct stat status;
  if (mount_of(fd, &here) != 0 || fstat(fd, &status) != 0) return kFailed;
  int reason = here != walk->top ? EXDEV : is_kept(*walk, status) ? EBUSY : 0;
  if (reason == 0) return kRemoved;
  if (walk->left_error == 0) walk->left_error = reason;
  return kLeft;
}

walk_result remove_entries(int dir_fd, tree_walk* walk);

// Removes the subdirectory `name` of dir_fd with everything below it. The
// subdirectory is opened relative to its parent without following a link,
// so an entry that was swapped for a symbolic link since its status was
// taken fails here instead of leading the removal elsewhere. A directory
// on another mount than the top of the tree (something mounted inside it)
// or a kept one is not entered, and what it holds stays.
walk_result remove_subdirectory(int dir_fd, const char* name, tree_walk* walk) {
  int child_fd = openat(dir_fd, name, kOpenDirFlags);
  if (child_fd == -1) return kFailed;
  walk_result checked = check_directory(child_fd, walk);
  if (checked != kRemoved) {
    int saved = errno;
    close(child_fd);
    errno = saved;
    return checked;
  }
  walk_result content = remove_entries(child_fd, walk);
  if (content != kRemoved) return content;
  return unlinkat(dir_fd, name, AT_REMOVEDIR) == 0 ? kRemoved : kFailed;
}

// Removes every entry of the directory open on dir_fd and closes dir_fd.
// Stops at the first entry that cannot be removed; an entry whose status
// cannot be taken, and a directory left on purpose, stay in place while
// the other entries go.
walk_result remove_entries(int dir_fd, tree_walk* walk) {
  DIR* dir = fdopendir(dir_fd);
  if (dir == nullptr) {
    int saved = errno;
    close(dir_fd);
    errno = saved;
    return kFailed;
  }
  walk_result result = kRemoved;
  // A failing read of the directory ends the walk like its end does.
  while (const dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    struct stat status;
    if (fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A symbolic link is unlinked, whatever it points to.
    walk_result removed = S_ISDIR(status.st_mode)
                              ? remove_subdirectory(dir_fd, name, walk)
                          : unlinkat(dir_fd, name, 0) == 0 ? kRemoved
                                                           : kFailed;
    if (removed == kFailed) {
      result = kFailed;
      break;
    }
    if (removed == kLeft) result = kLeft;
  }
  int saved = errno;
  closedir(dir);
  errno = saved;
  return result;
}

}  // namespace

int remove_dir_tree(const char* path, bool remove_root,
                    const kept_directories* kept) {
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
  // The top itself may be a mount point (a file system of the user's own);
  // the removal stays on that mount.
  int result = -1;
  int dir_fd = open(top, kOpenDirFlags);
  if (dir_fd != -1) {
    result = remove_dir_contents(dir_fd, kept);
    int saved = errno;
    close(dir_fd);
    errno = saved;
  }
  if (result == 0 && remove_root && rmdir(top) != 0) result = -1;
  int saved = errno;
  free(top);
  errno = saved;
  return result;
}

int remove_dir_contents(int dir_fd, const kept_directories* kept) {
  tree_walk walk = {.top = {}, .kept = kept, .left_error = 0};
  if (mount_of(dir_fd, &walk.top) != 0) return -1;
  walk_result result = check_directory(dir_fd, &walk);
  if (result == kRemoved) {
    // The walk closes the descriptor it is given.
    int own_fd = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    // A duplicate shares the directory's read position, which an earlier
    // walk may have moved to its end.
    if (own_fd == -1 || lseek(own_fd, 0, SEEK_SET) != 0) {
      int saved = errno;
      if (own_fd != -1) close(own_fd);
      errno = saved;
      return -1;
    }
    result = remove_entries(own_fd, &walk);
  }
  if (result == kLeft) errno = walk.left_error;
  return result == kRemoved ? 0 : -1;
}

int path_is_subvolume(const char* path) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd == -1) return -1;
  int result = dir_is_subvolume(fd);
  close(fd);
  return result;
}

int dir_is_subvolume(int fd) {
  struct statfs fs_status;
  if (fstatfs(fd, &fs_status) != 0) return -1;
  if (static_cast<unsigned long>(fs_status.f_type) != BTRFS_SUPER_MAGIC) {
    return 0;
  }
  struct stat status;
  if (fstat(fd, &status) != 0) return -1;
  return status.st_ino == kSubvolumeRootInode && S_ISDIR(status.st_mode) ? 1
                                                                         : 0;
}

int subvolume_id(int fd, uint64_t* id) {
  // Asking for the first inode of tree 0 gives the id of the subvolume
  // that holds fd, and needs no privilege.
  struct btrfs_ioctl_ino_lookup_args lookup = {};
  lookup.treeid = 0;
  lookup.objectid = BTRFS_FIRST_FREE_OBJECTID;
  if (ioctl(fd, BTRFS_IOC_INO_LOOKUP, &lookup) != 0) return -1;
  *id = lookup.treeid;
  return 0;
}

int delete_subvolume(int dir_fd, uint64_t id) {
  char id_text[24];
  snprintf(id_text, sizeof id_text, "%llu",
           static_cast<unsigned long long>(id));
  const char* const arguments[] = {"delete", "-C", "--subvolid",
                                   id_text,  ".",  nullptr};
  return invoke_btrfs_tool(dir_fd, arguments);
}

int invoke_btrfs_tool(int dir_fd, const char* const arguments[]) {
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

  constexpr size_t kMostArguments = 8;
  const char* argv[kMostArguments + 3] = {"btrfs", "subvolume"};
  size_t count = 2;
  for (size_t i = 0; arguments[i] != nullptr; ++i) {
    TARNIX_ASSERT(i < kMostArguments);
    argv[count++] = arguments[i];
  }
  argv[count] = nullptr;
  int status = 0;
  if (spawn_in_directory_and_wait(dir_fd, program, argv, nullptr, &status) !=
      0) {
    return -1;
  }
  // The raw wait status: 0 only for a clean exit with status 0.
  return status;
}
