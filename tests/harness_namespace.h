// Private mount namespaces: the one in which a run of the command sees a
// test tree in place of the host's /etc, the probe that tells whether this
// host allows them, and the set-up steps that forked children share.
#ifndef TARNIX_TESTS_HARNESS_NAMESPACE_H
#define TARNIX_TESTS_HARNESS_NAMESPACE_H

#include <gtest/gtest.h>

#include <string>

namespace harness {

// A private mount namespace for one run: the child unshares its mount
// namespace, makes every mount private, then binds `etc` over /etc (always:
// an empty private tmpfs is used when `etc` is empty, so a run can never
// reach the host's /etc), optionally directories over /usr/sbin and
// /usr/share/locale, and optionally a /dev holding the usual character
// devices and a "log" link to a capture socket. The mounts vanish with the
// run.
struct Namespace {
  std::string etc;               // directory shown as /etc
  std::string usr_sbin;          // directory shown as /usr/sbin ("" unchanged)
  std::string usr_share_locale;  // shown as /usr/share/locale ("" unchanged)
  std::string dev_log;  // socket linked at /dev/log ("" unchanged /dev)
};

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
// through child_setup_failed on `report_fd`.
void enter_namespace(const Namespace& ns, int report_fd);

// In a forked child: writes "what: <the text for errno>" to `report_fd`
// and ends the child with status 125.
[[noreturn]] void child_setup_failed(int report_fd, const std::string& what);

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

#endif  // TARNIX_TESTS_HARNESS_NAMESPACE_H
