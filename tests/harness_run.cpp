// The runner of the built command; see harness_run.h.
#include "harness_run.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

#include "harness_files.h"

namespace harness {

namespace {

// Reads with pread from an explicit offset because the descriptor shares its file position with
// the copies the child wrote through. After the run that position stands at the end of the output,
// so a plain read would return nothing.
std::string read_fd_from_start(int fd) {
  std::string text;
  char buffer[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buffer, sizeof buffer, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

// Close-on-exec keeps these descriptors out of the command; it gets only the dup2 copies that
// start() makes.
int make_memfd(const char* name) { return memfd_create(name, MFD_CLOEXEC); }

// The fixed descriptor through which the audit stand-in writes its records;
// inherited across the change of root that -R makes.
constexpr int kAuditFd = 63;

std::vector<std::string> base_environment(const Invocation& run) {
  std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                  "LANG=C"};
  if (run.audit_stub) {
    env.push_back("LD_PRELOAD=" + build_paths().audit_stub);
    env.push_back("TARNIX_AUDIT_FD=" + std::to_string(kAuditFd));
    if (!run.audit_errno.empty()) {
      env.push_back("TARNIX_AUDIT_OPEN_ERRNO=" + run.audit_errno);
    }
  }
#if defined(__SANITIZE_ADDRESS__)
  // The stand-in is preloaded ahead of the sanitizer runtime. Sanitizer
  // reports get their own exit codes so that they are never mistaken for a
  // status of the command.
  env.push_back(std::string("ASAN_OPTIONS=verify_asan_link_order=0:"
                            "exitcode=99:detect_leaks=") +
                (run.detect_leaks ? "1" : "0"));
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:exitcode=98");
#endif
  // An entry displaces whatever was set before under the same name, so of two entries with one
  // name in run.env the last wins. The comparison includes the "=": "LANG=de" removes "LANG=C" but
  // would leave "LANGUAGE=x" alone.
  for (const std::string& entry : run.env) {
    std::string name = entry.substr(0, entry.find('='));
    std::erase_if(env, [&](const std::string& e) {
      return e.compare(0, name.size() + 1, name + "=") == 0;
    });
    env.push_back(entry);
  }
  return env;
}

}  // namespace

std::string Result::describe() const {
  std::ostringstream text;
  text << "status " << status << ", signal " << signal;
  if (!setup_error.empty()) text << ", harness: " << setup_error;
  text << "\n--- stdout ---\n"
       << out << "--- stderr ---\n"
       << err << "--------------";
  return text.str();
}

Pending start(const Invocation& run, const Namespace* ns) {
  // As root every run gets a private /etc, so that no fault of the command
  // can ever reach the host's account files; an ordinary user cannot write
  // them anyway.
  static const Namespace private_etc;
  if (ns == nullptr && is_root()) ns = &private_etc;
  // A run that may reach the default account paths is refused in the
  // child unless its /etc holds the marker of the tree meant to be /etc.
  const bool guarded = !names_another_tree(run.args);
  std::string private_marker;
  std::string expected_marker;
  std::string meant_etc;
  if (ns == nullptr) {
    meant_etc = "the host's /etc, as the run has no namespace,";
  } else if (ns->join > 0) {
    std::string holder_etc = "/proc/" + std::to_string(ns->join) + "/root/etc";
    expected_marker = fixture_marker(holder_etc);
    meant_etc = holder_etc;
  } else if (ns->etc.empty()) {
    private_marker = new_fixture_marker();
    expected_marker = private_marker;
    meant_etc = "the empty private /etc";
  } else {
    expected_marker = fixture_marker(ns->etc);
    meant_etc = ns->etc;
  }
  Pending pending;
  pending.timeout_seconds = run.timeout_seconds;
  std::string program =
      run.program.empty() ? build_paths().tarnix : run.program;
  std::vector<std::string> env = base_environment(run);
  std::vector<std::string> args = {run.argv0};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pending.out_fd = make_memfd("stdout");
  pending.err_fd = make_memfd("stderr");
  pending.audit_fd = make_memfd("audit");
  // The program is the one at its path here, also when the namespace
  // shows another directory there (a /usr/sbin of stand-ins over an
  // installed /usr/sbin/tarnix). A joined namespace's run finds it in the
  // namespace, as the processes there see it, and so does a run whose
  // program cannot be opened here (its execve then says why).
  int program_fd = -1;
  if (ns == nullptr || ns->join <= 0) {
    program_fd = open(program.c_str(), O_PATH | O_CLOEXEC);
  }
  int setup[2];
  if (pending.out_fd < 0 || pending.err_fd < 0 || pending.audit_fd < 0 ||
      pipe2(setup, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errno_text("run set-up", errno);
    close_if_open(program_fd);
    return pending;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << errno_text("fork", errno);
    close(setup[0]);
    close(setup[1]);
    close_if_open(program_fd);
    return pending;
  }
  if (pid == 0) {
    close(setup[0]);
    int report = setup[1];
    if (ns != nullptr) enter_namespace(*ns, report, private_marker);
    if (guarded) {
      std::string refusal = foreign_etc_refusal(expected_marker, meant_etc);
      if (!refusal.empty()) child_refused(report, refusal);
    }
    if (run.gid >= 0) {
      if (setgroups(0, nullptr) != 0 ||
          setresgid(static_cast<gid_t>(run.gid), static_cast<gid_t>(run.gid),
                    static_cast<gid_t>(run.gid)) != 0) {
        child_setup_failed(report, "set group ids");
      }
    }
    if (run.uid >= 0) {
      if (run.gid < 0 && setgroups(0, nullptr) != 0) {
        child_setup_failed(report, "clear groups");
      }
      if (setresuid(static_cast<uid_t>(run.uid), static_cast<uid_t>(run.uid),
                    static_cast<uid_t>(run.uid)) != 0) {
        child_setup_failed(report, "set user ids");
      }
    }
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) {
      child_setup_failed(report, "chdir " + run.cwd);
    }
    if (dup2(pending.out_fd, 1) < 0 || dup2(pending.err_fd, 2) < 0 ||
        dup2(pending.audit_fd, kAuditFd) < 0) {
      child_setup_failed(report, "dup2");
    }
    if (run.close_stdin) {
      close(0);
    } else {
      int null_fd = open("/dev/null", O_RDONLY);
      if (null_fd < 0 || dup2(null_fd, 0) < 0)
        child_setup_failed(report, "stdin");
      if (null_fd != 0) close(null_fd);
    }
    if (program_fd >= 0) {
      execveat(program_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    } else {
      execve(program.c_str(), argv.data(), envp.data());
    }
    child_setup_failed(report, "execve " + program);
  }
  close_if_open(program_fd);
  close(setup[1]);
  pending.setup_fd = setup[0];
  pending.pid = pid;
  return pending;
}

Result finish(Pending& pending) {
  Result result;
  if (pending.pid < 0) {
    result.setup_error = "the run was not started";
  } else {
    int status = 0;
    struct timespec begin;
    clock_gettime(CLOCK_MONOTONIC, &begin);
    bool killed = false;
    for (;;) {
      pid_t done = waitpid(pending.pid, &status, WNOHANG);
      if (done == pending.pid) break;
      if (done < 0 && errno != EINTR) {
        result.setup_error = errno_text("waitpid", errno);
        break;
      }
      drain_syslog_captures();
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (!killed && now.tv_sec - begin.tv_sec > pending.timeout_seconds) {
        kill(pending.pid, SIGKILL);
        killed = true;
        result.setup_error = "killed after the time-out";
      }
      struct timespec pause = {0, 2000000};
      nanosleep(&pause, nullptr);
    }
    drain_syslog_captures();
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    std::string setup = read_to_end(pending.setup_fd);
    if (!setup.empty()) result.setup_error = setup;
    if (setup.starts_with("private mount namespace") &&
        !mount_namespace_refused().empty()) {
      result.setup_error +=
          " (a test whose runs need a namespace starts with "
          "SKIP_UNLESS_MOUNT_NAMESPACES(), as every run as root does)";
    }
    result.out = read_fd_from_start(pending.out_fd);
    result.err = read_fd_from_start(pending.err_fd);
    result.audit = parse_audit_log(read_fd_from_start(pending.audit_fd));
  }
  if (!result.setup_error.empty()) {
    ADD_FAILURE() << "harness: " << result.setup_error;
  }
  close_if_open(pending.out_fd);
  close_if_open(pending.err_fd);
  close_if_open(pending.audit_fd);
  close_if_open(pending.setup_fd);
  pending.pid = -1;
  return result;
}

Result run(const Invocation& run, const Namespace* ns) {
  Pending pending = start(run, ns);
  return finish(pending);
}

Result run_args(const std::vector<std::string>& args, const Namespace* ns) {
  Invocation r;
  r.args = args;
  return run(r, ns);
}

Invocation under_strace(const std::vector<std::string>& strace_options,
                        const std::vector<std::string>& args) {
  Invocation traced;
  traced.program = kStrace;
  traced.detect_leaks = false;
  traced.args = strace_options;
  traced.args.push_back(build_paths().tarnix);
  traced.args.insert(traced.args.end(), args.begin(), args.end());
  return traced;
}

}  // namespace harness
