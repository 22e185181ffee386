// Engine benchmark: the account database engine and the group binding on
// files of 100,000 lines (--lines changes that).
//
//   engine_bench [--dir DIR] [--runs N] [--lines N]
//
// Each case runs in a fresh process (this program again, with the private
// option --case), so that its peak memory (VmHWM) is its own. The table
// gives the whole case and its open, edit and close steps in wall time,
// the process's CPU time, its peak memory, and the whole case as a
// multiple of the case named in the last column, measured in the same run:
// the engine cases against the floor of their file, the merged group cases
// against the plain one.
//
// Cases, all on sample trees written under DIR (not timed) and reached
// through the prefix option, as the command reaches them:
//
//   floor            the bare I/O of rewriting the passwd file
//                    atomically: read it, write it to "+", fsync, rename
//   floor+backup     the I/O the write-back really does: the floor plus a
//                    backup copy with its own fsync and a sync of the
//                    directory after the rename
//   passwd remove    lock, open for writing, remove the entry in the
//                    middle, close with write-back, unlock
//   group floor      the floor of the group file
//   group plain      lock, open, drop one member from a one-line group,
//                    close with write-back, unlock; MAX_MEMBERS_PER_GROUP
//                    unset, so the merge and split hooks do nothing
//   group merged     the same with MAX_MEMBERS_PER_GROUP set: the open
//                    merges every group stored on several lines, the close
//                    runs the split hook over the list
//   group resplit    as "group merged", and the member also leaves the
//                    largest group, which the close then splits into
//                    hundreds of lines again
//   exec baseline    a child that does nothing: the peak memory every
//                    child starts with
//
// The group file holds, besides private and one-line shared groups, groups
// stored on several lines with the same name, password and gid: clubs
// whose ten lines each are spread over the whole file and overlap by one
// member, and one large group of consecutive lines as a split writes them.
// Every file is the same bytes for the three group cases.
//
// Figures are medians over the runs; the peak memory is the largest seen.
// The name-service cache flush that the last unlock runs after a
// write-back is left out (it starts host programs, not engine work).
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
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

#include "accountdb/commonio.h"
#include "accountdb/commonio_internal.h"
#include "accountdb/groupio.h"
#include "accountdb/passwdio.h"
#include "bench/gen_tree.h"
#include "support/getlong.h"
#include "support/removetree.h"
#include "support/report.h"
#include "support/rootprefix.h"

namespace {

// The group file's shape, for a total of `lines` lines.
constexpr long kMaxMembers = 10;  // MAX_MEMBERS_PER_GROUP of the merged cases
constexpr long kClubLines = 10;   // lines of each club, spread over the file
constexpr long kBigGroupMembers = 5000;
constexpr long kTeamMembers = 20;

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

// ---------------------------------------------------------------------------
// Sample files.

bool make_dir(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return true;
  perror(path.c_str());
  return false;
}

// Writes `text` to `path` and syncs it, so that the timed cases do not pay
// for the generator's dirty pages.
bool write_synced(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    return false;
  }
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t wrote = write(fd, data, left);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      perror(path.c_str());
      close(fd);
      return false;
    }
    data += wrote;
    left -= static_cast<size_t>(wrote);
  }
  bool good = fsync(fd) == 0;
  good = close(fd) == 0 && good;
  if (!good) perror(path.c_str());
  return good;
}

void append_format(std::string* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void append_format(std::string* out, const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  int length = vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0) out->append(line, std::min<size_t>(length, sizeof line - 1));
}

// A passwd file of `lines` lines: root and lines − 1 sample accounts.
std::string passwd_text(long lines) {
  std::string out = "root:x:0:0:root:/root:/bin/bash\n";
  for (long i = 0; i + 1 < lines; ++i) {
    std::string name = sample_user_name(i);
    append_format(&out, "%s:x:%ld:%ld:Sample User %ld:/home/%s:/bin/bash\n",
                  name.c_str(), 100000 + i, 100000 + i, i, name.c_str());
  }
  return out;
}

struct group_shape {
  long accounts;  // members are drawn from user0000000 .. accounts − 1
  long clubs;
  long big_lines;
  long teams;
  long privates;
};

group_shape shape_for(long lines) {
  group_shape shape;
  shape.accounts = std::max(kBigGroupMembers, lines);
  shape.big_lines = kBigGroupMembers / kMaxMembers;
  shape.clubs = lines / 125;
  shape.teams = lines / 50;
  shape.privates = std::max(
      0L, lines - 1 - shape.big_lines - shape.clubs * kClubLines - shape.teams);
  return shape;
}

// The member who leaves: in the largest group and in team 0.
std::string leaving_member() { return sample_user_name(kBigGroupMembers / 2); }

void append_members(std::string* out, long first, long count, long stride,
                    long accounts) {
  for (long j = 0; j < count; ++j) {
    if (j > 0) out->push_back(',');
    out->append(sample_user_name((first + j * stride) % accounts));
  }
}

// The group file. Layout: root, the large group "users" on consecutive
// lines, then ten blocks, block k holding a tenth of the private groups,
// line k of every club and a tenth of the teams. So every club is spread
// from the first tenth of the file to the last.
std::string group_text(const group_shape& shape) {
  std::string out = "root:x:0:\n";
  for (long k = 0; k < shape.big_lines; ++k) {
    out.append("users:x:100:");
    append_members(&out, k * kMaxMembers, kMaxMembers, 1, shape.accounts);
    out.push_back('\n');
  }
  long target = kBigGroupMembers / 2;
  for (long block = 0; block < kClubLines; ++block) {
    long from = shape.privates * block / kClubLines;
    long to = shape.privates * (block + 1) / kClubLines;
    for (long i = from; i < to; ++i) {
      append_format(&out, "%s:x:%ld:\n", sample_user_name(i).c_str(),
                    100000 + i);
    }
    for (long s = 0; s < shape.clubs; ++s) {
      // Consecutive lines of a club share one member, so the merge has
      // duplicates to drop.
      append_format(&out, "club%05ld:!:%ld:", s, 40000 + s);
      append_members(&out, s * 131 + block * (kMaxMembers - 1), kMaxMembers, 1,
                     shape.accounts);
      out.push_back('\n');
    }
    from = shape.teams * block / kClubLines;
    to = shape.teams * (block + 1) / kClubLines;
    for (long t = from; t < to; ++t) {
      append_format(&out, "team%05ld:x:%ld:", t, 50000 + t);
      if (t == 0) {
        out.append(sample_user_name(target));
        out.push_back(',');
      }
      append_members(&out, t * 7919 + 1, kTeamMembers, 104729, shape.accounts);
      out.push_back('\n');
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Cases. Each runs in its own child; the phase times come back through a
// pipe, the peak memory and CPU time through wait4.

struct phases {
  int ok;
  double lock_ms;
  double open_ms;
  double edit_ms;
  double close_ms;
  double unlock_ms;
  double total_ms;
  long peak_rss_kib;  // the process's VmHWM after the case
};

struct measured {
  phases times;
  double cpu_ms;
};

// What a case does in the child, on the tree `tree`.
using case_body = bool (*)(const std::string& tree, phases* out);

// Points every database and the login definitions into the tree.
void use_prefix(const std::string& tree) {
  static std::string prefix;
  prefix = tree;
  char arg0[] = "engine_bench";
  char option[] = "-P";
  char* argv[] = {arg0, option, prefix.data(), nullptr};
  apply_prefix_option("-P", 3, argv);
}

// The descriptor on which a case's child hands back its phase times.
constexpr int kTimesFd = 3;

// Runs case `index` in a fresh process (this program again, with --case),
// so that its peak memory is its own and not the parent's at the fork.
// The phase times and the peak come back through a pipe, the CPU time
// through wait4.
bool run_child(size_t index, const std::string& tree, long lines,
               measured* result) {
  int channel[2];
  if (pipe(channel) != 0) {
    perror("pipe");
    return false;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    close(channel[0]);
    close(channel[1]);
    return false;
  }
  if (pid == 0) {
    close(channel[0]);
    if (channel[1] != kTimesFd) {
      dup2(channel[1], kTimesFd);
      close(channel[1]);
    }
    std::string case_index = std::to_string(index);
    std::string line_count = std::to_string(lines);
    execl("/proc/self/exe", "engine_bench", "--case", case_index.c_str(),
          tree.c_str(), line_count.c_str(), static_cast<char*>(nullptr));
    perror("/proc/self/exe");
    _exit(127);
  }
  close(channel[1]);
  phases times = {};
  ssize_t got;
  do {
    got = read(channel[0], &times, sizeof times);
  } while (got < 0 && errno == EINTR);
  close(channel[0]);
  struct rusage usage;
  int status = 0;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("wait4");
      return false;
    }
  }
  if (got != static_cast<ssize_t>(sizeof times) || !times.ok ||
      !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "engine_bench: a case failed in %s (wait status %d)\n",
            tree.c_str(), status);
    return false;
  }
  result->times = times;
  result->cpu_ms = timeval_ms(usage.ru_utime) + timeval_ms(usage.ru_stime);
  return true;
}

// Runs the five steps of one commit, timing each; `edit` changes the open
// database. Reports the first step that fails.
bool timed_commit(int (*lock)(), int (*open_db)(int), bool (*edit)(),
                  int (*close_db)(), int (*unlock)(), phases* out) {
  double t0 = now_ms();
  if (!lock()) {
    perror("lock");
    return false;
  }
  double t1 = now_ms();
  if (!open_db(O_RDWR)) {
    perror("open");
    unlock();
    return false;
  }
  double t2 = now_ms();
  if (!edit()) {
    unlock();
    return false;
  }
  double t3 = now_ms();
  if (!close_db()) {
    perror("close");
    unlock();
    return false;
  }
  double t4 = now_ms();
  // Only the engine is measured: the host's cache flush is not.
  caches_need_flush = false;
  if (!unlock()) {
    perror("unlock");
    return false;
  }
  double t5 = now_ms();
  *out = {.ok = 1,
          .lock_ms = t1 - t0,
          .open_ms = t2 - t1,
          .edit_ms = t3 - t2,
          .close_ms = t4 - t3,
          .unlock_ms = t5 - t4,
          .total_ms = t5 - t0,
          .peak_rss_kib = 0};
  return true;
}

std::string passwd_target;

bool remove_passwd_target() {
  if (pwdb_remove(passwd_target.c_str())) return true;
  perror("remove");
  return false;
}

bool passwd_case(const std::string& tree, phases* out) {
  use_prefix(tree);
  return timed_commit(pwdb_lock, pwdb_open, remove_passwd_target, pwdb_close,
                      pwdb_unlock, out);
}

// Drops `member` from the group `name`, as a deletion does.
bool drop_member(const char* name, const std::string& member) {
  const struct group* stored = grdb_locate(name);
  if (stored == nullptr) {
    fprintf(stderr, "engine_bench: no group %s\n", name);
    return false;
  }
  struct group* copy = copy_group(stored);
  if (copy == nullptr) return false;
  char** kept = copy->gr_mem;
  bool found = false;
  for (char** m = copy->gr_mem; *m != nullptr; ++m) {
    if (!found && member == *m) {
      free(*m);
      found = true;
    } else {
      *kept++ = *m;
    }
  }
  *kept = nullptr;
  int updated = found && grdb_update(copy);
  free_group(copy);
  if (!updated) {
    fprintf(stderr, "engine_bench: cannot drop %s from %s\n", member.c_str(),
            name);
  }
  return updated;
}

bool edit_team() { return drop_member("team00000", leaving_member()); }
bool edit_team_and_users() {
  return edit_team() && drop_member("users", leaving_member());
}

bool group_case(const std::string& tree, phases* out) {
  use_prefix(tree);
  return timed_commit(grdb_lock, grdb_open, edit_team, grdb_close, grdb_unlock,
                      out);
}

bool group_resplit_case(const std::string& tree, phases* out) {
  use_prefix(tree);
  return timed_commit(grdb_lock, grdb_open, edit_team_and_users, grdb_close,
                      grdb_unlock, out);
}

// Reads the whole file and rewrites it atomically: to "+", fsync, rename.
// With `backup` it also copies it to "-" with an fsync first and syncs the
// directory after the rename, the I/O of the engine's write-back.
bool rewrite_file(const std::string& path, bool backup) {
  int in = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat status;
  if (fstat(in, &status) != 0) {
    close(in);
    return false;
  }
  std::vector<char> buffer(static_cast<size_t>(status.st_size) + 1);
  ssize_t got = read(in, buffer.data(), buffer.size());
  close(in);
  if (got < 0) return false;
  auto put = [&](const std::string& name) {
    int out =
        open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) return false;
    bool good = write(out, buffer.data(), static_cast<size_t>(got)) == got &&
                fsync(out) == 0;
    return close(out) == 0 && good;
  };
  if (backup && !put(path + ".floor-")) return false;
  if (!put(path + ".floor+")) return false;
  if (rename((path + ".floor+").c_str(), path.c_str()) != 0) return false;
  if (backup) {
    std::string dir = path.substr(0, path.rfind('/'));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    fsync(fd);
    close(fd);
  }
  return true;
}

bool timed_rewrite(const std::string& path, bool backup, phases* out) {
  double start = now_ms();
  if (!rewrite_file(path, backup)) {
    perror(path.c_str());
    return false;
  }
  out->total_ms = now_ms() - start;
  return true;
}

bool passwd_floor(const std::string& tree, phases* out) {
  return timed_rewrite(tree + "/etc/passwd", false, out);
}
bool passwd_floor_backup(const std::string& tree, phases* out) {
  return timed_rewrite(tree + "/etc/passwd", true, out);
}
bool group_floor(const std::string& tree, phases* out) {
  return timed_rewrite(tree + "/etc/group", false, out);
}

bool baseline_case(const std::string&, phases*) { return true; }

// ---------------------------------------------------------------------------
// The run.

struct bench_case {
  const char* name;
  const char* tree;  // "plain" or "merged": which login.defs applies
  case_body body;
  bool steps;             // times its open, edit and close steps
  const char* reference;  // the case its total is compared with, or null
};

const bench_case kCases[] = {
    {"exec baseline", "plain", baseline_case, false, nullptr},
    {"floor", "plain", passwd_floor, false, nullptr},
    {"floor+backup", "plain", passwd_floor_backup, false, "floor"},
    {"passwd remove", "plain", passwd_case, true, "floor"},
    {"group floor", "plain", group_floor, false, nullptr},
    {"group plain", "plain", group_case, true, "group floor"},
    {"group merged", "merged", group_case, true, "group plain"},
    {"group resplit", "merged", group_resplit_case, true, "group plain"},
};
constexpr size_t kCaseCount = sizeof kCases / sizeof kCases[0];

// The peak resident size of this process since its exec, in KiB, or -1.
// Read from VmHWM rather than taken from wait4's ru_maxrss, which also
// counts the forked copy of the parent that the exec replaced.
long peak_rss_kib() {
  FILE* status = fopen("/proc/self/status", "re");
  if (status == nullptr) return -1;
  char line[256];
  long peak = -1;
  while (fgets(line, sizeof line, status) != nullptr) {
    if (sscanf(line, "VmHWM: %ld kB", &peak) == 1) break;
  }
  fclose(status);
  return peak;
}

// The child's side: engine_bench --case INDEX TREE LINES.
int run_case(const char* index_text, const char* tree, const char* lines_text) {
  long index = 0;
  long lines = 0;
  if (text_to_long(index_text, &index) == 0 || index < 0 ||
      static_cast<size_t>(index) >= kCaseCount ||
      text_to_long(lines_text, &lines) == 0) {
    return 2;
  }
  passwd_target = sample_user_name((lines - 1) / 2);
  phases times = {};
  times.ok = kCases[index].body(tree, &times) ? 1 : 0;
  times.peak_rss_kib = peak_rss_kib();
  ssize_t wrote = write(kTimesFd, &times, sizeof times);
  return wrote == static_cast<ssize_t>(sizeof times) && times.ok ? 0 : 1;
}

// Copies `from` to `to` through a small buffer and syncs it.
bool copy_synced(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    perror(from.c_str());
    return false;
  }
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    perror(to.c_str());
    close(in);
    return false;
  }
  char block[65536];
  bool good = true;
  for (;;) {
    ssize_t got = read(in, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      good = got == 0;
      break;
    }
    if (write(out, block, static_cast<size_t>(got)) != got) {
      good = false;
      break;
    }
  }
  good = fsync(out) == 0 && good;
  good = close(out) == 0 && good;
  close(in);
  if (!good) perror(to.c_str());
  return good;
}

// Writes both trees afresh from the master files in SOURCE: the same
// passwd and group bytes, and a login.defs with or without
// MAX_MEMBERS_PER_GROUP. The masters stay on disk, so that the children
// do not inherit them in the parent's memory.
bool write_trees(const std::string& work) {
  std::string source = work + "/source";
  for (const char* kind : {"plain", "merged"}) {
    std::string tree = work + "/" + kind;
    std::string etc = tree + "/etc";
    if (!make_dir(tree) || !make_dir(etc)) return false;
    std::string defs = "USERGROUPS_ENAB yes\n";
    if (strcmp(kind, "merged") == 0) {
      defs += "MAX_MEMBERS_PER_GROUP " + std::to_string(kMaxMembers) + "\n";
    }
    if (!copy_synced(source + "/passwd", etc + "/passwd") ||
        !copy_synced(source + "/group", etc + "/group") ||
        !write_synced(etc + "/login.defs", defs)) {
      return false;
    }
  }
  return true;
}

[[noreturn]] void usage() {
  fprintf(stderr, "usage: engine_bench [--dir DIR] [--runs N] [--lines N]\n");
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  prog_name = "engine_bench";
  if (argc == 5 && strcmp(argv[1], "--case") == 0) {
    return run_case(argv[2], argv[3], argv[4]);
  }
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  long runs = 5;
  long lines = 100000;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) usage();
    std::string option(argv[i]);
    if (option == "--dir") {
      base = argv[i + 1];
    } else if (option == "--runs") {
      if (text_to_long(argv[i + 1], &runs) == 0 || runs < 1) usage();
    } else if (option == "--lines") {
      if (text_to_long(argv[i + 1], &lines) == 0 || lines < 2000) usage();
    } else {
      usage();
    }
  }
  std::string work = base + "/engine-bench.XXXXXX";
  if (mkdtemp(work.data()) == nullptr) {
    perror(work.c_str());
    return 1;
  }

  group_shape shape = shape_for(lines);
  size_t passwd_bytes = 0;
  size_t group_bytes = 0;
  {
    std::string passwd = passwd_text(lines);
    std::string group = group_text(shape);
    passwd_bytes = passwd.size();
    group_bytes = group.size();
    if (!make_dir(work + "/source") ||
        !write_synced(work + "/source/passwd", passwd) ||
        !write_synced(work + "/source/group", group)) {
      remove_dir_tree(work.c_str(), true);
      return 1;
    }
  }

  std::vector<std::vector<measured>> results(kCaseCount);
  int result = 0;
  for (long r = 0; r < runs && result == 0; ++r) {
    // Every case starts from the same bytes; the floor rewrites passwd and
    // the engine cases change their file, so the trees are written anew
    // before each case.
    for (size_t i = 0; i < kCaseCount; ++i) {
      measured m;
      if (!write_trees(work) ||
          !run_child(i, work + "/" + kCases[i].tree, lines, &m)) {
        result = 1;
        break;
      }
      results[i].push_back(m);
    }
  }

  if (result == 0) {
    printf(
        "engine on %ld-line files, median of %ld runs, each case in its "
        "own child\n",
        lines, runs);
    printf(
        "passwd %zu bytes; group %zu bytes: %ld clubs on %ld lines each, "
        "\"users\" (%ld members) on %ld lines; MAX_MEMBERS_PER_GROUP %ld "
        "in the merged tree\n",
        passwd_bytes, group_bytes, shape.clubs, kClubLines, kBigGroupMembers,
        shape.big_lines, kMaxMembers);
    printf("%-14s %9s %9s %9s %9s %9s %13s %7s %s\n", "case", "total_ms",
           "open_ms", "edit_ms", "close_ms", "cpu_ms", "peak_rss_kib", "ratio",
           "of");
    auto median_total = [&results](size_t i) {
      std::vector<double> totals;
      for (const measured& m : results[i]) totals.push_back(m.times.total_ms);
      return median(totals);
    };
    auto figure = [](bool shown, double value) {
      if (!shown) return std::string("-");
      char text[32];
      snprintf(text, sizeof text, "%.2f", value);
      return std::string(text);
    };
    for (size_t i = 0; i < kCaseCount; ++i) {
      const bench_case& c = kCases[i];
      std::vector<double> open_ms, edit, close_ms, cpu;
      long peak = 0;
      for (const measured& m : results[i]) {
        open_ms.push_back(m.times.open_ms);
        edit.push_back(m.times.edit_ms);
        close_ms.push_back(m.times.close_ms);
        cpu.push_back(m.cpu_ms);
        peak = std::max(peak, m.times.peak_rss_kib);
      }
      double total = median_total(i);
      double base = 0;
      for (size_t j = 0; c.reference != nullptr && j < kCaseCount; ++j) {
        if (strcmp(kCases[j].name, c.reference) == 0) base = median_total(j);
      }
      printf("%-14s %9s %9s %9s %9s %9.2f %13ld %7s %s\n", c.name,
             figure(c.body != baseline_case, total).c_str(),
             figure(c.steps, median(open_ms)).c_str(),
             figure(c.steps, median(edit)).c_str(),
             figure(c.steps, median(close_ms)).c_str(), median(cpu), peak,
             figure(base > 0, base > 0 ? total / base : 0).c_str(),
             c.reference != nullptr ? c.reference : "");
    }
  }
  remove_dir_tree(work.c_str(), true);
  return result;
}
