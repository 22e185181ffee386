// What a test executable knows of its build and its host: the paths of the
// built programs, whether it runs as root, and the host-wide lock that
// keeps the tests that look at the host's process table apart.
#ifndef TARNIX_TESTS_HARNESS_ENV_H
#define TARNIX_TESTS_HARNESS_ENV_H

#include <string>

namespace harness {

// Paths of the build, registered by every test executable at start-up
// (see the end of this header); empty in a program that does not set them.
struct BuildPaths {
  std::string tarnix;      // the built command
  std::string audit_stub;  // the preloadable libaudit stand-in
  std::string tools_dir;   // directory of the tests/tools programs
  std::string source_dir;  // top of the source tree
};
const BuildPaths& build_paths();
bool register_build_paths(const BuildPaths& paths);

// True when the harness runs as root; tests that need it skip otherwise.
bool is_root();

// Makes the tests of this executable, as root, hold an exclusive lock named
// `name` from their start to their end, shared by every test run on this host
// (two builds or two checkouts tested at once). Tests whose outcome depends
// on the host's process table take it, so that another run's processes of
// the same fixture ids cannot appear while they look; within one test run
// the build's RESOURCE_LOCK already keeps them apart. Returns true, for use
// in a static initialiser.
bool register_host_lock(const std::string& name);

}  // namespace harness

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
