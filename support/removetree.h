// Removal of a directory tree, and btrfs subvolume deletion.
#ifndef TARNIX_SUPPORT_REMOVETREE_H
#define TARNIX_SUPPORT_REMOVETREE_H

// 0 on success, -1 on the first failure with errno of the failing call.
// Never enters a directory on another mount than `path` itself (EXDEV).
int remove_dir_tree(const char* path, bool remove_root);
// 1 for the root of a btrfs subvolume, 0 when not, -1 when path or its file
// system cannot be examined.
int path_is_subvolume(const char* path);
// 0 when btrfs ran and exited 0.
int delete_subvolume(const char* path);
// Runs "btrfs subvolume SUBCOMMAND FIRST SECOND" from the first of the
// fixed program paths that exists: 1 when none exists or it is not
// executable, -1 when it could not be run, else its raw wait status.
int invoke_btrfs_tool(const char* subcommand, const char* first_arg,
                      const char* second_arg);

#endif  // TARNIX_SUPPORT_REMOVETREE_H
