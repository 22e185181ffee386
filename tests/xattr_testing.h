// Extended attributes in the tests: a file's attributes as a map, the
// bytes of a POSIX access ACL, and a probe of whether a directory's file
// system takes the namespaces the tests set.
#ifndef TARNIX_TESTS_XATTR_TESTING_H
#define TARNIX_TESTS_XATTR_TESTING_H

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace xattr_testing {

using Attributes = std::map<std::string, std::string>;

// Every extended attribute of `path` (not following a link), name ->
// value; an attribute that cannot be read maps to "<error: TEXT>".
inline Attributes read_attributes(const std::string& path) {
  Attributes attributes;
  std::vector<char> names(XATTR_LIST_MAX);
  ssize_t listed = llistxattr(path.c_str(), names.data(), names.size());
  if (listed < 0) return attributes;
  std::vector<char> value(XATTR_SIZE_MAX);
  for (const char* name = names.data(); name < names.data() + listed;
       name += strlen(name) + 1) {
    ssize_t size = lgetxattr(path.c_str(), name, value.data(), value.size());
    attributes[name] =
        size < 0 ? "<error: " + std::string(strerror(errno)) + ">"
                 : std::string(value.data(), static_cast<size_t>(size));
  }
  return attributes;
}

// Sets every attribute of `attributes` on `path`; false at the first one
// the file system refuses.
inline bool write_attributes(const std::string& path,
                             const Attributes& attributes) {
  for (const auto& [name, value] : attributes) {
    if (lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) !=
        0) {
      return false;
    }
  }
  return true;
}

// One entry of a POSIX ACL in the kernel's attribute form.
struct AclEntry {
  uint16_t tag;
  uint16_t perm;
  uint32_t id;
};
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04,
                   kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xffffffff;

// The value of system.posix_acl_access with `entries`, in the order given
// (the kernel wants them sorted by tag, then id).
inline std::string acl_value(const std::vector<AclEntry>& entries) {
  std::string value;
  auto put = [&](const void* data, size_t size) {
    value.append(static_cast<const char*>(data), size);
  };
  const uint32_t version = 2;
  put(&version, sizeof version);
  for (const AclEntry& e : entries) {
    put(&e.tag, sizeof e.tag);
    put(&e.perm, sizeof e.perm);
    put(&e.id, sizeof e.id);
  }
  return value;
}

// The entries of an ACL value made by acl_value or read from the kernel.
inline std::vector<AclEntry> acl_entries(const std::string& value) {
  std::vector<AclEntry> entries;
  for (size_t at = 4; at + 8 <= value.size(); at += 8) {
    AclEntry e;
    memcpy(&e.tag, value.data() + at, 2);
    memcpy(&e.perm, value.data() + at + 2, 2);
    memcpy(&e.id, value.data() + at + 4, 4);
    entries.push_back(e);
  }
  return entries;
}

// An access ACL that keeps the permission bits of `mode` and lets the
// group `group` read as well (setfacl -m g:GROUP:r).
inline std::string acl_with_reader(mode_t mode, uint32_t group) {
  auto bits = [&](int shift) {
    return static_cast<uint16_t>((mode >> shift) & 7);
  };
  return acl_value({{kUserObj, bits(6), kNoId},
                    {kGroupObj, bits(3), kNoId},
                    {kGroup, 4, group},
                    {kMask, static_cast<uint16_t>(bits(3) | 4), kNoId},
                    {kOther, bits(0), kNoId}});
}

// Empty when a file in `dir` takes a user., a trusted. and a security.
// attribute and an access ACL; else why not, for a skip.
inline std::string missing_support(const std::string& dir) {
  std::string probe = dir + "/xattr-probe";
  unlink(probe.c_str());
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  if (fd < 0) return "cannot create " + probe + ": " + strerror(errno);
  close(fd);
  const Attributes probes = {
      {"user.tarnix-probe", "1"},
      {"trusted.tarnix-probe", "1"},
      {"security.tarnix-probe", "1"},
      {"system.posix_acl_access", acl_with_reader(0640, 4)}};
  std::string missing;
  for (const auto& [name, value] : probes) {
    if (lsetxattr(probe.c_str(), name.c_str(), value.data(), value.size(), 0) !=
        0) {
      missing = "the file system of " + dir + " does not take " + name + ": " +
                strerror(errno);
      break;
    }
  }
  unlink(probe.c_str());
  return missing;
}

}  // namespace xattr_testing

#endif  // TARNIX_TESTS_XATTR_TESTING_H
