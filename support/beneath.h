// Opening paths beneath a directory that someone else may control: a tree
// given to --prefix, or a home directory whose parents an ordinary user
// owns. Whatever links and ".." components such a tree holds, a path opened
// here never resolves to anything outside its top.
#ifndef TARNIX_SUPPORT_BENEATH_H
#define TARNIX_SUPPORT_BENEATH_H

#include <stddef.h>
#include <sys/types.h>

// Opens `path` beneath the directory `top_fd` and never outside it. The
// path is taken relative to the top (leading slashes are ignored);
// symbolic links that stay beneath the top are followed, except the last
// component's with O_NOFOLLOW; "..", an absolute link or a magic link
// that would leave it fails with EXDEV (ELOOP for a magic link). Uses
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; where the kernel
// has no openat2, walks the components with O_NOFOLLOW and refuses every
// symbolic link and "..". `flags` and `mode` as for openat; O_CLOEXEC is
// always added. The descriptor, or -1 with errno.
int open_beneath(int top_fd, const char* path, int flags, mode_t mode);

// Opens the directory that holds the last component of `path` beneath
// `top_fd` (as open_beneath, O_RDONLY | O_DIRECTORY) and sets *last to
// that component inside `path` (trailing slashes are not part of it). A
// path whose last component is empty, "." or ".." fails with EINVAL.
int open_parent_beneath(int top_fd, const char* path, const char** last,
                        size_t* last_length);

// Opens `path`, whose first `top_length` bytes name the top of a tree (a
// prefix directory, opened as given, following links): the rest of the
// path is opened beneath that top, as open_beneath does, with `flags`.
// With a `top_length` of 0 the whole path is opened as the system resolves
// it. O_CLOEXEC is always added. The descriptor, or -1 with errno.
int open_path_beneath(const char* path, size_t top_length, int flags);

// The walk that stands in for openat2 on kernels without it; exposed so
// that it is tested on kernels that have openat2.
int open_beneath_by_walk(int top_fd, const char* path, int flags, mode_t mode);

#endif  // TARNIX_SUPPORT_BENEATH_H
