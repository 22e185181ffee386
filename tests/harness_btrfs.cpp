// Loop-mounted btrfs images; see harness_btrfs.h.
#include "harness_btrfs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "harness_files.h"

namespace harness {

namespace {

// The shell runs `command` with the system directories on PATH, its
// output dropped; true when it exits 0.
bool run_quietly(const std::string& command) {
  // The assignment before the command sets PATH for that command only. The text reaches the shell
  // as it stands, so callers quote their paths.
  const std::string line =
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin " + command + " >/dev/null 2>&1";
  // A wait status of 0 means a normal exit with code 0; a signal, or -1 when no child could be
  // started, counts as failure.
  return system(line.c_str()) == 0;
}

}  // namespace

// Returns the reason images cannot be used, or an empty string when neither check objects.
std::string btrfs_images_refused() {
  if (access("/usr/sbin/mkfs.btrfs", X_OK) != 0 &&
      access("/sbin/mkfs.btrfs", X_OK) != 0) {
    return "mkfs.btrfs is not installed";
  }
  if (access("/dev/loop-control", F_OK) != 0) {
    return "no loop devices on this host";
  }
  return std::string();
}

bool make_btrfs_image(const std::string& path, int mib) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The size is cast before the shift so that 2048 MiB or more does not overflow int; 256 gives
  // 268435456 bytes. ftruncate is skipped when open failed, hence the descriptor test before
  // close.
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib) << 20) != 0) {
    ADD_FAILURE() << errno_text("the image file " + path, errno);
    if (fd >= 0) close(fd);
    return false;
  }
  close(fd);
  // Unlike the file errors above, a failing mkfs adds no test failure; the caller sees only false.
  return run_quietly("mkfs.btrfs -q -f '" + path + "'");
}

bool mount_btrfs_image(const std::string& image,
                       const std::string& mount_point) {
  return run_quietly("mount -o loop '" + image + "' '" + mount_point + "'");
}

bool create_btrfs_subvolume(const std::string& path) {
  return run_quietly("btrfs subvolume create '" + path + "'");
}

bool delete_btrfs_subvolume(const std::string& path) {
  return run_quietly("btrfs subvolume delete '" + path + "'");
}

}  // namespace harness
