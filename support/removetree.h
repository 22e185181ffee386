// Removal of a directory tree, and btrfs subvolume deletion.
#ifndef TARNIX_SUPPORT_REMOVETREE_H
#define TARNIX_SUPPORT_REMOVETREE_H

#include <stddef.h>
#include <stdint.h>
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
// The id of the btrfs subvolume whose root directory is open on fd, into
// *id: 0, or -1 with errno (ENOTTY on another file system).
int subvolume_id(int fd, uint64_t* id);
// Deletes the btrfs subvolume `id` with "btrfs subvolume delete -C
// --subvolid ID .", the program started in the directory open on dir_fd:
// the subvolume is found by its id on that directory's file system, and
// no name is looked up anew, so renaming or swapping a directory on its
// way meanwhile cannot make another one go. The program accepts only the
// root of a subvolume there; the subvolume's own root will do. 0 when
// btrfs ran and exited 0; else as invoke_btrfs_tool.
int delete_subvolume(int dir_fd, uint64_t id);
// Runs "btrfs subvolume ARGUMENTS..." (`arguments` ends with a null) from
// the first of the fixed program paths that exists, in the directory open
// on dir_fd (-1: this process's own): 1 when none exists or it is not
// executable, -1 when it could not be run, else its raw wait status.
int invoke_btrfs_tool(int dir_fd, const char* const arguments[]);

#endif  // TARNIX_SUPPORT_REMOVETREE_H
