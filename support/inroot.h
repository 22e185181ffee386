// Opening paths of a tree as the tree sees itself: a tree given to
// --prefix is a disk image, a container's root or a machine being rescued,
// and once booted or entered with chroot it resolves its own paths with
// itself as the root. Absolute symbolic links and ".." resolve inside it,
// ".." at its top stays at the top, and nothing resolves outside it.
#ifndef TARNIX_SUPPORT_INROOT_H
#define TARNIX_SUPPORT_INROOT_H

#include <sys/types.h>

// The most symbolic links one resolution follows before it fails with
// ELOOP, as the kernel's own limit.
constexpr int kMaxLinksFollowed = 40;

// Opens `path` in the tree whose top is open on `top_fd`, with the top as
// its root: an absolute path, an absolute link and ".." at the top resolve
// from the top, a relative link from the directory that holds it;
// O_NOFOLLOW refuses a link at the last component with ELOOP, as openat
// does. A magic link (those of /proc) is refused with ELOOP by openat2; the
// walk resolves its text inside the tree like any other link's, which
// leads nowhere else either. A negative `top_fd` is the negated error that
// kept the top from being opened: every open then fails with it. Uses
// openat2 with RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS; where the kernel
// has no openat2, the walk below, which gives the same answers. `flags` and
// `mode` as for openat; O_CLOEXEC is always added. The descriptor, or -1
// with errno.
int open_in_root(int top_fd, const char* path, int flags, mode_t mode);

// The walk that stands in for openat2: it holds a descriptor for each
// directory on its way, opens one component at a time without following a
// link, resolves each link it meets itself (at most kMaxLinksFollowed,
// then ELOOP), and goes up by dropping back to a descriptor it holds,
// never by opening "..". Exposed so that it is tested on kernels that have
// openat2.
int open_in_root_by_walk(int top_fd, const char* path, int flags, mode_t mode);

#endif  // TARNIX_SUPPORT_INROOT_H
