#include "support/removetree.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::entries_of;
using harness::in_child;
using harness::path_exists;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

bool make_dir(const std::string& path, mode_t mode = 0755) {
  return mkdir(path.c_str(), mode) == 0;
}

// An outside directory whose content must survive every removal.
class OutsideDir {
 public:
  explicit OutsideDir(const std::string& path, int files = 5) : path_(path) {
    make_dir(path_);
    make_dir(path_ + "/nested");
    for (int i = 0; i < files; ++i) {
      write_file(path_ + "/file" + std::to_string(i),
                 "keep " + std::to_string(i));
    }
    write_file(path_ + "/nested/deep", "deep");
    files_ = files;
  }
  // Empty when intact, else what is missing or changed.
  std::string damage() const {
    std::string report;
    for (int i = 0; i < files_; ++i) {
      std::string name = path_ + "/file" + std::to_string(i);
      if (read_file(name) != "keep " + std::to_string(i)) report += name + " ";
    }
    if (read_file(path_ + "/nested/deep") != "deep") report += "nested/deep";
    return report;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int files_ = 0;
};

TEST(RemoveTreeTest, EmptyDirectory) {
  TempDir scratch;
  const std::string dir = scratch / "empty";
  for (bool remove_root : {true, false}) {
    ASSERT_TRUE(make_dir(dir) || remove_root == false);
    EXPECT_EQ(0, remove_dir_tree(dir.c_str(), remove_root)) << remove_root;
    EXPECT_EQ(!remove_root, path_exists(dir)) << remove_root;
  }
}

TEST(RemoveTreeTest, TrailingSlashesNameTheDirectoryItself) {
  TempDir scratch;
  const std::string dir = scratch / "home";
  for (const char* suffix : {"/", "//", "/.", "/./"}) {
    ASSERT_TRUE(make_dir(dir));
    ASSERT_TRUE(write_file(dir + "/f", "x"));
    EXPECT_EQ(0, remove_dir_tree((dir + suffix).c_str(), true)) << suffix;
    EXPECT_FALSE(path_exists(dir)) << suffix;
  }
}

TEST(RemoveTreeTest, RemovesEverythingBelowWithoutFollowingLinks) {
  TempDir scratch;
  OutsideDir outside(scratch / "outside");
  const std::string top = scratch / "home";
  ASSERT_TRUE(make_dir(top));
  ASSERT_TRUE(make_dir(top + "/a"));
  ASSERT_TRUE(make_dir(top + "/a/b"));
  ASSERT_TRUE(make_dir(top + "/a/b/c", 0700));
  ASSERT_TRUE(make_dir(top + "/empty"));
  ASSERT_TRUE(write_file(top + "/.profile", "x"));
  ASSERT_TRUE(write_file(top + "/a/b/c/file", "x", 0400));
  ASSERT_TRUE(write_file(top + "/a/b/file", ""));
  ASSERT_EQ(0, mkfifo((top + "/a/fifo").c_str(), 0600));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (top + "/to-dir").c_str()));
  ASSERT_EQ(0, symlink((outside.path() + "/file0").c_str(),
                       (top + "/a/to-file").c_str()));
  ASSERT_EQ(0, symlink("/nonexistent/target", (top + "/dangling").c_str()));
  ASSERT_EQ(0, symlink("..", (top + "/a/b/up").c_str()));
  ASSERT_EQ(0,
            link((outside.path() + "/file1").c_str(), (top + "/hard").c_str()));

  EXPECT_EQ(0, remove_dir_tree(top.c_str(), true));
  EXPECT_FALSE(path_exists(top));
  EXPECT_EQ("", outside.damage());
}

TEST(RemoveTreeTest, KeepsTheRootWhenAsked) {
  TempDir scratch;
  const std::string top = scratch / "home";
  ASSERT_TRUE(make_dir(top, 0711));
  ASSERT_TRUE(make_dir(top + "/sub"));
  ASSERT_TRUE(write_file(top + "/sub/f", "x"));
  ASSERT_TRUE(write_file(top + "/g", "x"));
  EXPECT_EQ(0, remove_dir_tree(top.c_str(), false));
  EXPECT_TRUE(entries_of(top).empty());
  struct stat status;
  ASSERT_EQ(0, stat(top.c_str(), &status));
  EXPECT_EQ(0711u, status.st_mode & 07777);
}

TEST(RemoveTreeTest, TopMustBeARealDirectory) {
  TempDir scratch;
  OutsideDir outside(scratch / "outside");
  ASSERT_TRUE(write_file(scratch / "file", "x"));
  ASSERT_EQ(0, symlink(outside.path().c_str(), (scratch / "link").c_str()));
  struct Case {
    std::string path;
    int error;
  };
  const Case kCases[] = {
      {scratch / "file", ENOTDIR},
      {scratch / "missing", ENOENT},
      {scratch / "file/below", ENOTDIR},
      {scratch / "link", ENOTDIR},   // a link is not followed
      {scratch / "link/", ENOTDIR},  // nor through a trailing slash
      {scratch / "link//./", ENOTDIR},
  };
  for (const Case& c : kCases) {
    for (bool remove_root : {true, false}) {
      errno = 0;
      EXPECT_EQ(-1, remove_dir_tree(c.path.c_str(), remove_root)) << c.path;
      EXPECT_EQ(c.error, errno) << c.path;
    }
  }
  EXPECT_EQ("x", read_file(scratch / "file"));
  EXPECT_TRUE(path_exists(scratch / "link"));
  EXPECT_EQ("", outside.damage());
}

TEST(RemoveTreeTest, StopsAtTheFirstEntryThatCannotBeRemoved) {
  // Root may remove anything, so the removal runs as an unprivileged user
  // when the test runs as root; "stuck" is a directory that user cannot
  // change.
  TempDir scratch;
  const bool drop = harness::is_root();
  const uid_t user = drop ? 65534 : geteuid();
  const std::string top = scratch / "home";
  ASSERT_EQ(0, chmod(scratch.path().c_str(), 0755));
  ASSERT_TRUE(make_dir(top));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(write_file(top + "/f" + std::to_string(i), "x"));
  }
  ASSERT_TRUE(make_dir(top + "/stuck"));
  ASSERT_TRUE(make_dir(top + "/stuck/inner"));
  ASSERT_TRUE(write_file(top + "/stuck/inner/file", "x"));
  if (drop) {
    for (const std::string& path : entries_of(top)) {
      if (path != "stuck") {
        ASSERT_EQ(0, lchown((top + "/" + path).c_str(), user, user));
      }
    }
    ASSERT_EQ(0, lchown(top.c_str(), user, user));
    // inner belongs to the user, but stuck (root's, 0755) cannot lose it.
    ASSERT_EQ(0, chown((top + "/stuck/inner").c_str(), user, user));
    ASSERT_EQ(0, chown((top + "/stuck/inner/file").c_str(), user, user));
  } else {
    ASSERT_EQ(0, chmod((top + "/stuck").c_str(), 0555));
  }
  const std::vector<std::string> order = entries_of(top);

  int status = in_child([&] {
    if (drop) {
      ASSERT_TRUE(setgid(user) == 0 && setuid(user) == 0) << "cannot drop";
    }
    errno = 0;
    int result = remove_dir_tree(top.c_str(), true);
    int error = errno;
    EXPECT_EQ(-1, result);
    EXPECT_EQ(EACCES, error);
  });
  if (!drop) chmod((top + "/stuck").c_str(), 0755);
  EXPECT_EQ(0, status);

  // Everything ahead of "stuck" in directory order is gone, the rest stays;
  // inside stuck the file below inner went, inner itself could not.
  bool before = true;
  for (const std::string& name : order) {
    if (name == "stuck") {
      before = false;
      EXPECT_TRUE(path_exists(top + "/stuck/inner"));
      EXPECT_FALSE(path_exists(top + "/stuck/inner/file"));
      continue;
    }
    EXPECT_EQ(!before, path_exists(top + "/" + name)) << name;
  }
  EXPECT_TRUE(path_exists(top));
}

// A kept directory, at the top or at any depth, is neither entered nor
// removed, and the directories that lead to it stay; everything else goes
// and the call fails with EBUSY.
TEST(RemoveTreeTest, KeptDirectoriesStayWithWhatLeadsToThem) {
  const char* const kKeptAt[] = {"", "kept", "a/b/kept"};
  for (const char* kept_at : kKeptAt) {
    for (bool remove_root : {true, false}) {
      TempDir scratch;
      const std::string top = scratch / "home";
      ASSERT_TRUE(make_dir(top));
      ASSERT_TRUE(write_file(top + "/f", "x"));
      for (const char* dir : {"/a", "/a/b", "/c", "/kept", "/a/b/kept"}) {
        ASSERT_TRUE(make_dir(top + dir));
        ASSERT_TRUE(write_file(top + dir + "/f", "x"));
      }
      const std::string kept_path = top + "/" + kept_at;
      struct stat status;
      ASSERT_EQ(0, stat(kept_path.c_str(), &status));
      const dir_identity list[] = {{1, 1}, {status.st_dev, status.st_ino}};
      const kept_directories kept = {list, 2};
      errno = 0;
      EXPECT_EQ(-1, remove_dir_tree(top.c_str(), remove_root, &kept))
          << kept_at;
      EXPECT_EQ(EBUSY, errno) << kept_at;
      EXPECT_TRUE(path_exists(kept_path + "/f")) << kept_at;
      EXPECT_TRUE(path_exists(top)) << kept_at;
      if (kept_at[0] == '\0') {
        EXPECT_TRUE(path_exists(top + "/a/b/kept/f"));
        continue;
      }
      // What remains is the kept directory and the way to it.
      std::set<std::string> left;
      for (const char* path :
           {"a", "a/b", "c", "kept", "a/b/kept", "a/f", "a/b/f", "c/f", "f"}) {
        if (path_exists(top + "/" + path)) left.insert(path);
      }
      std::set<std::string> expected = {kept_at};
      if (std::string(kept_at) == "a/b/kept") expected.insert({"a", "a/b"});
      EXPECT_EQ(expected, left) << kept_at;
    }
  }
}

TEST(RemoveTreeTest, NeverLeavesTheTreeWhileLinksAreSwappedIn) {
  // Another process keeps replacing directories of the tree by symbolic
  // links to an outside directory while the removal runs. Not one outside
  // file may be touched, however the removal itself ends.
  TempDir scratch;
  OutsideDir outside(scratch / "outside", 30);
  const std::string top = scratch / "home";
  const auto deadline = time(nullptr) + 4;
  int runs = 0;
  int completed = 0;
  for (; runs < 300 && time(nullptr) < deadline; ++runs) {
    ASSERT_TRUE(make_dir(top));
    for (const char* dir : {"/victim", "/victim/inner", "/victim/inner/deep"}) {
      ASSERT_TRUE(make_dir(top + dir));
      for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(write_file(top + dir + "/file" + std::to_string(i), "x"));
      }
    }
    pid_t swapper = fork();
    ASSERT_NE(-1, swapper);
    if (swapper == 0) {
      const std::string victim = top + "/victim";
      const std::string hold = top + "/.hold";
      const std::string inner = top + "/victim/inner";
      const std::string inner_hold = top + "/victim/.hold";
      // A step may fail while the removal holds or has removed a name;
      // the next round tries again.
      for (;;) {
        rename(inner.c_str(), inner_hold.c_str());
        (void)!symlink(outside.path().c_str(), inner.c_str());
        rename(victim.c_str(), hold.c_str());
        (void)!symlink(outside.path().c_str(), victim.c_str());
        sched_yield();
        unlink(victim.c_str());
        rename(hold.c_str(), victim.c_str());
        unlink(inner.c_str());
        rename(inner_hold.c_str(), inner.c_str());
      }
    }
    int rc = remove_dir_tree(top.c_str(), true);
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    completed += rc == 0;
    ASSERT_EQ("", outside.damage()) << "after run " << runs;
    // Clear what the race left, without following links.
    if (path_exists(top)) {
      harness::remove_tree(top);
    }
  }
  EXPECT_GT(runs, 10);
  RecordProperty("runs", runs);
  RecordProperty("completed", completed);
}

// ---------------------------------------------------------------------------
// Subvolumes.

bool on_btrfs(const std::string& path) {
  struct statfs status;
  return statfs(path.c_str(), &status) == 0 &&
         static_cast<unsigned long>(status.f_type) == BTRFS_SUPER_MAGIC;
}

TEST(SubvolumeTest, OtherFileSystemsHaveNoSubvolumes) {
  TempDir scratch;
  if (on_btrfs(scratch.path())) {
    GTEST_SKIP() << "the temporary directory is itself on btrfs";
  }
  ASSERT_TRUE(write_file(scratch / "file", "x"));
  EXPECT_EQ(0, path_is_subvolume(scratch.path().c_str()));
  EXPECT_EQ(0, path_is_subvolume((scratch / "file").c_str()));
  EXPECT_EQ(0, path_is_subvolume("/proc"));
  EXPECT_EQ(-1, path_is_subvolume((scratch / "missing").c_str()));
  EXPECT_EQ(-1, path_is_subvolume((scratch / "file/below").c_str()));
  int fd = open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(-1, fd);
  uint64_t id = 7;
  errno = 0;
  EXPECT_EQ(-1, subvolume_id(fd, &id));
  EXPECT_EQ(ENOTTY, errno);
  EXPECT_EQ(7u, id);
  close(fd);
}

// A directory to hand the subvolume calls, or -1.
int open_dir(const std::string& path) {
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// In the calling child, inside its private mount namespace: puts `bytes`
// with `mode` in front of every place the btrfs program is looked for.
// /usr/sbin becomes a tmpfs holding the stand-in (it also keeps the
// recorder's log); every other existing candidate gets the stand-in bound
// over it.
bool replace_btrfs_program(const std::string& bytes, mode_t mode) {
  if (mount("tmpfs", "/usr/sbin", "tmpfs", 0, "mode=0755,size=64m") != 0) {
    return false;
  }
  if (!write_file("/usr/sbin/btrfs", bytes, mode)) return false;
  struct stat stand_in;
  if (stat("/usr/sbin/btrfs", &stand_in) != 0) return false;
  for (const char* path : harness::kBtrfsPrograms) {
    struct stat status;
    if (stat(path, &status) != 0) continue;
    if (status.st_dev == stand_in.st_dev && status.st_ino == stand_in.st_ino) {
      continue;
    }
    if (mount("/usr/sbin/btrfs", path, nullptr, MS_BIND, nullptr) != 0) {
      return false;
    }
  }
  return true;
}

TEST(SubvolumeTest, BtrfsProgramArgumentsAndWaitStatus) {
  SKIP_UNLESS_ROOT("private mount namespace with a stand-in btrfs program");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  auto recorder = read_file(std::string(TOOLS_DIR) + "/support_recorder");
  ASSERT_TRUE(recorder.has_value());
  struct Case {
    std::string outcome;
    int result;
  };
  const Case kCases[] = {
      {"", 0}, {"exit 1", 256}, {"exit 3", 3 << 8}, {"signal 15", 15}};
  for (const Case& c : kCases) {
    TempDir results;
    const std::string log = results / "calls";
    setenv("SUPPORT_TEST_MARK", "inherited", 1);
    int status = in_child([&] {
      ASSERT_TRUE(harness::private_mount_namespace());
      ASSERT_TRUE(replace_btrfs_program(*recorder, 0755));
      if (!c.outcome.empty()) write_file("/usr/sbin/btrfs.outcome", c.outcome);
      int dir_fd = open_dir("/usr/sbin");
      int rc = delete_subvolume(dir_fd, 257);
      close(dir_fd);
      write_file(log, read_file("/usr/sbin/support-calls.log").value_or(""));
      EXPECT_EQ(c.result, rc) << c.outcome;
    });
    unsetenv("SUPPORT_TEST_MARK");
    EXPECT_EQ(0, status) << c.outcome;
    std::string calls = read_file(log).value_or("");
    EXPECT_EQ(0u, calls.find("call\narg=btrfs\narg=subvolume\narg=delete\n"
                             "arg=-C\narg=--subvolid\narg=257\narg=.\nenv="))
        << calls;
    EXPECT_NE(std::string::npos,
              calls.find("\nenv=SUPPORT_TEST_MARK=inherited\n"))
        << calls;
  }
}

TEST(SubvolumeTest, UnexecutableBtrfsProgramFailsWithOne) {
  SKIP_UNLESS_ROOT("private mount namespace hiding the btrfs program");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  int status = in_child([] {
    ASSERT_TRUE(harness::private_mount_namespace());
    ASSERT_TRUE(replace_btrfs_program("", 0644));
    int dir_fd = open_dir("/usr/sbin");
    EXPECT_EQ(1, delete_subvolume(dir_fd, 257));
    close(dir_fd);
  });
  EXPECT_EQ(0, status);
}

// Something mounted inside the tree, at any depth, is never entered: the
// mounted files stay, with the directories that lead to them, the rest of
// the tree goes, and the call fails with EXDEV. A top that is itself a
// mount point is emptied as any other directory.
TEST(RemoveTreeTest, StaysOnTheMountOfTheTop) {
  SKIP_UNLESS_ROOT("bind mounts in a private mount namespace");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  struct Case {
    const char* mount_at;  // below the top; "" mounts nothing there
    bool top_is_mount;     // a tmpfs mounted at the top itself
    int result;            // of remove_dir_tree(top, remove_root)
    int error;
  };
  const Case kCases[] = {
      {"mnt", false, -1, EXDEV},       {"a/mnt", false, -1, EXDEV},
      {"a/b/c/mnt", false, -1, EXDEV}, {"", true, 0, 0},
      {"a/mnt", true, -1, EXDEV},
  };
  for (const Case& c : kCases) {
    for (bool remove_root : {true, false}) {
      TempDir scratch;
      OutsideDir outside(scratch / "outside");
      const std::string top = scratch / "home";
      const std::string mount_at = top + "/" + c.mount_at;
      const std::string what = std::string(c.mount_at) + " top mount " +
                               std::to_string(c.top_is_mount) +
                               " remove_root " + std::to_string(remove_root);
      int status = in_child([&] {
        ASSERT_TRUE(harness::private_mount_namespace());
        ASSERT_TRUE(make_dir(top));
        if (c.top_is_mount) {
          ASSERT_EQ(0, mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1m"));
        }
        for (const char* dir : {"/a", "/a/b", "/a/b/c"}) {
          ASSERT_TRUE(make_dir(top + dir) && write_file(top + dir + "/f", "x"));
        }
        if (c.mount_at[0] != '\0') {
          ASSERT_TRUE(make_dir(mount_at));
          ASSERT_EQ(0, mount(outside.path().c_str(), mount_at.c_str(), nullptr,
                             MS_BIND, nullptr));
        }
        errno = 0;
        int rc = remove_dir_tree(top.c_str(), remove_root);
        int error = errno;
        // A top that is a mount point cannot go itself, even when empty.
        int expected = c.result;
        int expected_error = c.error;
        if (c.top_is_mount && remove_root && expected == 0) {
          expected = -1;
          expected_error = EBUSY;
        }
        EXPECT_EQ(expected, rc) << what;
        if (rc != 0) {
          EXPECT_EQ(expected_error, error) << what;
        }
        if (c.mount_at[0] != '\0') {
          EXPECT_TRUE(path_exists(mount_at + "/nested/deep")) << what;
        }
        if (c.top_is_mount && expected_error != EXDEV) {
          EXPECT_TRUE(entries_of(top).empty()) << what;
        }
        // The mount point does not stop the removal of the rest.
        EXPECT_FALSE(path_exists(top + "/a/f")) << what;
        EXPECT_FALSE(path_exists(top + "/a/b/c/f")) << what;
      });
      EXPECT_EQ(0, status) << what;
      EXPECT_EQ("", outside.damage()) << c.mount_at;
    }
  }
}

// A small btrfs image, loop-mounted in a private mount namespace of a
// forked child for each use. The mount (and with it the loop device, which
// is set to detach itself) goes away when the child unmounts it or ends.
class BtrfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("loop-mounted btrfs image");
    SKIP_UNLESS_MOUNT_NAMESPACES();
    SKIP_UNLESS_BTRFS_IMAGES();
    image_ = scratch_ / "btrfs.img";
    mount_point_ = scratch_ / "mnt";
    ASSERT_TRUE(make_dir(mount_point_));
    if (!harness::make_btrfs_image(image_)) {
      GTEST_SKIP() << "mkfs.btrfs failed";
    }
  }

  // Runs `body` with the image mounted at mount_point_, in a child; gives
  // the child's report. Sets *skipped when the image cannot be mounted.
  std::string with_mounted(const std::function<std::string()>& body,
                           bool* skipped) {
    const std::string report_path = scratch_ / "report";
    unlink(report_path.c_str());
    constexpr int kCannotMount = 91;
    int status = in_child([&] {
      ASSERT_TRUE(harness::private_mount_namespace());
      if (!harness::mount_btrfs_image(image_, mount_point_)) {
        _exit(kCannotMount);
      }
      std::string report = body();
      write_file(report_path, report);
      umount2(mount_point_.c_str(), MNT_DETACH);
    });
    *skipped = status == kCannotMount;
    if (status != 0) return "child status " + std::to_string(status);
    return read_file(report_path).value_or("no report");
  }

  TempDir scratch_;
  std::string image_;
  std::string mount_point_;
};

std::string create_subvolume(const std::string& path) {
  return harness::create_btrfs_subvolume(path) ? "" : "create failed ";
}

TEST_F(BtrfsTest, PathIsSubvolume) {
  bool skipped = false;
  std::string report = with_mounted(
      [&] {
        const std::string& m = mount_point_;
        std::string r = create_subvolume(m + "/sub");
        make_dir(m + "/plain");
        make_dir(m + "/sub/inside");
        write_file(m + "/file", "x");
        if (symlink((m + "/sub").c_str(), (m + "/link").c_str()) != 0) {
          r += "symlink failed ";
        }
        for (const char* name : {"", "/sub", "/plain", "/sub/inside", "/file",
                                 "/link", "/missing"}) {
          r += std::string(name) + "=" +
               std::to_string(path_is_subvolume((m + name).c_str())) + " ";
        }
        return r;
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "cannot loop-mount a btrfs image here";
  EXPECT_EQ("=1 /sub=1 /plain=0 /sub/inside=0 /file=0 /link=1 /missing=-1 ",
            report);
}

// The id of the subvolume whose root is at `path` (0 when it cannot be
// had), and the directory opened there into *fd.
uint64_t id_of(const std::string& path, int* fd) {
  *fd = open_dir(path);
  uint64_t id = 0;
  if (*fd == -1 || subvolume_id(*fd, &id) != 0) return 0;
  return id;
}

// The subvolume goes by its id, through whatever subvolume root the
// program is started in: renaming its parent and putting another
// subvolume at its old name meanwhile does not change which one goes.
TEST_F(BtrfsTest, DeleteSubvolume) {
  bool skipped = false;
  std::string report = with_mounted(
      [&] {
        const std::string& m = mount_point_;
        std::string r = create_subvolume(m + "/home");
        make_dir(m + "/home/dir");
        write_file(m + "/home/dir/file", "x");
        make_dir(m + "/plain");
        make_dir(m + "/old");
        r += create_subvolume(m + "/old/ann");
        r += create_subvolume(m + "/other");
        r += create_subvolume(m + "/kept");
        int home_fd = -1, ann_fd = -1, other_fd = -1, kept_fd = -1;
        int plain_fd = open_dir(m + "/plain");
        uint64_t home_id = id_of(m + "/home", &home_fd);
        uint64_t ann_id = id_of(m + "/old/ann", &ann_fd);
        uint64_t other_id = id_of(m + "/other", &other_fd);
        uint64_t kept_id = id_of(m + "/kept", &kept_fd);
        uint64_t top_id = 0;
        r += "plain id=" +
             std::to_string(subvolume_id(plain_fd, &top_id) == 0 ? top_id : 0);
        // btrfs prints its own lines; keep them out of the test output.
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        r += " home=" + std::to_string(delete_subvolume(home_fd, home_id));
        r += " exists=" + std::to_string(path_exists(m + "/home"));
        // Its parent renamed, a new subvolume at its old name.
        if (rename((m + "/old").c_str(), (m + "/moved").c_str()) != 0 ||
            !make_dir(m + "/old")) {
          r += " rename failed";
        }
        r += create_subvolume(m + "/old/ann");
        r += " ann=" + std::to_string(delete_subvolume(ann_fd, ann_id));
        r += " moved=" + std::to_string(path_exists(m + "/moved/ann")) +
             " new=" +
             std::to_string(path_is_subvolume((m + "/old/ann").c_str()));
        // Through the root of another subvolume, which stays.
        r += " other=" + std::to_string(delete_subvolume(kept_fd, other_id));
        r += " exists=" + std::to_string(path_exists(m + "/other")) + " kept=" +
             std::to_string(path_is_subvolume((m + "/kept").c_str()));
        // Started in a directory that is no subvolume root: btrfs exits 1,
        // the wait status says 256.
        r += " plain=" + std::to_string(delete_subvolume(plain_fd, kept_id));
        r +=
            " kept=" + std::to_string(path_is_subvolume((m + "/kept").c_str()));
        for (int fd : {home_fd, ann_fd, other_fd, kept_fd, plain_fd}) {
          if (fd != -1) close(fd);
        }
        return r;
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "cannot loop-mount a btrfs image here";
  EXPECT_EQ(
      "plain id=5 home=0 exists=0 ann=0 moved=0 new=1 other=0 exists=0 "
      "kept=1 plain=256 kept=1",
      report);
}

TEST_F(BtrfsTest, SubvolumeStaysWithoutTheBtrfsProgram) {
  bool skipped = false;
  std::string report = with_mounted(
      [&] {
        const std::string& m = mount_point_;
        std::string r = create_subvolume(m + "/home");
        int fd = -1;
        uint64_t id = id_of(m + "/home", &fd);
        if (!replace_btrfs_program("", 0644)) return std::string("no hiding");
        r += "rc=" + std::to_string(delete_subvolume(fd, id));
        r += " subvolume=" +
             std::to_string(path_is_subvolume((m + "/home").c_str()));
        close(fd);
        return r;
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "cannot loop-mount a btrfs image here";
  EXPECT_EQ("rc=1 subvolume=1", report);
}

// A subvolume nested in the tree has a device number of its own but is
// no mount: it is removed with the rest.
TEST_F(BtrfsTest, NestedSubvolumeIsRemovedWithTheTree) {
  bool skipped = false;
  std::string report = with_mounted(
      [&] {
        const std::string& m = mount_point_;
        make_dir(m + "/home");
        std::string r = create_subvolume(m + "/home/sub");
        make_dir(m + "/home/sub/dir");
        write_file(m + "/home/sub/dir/file", "x");
        r += "rc=" +
             std::to_string(remove_dir_tree((m + "/home").c_str(), true));
        r += " exists=" + std::to_string(path_exists(m + "/home"));
        return r;
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "cannot loop-mount a btrfs image here";
  EXPECT_EQ("rc=0 exists=0", report);
}

TEST_F(BtrfsTest, PlainDirectoryOnBtrfsIsRemovedAsATree) {
  bool skipped = false;
  std::string report = with_mounted(
      [&] {
        const std::string& m = mount_point_;
        make_dir(m + "/home");
        make_dir(m + "/home/sub");
        write_file(m + "/home/sub/file", "x");
        std::string r =
            "subvolume=" +
            std::to_string(path_is_subvolume((m + "/home").c_str()));
        r += " rc=" +
             std::to_string(remove_dir_tree((m + "/home").c_str(), true));
        r += " exists=" + std::to_string(path_exists(m + "/home"));
        return r;
      },
      &skipped);
  if (skipped) GTEST_SKIP() << "cannot loop-mount a btrfs image here";
  EXPECT_EQ("subvolume=0 rc=0 exists=0", report);
}

}  // namespace
