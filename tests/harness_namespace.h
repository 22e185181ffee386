// Private mount namespaces: the one in which a run of the command sees a
// test tree in place of the host's /etc, the probe that tells whether this
// host allows them, and the set-up steps that forked children share.
#ifndef TARNIX_TESTS_HARNESS_NAMESPACE_H
#define TARNIX_TESTS_HARNESS_NAMESPACE_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "harness_env.h"
#include "harness_tree.h"

namespace harness {

// A private mount namespace for one run: the child unshares its mount
// namespace, makes every mount private, then binds `etc` over /etc (always:
// an empty private tmpfs is used when `etc` is empty, so a run can never
// reach the host's /etc), optionally directories over /usr/sbin and
// /usr/share/locale, and optionally a /dev holding the usual character
// devices and a "log" link to a capture socket. The mounts vanish with the
// run.
//
// With `join` set the run makes no mounts of its own: it enters the mount
// namespace of that process, then its root and its working directory (a
// process in a chroot has a namespace whose root is not its own), as the
// holder of a PeerNamespace keeps them. The other fields are then unused.
struct Namespace {
  std::string etc;               // directory shown as /etc
  std::string usr_sbin;          // directory shown as /usr/sbin ("" unchanged)
  std::string usr_share_locale;  // shown as /usr/share/locale ("" unchanged)
  std::string dev_log;  // socket linked at /dev/log ("" unchanged /dev)
  pid_t join = -1;      // process whose namespace, root and cwd are entered
};

// The bytes of the marker in the directory `etc_dir`; empty when it holds
// none (or it is a link, or cannot be read).
std::string fixture_marker(const std::string& etc_dir);

// Whether `args` of the command name a tree of their own for it to work on
// (-P, --prefix, -R or --root, each followed by a directory other than "/"
// as the next argument), so that it reaches no account file at /etc.
bool names_another_tree(const std::vector<std::string>& args);

// In the process that will execute a program on the default account paths:
// empty when /etc holds the marker `expected` (the bytes of the marker of
// the tree meant to be /etc), else why the run is refused. `where` says
// what /etc was meant to be, for the text.
std::string foreign_etc_refusal(const std::string& expected,
                                const std::string& where);

// In a forked child: enters the mount namespace, the root and the working
// directory of process `holder`, in that order, with descriptors opened
// before the namespace is changed. On failure returns false with errno set
// and the step that failed in `failed_step`.
bool join_namespace(pid_t holder, std::string* failed_step);

// In the calling (child) process: a mount namespace of its own in which no
// mount propagates back to the host. Returns false (errno set) when it
// cannot be had.
bool private_mount_namespace();

// In a child that has a private mount namespace: a tmpfs over /dev holding
// the host's usual character devices (null, zero, full, random, urandom,
// tty, those that exist), the fd, stdin, stdout and stderr links, and a
// "log" link to `dev_log` unless it is empty. On failure returns false with
// errno set and the step that failed in `failed_step`.
bool private_dev(const std::string& dev_log, std::string* failed_step);

// In a forked child: sets up `ns` (see Namespace). A failure is reported
// through child_setup_failed on `report_fd`. An empty `etc` gets an empty
// tmpfs holding the marker `private_marker`, which is then what /etc must
// show.
void enter_namespace(const Namespace& ns, int report_fd,
                     const std::string& private_marker = "");

// In a forked child: writes "what: <the text for errno>" to `report_fd`
// and ends the child with status 125.
[[noreturn]] void child_setup_failed(int report_fd, const std::string& what);
// The same with `text` as it stands.
[[noreturn]] void child_refused(int report_fd, const std::string& text);

// Empty when a child process may make itself a private mount namespace and
// mount a tmpfs in it, as every run of the command does as root; else the
// reason it may not (a container may refuse unshare or mount even to
// root). Probed once.
std::string mount_namespace_refused();

// Makes every test of this executable skip, with the reason, when it runs
// as root where mount namespaces are refused: as root each run of the
// command goes through a private /etc. Returns true, for use in a static
// initialiser.
bool register_root_runs_need_mount_namespaces();

}  // namespace harness

// Skips the running test, with the reason, when this host refuses a private
// mount namespace (see mount_namespace_refused); after SKIP_UNLESS_ROOT.
#define SKIP_UNLESS_MOUNT_NAMESPACES()                                    \
  do {                                                                    \
    std::string namespace_refusal = ::harness::mount_namespace_refused(); \
    if (!namespace_refusal.empty()) GTEST_SKIP() << namespace_refusal;    \
  } while (0)

// Skips the running test, with the reason, unless its runs without
// --prefix or --root can be given a private /etc: as root, where mount
// namespaces are allowed. Any other such run is refused (see
// kFixtureMarker).
#define SKIP_UNLESS_PRIVATE_ETC()                                  \
  do {                                                             \
    SKIP_UNLESS_ROOT("a private /etc for a run without --prefix"); \
    SKIP_UNLESS_MOUNT_NAMESPACES();                                \
  } while (0)

#endif  // TARNIX_TESTS_HARNESS_NAMESPACE_H
