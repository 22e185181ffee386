#include "support/inroot.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness_files.h"

namespace {

using harness::TempDir;

using Opener = int (*)(int, const char*, int, mode_t);

// Both ways of resolving, each case run through both: they must agree.
const struct {
  const char* name;
  Opener open;
} kResolvers[] = {{"openat2", open_in_root}, {"walk", open_in_root_by_walk}};

// A tree laid out as a distribution image: etc/login.defs an absolute link
// into etc/static, itself an absolute link into a store; the shadow file
// behind a relative link, the group file behind an absolute one; links that
// climb above the top; links that lead nowhere, to themselves, through a
// file; and a chain of links as long as the limit. Beside the top, a file
// of the same name as one inside it, which no path may reach.
class InRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::write_file(dir_ / "outside", "outside\n"));
    const char* files[] = {"etc/passwd",      "nix/store/x-etc/etc/login.defs",
                           "data/etc/shadow", "var/lib/group",
                           "outside",         "file"};
    for (const char* file : files) {
      ASSERT_TRUE(
          harness::write_file(dir_ / (std::string("top/") + file), "x\n"))
          << file;
    }
    struct {
      const char* target;
      const char* at;
    } links[] = {
        {"/etc/static/login.defs", "etc/login.defs"},
        {"/nix/store/x-etc/etc", "etc/static"},
        {"../data/etc/shadow", "etc/shadow"},
        {"/var/lib/group", "etc/group"},
        {"etc", "etclink"},
        {"/", "abslink"},
        {"..", "uplink"},
        {"../../../outside", "etc/up"},
        {"/../outside", "etc/absup"},
        {"nowhere", "etc/dangling"},
        {"/etc/nowhere/else", "etc/dangling-dir"},
        {"loop", "etc/loop"},
        {"loop-b", "etc/loop-a"},
        {"loop-a", "etc/loop-b"},
        {"../file/x", "etc/through-file"},
        {"etc/", "etcslash"},
        {"../file", "etc/to-file"},
    };
    for (const auto& link : links) {
      ASSERT_EQ(0, symlink(link.target,
                           (dir_ / (std::string("top/") + link.at)).c_str()))
          << link.at;
    }
    // chain0 -> chain1 -> ... -> chain40 -> file: 41 links from chain0,
    // 40 from chain1.
    for (int k = 0; k <= kMaxLinksFollowed; ++k) {
      std::string target = k == kMaxLinksFollowed
                               ? std::string("file")
                               : "chain" + std::to_string(k + 1);
      std::string at = dir_ / ("top/chain" + std::to_string(k));
      ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
    }
    top_ = open((dir_ / "top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_, 0);
  }
  void TearDown() override { harness::close_if_open(top_); }

  // Whether `fd` is the file at `path` (same device and inode).
  static bool same_file(int fd, const std::string& path) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  }

  TempDir dir_{"inroot-test"};
  int top_ = -1;
};

TEST_F(InRootTest, BothResolversSeeTheTreeAsItsOwnRoot) {
  struct Case {
    const char* path;
    int flags;
    const char* lands;  // relative to the test directory; null: fails
    int error;
  };
  const Case kCases[] = {
      {"etc/passwd", O_RDONLY, "top/etc/passwd", 0},
      {"/etc/passwd", O_RDONLY, "top/etc/passwd", 0},
      {"//etc//./passwd", O_RDONLY, "top/etc/passwd", 0},
      {"", O_RDONLY, "top", 0},
      {"/", O_RDONLY, "top", 0},
      {"..", O_RDONLY, "top", 0},
      {"/../..", O_RDONLY, "top", 0},
      {"etc/", O_RDONLY, "top/etc", 0},
      {"etc/..", O_RDONLY, "top", 0},
      {"etc/../etc/passwd", O_RDONLY, "top/etc/passwd", 0},
      {"../outside", O_RDONLY, "top/outside", 0},
      {"etc/../../../outside", O_RDONLY, "top/outside", 0},
      {"etc/login.defs", O_RDONLY, "top/nix/store/x-etc/etc/login.defs", 0},
      {"etc/static/../etc/login.defs", O_RDONLY,
       "top/nix/store/x-etc/etc/login.defs", 0},
      {"etc/shadow", O_RDONLY, "top/data/etc/shadow", 0},
      {"etc/group", O_RDONLY, "top/var/lib/group", 0},
      {"etclink/passwd", O_RDONLY, "top/etc/passwd", 0},
      {"etclink/../file", O_RDONLY, "top/file", 0},
      {"abslink/etc/passwd", O_RDONLY, "top/etc/passwd", 0},
      {"uplink/file", O_RDONLY, "top/file", 0},
      {"etc/up", O_RDONLY, "top/outside", 0},
      {"etc/absup", O_RDONLY, "top/outside", 0},
      {"etcslash/passwd", O_RDONLY, "top/etc/passwd", 0},
      {"etcslash", O_RDONLY, "top/etc", 0},
      {"chain1", O_RDONLY, "top/file", 0},
      {"chain0", O_RDONLY, nullptr, ELOOP},
      {"etc/dangling", O_RDONLY, nullptr, ENOENT},
      {"etc/dangling-dir", O_RDONLY, nullptr, ENOENT},
      {"etc/loop", O_RDONLY, nullptr, ELOOP},
      {"etc/loop-a", O_RDONLY, nullptr, ELOOP},
      {"etc/through-file", O_RDONLY, nullptr, ENOTDIR},
      {"file/", O_RDONLY, nullptr, ENOTDIR},
      {"etc/to-file/", O_RDONLY, nullptr, ENOTDIR},
      {"file/passwd", O_RDONLY, nullptr, ENOTDIR},
      {"etc/missing", O_RDONLY, nullptr, ENOENT},
      {"etc/login.defs", O_RDONLY | O_NOFOLLOW, nullptr, ELOOP},
      {"etc/login.defs", O_PATH | O_NOFOLLOW, "top/etc/login.defs", 0},
      {"etc/static/login.defs", O_RDONLY | O_NOFOLLOW,
       "top/nix/store/x-etc/etc/login.defs", 0},
      {"etclink", O_RDONLY | O_DIRECTORY, "top/etc", 0},
      {"etc/passwd", O_RDONLY | O_DIRECTORY, nullptr, ENOTDIR},
  };
  for (const auto& resolver : kResolvers) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(resolver.name) + " " + c.path +
                   ((c.flags & O_NOFOLLOW) != 0 ? " O_NOFOLLOW" : ""));
      errno = 0;
      int fd = resolver.open(top_, c.path, c.flags, 0);
      int error = errno;
      if (c.lands != nullptr) {
        ASSERT_GE(fd, 0) << strerror(error);
        EXPECT_TRUE(same_file(fd, dir_ / c.lands));
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      } else {
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(c.error, error) << strerror(error);
      }
      if (fd >= 0) close(fd);
    }
  }
}

// A new file is made where the tree would make it: through a dangling
// link, at the link's target inside the tree; never through one when it
// must be new; and with the mode asked for.
TEST_F(InRootTest, CreationStaysInTheTree) {
  for (const auto& resolver : kResolvers) {
    SCOPED_TRACE(resolver.name);
    int fd = resolver.open(top_, "uplink/new", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat status;
    ASSERT_EQ(0, fstat(fd, &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);
    close(fd);
    EXPECT_TRUE(harness::path_exists(dir_ / "top/new"));
    EXPECT_FALSE(harness::path_exists(dir_ / "new"));
    ASSERT_EQ(0, unlink((dir_ / "top/new").c_str()));

    ASSERT_EQ(0, symlink("/made", (dir_ / "top/etc/to-made").c_str()));
    fd = resolver.open(top_, "etc/to-made", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    close(fd);
    EXPECT_TRUE(harness::path_exists(dir_ / "top/made"));
    ASSERT_EQ(0, unlink((dir_ / "top/made").c_str()));

    errno = 0;
    EXPECT_EQ(-1, resolver.open(top_, "etc/to-made",
                                O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_FALSE(harness::path_exists(dir_ / "top/made"));
    ASSERT_EQ(0, unlink((dir_ / "top/etc/to-made").c_str()));

    errno = 0;
    EXPECT_EQ(-1, resolver.open(top_, "etc/", O_WRONLY | O_CREAT, 0600));
    EXPECT_EQ(EISDIR, errno);
  }
}

// A top that could not be opened is carried as its negated error: every
// open fails with it.
TEST(InRoot, ATopThatCouldNotBeOpenedFailsEveryOpen) {
  for (const auto& resolver : kResolvers) {
    errno = 0;
    EXPECT_EQ(-1, resolver.open(-ENOENT, "etc/passwd", O_RDONLY, 0))
        << resolver.name;
    EXPECT_EQ(ENOENT, errno) << resolver.name;
  }
}

// A magic link of /proc (here /proc/self/root) is refused by openat2; the
// walk takes its text ("/") as a link to the top. Neither leaves the top.
TEST(InRoot, MagicLinksNeverLeadOut) {
  TempDir dir("inroot-magic");
  ASSERT_TRUE(harness::write_file(dir / "top/tmp/inside", "x\n"));
  ASSERT_EQ(0, mkdir((dir / "top/proc").c_str(), 0755));
  int top = open((dir / "top").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);
  int root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  errno = 0;
  EXPECT_EQ(-1, open_in_root(root, "proc/self/root/tmp", O_RDONLY, 0));
  EXPECT_EQ(ELOOP, errno);
  close(root);
  // The tree's own proc is empty: nothing to follow there.
  EXPECT_EQ(-1, open_in_root_by_walk(top, "proc/self/root", O_RDONLY, 0));
  EXPECT_EQ(ENOENT, errno);
  close(top);
}

}  // namespace
