// Whole-process benchmark: one deletion with -P on generated trees of
// 1,000, 10,000 and 100,000 accounts.
//
//   tarnix_bench [--tarnix PATH] [--dir DIR] [--runs N] [--sizes A,B,...]
//
// For each size a fresh tree is written (not timed) and synced, then the
// built tarnix deletes the account in the middle of it, which appears in
// every account file. The run is timed from fork to wait4; the child's
// rusage gives its CPU time and peak resident memory. Beside it stands the
// bare I/O floor of the same six files, measured in the same run: copying
// each file to a new one, syncing it and renaming it into place, the least
// that any atomic rewrite of those files costs. Figures are medians over
// the runs; the peak memory is the largest seen.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/gen_tree.h"
#include "support/getlong.h"
#include "support/removetree.h"

namespace {

const char* const kAccountFiles[] = {"passwd",  "shadow", "group",
                                     "gshadow", "subuid", "subgid"};

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double timeval_ms(const struct timeval& tv) {
  return tv.tv_sec * 1e3 + tv.tv_usec / 1e3;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The built tarnix beside the bench directory: BUILD/bench/.. /tarnix.
std::string default_tarnix() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length < 0) return "tarnix";
  self[length] = '\0';
  std::string dir(self);
  dir.erase(dir.rfind('/'));
  return dir + "/../tarnix";
}

struct child_run {
  int status;
  double wall_ms;
  double cpu_ms;
  long peak_rss_kib;
};

bool run_tarnix(const std::string& tarnix, const std::string& tree,
                const std::string& login, child_run* run) {
  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return false;
  }
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDIN_FILENO);
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execl(tarnix.c_str(), "tarnix", "-P", tree.c_str(), login.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  struct rusage usage;
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("wait4");
      return false;
    }
  }
  run->wall_ms = now_ms() - start;
  run->status = status;
  run->cpu_ms = timeval_ms(usage.ru_utime) + timeval_ms(usage.ru_stime);
  run->peak_rss_kib = usage.ru_maxrss;
  return true;
}

bool copy_sync_rename(const std::string& path, std::vector<char>* buffer,
                      long* bytes) {
  std::string staged = path + ".floor+";
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat status;
  if (fstat(in, &status) != 0) {
    close(in);
    return false;
  }
  buffer->resize(static_cast<size_t>(status.st_size) + 1);
  ssize_t got = read(in, buffer->data(), buffer->size());
  close(in);
  if (got < 0) return false;
  int out = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                 0644);
  if (out < 0) return false;
  bool good = write(out, buffer->data(), static_cast<size_t>(got)) == got &&
              fsync(out) == 0;
  good = close(out) == 0 && good;
  good = good && rename(staged.c_str(), (path + ".floor").c_str()) == 0;
  *bytes += got;
  return good;
}

// The I/O floor of the six account files of a tree, in milliseconds.
bool measure_floor(const std::string& tree, double* ms, long* bytes) {
  std::vector<char> buffer;
  *bytes = 0;
  double start = now_ms();
  for (const char* name : kAccountFiles) {
    if (!copy_sync_rename(tree + "/etc/" + name, &buffer, bytes)) {
      perror(name);
      return false;
    }
  }
  *ms = now_ms() - start;
  return true;
}

bool parse_sizes(const char* text, std::vector<long>* sizes) {
  sizes->clear();
  std::string list(text);
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    long value = 0;
    if (text_to_long(list.substr(begin, end - begin).c_str(), &value) == 0 ||
        value < 1) {
      return false;
    }
    sizes->push_back(value);
    begin = end + 1;
  }
  return !sizes->empty();
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: tarnix_bench [--tarnix PATH] [--dir DIR] [--runs N] "
          "[--sizes A,B,...]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string tarnix = default_tarnix();
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  long runs = 5;
  std::vector<long> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    std::string option(argv[i]);
    if (option == "--tarnix") {
      tarnix = argv[i + 1];
    } else if (option == "--dir") {
      base = argv[i + 1];
    } else if (option == "--runs") {
      if (text_to_long(argv[i + 1], &runs) == 0 || runs < 1) usage();
    } else if (option == "--sizes") {
      if (!parse_sizes(argv[i + 1], &sizes)) usage();
    } else {
      usage();
    }
  }
  if (access(tarnix.c_str(), X_OK) != 0) {
    fprintf(stderr, "tarnix_bench: no tarnix at %s (use --tarnix PATH)\n",
            tarnix.c_str());
    return 1;
  }
  std::string work = base + "/tarnix-bench.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    perror(work.c_str());
    return 1;
  }

  printf("one deletion with -P, median of %ld runs; floor = copy, fsync and "
         "rename of the six account files\n",
         runs);
  printf("%9s %7s %11s %11s %9s %13s %10s %7s\n", "accounts", "groups",
         "file_bytes", "tarnix_ms", "cpu_ms", "peak_rss_kib", "floor_ms",
         "ratio");
  int result = 0;
  for (long accounts : sizes) {
    tree_shape shape = {.accounts = accounts,
                        .groups = std::max(1L, accounts / 20),
                        .members_per_group = 32};
    std::vector<double> wall, cpu, floor;
    long peak = 0;
    long bytes = 0;
    for (long r = 0; r < runs && result == 0; ++r) {
      std::string tree = work + "/tree";
      if (!write_sample_tree(tree, shape)) {
        result = 1;
        break;
      }
      sync();
      child_run run;
      if (!run_tarnix(tarnix, tree, sample_target(shape), &run)) {
        result = 1;
      } else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
        fprintf(stderr, "tarnix_bench: tarnix ended with wait status %d on "
                        "%ld accounts\n",
                run.status, accounts);
        result = 1;
      } else {
        wall.push_back(run.wall_ms);
        cpu.push_back(run.cpu_ms);
        peak = std::max(peak, run.peak_rss_kib);
        double floor_ms = 0;
        if (measure_floor(tree, &floor_ms, &bytes)) {
          floor.push_back(floor_ms);
        } else {
          result = 1;
        }
      }
      remove_dir_tree(tree.c_str(), true);
    }
    if (result != 0) break;
    double wall_ms = median(wall);
    double floor_ms = median(floor);
    printf("%9ld %7ld %11ld %11.2f %9.2f %13ld %10.2f %7.2f\n", accounts,
           shape.groups, bytes, wall_ms, median(cpu), peak, floor_ms,
           floor_ms > 0 ? wall_ms / floor_ms : 0.0);
    fflush(stdout);
  }
  remove_dir_tree(work.c_str(), true);
  return result;
}
