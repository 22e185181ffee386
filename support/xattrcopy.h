// Copying the extended attributes of one open file onto another: its
// access ACL, its security label and the names of every other namespace
// it carries, so that a file written anew in place of an old one keeps
// the old one's access rules.
#ifndef TARNIX_SUPPORT_XATTRCOPY_H
#define TARNIX_SUPPORT_XATTRCOPY_H

#include <sys/types.h>

// Gives the file open as `to` the extended attributes of the file open as
// `from`, read through the descriptor, so that no name is looked up again.
// Call it once `to` has its owner and `mode`: an ACL sets the group bits
// from its mask, and when it leaves `to` with other bits than `mode`, the
// mode is set again (which narrows the ACL's mask to it).
//
// - A file system without extended attributes (`from` cannot list them,
//   ENOTSUP) and a file without any leave `to` as it is.
// - The `system.` names (the access ACL, or the ACL of another model that
//   a file system keeps there) and the `security.` names (the labels) must
//   arrive: a failure to copy one fails the copy.
// - A name of any other namespace (`user.`, `trusted.`) that the kernel or
//   the file system refuses for that name alone (EPERM, ENOTSUP) is left
//   out; any other failure fails the copy.
// - Never copied: a default ACL, which only a directory can carry, and the
//   integrity names `security.ima` and `security.evm`, which describe the
//   old file's bytes and inode and which the kernel keeps for the new file
//   itself.
//
// 0 on success, -1 with errno of the failing call; `to` may then hold some
// of the attributes.
int copy_xattrs(int from, int to, mode_t mode);

#endif  // TARNIX_SUPPORT_XATTRCOPY_H
