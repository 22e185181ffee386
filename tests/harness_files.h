// Files and directories of the tests: whole-file reads and writes, directory
// creation, the immutable attribute, tree removal, and TempDir, the one
// temporary directory class of the tests (TempTree in harness_tree.h builds
// on it).
#ifndef TARNIX_TESTS_HARNESS_FILES_H
#define TARNIX_TESTS_HARNESS_FILES_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace harness {

// "what: <the system's text for err>".
std::string errno_text(const std::string& what, int err);

// The whole content of `path`, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path);
// Creates or replaces `path` with exactly `bytes`, then sets mode and owner.
// Parent directories are created (0755, root). A symbolic link at `path` is
// not followed. Without root the default owner root:root leaves the
// caller's own ids in place. Returns false and records a test failure when
// something fails.
bool write_file(const std::string& path, const std::string& bytes,
                mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0);
// Creates `path` and its missing parents (the parents with 0755), then
// sets the mode and owner of `path`; a failure is a test failure.
bool make_dirs(const std::string& path, mode_t mode = 0755, uid_t uid = 0,
               gid_t gid = 0);
// lstat succeeds.
bool path_exists(const std::string& path);
// The names in a directory in the order readdir gives them, without "."
// and ".."; empty when it cannot be read.
std::vector<std::string> entries_of(const std::string& path);
// The nodes that a file system may hold where a regular file is expected:
// a FIFO, and character devices with /dev/null's and /dev/zero's numbers,
// for mknod with `type` and `device`.
struct SpecialNode {
  const char* what;
  mode_t type;
  dev_t device;
};
extern const SpecialNode kSpecialNodes[3];
// Sets or clears the immutable attribute of a file (root only, and only on
// file systems that have it). Returns false when that is not possible.
bool set_immutable(const std::string& path, bool on);
// Removes a tree without following symbolic links. Each directory is made
// searchable (0700) before it is read, and the immutable attribute is
// cleared, so that a 0000 directory or an immutable file that a test left
// is removed too.
void remove_tree(const std::string& path);

// The lines of `text` in order, without their newlines; a last line
// without one is a line too.
std::vector<std::string> lines_of(const std::string& text);

// Descriptor helpers: write all of `size` bytes (retrying on EINTR), read
// until end of file, and close a descriptor that is open (setting it to -1).
bool write_all_fd(int fd, const char* data, size_t size);
std::string read_to_end(int fd);
void close_if_open(int& fd);

// A fresh directory under $TMPDIR (or /tmp) named STEM.XXXXXX, mode 0700,
// removed with everything in it by remove_tree when the object goes away.
// A failure to make it is a test failure, and path() is then empty.
class TempDir {
 public:
  explicit TempDir(const std::string& stem = "tarnix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `rel` inside the directory; file() is the same.
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }
  std::string file(const std::string& rel) const { return *this / rel; }

 private:
  std::string path_;
};

}  // namespace harness

#endif  // TARNIX_TESTS_HARNESS_FILES_H
