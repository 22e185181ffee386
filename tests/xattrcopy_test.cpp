// Copying extended attributes between two open files: what arrives, what
// is never copied, and the mode that an ACL must not widen.
#include "support/xattrcopy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "harness.h"
#include "xattr_testing.h"

namespace {

using namespace xattr_testing;

class CopyXattrs : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("trusted. and security. attributes");
    std::string missing = missing_support(dir.path());
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

  // A file of `mode` with `attributes`, open for reading.
  int source(mode_t mode, const Attributes& attributes) {
    EXPECT_TRUE(harness::write_file(from_path, "old\n", mode));
    EXPECT_TRUE(write_attributes(from_path, attributes));
    return open(from_path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // A new file of `mode`, as the write-back makes it, open for writing.
  int target(mode_t mode) {
    int fd = open(to_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    EXPECT_EQ(0, fchmod(fd, mode));
    return fd;
  }
  mode_t target_mode() const {
    struct stat status {};
    EXPECT_EQ(0, stat(to_path.c_str(), &status));
    return status.st_mode & 07777;
  }

  harness::TempDir dir{"xattr-test"};
  std::string from_path = dir / "from";
  std::string to_path = dir / "to";
};

TEST_F(CopyXattrs, EveryNamespaceArrivesButTheDefaultAclAndIntegrityNames) {
  const Attributes kept = {
      {"user.site", "kept"},
      {"trusted.site", std::string("\0\xff\x01", 3)},
      {"security.selinux", std::string("system_u:object_r:shadow_t:s0\0", 30)},
      {"security.SMACK64", "_"},
      {"system.posix_acl_access", acl_with_reader(0640, 4)}};
  Attributes all = kept;
  // A hash and an HMAC of the old file's bytes and inode.
  all["security.ima"] = std::string("\x04\x04", 2) + std::string(32, 'h');
  all["security.evm"] = "\x02hmac";
  int from = source(0640, all);
  int to = target(0640);

  EXPECT_EQ(0, copy_xattrs(from, to, 0640)) << strerror(errno);
  EXPECT_EQ(kept, read_attributes(to_path));
  EXPECT_EQ(0640u, target_mode());
  close(from);
  close(to);
}

TEST_F(CopyXattrs, AnAclThatWouldWidenTheModeIsNarrowedToIt) {
  // An old file of 0750 whose ACL gives group 4 all rights; the new file
  // is to have 0640, with no execute bit.
  const std::string acl = acl_value({{kUserObj, 7, kNoId},
                                     {kGroupObj, 5, kNoId},
                                     {kGroup, 7, 4},
                                     {kMask, 7, kNoId},
                                     {kOther, 0, kNoId}});
  int from = source(0750, {{"system.posix_acl_access", acl}});
  int to = target(0640);

  EXPECT_EQ(0, copy_xattrs(from, to, 0640)) << strerror(errno);
  EXPECT_EQ(0640u, target_mode());
  // The named entry stays; the mask, the owner's and the others' entries
  // follow the mode, so the group reads and writes but does not execute.
  std::vector<AclEntry> entries =
      acl_entries(read_attributes(to_path)["system.posix_acl_access"]);
  ASSERT_EQ(5u, entries.size());
  EXPECT_EQ(6, entries[0].perm) << "owner";
  EXPECT_EQ(kGroup, entries[2].tag);
  EXPECT_EQ(7, entries[2].perm) << "named group, limited by the mask";
  EXPECT_EQ(kMask, entries[3].tag);
  EXPECT_EQ(4, entries[3].perm) << "mask";
  close(from);
  close(to);
}

}  // namespace
