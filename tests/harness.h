// Shared test harness: temporary system trees, a runner for the built
// command, the records of the preloaded audit stand-in, a system-log
// capture, and private mount namespaces in which a run without a prefix
// sees a test tree in place of the host's /etc. This header gathers the
// harness's parts; a test may include only the parts it uses:
//
//   harness_env.h        build paths, is_root, strace, the skips of tests
//                        that need them, the swept system calls, the
//                        German locale, the host-wide test lock
//   harness_btrfs.h      loop-mounted btrfs images and their subvolumes
//   harness_files.h      file helpers, remove_tree, TempDir
//   harness_tree.h       TempTree, AccountFiles, standard_accounts
//   harness_capture.h    standard streams, audit records, system-log capture
//   harness_namespace.h  private mount namespaces (and their skip)
//   harness_run.h        Invocation, Result, start, finish, run
//   harness_process.h    stand-in recorders, in_child (test code in a
//                        child process), helper processes, lock content
//   harness_scene.h      Scene: a tree, its system-log capture and the
//                        runs of the command on it
//
// Nothing here ever reads or writes the host's account files or writes its
// /dev: trees live under the temporary directory, and every run that
// reaches the default account paths must go through a Namespace that shows
// a test tree's etc/ as /etc; the process that would execute it checks that
// /etc holds that tree's marker (kFixtureMarker) and refuses otherwise.
#ifndef TARNIX_TESTS_HARNESS_H
#define TARNIX_TESTS_HARNESS_H

#include "harness_btrfs.h"
#include "harness_capture.h"
#include "harness_env.h"
#include "harness_files.h"
#include "harness_namespace.h"
#include "harness_process.h"
#include "harness_run.h"
#include "harness_scene.h"
#include "harness_tree.h"

#endif  // TARNIX_TESTS_HARNESS_H
