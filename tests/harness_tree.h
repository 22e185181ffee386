// The tree builder: temporary system trees with account files written in
// them, and the standard accounts of the end-to-end runs.
#ifndef TARNIX_TESTS_HARNESS_TREE_H
#define TARNIX_TESTS_HARNESS_TREE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "harness_files.h"

namespace harness {

// The file that the etc/ of every test tree holds, with bytes of that tree
// alone (see new_fixture_marker). A run that reaches the default account
// paths (no --prefix or --root) is executed only once the process that
// will execute it has found, at /etc, the marker of the tree it was given
// (see harness_namespace.h): whatever went wrong in setting up its
// namespace, it never runs on the host's own /etc.
constexpr const char kFixtureMarker[] = ".tarnix-test-tree";
// Bytes for a new marker, never given to another tree.
std::string new_fixture_marker();

// The names of the six account files in etc/, in the order in which the
// command locks them.
inline constexpr const char* kAccountFiles[] = {"passwd",  "shadow", "group",
                                                "gshadow", "subuid", "subgid"};

// The account files of one tree; nullopt means the file is absent.
struct AccountFiles {
  std::optional<std::string> passwd{};
  std::optional<std::string> shadow{};
  std::optional<std::string> group{};
  std::optional<std::string> gshadow{};
  std::optional<std::string> subuid{};
  std::optional<std::string> subgid{};
  std::optional<std::string> login_defs{};
};

// The standard accounts of the end-to-end runs, for ann (41000) and bob
// (41001): ann is in three groups of /etc/group (twice in one list), member
// and administrator in gshadow, owns two subuid ranges and one subgid
// range; her private group "ann" has her gid and no other member.
AccountFiles standard_accounts();
constexpr unsigned int kAnnUid = 41000;
constexpr unsigned int kBobUid = 41001;

// A temporary directory tree, removed (with everything in it) when the
// object goes away. Relative paths are taken below the root; a leading "/"
// is allowed and means the same ("etc/passwd" == "/etc/passwd"). Once the
// tree has an etc/ directory made through it, that holds the tree's marker
// (kFixtureMarker), which snapshot() leaves out.
class TempTree {
 public:
  TempTree();  // under $TMPDIR (or /tmp), mode 0755
  ~TempTree() = default;
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return dir_.path(); }
  // The path of `rel` in the tree; path() is the root.
  std::string path(const std::string& rel = "") const;

  bool write(const std::string& rel, const std::string& bytes,
             mode_t mode = 0644, uid_t uid = 0, gid_t gid = 0) const;
  bool mkdir(const std::string& rel, mode_t mode = 0755, uid_t uid = 0,
             gid_t gid = 0) const;
  bool symlink(const std::string& target, const std::string& rel) const;
  std::optional<std::string> read(const std::string& rel) const;
  bool exists(const std::string& rel) const;
  // lstat of the path; st_mode 0 when it does not exist.
  struct stat stat(const std::string& rel) const;

  // Writes each present file of `files` into etc/ (passwd, group, subuid,
  // subgid, login.defs with 0644; shadow and gshadow with 0640).
  void write_accounts(const AccountFiles& files) const;

  // Regular files of a directory of the tree (default etc/), name -> bytes.
  std::map<std::string, std::string> snapshot(
      const std::string& rel_dir = "etc") const;
  // Names in a directory of the tree that a finished run must not leave:
  // lock files ("*.lock", except the system lock ".pwd.lock"), new files
  // ("*+") and locking temporaries ("NAME.<digits>").
  std::vector<std::string> leftovers(const std::string& rel_dir = "etc") const;

  // The bytes of the tree's marker.
  const std::string& marker() const { return marker_; }

 private:
  // Writes the marker into etc/ after a change below `rel` when etc/ is a
  // directory that lacks it.
  void mark_etc(const std::string& rel) const;

  TempDir dir_{"tarnix-e2e"};
  std::string marker_ = new_fixture_marker();
};

}  // namespace harness

#endif  // TARNIX_TESTS_HARNESS_TREE_H
