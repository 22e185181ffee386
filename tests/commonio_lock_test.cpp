// The lock-file protocol with real processes: fresh locks, judging of
// existing lock files, the retry loop of rebased paths, the system password
// lock (inside a private mount namespace only), exclusion among many
// lockers, and the cache flush at the last unlock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "accountdb/commonio.h"
#include "accountdb/commonio_internal.h"
#include "commonio_testing.h"
#include "harness.h"

namespace {

using harness::in_child;
using harness::path_exists;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

std::string pid_text(pid_t pid) { return std::to_string(pid); }

// The nanosecond part may be negative and the sum still comes out right: from 1.9 s to 3.1 s gives
// 2 + (-0.8) = 1.2. The monotonic clock keeps a change of the system time from upsetting the
// limits that the tests set.
double seconds_since(const timespec& start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) +
         static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

// The system's boot time, in seconds since the epoch: the btime line of
// /proc/stat; 0 when it cannot be read.
time_t boot_time() {
  FILE* stat = fopen("/proc/stat", "r");
  if (stat == nullptr) return 0;
  char line[4096];
  long long btime = 0;
  while (fgets(line, sizeof line, stat) != nullptr) {
    if (sscanf(line, "btime %lld", &btime) == 1) break;
  }
  fclose(stat);
  return static_cast<time_t>(btime);
}

// Names in `directory` other than the account file, its backup and
// `allowed`.
std::vector<std::string> leftovers(const std::string& directory,
                                   const std::vector<std::string>& allowed) {
  std::vector<std::string> found;
  // The directory name stands in single quotes for the shell, so it must not contain one itself.
  // With -A the listing includes dot files but not "." and "..".
  std::string command = "ls -A '" + directory + "'";
  FILE* listing = popen(command.c_str(), "r");
  char name[4096];
  while (listing != nullptr && fgets(name, sizeof name, listing) != nullptr) {
    std::string entry(name);
    entry.erase(entry.find_last_not_of('\n') + 1);
    // Nothing but `allowed` is left out, so a caller has to list the account file and its backup
    // too, as in {"db", "db-"}.
    if (std::find(allowed.begin(), allowed.end(), entry) == allowed.end())
      found.push_back(entry);
  }
  if (listing != nullptr) pclose(listing);
  return found;
}

// Gives each test its own directory and an unlocked database named in it. The count of held locks
// and the flush flag are globals shared by all tests of the process, so TearDown has to put them
// back even when an ASSERT ended the test early.
class LockTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The flag is cleared before the unlock because the last unlock acts on it; the other way
    // round, a test that wrote back would run the cache flush on the host.
    caches_need_flush = false;
    db_unlock(&db);
  }

  std::string lock_name() const { return path + ".lock"; }
  std::string temp_name() const { return path + "." + pid_text(getpid()); }

  TempDir dir;
  // Members are initialised in the order of their declaration: `path` needs `dir`, and `db` needs
  // `path`. Do not reorder them.
  std::string path = dir / "db";
  account_db db = kv::make_db(path);
};

TEST_F(LockTest, AFreshLockHoldsThePidAndItsNulAndIsCounted) {
  // A lock leaked by an earlier test in this process would show here, before it could distort the
  // counts below.
  ASSERT_EQ(0, held_lock_count);
  ASSERT_EQ(1, db_lock_nowait(&db, true));
  EXPECT_EQ(harness::lock_content(getpid()), read_file(lock_name()));
  struct stat status;
  ASSERT_EQ(0, stat(lock_name().c_str(), &status));
  // A lock made with link() has two names for one inode until the temporary one is removed, so a
  // count of 2 would mean that a name was left behind.
  EXPECT_EQ(1u, status.st_nlink) << "the temporary link is gone";
  // The mask can only be read by setting it, hence the second call that puts it back. With a mask
  // of 022 the expected mode stays 0600; with 0277 it would be 0400.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(0600 & ~mask, status.st_mode & 07777);
  EXPECT_FALSE(path_exists(temp_name()));
  EXPECT_EQ(1, db.lock_held);
  EXPECT_EQ(1, held_lock_count);

  // Locking again succeeds without being counted, so locks do not nest: the one unlock below
  // removes the file, however often the lock was asked for.
  EXPECT_EQ(1, db_lock_nowait(&db, true)) << "held already";
  EXPECT_EQ(1, db_lock(&db)) << "held already";
  EXPECT_EQ(1, held_lock_count);

  errno = 4242;
  EXPECT_EQ(1, db_unlock(&db));
  EXPECT_EQ(4242, errno) << "unlocking sets no errno";
  EXPECT_FALSE(path_exists(lock_name()));
  EXPECT_EQ(0, held_lock_count);
  EXPECT_EQ(0, db.lock_held);
  EXPECT_EQ(0, db_unlock(&db)) << "nothing held";
}

TEST_F(LockTest, ExistingLockFilesAreJudgedByTheirFirst31Bytes) {
  harness::SleepingProcess owner;
  const std::string live = pid_text(owner.pid());
  const std::string padded = std::string(31 - live.size(), '0') + live;
  const std::string forty_digits(40, '7');
  struct Case {
    const char* what = "";
    std::string content{};     // of the lock file found
    bool report = true;        // db_lock_nowait is asked to report
    int result = 0;            // of db_lock_nowait
    int error = 0;             // its errno when it fails
    std::string message{};     // after "tarnix: "
    bool before_boot = false;  // the lock file was last changed before boot
  };
  const Case cases[] = {
      {.what = "owner gone",
       .content = harness::lock_content(harness::dead_pid()),
       .result = 1},
      {.what = "owner gone, no NUL",
       .content = pid_text(harness::dead_pid()),
       .result = 1},
      {.what = "our own id, left by an earlier process",
       .content = harness::lock_content(getpid()),
       .result = 1},
      {.what = "owner runs",
       .content = live + std::string(1, '\0'),
       .result = 0,
       .error = EEXIST,
       .message =
           "lock " + lock_name() + " already used by PID " + live + "\n"},
      {.what = "owner runs, quiet",
       .content = live + std::string(1, '\0'),
       .report = false,
       .result = 0,
       .error = EEXIST},
      {.what = "empty",
       .content = "",
       .result = 0,
       .error = EINVAL,
       .message = "existing lock file " + lock_name() + " without a PID\n"},
      // The text comes from a file: its control characters are shown
      // escaped, never sent to the terminal.
      {.what = "newline after the digits",
       .content = "123\n",
       .result = 0,
       .error = EINVAL,
       .message = "existing lock file " + lock_name() +
                  " with an invalid PID '123\\012'\n"},
      {.what = "escape sequences",
       .content = "\033]0;pwned\007\033[2J",
       .result = 0,
       .error = EINVAL,
       .message = "existing lock file " + lock_name() +
                  " with an invalid PID '\\033]0;pwned\\007\\033[2J'\n"},
      {.what = "31 bytes name a running owner, then junk",
       .content = padded + "junk",
       .result = 0,
       .error = EEXIST,
       .message =
           "lock " + lock_name() + " already used by PID " + live + "\n"},
      {.what = "40 digits",
       .content = forty_digits,
       .result = 0,
       .error = EINVAL,
       .message = "existing lock file " + lock_name() +
                  " with an invalid PID '" + forty_digits.substr(0, 31) +
                  "'\n"},
      // Probed, these would reach process groups and always answer.
      {.what = "pid 0",
       .content = std::string("0") + '\0',
       .result = 0,
       .error = EINVAL,
       .message =
           "existing lock file " + lock_name() + " with an invalid PID '0'\n"},
      {.what = "pid -1",
       .content = std::string("-1") + '\0',
       .result = 0,
       .error = EINVAL,
       .message =
           "existing lock file " + lock_name() + " with an invalid PID '-1'\n"},
      // Left by a run that a power cut ended: stale whatever it holds, an
      // id that a process of this boot now has included.
      {.what = "owner runs, changed before boot",
       .content = live + std::string(1, '\0'),
       .result = 1,
       .before_boot = true},
      {.what = "empty, changed before boot", .result = 1, .before_boot = true},
      {.what = "newline after the digits, changed before boot",
       .content = "123\n",
       .result = 1,
       .before_boot = true},
  };
  const time_t booted = boot_time();
  ASSERT_GT(booted, 3600);
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(lock_name(), c.content, 0600)) << c.what;
    if (c.before_boot) {
      const struct timespec times[2] = {{booted - 3600, 0}, {booted - 3600, 0}};
      ASSERT_EQ(0, utimensat(AT_FDCWD, lock_name().c_str(), times, 0));
    }
    testing::internal::CaptureStderr();
    errno = 0;
    int result = db_lock_nowait(&db, c.report);
    int error = errno;
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.result, result) << c.what;
    if (c.result == 0) {
      EXPECT_EQ(c.error, error) << c.what;
      EXPECT_EQ(c.content, read_file(lock_name()))
          << c.what << ": the lock file of another process stays";
    } else {
      EXPECT_EQ(harness::lock_content(getpid()), read_file(lock_name()))
          << c.what;
    }
    EXPECT_EQ(c.message.empty() ? "" : "tarnix: " + c.message, printed)
        << c.what;
    EXPECT_FALSE(path_exists(temp_name())) << c.what;
    caches_need_flush = false;
    db_unlock(&db);
    unlink(lock_name().c_str());
  }
}

TEST_F(LockTest, AnOwnerWeMayNotSignalCountsAsRunning) {
  SKIP_UNLESS_ROOT("probing as another user");
  // The unprivileged child has to create its temporary lock file in this directory; otherwise the
  // attempt would fail before the owner is probed.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  // Root runs this test; the lock file is open to everyone so that the
  // probe, not the open, is what the other user meets.
  const std::string owner = pid_text(getpid());
  ASSERT_TRUE(write_file(lock_name(), owner + std::string(1, '\0'), 0666));
  auto body = [&] {
    // The group goes first: once the user id is no longer root's, the process may not change its
    // group. An ASSERT inside the lambda leaves only the lambda.
    ASSERT_TRUE(setgid(65534) == 0 && setuid(65534) == 0)
        << "cannot drop to nobody";
    // Checks the premise of the test: the id in the lock file is that of the parent, and signal 0
    // to it must fail with EPERM. That error proves that the process exists, whereas ESRCH would
    // mean that it is gone.
    ASSERT_TRUE(kill(getppid(), 0) != 0 && errno == EPERM)
        << "probe not refused";
    account_db d = kv::make_db(path);
    errno = 0;
    int result = db_lock_nowait(&d, false);
    int error = errno;
    EXPECT_EQ(0, result) << "lock taken over";
    EXPECT_EQ(EEXIST, error);
  };
  EXPECT_EQ(0, in_child(body));
  EXPECT_EQ(owner + std::string(1, '\0'), read_file(lock_name()));
}

// The temporary name can be predicted from the process id. Were the file there opened and written
// like any other, the id would land in the victim through either kind of link, so the attempt has
// to fail and leave the victim's content as it was.
TEST_F(LockTest, APlantedLinkAtTheTemporaryNameFailsTheAttempt) {
  const std::string victim = dir / "victim";
  struct Case {
    const char* what;
    bool hard;
  };
  for (const Case& c :
       {Case{"symbolic link", false}, Case{"hard link", true}}) {
    ASSERT_TRUE(write_file(victim, "precious\n"));
    int made = c.hard ? link(victim.c_str(), temp_name().c_str())
                      : symlink(victim.c_str(), temp_name().c_str());
    ASSERT_EQ(0, made) << c.what;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, db_lock_nowait(&db, true)) << c.what;
    std::string printed = testing::internal::GetCapturedStderr();
    // Position 0 means that the output starts with this text; the reason after it is not compared.
    EXPECT_EQ(0, printed.find("tarnix: " + temp_name() + ": ")) << printed;
    EXPECT_EQ("precious\n", read_file(victim)) << c.what;
    EXPECT_FALSE(path_exists(lock_name())) << c.what;
    EXPECT_EQ(0, held_lock_count) << c.what;
    // Frees the name for the next case, whose link() would otherwise fail with EEXIST.
    unlink(temp_name().c_str());
  }
}

TEST_F(LockTest, APlantedLinkOrFifoAtTheLockNameIsNeitherFollowedNorWaitedOn) {
  // The protocol makes lock files with link() only. Opening a fifo for
  // reading would wait for ever; following a link could open a device.
  harness::SleepingProcess owner;
  const std::string fifo = dir / "fifo";
  const std::string live = dir / "live";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  ASSERT_TRUE(write_file(live, harness::lock_content(owner.pid())));
  struct Case {
    const char* what;
    std::string link_to;  // empty: a fifo at the lock name itself
    std::string message;  // after "tarnix: "
  };
  const Case cases[] = {
      {"fifo", "", lock_name() + " is not a regular file\n"},
      {"link to a fifo", fifo,
       lock_name() + ": Too many levels of symbolic links\n"},
      {"link to a live lock", live,
       lock_name() + ": Too many levels of symbolic links\n"},
  };
  for (const Case& c : cases) {
    if (c.link_to.empty()) {
      ASSERT_EQ(0, mkfifo(lock_name().c_str(), 0600)) << c.what;
    } else {
      ASSERT_EQ(0, symlink(c.link_to.c_str(), lock_name().c_str())) << c.what;
    }
    const std::string output = dir / "stderr";
    auto body = [&] {
      alarm(10);  // a wait on the fifo ends the child
      ASSERT_NE(nullptr, freopen(output.c_str(), "w", stderr))
          << "cannot redirect";
      account_db d = kv::make_db(path);
      errno = 0;
      int result = db_lock_nowait(&d, true);
      int error = errno;
      fflush(stderr);
      EXPECT_EQ(0, result) << "lock taken";
      EXPECT_EQ(EINVAL, error);
    };
    EXPECT_EQ(0, in_child(body)) << c.what;
    EXPECT_EQ("tarnix: " + c.message, read_file(output)) << c.what;
    EXPECT_TRUE(path_exists(lock_name())) << c.what << ": left alone";
    EXPECT_FALSE(path_exists(temp_name())) << c.what;
    unlink(lock_name().c_str());
  }
}

// Something other than a regular file at the temporary name "FILE.PID" or
// at the lock name (a fifo, a device of /dev/null's or /dev/zero's numbers)
// is never opened: the attempt says what it found and fails, no lock is
// taken, the node is left alone and nothing of the attempt stays. What is
// found does not go by waiting: a rebased database, which root would
// retry for a held lock, fails at once.
TEST_F(LockTest, NoRegularFileAtTheTemporaryOrLockNameFailsAtOnce) {
  SKIP_UNLESS_ROOT("device nodes, and the retries of root");
  for (bool at_lock : {false, true}) {
    for (const harness::SpecialNode& kind : harness::kSpecialNodes) {
      const std::string node = at_lock ? lock_name() : temp_name();
      const std::string what =
          std::string(kind.what) + (at_lock ? " at the lock" : " at FILE.PID");
      ASSERT_EQ(0, mknod(node.c_str(), kind.type | 0600, kind.device)) << what;
      account_db d = kv::make_db(path);
      ASSERT_EQ(1, db_set_name(&d, path.c_str()));  // rebased: retried
      timespec start;
      clock_gettime(CLOCK_MONOTONIC, &start);
      testing::internal::CaptureStderr();
      errno = 0;
      EXPECT_EQ(0, db_lock(&d)) << what;
      int error = errno;
      std::string printed = testing::internal::GetCapturedStderr();
      EXPECT_EQ(EINVAL, error) << what;
      EXPECT_EQ("tarnix: " + node + " is not a regular file\n", printed)
          << what;
      EXPECT_LE(seconds_since(start), 0.9) << "it retried: " << what;
      EXPECT_EQ(0, held_lock_count) << what;
      struct stat status;
      ASSERT_EQ(0, lstat(node.c_str(), &status)) << what;
      EXPECT_EQ(kind.type, status.st_mode & S_IFMT) << what;
      EXPECT_FALSE(path_exists(at_lock ? temp_name() : lock_name())) << what;
      ASSERT_EQ(0, unlink(node.c_str()));
    }
  }
}

TEST_F(LockTest, RebasedPathsRetryUntilTheHolderLetsGo) {
  SKIP_UNLESS_ROOT("only root retries a lock");
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  // Output still buffered at the fork would exist in both processes and could be written twice.
  fflush(nullptr);
  pid_t holder = fork();
  if (holder == 0) {
    // Holds the lock for two seconds, then stays alive without it.
    std::string own = harness::lock_content(getpid());
    // The lock file is written before the pipe is closed, so the parent cannot start its attempts
    // while the name is still free.
    write_file(lock_name(), own, 0600);
    close(ready[0]);
    close(ready[1]);
    sleep(2);
    unlink(lock_name().c_str());
    // Staying alive matters: if the holder exited, its id would be dead and a takeover of a stale
    // lock could pass for a successful retry.
    sleep(30);
    _exit(0);
  }
  // The read below returns 0 only when every write end is closed. With the parent's own end still
  // open it would wait for ever.
  close(ready[1]);
  char ignored;
  ASSERT_EQ(0, read(ready[0], &ignored, 1));
  close(ready[0]);

  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  testing::internal::CaptureStderr();
  int result = db_lock(&db);
  std::string printed = testing::internal::GetCapturedStderr();
  double waited = seconds_since(start);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  EXPECT_EQ(1, result);
  EXPECT_EQ("", printed) << "only the last attempt reports";
  // The holder keeps the lock for about two seconds from the moment the pipe closes. Less than one
  // second would mean that a live lock was taken; the upper limit leaves room for a few pauses and
  // a slow machine.
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 6.0);
  EXPECT_EQ(harness::lock_content(getpid()), read_file(lock_name()));
}

TEST_F(LockTest, ANonRootCallerMakesOneAttemptThenPermissionDenied) {
  SKIP_UNLESS_ROOT("switching to another user");
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0777));
  harness::SleepingProcess owner;
  ASSERT_TRUE(
      write_file(lock_name(), harness::lock_content(owner.pid()), 0644));
  const std::string output = dir / "stderr";
  auto body = [&] {
    ASSERT_TRUE(setgid(65534) == 0 && setuid(65534) == 0)
        << "cannot drop to nobody";
    ASSERT_NE(nullptr, freopen(output.c_str(), "w", stderr))
        << "cannot redirect stderr";
    account_db d = kv::make_db(path);
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    EXPECT_EQ(0, db_lock(&d)) << "lock taken";
    // Even one pause between attempts would exceed this limit. The message is also the general
    // one: a caller without root's rights is not told who holds the lock.
    EXPECT_LE(seconds_since(start), 0.9) << "it retried";
    fflush(stderr);
  };
  EXPECT_EQ(0, in_child(body));
  EXPECT_EQ("tarnix: Permission denied.\n", read_file(output));
}

TEST_F(LockTest, SlowFifteenAttemptsFailAndOnlyTheLastReports) {
  SKIP_UNLESS_ROOT("only root retries a lock");
  harness::SleepingProcess owner;
  const std::string live = pid_text(owner.pid());
  ASSERT_TRUE(write_file(lock_name(), live + std::string(1, '\0'), 0600));
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  testing::internal::CaptureStderr();
  errno = 0;
  EXPECT_EQ(0, db_lock(&db));
  int error = errno;
  std::string printed = testing::internal::GetCapturedStderr();
  double waited = seconds_since(start);
  EXPECT_EQ(EEXIST, error);
  EXPECT_EQ(
      "tarnix: lock " + lock_name() + " already used by PID " + live + "\n",
      printed);
  // Fifteen attempts have fourteen pauses between them, about 14 s at one second each. The lower
  // limit allows half a second less, the upper one six seconds more for a loaded machine.
  EXPECT_GE(waited, 13.5);
  EXPECT_LT(waited, 20.0);
  EXPECT_EQ(0, held_lock_count);
}

// A database named in a tree resolves its paths as the tree sees itself:
// a link of the tree, relative or absolute, even one that climbs above the
// top, leads to a place inside the tree, never outside. A link at the
// file's own name is followed too: the lock stays at the name, the file
// is read, backed up and replaced where the links lead, in that directory,
// and the link stays as it is. A name that leads nowhere is absent and
// fails the lock at once, reported, without the retries of a held lock.
TEST(TreeTopTest, TheTreeIsItsOwnRoot) {
  TempDir outside("tarnix-outside");
  const std::string outside_name =
      outside.path().substr(outside.path().rfind('/') + 1);
  struct Case {
    std::string etc;    // the target of top/etc; empty: a directory
    std::string db;     // the target of top/etc/db; empty: the file
    std::string lands;  // where the file is, in the tree; empty: nowhere
  };
  const Case cases[] = {
      {"inner", "", "/inner/db"},
      {"/inner", "", "/inner/db"},
      {"../" + outside_name, "", "/" + outside_name + "/db"},
      {outside.path(), "", outside.path() + "/db"},
      {"", "/var/lib/db", "/var/lib/db"},
      {"", "../../../var/lib/db", "/var/lib/db"},
      {"/inner", "../var/lib/db", "/var/lib/db"},
      {"", "/etc/db-link", "/etc/db-real"},
      {"", "/missing/db", ""},
      {"", "/var/lib/loop", ""},
      {"/missing", "", ""},
  };
  for (const Case& c : cases) {
    const std::string what = "etc -> " + c.etc + ", db -> " + c.db;
    TempDir top("tarnix-top");
    if (c.etc.empty()) {
      ASSERT_EQ(0, mkdir((top / "etc").c_str(), 0755));
    } else {
      ASSERT_EQ(0, symlink(c.etc.c_str(), (top / "etc").c_str()));
    }
    ASSERT_TRUE(write_file(outside / "db", "a:1\nb:2\n"));
    // The directory that top/etc leads to, as the tree resolves it.
    const std::string etc = c.etc.empty() ? top / "etc" : top / "inner";
    if (!c.db.empty()) {
      ASSERT_EQ(0, mkdir(etc.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1);
      ASSERT_EQ(0, symlink(c.db.c_str(), (etc + "/db").c_str())) << what;
    }
    if (c.db == "/var/lib/loop") {
      ASSERT_EQ(0, mkdir((top / "var").c_str(), 0755));
      ASSERT_EQ(0, mkdir((top / "var/lib").c_str(), 0755));
      ASSERT_EQ(0, symlink("/etc/db", (top / "var/lib/loop").c_str()));
    }
    if (c.db == "/etc/db-link") {
      ASSERT_EQ(0, symlink("db-real", (top / "etc/db-link").c_str()));
    }
    if (!c.lands.empty()) {
      ASSERT_TRUE(write_file(top.path() + c.lands, "a:1\nb:2\n")) << what;
    }
    const std::string name = top.path() + "//etc/db";
    int top_fd = open(top.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(top_fd, 0);
    account_db d = kv::make_db("");
    ASSERT_EQ(1,
              db_set_name_in_tree(&d, name.c_str(), top.path().size(), top_fd));
    EXPECT_EQ(name, db_name(&d));
    EXPECT_EQ(!c.lands.empty(), db_present(&d)) << what;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    testing::internal::CaptureStderr();
    errno = 0;
    int locked = db_lock(&d);
    int error = errno;
    std::string printed = testing::internal::GetCapturedStderr();
    if (c.lands.empty() && !c.db.empty()) {
      // The lock is at the name, which is there: only the file is missing.
      ASSERT_EQ(1, locked) << what << printed;
      errno = 0;
      EXPECT_EQ(0, db_open(&d, O_RDWR)) << what;
      EXPECT_EQ(c.db == "/var/lib/loop" ? ELOOP : ENOENT, errno) << what;
      EXPECT_EQ(1, db_unlock(&d));
      EXPECT_EQ((std::vector<std::string>{}), leftovers(etc, {"db"}));
    } else if (c.lands.empty()) {
      EXPECT_EQ(0, locked) << what;
      EXPECT_EQ(ENOENT, error) << what;
      EXPECT_EQ("tarnix: " + name + ": No such file or directory\n", printed)
          << what;
      EXPECT_LE(seconds_since(start), 0.9) << "it retried: " << what;
    } else {
      ASSERT_EQ(1, locked) << what << printed;
      ASSERT_EQ(1, db_open(&d, O_RDWR)) << what;
      ASSERT_EQ(1, db_remove(&d, "b"));
      EXPECT_EQ(1, db_close(&d)) << strerror(errno);
      caches_need_flush = false;
      EXPECT_EQ(1, db_unlock(&d));
      const std::string file = top.path() + c.lands;
      EXPECT_EQ("a:1\n", read_file(file)) << what;
      EXPECT_EQ("a:1\nb:2\n", read_file(file + "-")) << what;
      const std::string dir = file.substr(0, file.rfind('/'));
      const std::string base = file.substr(file.rfind('/') + 1);
      std::vector<std::string> kept = {base, base + "-"};
      if (c.db == "/etc/db-link") kept = {"db", "db-link", base, base + "-"};
      EXPECT_EQ((std::vector<std::string>{}), leftovers(dir, kept)) << what;
      if (!c.db.empty()) {
        char target[4096] = {};
        ASSERT_GT(readlink((etc + "/db").c_str(), target, sizeof target - 1),
                  0);
        EXPECT_EQ(c.db, target) << "the link stays: " << what;
      }
    }
    EXPECT_EQ("a:1\nb:2\n", read_file(outside / "db")) << what;
    EXPECT_EQ((std::vector<std::string>{}), leftovers(outside.path(), {"db"}))
        << what;
    db_set_name(&d, "");
    close(top_fd);
  }
}

// The lock protects the changes, so giving it up discards them: the records in memory and the
// stream go, and the file keeps its content. Only db_close writes back, and it has to come before
// the unlock.
TEST_F(LockTest, UnlockingAnOpenModifiedDatabaseDropsItsChanges) {
  ASSERT_TRUE(write_file(path, "a:1\n"));
  ASSERT_EQ(1, db_lock_nowait(&db, true));
  ASSERT_EQ(1, db_open(&db, O_RDWR));
  ASSERT_EQ(1, db_remove(&db, "a"));
  EXPECT_EQ(1, db_unlock(&db));
  EXPECT_EQ(0, db.opened);
  EXPECT_EQ(nullptr, db.first);
  EXPECT_EQ(nullptr, db.stream);
  EXPECT_EQ("a:1\n", read_file(path));
  EXPECT_FALSE(path_exists(path + "+"));
  EXPECT_FALSE(path_exists(path + "-"));
  EXPECT_FALSE(path_exists(lock_name()));

  ASSERT_EQ(1, db_open(&db, O_RDONLY));
  EXPECT_EQ(0, db_unlock(&db)) << "never locked, but closed all the same";
  EXPECT_EQ(0, db.opened);
}

// Whether another process sees a write lock on `path` (fcntl locks are not
// reported to their owner).
std::string system_lock_state(const char* path) {
  fflush(nullptr);
  // The probe must be another process for a second reason: when a process closes any descriptor of
  // a file, it loses all its fcntl locks on that file. Opening and closing the lock file here
  // would release the very lock under test.
  pid_t child = fork();
  if (child == 0) {
    int fd = open(path, O_RDWR);
    if (fd < 0) _exit(3);
    struct flock probe = {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0) _exit(4);
    // F_GETLK replaces the type with F_UNLCK if the write lock could be had, and otherwise
    // describes the lock in the way.
    _exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) return "probe crashed";
  switch (WEXITSTATUS(status)) {
    case 0:
      return "free";
    case 1:
      return "held";
    case 3:
      return "missing";
    default:
      return "probe failed";
  }
}

TEST(SystemLockTest, TakenOnceWithTheFirstLockAndReleasedWithTheLast) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  auto body = [] {
    // Paths under /etc that were not rebased: db_lock also takes the system
    // password lock. /etc is a private tmpfs here.
    account_db a = kv::make_db("/etc/engine-a");
    account_db b = kv::make_db("/etc/engine-b");
    a.path_overridden = 0;
    b.path_overridden = 0;
    ASSERT_EQ(1, db_lock(&a)) << "first lock failed";
    EXPECT_EQ("held", system_lock_state("/etc/.pwd.lock"))
        << "system lock not held";
    // The platform refuses a second lckpwdf in the same process, so this
    // succeeds only if it is not called again.
    ASSERT_EQ(1, db_lock(&b)) << "second lock failed";
    EXPECT_EQ(2, held_lock_count);
    // The count falls from 2 to 1, so the system lock has to stay; only the step from 1 to 0
    // releases it.
    db_unlock(&a);
    EXPECT_EQ("held", system_lock_state("/etc/.pwd.lock"))
        << "system lock released early";
    db_unlock(&b);
    EXPECT_EQ("free", system_lock_state("/etc/.pwd.lock"))
        << "system lock kept after the last unlock";

    // A lock file that another process holds: the attempt fails and gives
    // the system lock back.
    harness::SleepingProcess owner;
    std::string content = harness::lock_content(owner.pid());
    ASSERT_TRUE(write_file("/etc/engine-a.lock", content, 0600));
    ASSERT_NE(nullptr, freopen("/dev/null", "w", stderr));
    EXPECT_EQ(0, db_lock(&a)) << "lock of a running owner taken";
    EXPECT_EQ("free", system_lock_state("/etc/.pwd.lock"))
        << "system lock kept after a failed lock";
    EXPECT_EQ(0, held_lock_count) << "count after failure";
  };
  EXPECT_EQ(0, in_child(body, {{"/etc", ""}}));
}

TEST_F(LockTest, ALockNameThatVanishesBeforeItIsJudgedIsLinkedAgain) {
  // Between our failed link and the open of the lock file its holder may
  // let go. strace makes that open fail with ENOENT once; the attempt must
  // link again (and here take over the stale file), not fail.
  SKIP_UNLESS_STRACE();
  // The leak check needs to trace the process itself, which fails while strace does so. The
  // variable stays set for later tests of this process too.
  setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // no leak check under a tracer
  ASSERT_TRUE(write_file(path, "a:1\nb:2\n"));
  ASSERT_TRUE(write_file(lock_name(),
                         harness::lock_content(harness::dead_pid()), 0600));
  // The filter on the lock's name and when=1 confine the fault to the first openat of that file; a
  // later one works. The trace goes to /dev/null, so what is read from the pipe is output of the
  // driver or an error of strace.
  std::string command = std::string(harness::kStrace) +
                        " -f -qq -o /dev/null -P '" + lock_name() +
                        "' -e inject=openat:error=ENOENT:when=1 '" TOOLS_DIR
                        "/lock_driver' writeback '" +
                        path + "' 2>&1";
  FILE* run = popen(command.c_str(), "r");
  ASSERT_NE(nullptr, run);
  std::string printed;
  char block[512];
  size_t got;
  // Read to the end before pclose: closing the pipe early could kill a driver that is still
  // printing and spoil the status.
  while ((got = fread(block, 1, sizeof block, run)) > 0)
    printed.append(block, got);
  int status = pclose(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << status << ": " << printed;
  EXPECT_EQ("", printed);
  EXPECT_EQ("a:new\n", read_file(path));
  EXPECT_FALSE(path_exists(lock_name()));
}

TEST(SystemLockTest, ARefusedSystemLockFailsBeforeAnyLockFileIsTouched) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  auto body = [] {
    // /etc is a private tmpfs that only root may write, and the process a
    // non-root user: the system lock cannot be had.
    ASSERT_EQ(0, chmod("/etc", 0755));
    ASSERT_TRUE(setgid(65534) == 0 && setuid(65534) == 0) << "cannot drop";
    account_db a = kv::make_db("/etc/engine-a");
    a.path_overridden = 0;
    testing::internal::CaptureStderr();
    int result = db_lock(&a);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, result) << "lock taken";
    EXPECT_EQ("tarnix: Permission denied.\n", printed);
    EXPECT_FALSE(path_exists("/etc/engine-a.lock")) << "a lock file was made";
    EXPECT_FALSE(path_exists("/etc/.pwd.lock")) << "a lock file was made";
    EXPECT_EQ(0, held_lock_count) << "counted";
  };
  EXPECT_EQ(0, in_child(body, {{"/etc", ""}}));
}

TEST(CacheFlushTest, TwoWriteBacksThenTwoUnlocksFlushOnce) {
  SKIP_UNLESS_ROOT("a private mount namespace");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  TempDir tree;
  auto body = [&] {
    const char* nscd = "#!/bin/sh\necho \"nscd $*\" >> /usr/sbin/calls\n";
    const char* sss = "#!/bin/sh\necho \"sss_cache $*\" >> /usr/sbin/calls\n";
    ASSERT_TRUE(write_file("/usr/sbin/nscd", nscd, 0755) &&
                write_file("/usr/sbin/sss_cache", sss, 0755))
        << "cannot write the stand-ins";
    account_db one = kv::make_db(tree / "one");
    account_db two = kv::make_db(tree / "two");
    kv::record r{const_cast<char*>("n"), const_cast<char*>("v")};
    for (account_db* d : {&one, &two}) {
      ASSERT_TRUE(db_lock(d) == 1 && db_open(d, O_CREAT | O_RDWR) == 1 &&
                  db_append(d, &r) == 1 && db_close(d) == 1)
          << "write-back failed";
    }
    EXPECT_TRUE(caches_need_flush) << "no flush requested";
    // One lock is still held after this, so the request has to stay pending until the second
    // unlock. Flushing now would be too early and would then happen twice.
    db_unlock(&one);
    EXPECT_FALSE(path_exists("/usr/sbin/calls"))
        << "flushed at the first unlock";
    db_unlock(&two);
    std::string calls = read_file("/usr/sbin/calls").value_or("");
    EXPECT_EQ("nscd -i passwd\nnscd -i group\nsss_cache -UG\n", calls);
    EXPECT_FALSE(caches_need_flush) << "flush still requested";
    // Locking and unlocking without a write-back flushes nothing.
    ASSERT_EQ(1, db_lock(&one)) << "relock failed";
    db_unlock(&one);
    EXPECT_EQ(calls, read_file("/usr/sbin/calls")) << "flushed again";
  };
  EXPECT_EQ(0, in_child(body, {{"/usr/sbin", ""}}));
}

// Starts `count` drivers that wait for one signal, then each add their own
// record to `path` under the lock. Returns their exit statuses.
std::vector<int> run_drivers(const std::string& path, int count) {
  int go[2];
  if (pipe(go) != 0) return {};
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
      // A driver is released by the end of file on the pipe, which comes only when no write end is
      // left. A child that kept its copy would block itself and all the others.
      close(go[1]);
      std::string name = "user" + std::to_string(i);
      // The read end survives the exec, so its number is all the driver needs to wait on it.
      std::string fd = std::to_string(go[0]);
      const char* driver = TOOLS_DIR "/lock_driver";
      execl(driver, "lock_driver", "append", path.c_str(), name.c_str(),
            fd.c_str(), static_cast<char*>(nullptr));
      // Reached only if the exec failed; the status then counts as a failed driver.
      _exit(127);
    }
    children.push_back(child);
  }
  close(go[0]);
  close(go[1]);  // all start now
  std::vector<int> statuses;
  for (pid_t child : children) {
    int status = 0;
    waitpid(child, &status, 0);
    statuses.push_back(status);
  }
  return statuses;
}

// Every locker reads the file, adds one record and writes the whole back. If two were ever inside
// together, the later write would drop the other's record. The stale lock adds a race to take over
// the same dead owner's file, which only one may win at a time.
TEST(ExclusionTest, ManyLockersEachAddTheirRecordExactlyOnce) {
  constexpr int kLockers = 40;
  for (bool stale_at_start : {false, true}) {
    const char* what = stale_at_start ? "with a stale lock" : "no lock";
    TempDir tree;
    std::string path = tree / "db";
    ASSERT_TRUE(write_file(path, "root:0\n"));
    if (stale_at_start) {
      ASSERT_TRUE(write_file(path + ".lock",
                             harness::lock_content(harness::dead_pid()), 0600));
    }
    std::vector<int> statuses = run_drivers(path, kLockers);
    ASSERT_EQ(static_cast<size_t>(kLockers), statuses.size());
    for (int i = 0; i < kLockers; ++i) {
      EXPECT_TRUE(WIFEXITED(statuses[i]) && WEXITSTATUS(statuses[i]) == 0)
          << what << ": driver " << i << " wait status " << statuses[i];
    }

    std::map<std::string, int> seen;
    std::string content = read_file(path).value_or("");
    size_t start = 0;
    while (start < content.size()) {
      size_t end = content.find('\n', start);
      ASSERT_NE(std::string::npos, end) << what << ": a line lost its end";
      std::string line = content.substr(start, end - start);
      ++seen[line.substr(0, line.find(':'))];
      start = end + 1;
    }
    // 40 users and root make 41 names. The size is checked first because looking up a missing name
    // in the map, as the lines below do, would add it with a count of 0.
    EXPECT_EQ(kLockers + 1u, seen.size()) << what;
    EXPECT_EQ(1, seen["root"]) << what;
    for (int i = 0; i < kLockers; ++i)
      EXPECT_EQ(1, seen["user" + std::to_string(i)]) << what << " user" << i;
    EXPECT_EQ(std::vector<std::string>{}, leftovers(tree.path(), {"db", "db-"}))
        << what;
  }
}

}  // namespace
