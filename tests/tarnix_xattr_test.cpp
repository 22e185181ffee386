// End-to-end runs of the built command on account files that carry an
// access ACL, a security label and user. and trusted. attributes: a
// deletion gives every new file and every backup the old file's
// attributes, a label or ACL that cannot be set fails the write-back, and
// an attribute of another namespace that is refused is left out.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "xattr_testing.h"

namespace {

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

using harness::AccountFiles;
using harness::Invocation;
using harness::kAccountFiles;
using harness::Namespace;
using harness::Result;
using harness::SyslogCapture;
using harness::TempTree;
using xattr_testing::Attributes;
using xattr_testing::read_attributes;

using Files = std::map<std::string, std::string>;

// The attributes given to the account file `name` of `mode`: values that
// differ from file to file, one of them not text.
Attributes attributes_of(const std::string& name, mode_t mode) {
  return {{"system.posix_acl_access", xattr_testing::acl_with_reader(mode, 4)},
          {"security.selinux",
           "system_u:object_r:" + name + "_t:s0" + std::string(1, '\0')},
          {"user.tarnix.site", "kept with " + name},
          {"trusted.tarnix.site", std::string("\0\xff", 2) + name}};
}

// The harness's scene with the standard accounts, each account file with
// its attributes.
class AttributeTree : public harness::Scene {
 public:
  AttributeTree() {
    tree().write_accounts(harness::standard_accounts());
    for (const char* name : kAccountFiles) {
      std::string rel = std::string("etc/") + name;
      before_[name].mode = tree().stat(rel).st_mode;
      std::string path = tree().path(rel);
      before_[name].attributes = attributes_of(name, before_[name].mode);
      EXPECT_TRUE(
          xattr_testing::write_attributes(path, before_[name].attributes))
          << name << ": " << strerror(errno);
    }
    content_ = tree().snapshot();
  }

  // tarnix -P TREE ann; with `env` given, its settings for the preloaded
  // wrapper of the attribute calls.
  Result run(const std::vector<std::string>& env = {}) {
    Invocation inv;
    inv.env = env;
    if (!env.empty()) {
      inv.env.push_back("LD_PRELOAD=" + harness::build_paths().audit_stub +
                        ":" + FAILING_XATTR);
    }
    return run_prefixed({"ann"}, inv);
  }

  // The account file `name` and its backup carry the old file's mode and
  // attributes, without those named in `left_out`.
  void expect_kept(const std::vector<std::string>& left_out,
                   const std::string& where) const {
    for (const char* name : kAccountFiles) {
      Attributes expected = before_.at(name).attributes;
      for (const std::string& gone : left_out) expected.erase(gone);
      for (std::string file : {std::string(name), std::string(name) + "-"}) {
        EXPECT_EQ(expected, read_attributes(tree().path("etc/" + file)))
            << file << ", " << where;
        EXPECT_EQ(before_.at(name).mode, tree().stat("etc/" + file).st_mode)
            << file << ", " << where;
      }
    }
  }

  // The account files' content before the run.
  const Files& content() const { return content_; }

 private:
  struct OldFile {
    mode_t mode;
    Attributes attributes;
  };
  std::map<std::string, OldFile> before_;
  Files content_;
};

class AccountFileAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("trusted. and security. attributes");
    std::string missing = xattr_testing::missing_support(probe_.root());
    if (!missing.empty()) GTEST_SKIP() << missing;
  }

 private:
  TempTree probe_;
};

TEST_F(AccountFileAttributes, EveryNewFileAndBackupKeepsThem) {
  AttributeTree tree;
  Result r = tree.run();
  ASSERT_EQ(0, r.status) << r.describe();
  EXPECT_EQ("", r.err);
  for (const char* name : kAccountFiles) {
    std::string file = std::string(name);
    EXPECT_NE(tree.content().at(file), tree.tree().read("etc/" + file))
        << file << " must hold the deletion";
    EXPECT_EQ(tree.content().at(file), tree.tree().read("etc/" + file + "-"))
        << file;
  }
  tree.expect_kept({}, "a plain run");
  EXPECT_TRUE(tree.tree().leftovers().empty())
      << testing::PrintToString(tree.tree().leftovers());
}

// A name that cannot be set: the ACL and the label must arrive, so the
// write-back of passwd, the first file, fails and every file stays old; a
// name of another namespace that is refused for itself is left out. A
// file system that lists no attributes at all is written as one without
// them.
TEST_F(AccountFileAttributes, RefusedNamesFailTheWriteBackOrAreLeftOut) {
  struct Case {
    const char* what;
    std::string env;
    bool fails;
    std::vector<std::string> left_out;  // when the run succeeds
  };
  auto refuse = [](const std::string& name, int error) {
    return "TARNIX_XATTR_REFUSE=" + name + "=" + std::to_string(error);
  };
  const Case cases[] = {
      {"label refused", refuse("security.selinux", EPERM), true, {}},
      {"ACL not supported",
       refuse("system.posix_acl_access", ENOTSUP),
       true,
       {}},
      {"user. refused",
       refuse("user.tarnix.site", EPERM),
       false,
       {"user.tarnix.site"}},
      {"trusted. not supported",
       refuse("trusted.tarnix.site", ENOTSUP),
       false,
       {"trusted.tarnix.site"}},
      {"user. failing with EIO", refuse("user.tarnix.site", EIO), true, {}},
      {"no attributes listed",
       "TARNIX_XATTR_LIST_ERRNO=" + std::to_string(ENOTSUP),
       false,
       {"system.posix_acl_access", "security.selinux", "user.tarnix.site",
        "trusted.tarnix.site"}},
  };
  for (const Case& c : cases) {
    AttributeTree tree;
    Result r = tree.run({c.env});
    if (c.fails) {
      EXPECT_EQ(1, r.status) << c.what << r.describe();
      // The refused error ends the case's setting.
      const int error = std::stoi(c.env.substr(c.env.rfind('=') + 1));
      EXPECT_EQ("tarnix: failure while writing changes to " +
                    tree.tree().root() +
                    "//etc/passwd\ntarnix: " + tree.tree().root() +
                    "//etc/passwd-+: " + strerror(error) + "\n",
                r.err)
          << c.what;
      EXPECT_EQ(tree.content(), tree.tree().snapshot()) << c.what;
    } else {
      EXPECT_EQ(0, r.status) << c.what << r.describe();
      EXPECT_EQ("", r.err) << c.what;
      tree.expect_kept(c.left_out, c.what);
    }
    EXPECT_TRUE(tree.tree().leftovers().empty())
        << c.what << testing::PrintToString(tree.tree().leftovers());
  }
}

}  // namespace
