// Loop-mounted btrfs images, for the tests of homes that are subvolumes:
// whether this host can have one, the image, its mount in a child's
// private mount namespace, and subvolumes made and deleted by the btrfs
// program.
#ifndef TARNIX_TESTS_HARNESS_BTRFS_H
#define TARNIX_TESTS_HARNESS_BTRFS_H

#include <gtest/gtest.h>

#include <string>

namespace harness {

// The paths at which a btrfs program may be installed.
inline constexpr const char* kBtrfsPrograms[] = {
    "/sbin/btrfs", "/bin/btrfs", "/usr/sbin/btrfs", "/usr/bin/btrfs"};

// Empty when this host has mkfs.btrfs and loop devices; else why not. Only
// root can then loop-mount an image.
std::string btrfs_images_refused();

// Makes `path` a file of `mib` MiB (mode 0600) holding a fresh btrfs file
// system; false when mkfs.btrfs fails on it (a test then skips), or when
// the file cannot be made, which is also a test failure.
bool make_btrfs_image(const std::string& path, int mib = 128);

// In a child with a private mount namespace: mounts the image at
// `mount_point` through a loop device, which detaches itself once the
// mount is gone (at the latest when the child ends). False when the host
// refuses.
bool mount_btrfs_image(const std::string& image,
                       const std::string& mount_point);

// btrfs subvolume create, or delete, of `path` through the btrfs program
// found on PATH, its output dropped; true when it succeeded.
bool create_btrfs_subvolume(const std::string& path);
bool delete_btrfs_subvolume(const std::string& path);

}  // namespace harness

// Skips the running test, with the reason, unless this host can make and
// loop-mount a btrfs image (see btrfs_images_refused); after
// SKIP_UNLESS_ROOT.
#define SKIP_UNLESS_BTRFS_IMAGES()                                 \
  do {                                                             \
    std::string btrfs_refusal = ::harness::btrfs_images_refused(); \
    if (!btrfs_refusal.empty()) GTEST_SKIP() << btrfs_refusal;     \
  } while (0)

#endif  // TARNIX_TESTS_HARNESS_BTRFS_H
