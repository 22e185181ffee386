// Whole-process benchmark: one deletion with -P on generated trees, beside
// the I/O floor of the same deletion, with the figures that the speed and
// memory targets are judged by.
//
//   tarnix_bench [--tarnix PATH] [--dir DIR] [--runs N] [--only A,B,...]
//                [--million]
//
// Every case's tree is generated once (not timed). Each run then copies it
// twice, syncs, and times the built tarnix deleting the account in the
// middle of one copy (fork to wait4, the child's rusage giving CPU time and
// peak resident memory) and the floor on the other copy. The runs are
// interleaved: run 1 of every case, then run 2 of every case, and so on,
// with the order of tarnix and floor alternating, so that drift of the
// machine falls on all figures alike.
//
// The floor is a one-process routine of this file that does the I/O that
// any deletion of this kind must do: take the lock link of each of the six
// files (its PID file synced), read each file in large reads, write the
// backup under a name of its own and rename it onto "FILE-", write the new
// file without the user, fsync both, rename the new file into place, fsync
// the directory after each rename, and drop the lock link. It runs in a forked
// child, so that its time and peak memory are measured as tarnix's are.
//
// The case 1k-nocache runs tarnix on the 1k tree with the cache programs
// absent (an empty /usr/sbin in a private mount namespace, as root), as on
// a host without nscd and sss_cache: the six runs of those programs after
// the commit are not the deletion's work, but at that size they cost more
// than the deletion does.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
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
  if (values.empty()) return 0;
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

// ---------------------------------------------------------------------------
// File helpers.

bool read_file(const std::string& path, std::string* content) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat status;
  if (fstat(fd, &status) != 0) {
    close(fd);
    return false;
  }
  content->resize(static_cast<size_t>(status.st_size) + 1);
  size_t used = 0;
  for (;;) {
    if (used == content->size()) content->resize(content->size() * 2);
    ssize_t got = read(fd, content->data() + used, content->size() - used);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      content->resize(used);
      close(fd);
      return got == 0;
    }
    used += static_cast<size_t>(got);
  }
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = write(fd, data, size);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool copy_file(const std::string& from, const std::string& to) {
  std::string content;
  if (!read_file(from, &content)) return false;
  int fd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool good = write_all(fd, content.data(), content.size());
  return close(fd) == 0 && good;
}

// A copy of a generated tree: its etc files and an empty var/mail.
bool copy_tree(const std::string& from, const std::string& to) {
  if (mkdir(to.c_str(), 0755) != 0 || mkdir((to + "/etc").c_str(), 0755) != 0 ||
      mkdir((to + "/var").c_str(), 0755) != 0 ||
      mkdir((to + "/var/mail").c_str(), 0755) != 0) {
    perror(to.c_str());
    return false;
  }
  for (const char* name : kAccountFiles) {
    if (!copy_file(from + "/etc/" + name, to + "/etc/" + name)) {
      perror(name);
      return false;
    }
  }
  return copy_file(from + "/etc/login.defs", to + "/etc/login.defs");
}

long account_file_bytes(const std::string& tree) {
  long bytes = 0;
  for (const char* name : kAccountFiles) {
    struct stat status;
    if (stat((tree + "/etc/" + name).c_str(), &status) == 0) {
      bytes += status.st_size;
    }
  }
  return bytes;
}

bool same_account_files(const std::string& a, const std::string& b) {
  for (const char* name : kAccountFiles) {
    std::string left, right;
    if (!read_file(a + "/etc/" + name, &left) ||
        !read_file(b + "/etc/" + name, &right) || left != right) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The floor.

// Which fields of a line hold comma-separated name lists: none (passwd,
// shadow, subuid, subgid), the fourth (group), the third and the fourth
// (gshadow).
enum class list_fields { kNone, kGroup, kGshadow };

list_fields lists_of(const char* name) {
  if (strcmp(name, "group") == 0) return list_fields::kGroup;
  if (strcmp(name, "gshadow") == 0) return list_fields::kGshadow;
  return list_fields::kNone;
}

// Appends `line` (with its newline, if any) without `login` in its lists.
void append_without_member(std::string_view line, list_fields lists,
                           std::string_view login, std::string* out) {
  bool newline = !line.empty() && line.back() == '\n';
  if (newline) line.remove_suffix(1);
  size_t first_list = lists == list_fields::kGroup ? 3 : 2;
  size_t field = 0;
  size_t begin = 0;
  for (;;) {
    size_t end = line.find(':', begin);
    std::string_view text =
        line.substr(begin, end == std::string_view::npos ? end : end - begin);
    if (field > 0) out->push_back(':');
    if (field < first_list) {
      out->append(text);
    } else {
      bool first = true;
      size_t item = 0;
      for (;;) {
        size_t comma = text.find(',', item);
        std::string_view name = text.substr(
            item, comma == std::string_view::npos ? comma : comma - item);
        if (name != login) {
          if (!first) out->push_back(',');
          out->append(name);
          first = false;
        }
        if (comma == std::string_view::npos) break;
        item = comma + 1;
      }
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
    field++;
  }
  if (newline) out->push_back('\n');
}

// The file's content without the user: the line that bears the name goes
// (the account, its ranges, its private group) and the name leaves every
// list. Unchanged spans are copied whole.
std::string without_user(const std::string& content, list_fields lists,
                         const std::string& login) {
  std::string out;
  out.reserve(content.size());
  std::string key = login + ":";
  size_t span = 0;
  size_t pos = 0;
  while (pos < content.size()) {
    const char* at = content.data() + pos;
    const void* eol = memchr(at, '\n', content.size() - pos);
    size_t end = eol != nullptr
                     ? static_cast<size_t>(static_cast<const char*>(eol) -
                                           content.data()) +
                           1
                     : content.size();
    std::string_view line(at, end - pos);
    bool own = line.substr(0, key.size()) == key;
    bool listed =
        !own && lists != list_fields::kNone &&
        memmem(line.data(), line.size(), login.data(), login.size()) != nullptr;
    if (own || listed) {
      out.append(content, span, pos - span);
      if (listed) append_without_member(line, lists, login, &out);
      span = end;
    }
    pos = end;
  }
  out.append(content, span, content.size() - span);
  return out;
}

// The lock-file protocol: a temporary file holding the process id, synced
// (so that a lock left by a power cut still names its process), hard
// linked to "FILE.lock", checked by its link count.
bool take_lock(const std::string& path) {
  std::string pid = std::to_string(getpid());
  std::string temporary = path + "." + pid;
  int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool good = write_all(fd, pid.c_str(), pid.size() + 1) && fsync(fd) == 0;
  good = close(fd) == 0 && good;
  good = good && link(temporary.c_str(), (path + ".lock").c_str()) == 0;
  struct stat status;
  good = good && stat(temporary.c_str(), &status) == 0 && status.st_nlink == 2;
  unlink(temporary.c_str());
  return good;
}

// Creates `path` with the owner and mode of `status` and writes `content`
// to it, synced; false on any failure.
bool write_synced(const std::string& path, const std::string& content,
                  const struct stat& status) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0);
  if (fd < 0) return false;
  bool good = fchown(fd, status.st_uid, status.st_gid) == 0 &&
              fchmod(fd, status.st_mode & 0664) == 0 &&
              write_all(fd, content.data(), content.size()) && fsync(fd) == 0;
  return close(fd) == 0 && good;
}

// One deletion of `login` from the tree, done as plainly as it can be done.
bool floor_delete(const std::string& tree, const std::string& login) {
  std::string etc = tree + "/etc";
  for (const char* name : kAccountFiles) {
    if (!take_lock(etc + "/" + name)) return false;
  }
  std::string content[6];
  struct stat status[6];
  for (int i = 0; i < 6; i++) {
    std::string path = etc + "/" + kAccountFiles[i];
    if (!read_file(path, &content[i]) || stat(path.c_str(), &status[i]) != 0) {
      return false;
    }
  }
  int dir = open(etc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool good = true;
  for (int i = 0; i < 6 && good; i++) {
    std::string path = etc + "/" + kAccountFiles[i];
    std::string changed =
        without_user(content[i], lists_of(kAccountFiles[i]), login);
    const struct timespec times[2] = {status[i].st_atim, status[i].st_mtim};
    // The backup is made under a name of its own and renamed onto "FILE-",
    // so that another link to an old backup keeps its content.
    good = write_synced(path + "-+", content[i], status[i]) &&
           utimensat(AT_FDCWD, (path + "-+").c_str(), times, 0) == 0 &&
           rename((path + "-+").c_str(), (path + "-").c_str()) == 0 &&
           write_synced(path + "+", changed, status[i]) &&
           rename((path + "+").c_str(), path.c_str()) == 0 && fsync(dir) == 0;
  }
  close(dir);
  for (const char* name : kAccountFiles) {
    good = unlink((etc + "/" + name + ".lock").c_str()) == 0 && good;
  }
  return good;
}

// ---------------------------------------------------------------------------
// Timed children.

struct child_run {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_rss_kib = 0;
};

// Waits for `pid`, started at `start`; false unless it exited with 0.
bool finish_child(pid_t pid, double start, const char* what, child_run* run) {
  struct rusage usage;
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("wait4");
      return false;
    }
  }
  run->wall_ms = now_ms() - start;
  run->cpu_ms = timeval_ms(usage.ru_utime) + timeval_ms(usage.ru_stime);
  run->peak_rss_kib = usage.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "tarnix_bench: %s ended with wait status %d\n", what,
            status);
    return false;
  }
  return true;
}

// How tarnix's runs see the host. As root, each run gets a private mount
// namespace. There /dev is a small tree of the usual devices whose /dev/log
// is a socket of the benchmark that takes the system-log lines and drops
// them, as a host's log daemon would: without one, the C library tries to
// connect again for every line it is given, a cost no host with a log
// daemon pays. The case 1k-nocache also finds /usr/sbin empty there.
struct run_setting {
  std::string work;       // the benchmark's directory
  bool log_sink = false;  // /dev/log is the benchmark's socket
};

// Enters a private mount namespace whose /dev holds the usual devices and
// a link from /dev/log to the benchmark's socket. False when that cannot
// be done.
bool enter_private_dev(const run_setting& setting) {
  std::string host_dev = setting.work + "/host-dev";
  if (mount("/dev", host_dev.c_str(), nullptr, MS_BIND | MS_REC, nullptr) !=
          0 ||
      mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
    return false;
  }
  for (const char* node : {"null", "zero", "full", "random", "urandom"}) {
    std::string at = std::string("/dev/") + node;
    int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    if (mount((host_dev + "/" + node).c_str(), at.c_str(), nullptr, MS_BIND,
              nullptr) != 0) {
      return false;
    }
  }
  return symlink((setting.work + "/log").c_str(), "/dev/log") == 0;
}

// Binds a datagram socket at `path` and starts a process that reads and
// drops what is sent to it, so that no sender ever waits. Its pid, or -1.
pid_t start_log_sink(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    close(fd);
    return -1;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0666) != 0) {
    close(fd);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    char line[8192];
    for (;;) {
      if (recv(fd, line, sizeof line, 0) < 0 && errno != EINTR) _exit(0);
    }
  }
  close(fd);
  return pid;
}

// Runs tarnix on `tree`; with `without_cache_programs`, the cache programs
// are absent, as on a host without them.
bool run_tarnix(const std::string& tarnix, const std::string& tree,
                const std::string& login, const run_setting& setting,
                bool without_cache_programs, child_run* run) {
  fflush(stdout);
  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return false;
  }
  if (pid == 0) {
    if (setting.log_sink || without_cache_programs) {
      if (unshare(CLONE_NEWNS) != 0 ||
          mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        _exit(125);
      }
    }
    if (setting.log_sink && !enter_private_dev(setting)) _exit(125);
    if (without_cache_programs &&
        mount((setting.work + "/empty").c_str(), "/usr/sbin", nullptr, MS_BIND,
              nullptr) != 0) {
      _exit(125);
    }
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
  return finish_child(pid, start, "tarnix", run);
}

bool run_floor(const std::string& tree, const std::string& login,
               child_run* run) {
  fflush(stdout);
  double start = now_ms();
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    return false;
  }
  if (pid == 0) _exit(floor_delete(tree, login) ? 0 : 1);
  return finish_child(pid, start, "the floor", run);
}

// ---------------------------------------------------------------------------
// Cases.

struct bench_case {
  std::string name;
  tree_shape shape = {};
  bool on_request = false;  // only with --million
  // Run with the cache programs absent (root only).
  bool without_cache_programs = false;
  // Filled in by the runs.
  std::string master;
  long bytes = 0;
  std::vector<double> wall, cpu, floor_wall;
  long peak_kib = 0;
  long floor_peak_kib = 0;
  bool same_bytes = false;
};

std::vector<bench_case> all_cases() {
  std::vector<bench_case> cases;
  auto add = [&](const char* name, tree_shape shape, bool on_request) {
    bench_case c;
    c.name = name;
    c.shape = shape;
    c.on_request = on_request;
    cases.push_back(c);
  };
  add("1k", default_shape(1000), false);
  // The cache flushes run nscd four times and sss_cache twice after the
  // commit; at this size they take longer than the deletion itself.
  add("1k-nocache", default_shape(1000), false);
  cases.back().without_cache_programs = true;
  add("10k", default_shape(10000), false);
  add("100k", default_shape(100000), false);
  tree_shape one = default_shape(100000);
  one.target_groups = 1;
  add("100k-in1", one, false);
  tree_shape thousand = default_shape(100000);
  thousand.target_groups = 1000;
  add("100k-in1000", thousand, false);
  tree_shape wide = default_shape(100000);
  wide.members_per_group = 100;
  add("100k-m100", wide, false);
  tree_shape split = wide;
  split.max_members = 50;
  add("100k-m100-max50", split, false);
  add("1M", default_shape(1000000), true);
  return cases;
}

bench_case* find_case(std::vector<bench_case*>& cases, const char* name) {
  for (bench_case* c : cases) {
    if (c->name == name) return c;
  }
  return nullptr;
}

bool in_list(const std::string& name, const std::string& list) {
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(',', begin);
    if (end == std::string::npos) end = list.size();
    if (list.compare(begin, end - begin, name) == 0) return true;
    begin = end + 1;
  }
  return false;
}

// One timed run of a case: two fresh copies of its tree, tarnix on one and
// the floor on the other, in the order given.
bool run_case(bench_case* c, const std::string& tarnix,
              const run_setting& setting, bool floor_first, bool compare) {
  const std::string& work = setting.work;
  std::string login = sample_target(c->shape);
  std::string for_tarnix = work + "/tarnix-tree";
  std::string for_floor = work + "/floor-tree";
  if (!copy_tree(c->master, for_tarnix) || !copy_tree(c->master, for_floor)) {
    return false;
  }
  child_run tarnix_run, floor_run;
  bool good = true;
  for (int step = 0; step < 2 && good; step++) {
    sync();
    if ((step == 0) == floor_first) {
      good = run_floor(for_floor, login, &floor_run);
    } else {
      good = run_tarnix(tarnix, for_tarnix, login, setting,
                        c->without_cache_programs, &tarnix_run);
    }
  }
  if (good) {
    c->wall.push_back(tarnix_run.wall_ms);
    c->cpu.push_back(tarnix_run.cpu_ms);
    c->peak_kib = std::max(c->peak_kib, tarnix_run.peak_rss_kib);
    c->floor_wall.push_back(floor_run.wall_ms);
    c->floor_peak_kib = std::max(c->floor_peak_kib, floor_run.peak_rss_kib);
    if (compare) c->same_bytes = same_account_files(for_tarnix, for_floor);
  } else {
    fprintf(stderr, "tarnix_bench: case %s failed\n", c->name.c_str());
  }
  remove_dir_tree(for_tarnix.c_str(), true);
  remove_dir_tree(for_floor.c_str(), true);
  // The blocks just freed are discarded at the next journal commit on some
  // file systems; let that happen here, not inside the next timed run.
  sync();
  return good;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0; }

void print_target(const char* what, double figure, double limit) {
  printf("  %-52s %8.2fx   target <= %.2fx   %s\n", what, figure, limit,
         figure <= limit ? "met" : "NOT met");
}

void print_targets(std::vector<bench_case*>& cases) {
  printf("\ntargets (medians of the interleaved runs):\n");
  bench_case* k1 = find_case(cases, "1k");
  bench_case* k10 = find_case(cases, "10k");
  bench_case* k100 = find_case(cases, "100k");
  bench_case* in1 = find_case(cases, "100k-in1");
  bench_case* in1000 = find_case(cases, "100k-in1000");
  bench_case* wide = find_case(cases, "100k-m100");
  bench_case* split = find_case(cases, "100k-m100-max50");
  bench_case* m1 = find_case(cases, "1M");
  auto wall = [](bench_case* c) { return median(c->wall); };
  auto floor = [](bench_case* c) { return median(c->floor_wall); };
  auto memory = [](bench_case* c) {
    return ratio(c->peak_kib * 1024.0, static_cast<double>(c->bytes));
  };
  if (k100 != nullptr) {
    print_target("100k accounts, user in 100 groups: tarnix / floor",
                 ratio(wall(k100), floor(k100)), 1.5);
  }
  if (in1 != nullptr && in1000 != nullptr) {
    print_target("100k: user in 1,000 groups / user in 1 group",
                 ratio(wall(in1000), wall(in1)), 1.15);
  }
  if (k10 != nullptr && k100 != nullptr) {
    double time_growth = ratio(wall(k100), wall(k10));
    double byte_growth = ratio(static_cast<double>(k100->bytes),
                               static_cast<double>(k10->bytes));
    printf("  10k -> 100k: time grows %.2fx, bytes grow %.2fx\n", time_growth,
           byte_growth);
    print_target("10k -> 100k: time growth / bytes growth",
                 ratio(time_growth, byte_growth), 1.0);
  }
  if (k100 != nullptr) {
    print_target("100k: peak memory / bytes of the six files", memory(k100),
                 2.0);
  }
  if (wide != nullptr && split != nullptr) {
    print_target("100k, groups of 100: split lines (max 50) / no limit",
                 ratio(wall(split), wall(wide)), 1.2);
  }
  if (m1 != nullptr) {
    print_target("1M accounts: tarnix / floor", ratio(wall(m1), floor(m1)),
                 1.5);
    print_target("1M accounts: peak memory / bytes of the six files",
                 memory(m1), 2.0);
  }
  if (k1 != nullptr) {
    print_target("1k accounts: tarnix / floor", ratio(wall(k1), floor(k1)),
                 2.0);
  }
  bench_case* k1_bare = find_case(cases, "1k-nocache");
  if (k1_bare != nullptr) {
    print_target("1k accounts, no cache programs: tarnix / floor",
                 ratio(wall(k1_bare), floor(k1_bare)), 2.0);
  }
}

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: tarnix_bench [--tarnix PATH] [--dir DIR] [--runs N] "
          "[--only A,B,...] [--million]\n"
          "  cases: 1k 1k-nocache 10k 100k 100k-in1 100k-in1000 100k-m100 "
          "100k-m100-max50, and 1M with --million\n"
          "  1k-nocache runs tarnix without the cache programs (needs "
          "root)\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  // A child's peak resident memory counts what it shared with this process
  // when it was forked, so large buffers of ours must go back to the system
  // when freed instead of staying in the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  std::string tarnix = default_tarnix();
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  long runs = 5;
  bool million = false;
  std::string only;
  for (int i = 1; i < argc; i++) {
    std::string option(argv[i]);
    if (option == "--million") {
      million = true;
      continue;
    }
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    if (option == "--tarnix") {
      tarnix = value;
    } else if (option == "--dir") {
      base = value;
    } else if (option == "--runs") {
      if (text_to_long(value, &runs) == 0 || runs < 1) usage();
    } else if (option == "--only") {
      only = value;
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

  if (mkdir((work + "/empty").c_str(), 0755) != 0 ||
      mkdir((work + "/host-dev").c_str(), 0755) != 0) {
    perror(work.c_str());
    return 1;
  }
  run_setting setting;
  setting.work = work;
  pid_t log_drain = geteuid() == 0 ? start_log_sink(work + "/log") : -1;
  setting.log_sink = log_drain > 0;
  std::vector<bench_case> storage = all_cases();
  std::vector<bench_case*> cases;
  for (bench_case& c : storage) {
    // Naming a case in --only asks for it, 1M included.
    bool chosen = only.empty()
                      ? !c.on_request || million
                      : in_list(c.name, only) || (c.on_request && million);
    if (chosen && c.without_cache_programs && geteuid() != 0) {
      fprintf(stderr, "tarnix_bench: %s skipped: it needs root\n",
              c.name.c_str());
      chosen = false;
    }
    if (chosen) cases.push_back(&c);
  }
  if (cases.empty()) usage();
  int result = 0;
  for (bench_case* c : cases) {
    c->master = work + "/master-" + c->name;
    if (!write_sample_tree(c->master, c->shape)) {
      result = 1;
      break;
    }
    c->bytes = account_file_bytes(c->master);
  }
  for (long r = 0; r < runs && result == 0; ++r) {
    for (size_t i = 0; i < cases.size() && result == 0; ++i) {
      if (!run_case(cases[i], tarnix, setting, (r + i) % 2 == 1, r == 0)) {
        result = 1;
      }
    }
  }
  if (log_drain > 0) {
    kill(log_drain, SIGKILL);
    waitpid(log_drain, nullptr, 0);
  }
  remove_dir_tree(work.c_str(), true);
  if (result != 0) return result;

  printf(
      "one deletion with -P, median of %ld interleaved runs%s; floor = the "
      "same deletion's I/O in one plain process\n"
      "system log: %s\n",
      runs, runs < 5 ? " (the targets ask for at least 5)" : "",
      setting.log_sink ? "a socket of the benchmark at tarnix's /dev/log"
                       : "the host's /dev/log as it is (not root)");
  printf("%-16s %8s %7s %5s %5s %4s %11s %10s %9s %10s %9s %10s %6s %6s %5s\n",
         "case", "accounts", "groups", "in", "membs", "max", "file_bytes",
         "tarnix_ms", "cpu_ms", "peak_kib", "floor_ms", "floor_kib", "ratio",
         "mem/B", "same");
  for (bench_case* c : cases) {
    double wall = median(c->wall);
    double floor = median(c->floor_wall);
    printf(
        "%-16s %8ld %7ld %5ld %5ld %4ld %11ld %10.1f %9.1f %10ld %9.1f %10ld "
        "%6.2f %6.2f %5s\n",
        c->name.c_str(), c->shape.accounts, c->shape.groups,
        c->shape.target_groups, c->shape.members_per_group,
        c->shape.max_members, c->bytes, wall, median(c->cpu), c->peak_kib,
        floor, c->floor_peak_kib, ratio(wall, floor),
        ratio(c->peak_kib * 1024.0, static_cast<double>(c->bytes)),
        c->same_bytes ? "yes" : "no");
  }
  print_targets(cases);
  return 0;
}
