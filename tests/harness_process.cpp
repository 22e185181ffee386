// Stand-in programs and helper processes; see harness_process.h.
#include "harness_process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "harness_env.h"
#include "harness_files.h"

namespace harness {

std::vector<RecordedCall> parse_recorder_log(const std::string& text) {
  std::vector<RecordedCall> calls;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line == "call") {
      calls.emplace_back();
    } else if (calls.empty()) {
      continue;
    } else if (line.starts_with("arg ")) {
      calls.back().argv.push_back(line.substr(4));
    } else if (line.starts_with("env ")) {
      calls.back().env.push_back(line.substr(4));
    } else if (line.starts_with("passwd-has ")) {
      calls.back().passwd_has = line.substr(11);
    }
  }
  return calls;
}

std::string recorder_program() {
  return build_paths().tools_dir + "/e2e_recorder";
}

std::string static_recorder_program(std::string* why) {
  static std::string built;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    static TempDir workspace;
    std::string out = workspace / "e2e_recorder_static";
    std::string log = workspace / "build.log";
    std::string command = "c++ -std=c++20 -static -O1 -o '" + out + "' '" +
                          build_paths().source_dir +
                          "/tests/tools/e2e_recorder.cpp' >'" + log + "' 2>&1";
    if (system(command.c_str()) == 0 && path_exists(out)) {
      built = out;
    } else {
      failure = "the toolchain cannot link a static program: " +
                read_file(log).value_or("");
    }
  }
  if (why != nullptr) *why = failure;
  return built;
}

bool install_recorders(const TempTree& tree, const std::string& dir,
                       const std::string& program) {
  std::optional<std::string> bytes = read_file(program);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << program;
    return false;
  }
  bool ok = true;
  for (const char* name : {"nscd", "sss_cache", "e2e-site", "e2e-site-fail"}) {
    ok = tree.write(dir + "/" + name, *bytes, 0755) && ok;
  }
  return tree.write(dir + "/e2e-calls.log", "", 0666) && ok;
}

SleepingProcess::SleepingProcess(uid_t ruid, uid_t euid, uid_t suid,
                                 gid_t gid) {
  start(ruid, euid, suid, gid);
}

SleepingProcess::SleepingProcess() { start(-1, -1, -1, -1); }

void SleepingProcess::start(long ruid, long euid, long suid, long gid) {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) {
    ADD_FAILURE() << errno_text("pipe", errno);
    return;
  }
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << errno_text("fork", errno);
    close(ready[0]);
    close(ready[1]);
    return;
  }
  if (pid == 0) {
    close(ready[0]);
    char answer = 'y';
    if (ruid >= 0) {
      gid_t g = static_cast<gid_t>(gid);
      if (setgroups(0, nullptr) != 0 || setresgid(g, g, g) != 0 ||
          setresuid(static_cast<uid_t>(ruid), static_cast<uid_t>(euid),
                    static_cast<uid_t>(suid)) != 0) {
        answer = 'n';
      }
    }
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    close(ready[1]);
    if (answer != 'y') _exit(1);
    for (;;) pause();
  }
  close(ready[1]);
  char answer = 0;
  if (read(ready[0], &answer, 1) != 1 || answer != 'y') {
    ADD_FAILURE() << "the sleeping process could not take its ids";
  }
  close(ready[0]);
  pid_ = pid;
}

SleepingProcess::~SleepingProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

HelperProcess::HelperProcess(const std::function<bool(HelperProcess&)>& setup) {
  if (pipe2(to_parent_, O_CLOEXEC) != 0 || pipe2(to_child_, O_CLOEXEC) != 0) {
    return;
  }
  fflush(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    close(to_parent_[0]);
    close(to_child_[1]);
    char byte = setup(*this) ? 'r' : 'f';
    if (write(to_parent_[1], &byte, 1) != 1 || byte != 'r') _exit(2);
    // Wait for the parent to close its end.
    while (read(to_child_[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(to_parent_[1]);
  close(to_child_[0]);
  to_parent_[1] = to_child_[0] = -1;
}

HelperProcess::~HelperProcess() {
  if (pid_ <= 0) return;
  close(to_child_[1]);
  close(to_parent_[0]);
  waitpid(pid_, nullptr, 0);
}

bool HelperProcess::wait_for(char expected) {
  char byte = 0;
  return pid_ > 0 && read(to_parent_[0], &byte, 1) == 1 && byte == expected;
}

void HelperProcess::resume() {
  char byte = 'g';
  if (write(to_child_[1], &byte, 1) != 1) ADD_FAILURE() << "resume";
}

bool HelperProcess::pause_for_parent() {
  char byte = 'p';
  return write(to_parent_[1], &byte, 1) == 1 &&
         read(to_child_[0], &byte, 1) == 1;
}

std::string lock_content(pid_t pid) {
  std::string text = std::to_string(pid);
  text.push_back('\0');
  return text;
}

}  // namespace harness
