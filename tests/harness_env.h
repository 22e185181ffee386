// What a test executable knows of its build and its host: the paths of the
// built programs, whether it runs as root and whether strace may trace
// here (with the skips of the tests that need either), a German locale
// compiled for a run, and the host-wide lock that keeps the tests that
// look at the host's process table apart.
#ifndef TARNIX_TESTS_HARNESS_ENV_H
#define TARNIX_TESTS_HARNESS_ENV_H

#include <gtest/gtest.h>

#include <string>

namespace harness {

// Paths of the build, registered by every test executable at start-up
// (see the end of this header); empty in a program that does not set them.
// The environment variable TARNIX_BIN, when set and not empty, names the
// command to test in place of the built one (an installed /usr/sbin/tarnix,
// as the package's tests run it).
struct BuildPaths {
  std::string tarnix;      // the command under test
  std::string audit_stub;  // the preloadable libaudit stand-in
  std::string tools_dir;   // directory of the tests/tools programs
  std::string source_dir;  // top of the source tree
};
const BuildPaths& build_paths();
bool register_build_paths(const BuildPaths& paths);

// True when the harness runs as root; tests that need it skip otherwise,
// through SKIP_UNLESS_ROOT.
bool is_root();

// The tracer that the tests run programs under.
constexpr const char* kStrace = "/usr/bin/strace";

// Empty when kStrace is installed and may trace a program here; else the
// reason (a container may forbid tracing even to root). Probed once.
std::string strace_refused();

// The system calls that the fault sweeps fail one call at a time under
// strace, in a whole deletion (tarnix_fault_sweep_test.cpp) and in one
// write-back of the engine alone (commonio_writeback_test.cpp): those of
// the directories opened beneath a tree, locking and the judging of a
// stale lock, reading, checking, the backup, the new file and its
// attributes, sync, rename and unlock, and of the signal state kept
// around the commit. One list serves both sweeps: a call that one of
// them never makes is simply not found in its clean run's trace, and so
// costs it nothing. A new call of those steps goes here.
inline constexpr const char* kSwept[] = {
    // Opening, reading and checking the files and their directories.
    "openat", "openat2", "read", "lseek", "newfstatat", "fstat",
    // The lock: its temporary file, the link, the judging of a stale
    // lock's holder, and the advisory locks.
    "linkat", "kill", "fcntl", "flock",
    // The backup and the new file: content, size, owner, mode, times and
    // the other attributes.
    "write", "ftruncate", "fchown", "fchmod", "utimensat", "flistxattr",
    "fgetxattr", "fsetxattr",
    // Commit and release.
    "fsync", "close", "renameat", "unlinkat",
    // The signals held off while the new files are renamed into place.
    "rt_sigprocmask", "rt_sigaction"};

// kSwept joined with commas, for strace's -e trace=.
std::string swept_list();

// Compiles the locale de_DE.UTF-8 (numbers grouped "1.234.567", a decimal
// comma, German names) into the directory `dir`, for runs with
// LOCPATH=dir; empty when it is there, else why not.
std::string compile_german_locale(const std::string& dir);

// Makes the tests of this executable, as root, hold an exclusive lock named
// `name` from their start to their end, shared by every test run on this host
// (two builds or two checkouts tested at once). Tests whose outcome depends
// on the host's process table take it, so that another run's processes of
// the same fixture ids cannot appear while they look; within one test run
// the build's RESOURCE_LOCK already keeps them apart. Returns true, for use
// in a static initialiser.
bool register_host_lock(const std::string& name);

}  // namespace harness

// Skips the running test (from its body or its fixture's SetUp) unless it
// runs as root, with the reason "needs root: " and `why`.
#define SKIP_UNLESS_ROOT(why)                                           \
  do {                                                                  \
    if (!::harness::is_root()) GTEST_SKIP() << "needs root: " << (why); \
  } while (0)

// Skips the running test, with the reason, unless strace may trace here.
#define SKIP_UNLESS_STRACE()                                     \
  do {                                                           \
    std::string strace_refusal = ::harness::strace_refused();    \
    if (!strace_refusal.empty()) GTEST_SKIP() << strace_refusal; \
  } while (0)

// Each test executable hands its build paths to the harness.
#if defined(TARNIX_BINARY) && defined(AUDIT_STUB) && defined(TOOLS_DIR) && \
    defined(SOURCE_DIR)
namespace {
[[maybe_unused]] const bool harness_paths_registered =
    harness::register_build_paths(
        {TARNIX_BINARY, AUDIT_STUB, TOOLS_DIR, SOURCE_DIR});
}  // namespace
#endif

#endif  // TARNIX_TESTS_HARNESS_ENV_H
