// Stand-in for a host program (nscd, sss_cache, btrfs) in a private
// /usr/sbin. Appends its argument vector and environment to
// "/usr/sbin/support-calls.log", one block per call:
//   call
//   arg=<each argument, argv[0] first>
//   env=<each environment entry>
//   end
// then ends as "/usr/sbin/<base name of argv[0]>.outcome" says: "exit N" or
// "signal N"; without that file it exits 0.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

void append(std::string& log, const char* tag, const char* text) {
  log += tag;
  log += text;
  log += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string log = "call\n";
  for (int i = 0; i < argc; ++i) append(log, "arg=", argv[i]);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    append(log, "env=", *entry);
  }
  log += "end\n";
  int fd = open("/usr/sbin/support-calls.log",
                O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    ssize_t written = write(fd, log.data(), log.size());
    (void)written;
    close(fd);
  }

  const char* base = strrchr(argv[0], '/');
  base = base != nullptr ? base + 1 : argv[0];
  std::string outcome_path = std::string("/usr/sbin/") + base + ".outcome";
  FILE* outcome = fopen(outcome_path.c_str(), "re");
  if (outcome == nullptr) return 0;
  char kind[16] = "";
  int number = 0;
  int fields = fscanf(outcome, "%15s %d", kind, &number);
  fclose(outcome);
  if (fields != 2) return 0;
  if (strcmp(kind, "signal") == 0) {
    signal(number, SIG_DFL);
    raise(number);
  }
  return number;
}
