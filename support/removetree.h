// Removal of a directory tree, and btrfs subvolume deletion.
#ifndef TARNIX_SUPPORT_REMOVETREE_H
#define TARNIX_SUPPORT_REMOVETREE_H

#include <stddef.h>
#include <sys/types.h>

// A directory by device and inode: the same directory under every name,
// a bind mount of it included.
struct dir_identity {
  dev_t device;
  ino_t inode;
};

// Directories that a removal must neither enter nor remove.
struct kept_directories {
  const dir_identity* list;
  size_t count;
};

// 0 on success, -1 with errno on failure. A directory of the tree (the top
// included) that lies on another mount than `path` itself (something
// mounted inside it), or that is one of `kept`, is left in place with
// everything below it, and so are the directories above it; the rest of
// the tree is removed all the same, and the call then fails with EXDEV (a
// mount) or EBUSY (a kept directory), whichever came first. Any other
// failure stops the removal at once with errno of the failing call.
int remove_dir_tree(const char* path, bool remove_root,
                    const kept_directories* kept = nullptr);
// Removes everything below the directory open on dir_fd, as
// remove_dir_tree removes what lies below its top; the directory stays,
// and dir_fd stays open and the caller's.
int remove_dir_contents(int dir_fd, const kept_directories* kept);
// 1 for the root of a btrfs subvolume, 0 when not, -1 when path or its file
// system cannot be examined.
int path_is_subvolume(const char* path);
// The same for the directory open on fd.
int dir_is_subvolume(int fd);
// 0 when btrfs ran and exited 0.
int delete_subvolume(const char* path);
// Runs "btrfs subvolume SUBCOMMAND FIRST SECOND" from the first of the
// fixed program paths that exists: 1 when none exists or it is not
// executable, -1 when it could not be run, else its raw wait status.
int invoke_btrfs_tool(const char* subcommand, const char* first_arg,
                      const char* second_arg);

#endif  // TARNIX_SUPPORT_REMOVETREE_H
