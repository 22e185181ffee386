#include "support/beneath.h"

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

// top/etc/passwd, top/etc/shadow (0600), top/file, and links of each kind:
// one that stays inside, an absolute one, and two that climb out.
class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(harness::write_file(dir_ / "top/etc/passwd", "root\n"));
    ASSERT_TRUE(harness::write_file(dir_ / "top/file", "plain\n"));
    ASSERT_TRUE(harness::write_file(dir_ / "outside", "outside\n"));
    ASSERT_EQ(0, symlink("etc", (dir_ / "top/inlink").c_str()));
    ASSERT_EQ(0, symlink("/", (dir_ / "top/abslink").c_str()));
    ASSERT_EQ(0, symlink("..", (dir_ / "top/uplink").c_str()));
    ASSERT_EQ(0, symlink("../../outside", (dir_ / "top/etc/up").c_str()));
    top_ = open((dir_ / "top").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_, 0);
  }
  void TearDown() override { harness::close_if_open(top_); }

  // Whether `fd` is the file at `path` (same device and inode).
  static bool same_file(int fd, const std::string& path) {
    struct stat opened, named;
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
  }

  TempDir dir_{"beneath-test"};
  int top_ = -1;
};

using Opener = int (*)(int, const char*, int, mode_t);

// What each way of opening gives: 0 for the file named in `lands`, else
// the errno. The walk follows no link at all and no "..".
TEST_F(BeneathTest, PathsThatLeaveTheTopAreRefusedByBothResolvers) {
  struct Case {
    const char* path;
    const char* lands;  // relative to the test directory
    int openat2_error;
    int walk_error;
  };
  const Case kCases[] = {
      {"etc/passwd", "top/etc/passwd", 0, 0},
      {"/etc/passwd", "top/etc/passwd", 0, 0},
      {"//etc//./passwd", "top/etc/passwd", 0, 0},
      {"", "top", 0, 0},
      {"/", "top", 0, 0},
      {"etc/", "top/etc", 0, 0},
      {"inlink/passwd", "top/etc/passwd", 0, ELOOP},
      {"etc/../etc/passwd", "top/etc/passwd", 0, EXDEV},
      {"..", nullptr, EXDEV, EXDEV},
      {"../outside", nullptr, EXDEV, EXDEV},
      {"etc/../../outside", nullptr, EXDEV, EXDEV},
      {"abslink/tmp", nullptr, EXDEV, ELOOP},
      {"uplink/outside", nullptr, EXDEV, ELOOP},
      {"etc/up", nullptr, EXDEV, ELOOP},
      {"file/passwd", nullptr, ENOTDIR, ENOTDIR},
      {"etc/missing", nullptr, ENOENT, ENOENT},
      {"file/", nullptr, ENOTDIR, ENOTDIR},
  };
  const struct {
    const char* name;
    Opener open;
  } kOpeners[] = {{"openat2", open_beneath}, {"walk", open_beneath_by_walk}};
  for (const auto& opener : kOpeners) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(opener.name) + " " + c.path);
      int expected =
          opener.open == open_beneath ? c.openat2_error : c.walk_error;
      errno = 0;
      int fd = opener.open(top_, c.path, O_RDONLY, 0);
      int err = errno;
      if (expected == 0) {
        ASSERT_GE(fd, 0) << strerror(err);
        EXPECT_TRUE(same_file(fd, dir_ / c.lands));
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        close(fd);
      } else {
        EXPECT_EQ(-1, fd);
        EXPECT_EQ(expected, err) << strerror(err);
        if (fd >= 0) close(fd);
      }
    }
  }
}

// A link in the last place is followed unless O_NOFOLLOW is given; a new
// file is made with the mode asked for, beneath the top only.
TEST_F(BeneathTest, LastComponentAndCreation) {
  for (Opener opener : {open_beneath, open_beneath_by_walk}) {
    int fd = opener(top_, "etc/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    struct stat status;
    ASSERT_EQ(0, fstat(fd, &status));
    EXPECT_EQ(0600u, status.st_mode & 07777);
    close(fd);
    ASSERT_EQ(0, unlink((dir_ / "top/etc/new").c_str()));

    EXPECT_EQ(-1, opener(top_, "uplink/new", O_WRONLY | O_CREAT, 0600));
    EXPECT_FALSE(harness::path_exists(dir_ / "new"));
    EXPECT_EQ(-1, opener(top_, "inlink", O_RDONLY | O_NOFOLLOW, 0));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ(-1, opener(top_, "etc/", O_WRONLY | O_CREAT, 0600));
  }
  int fd = open_beneath(top_, "inlink", O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(same_file(fd, dir_ / "top/etc"));
  close(fd);
}

// A magic link of /proc (here /proc/self/root) is refused even where the
// path would otherwise stay beneath the top.
TEST(Beneath, MagicLinksAreRefused) {
  int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  for (Opener opener : {open_beneath, open_beneath_by_walk}) {
    errno = 0;
    EXPECT_EQ(-1, opener(root, "proc/self/root/tmp", O_RDONLY, 0));
    EXPECT_EQ(ELOOP, errno);
  }
  close(root);
}

TEST_F(BeneathTest, ParentOfALastComponent) {
  struct Case {
    const char* path;
    const char* parent;  // relative to the test directory; null: EINVAL
    const char* last;
  };
  const Case kCases[] = {
      {"/etc/passwd", "top/etc", "passwd"},
      {"etc//passwd//", "top/etc", "passwd"},
      {"passwd", "top", "passwd"},
      {"/home", "top", "home"},
      {"", nullptr, nullptr},
      {"/", nullptr, nullptr},
      {"etc/.", nullptr, nullptr},
      {"etc/..", nullptr, nullptr},
      {"..", nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const char* last = nullptr;
    size_t length = 0;
    errno = 0;
    int fd = open_parent_beneath(top_, c.path, &last, &length);
    if (c.parent == nullptr) {
      EXPECT_EQ(-1, fd);
      EXPECT_EQ(EINVAL, errno);
      continue;
    }
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_TRUE(same_file(fd, dir_ / c.parent));
    EXPECT_EQ(c.last, std::string(last, length));
    close(fd);
  }
  const char* last = nullptr;
  size_t length = 0;
  EXPECT_EQ(-1, open_parent_beneath(top_, "uplink/outside", &last, &length));
  EXPECT_EQ(EXDEV, errno);
}

}  // namespace
