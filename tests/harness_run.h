// The runner of the built command: one run, or several in parallel, with
// its standard streams and audit records collected, inside a private mount
// namespace when one is given (always as root).
#ifndef TARNIX_TESTS_HARNESS_RUN_H
#define TARNIX_TESTS_HARNESS_RUN_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "harness_capture.h"
#include "harness_env.h"
#include "harness_namespace.h"

namespace harness {

struct Invocation {
  std::vector<std::string> args;  // the arguments after argv[0]
  std::string argv0 = "tarnix";
  std::string program;  // the file executed; empty: the built tarnix
  // NAME=VALUE additions to the base environment (PATH, LANG=C, the audit
  // stand-in and, under sanitizers, their options); a NAME given here
  // replaces the base entry.
  std::vector<std::string> env;
  bool audit_stub = true;    // preload the audit stand-in
  std::string audit_errno;   // make audit_open fail with this errno number
  bool close_stdin = true;   // else stdin is /dev/null
  bool detect_leaks = true;  // LeakSanitizer in sanitizer builds
  std::string cwd;           // working directory ("" unchanged)
  int timeout_seconds = 90;  // the run is killed after this
  // Ids for the run (-1: unchanged); groups are cleared when uid is set.
  long uid = -1, gid = -1;
};

struct Result {
  int status = -1;  // exit status, -1 when a signal ended it
  int signal = 0;
  std::string out, err;
  std::vector<AuditRecord> audit;
  std::string setup_error;  // a harness failure before the command ran
  // status, signal and both streams, for failure messages
  std::string describe() const;
};

// A started run, for several runs in parallel.
struct Pending {
  pid_t pid = -1;
  int out_fd = -1, err_fd = -1, audit_fd = -1, setup_fd = -1;
  int timeout_seconds = 90;
};

// Starts the run, inside `ns` when it is given (see Namespace). As root a
// run without a namespace still gets one with an empty private /etc.
Pending start(const Invocation& run, const Namespace* ns = nullptr);
// Waits for it and collects the result.
Result finish(Pending& pending);
Result run(const Invocation& run, const Namespace* ns = nullptr);
// The same with only arguments.
Result run_args(const std::vector<std::string>& args,
                const Namespace* ns = nullptr);
// A run of the command under test with `args`, under strace with
// `strace_options`; the leak checker is off, since it cannot work under
// ptrace.
Invocation under_strace(const std::vector<std::string>& strace_options,
                        const std::vector<std::string>& args);

}  // namespace harness

#endif  // TARNIX_TESTS_HARNESS_RUN_H
