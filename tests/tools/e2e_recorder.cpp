// Stand-in for the programs the command runs (nscd, sss_cache, a site
// command). Each call appends one block to the call log
// "/usr/sbin/e2e-calls.log", but only when that file already exists, so the
// program never creates anything by itself:
//
//   call
//   arg <argv[i]>       one line per argument, argv[0] first
//   env <NAME=VALUE>    one line per environment entry
//   passwd-has <yes|no> whether /etc/passwd holds a line for the last argument
//   end
//
// It exits 7 when its argv[0] ends in "-fail", else 0. Kept free of any
// library of the project so that it can also be linked statically for
// chroot trees.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace {

constexpr const char kCallLog[] = "/usr/sbin/e2e-calls.log";

// Whether /etc/passwd has a line that begins with "name:".
bool passwd_has(const char* name) {
  FILE* in = fopen("/etc/passwd", "r");
  if (in == nullptr) return false;
  std::string key = std::string(name) + ":";
  char line[4096];
  bool found = false;
  while (fgets(line, sizeof line, in) != nullptr) {
    if (strncmp(line, key.c_str(), key.size()) == 0) found = true;
  }
  fclose(in);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  std::string block = "call\n";
  for (int i = 0; i < argc; ++i) {
    block += "arg ";
    block += argv[i];
    block += "\n";
  }
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    block += "env ";
    block += *entry;
    block += "\n";
  }
  if (argc >= 2) {
    block +=
        passwd_has(argv[argc - 1]) ? "passwd-has yes\n" : "passwd-has no\n";
  }
  block += "end\n";
  int fd = open(kCallLog, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    // One write keeps the blocks of consecutive calls apart.
    ssize_t written = write(fd, block.data(), block.size());
    (void)written;
    close(fd);
  }
  const char* name = argc > 0 ? argv[0] : "";
  size_t length = strlen(name);
  bool fail = length >= 5 && strcmp(name + length - 5, "-fail") == 0;
  return fail ? 7 : 0;
}
