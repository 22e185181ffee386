// Busy-user detection over the live /proc: helper processes are started
// with chosen credentials, and the walk must find exactly those that belong
// to the user. The user ids are high and unused, so that nothing else on
// the machine matches them.
//
// The subordinate-id database is pointed at a temporary file for every
// test; the walk only ever opens it for reading.
#include "support/userbusy.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "accountdb/subidio.h"
#include "harness.h"
#include "support/report.h"

namespace {

constexpr const char* kUser = "busyann";

// Another test run's helpers of the same ids would be found by the walk.
[[maybe_unused]] const bool host_lock_registered =
    harness::register_host_lock("userbusy-processes");

// The harness's temporary tree: mode 0755, so that processes of the test
// ids may enter it.
using TempDir = harness::TempTree;

bool write_text(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

using harness::HelperProcess;

struct WalkResult {
  int busy;
  std::string err;
};

WalkResult walk(uid_t uid) {
  testing::internal::CaptureStderr();
  int busy = account_in_use(kUser, uid);
  return {busy, testing::internal::GetCapturedStderr()};
}

std::string busy_message(pid_t pid) {
  return "tarnix: user busyann is currently used by process " +
         std::to_string(pid) + "\n";
}

class UserBusy : public testing::Test {
 protected:
  void SetUp() override {
    prog_name = "tarnix";
    subuid_path_ = dir_.path() + "/subuid";
    subuid_set_name(subuid_path_.c_str());
    SKIP_UNLESS_ROOT("processes with other users' ids");
  }
  void set_subuid(const std::string& content) {
    ASSERT_TRUE(write_text(subuid_path_, content));
  }

  TempDir dir_;
  std::string subuid_path_;
};

TEST_F(UserBusy, RealEffectiveOrSavedIdAloneMakesTheUserBusy) {
  constexpr uid_t kUid = 4072001;
  struct Case {
    uid_t ruid, euid, suid;
  };
  const Case cases[] = {{kUid, 0, 0}, {0, kUid, 0}, {0, 0, kUid}};
  for (const Case& c : cases) {
    HelperProcess helper(
        [&](HelperProcess&) { return setresuid(c.ruid, c.euid, c.suid) == 0; });
    ASSERT_TRUE(helper.ready());
    WalkResult result = walk(kUid);
    EXPECT_EQ(1, result.busy) << c.ruid << " " << c.euid << " " << c.suid;
    EXPECT_EQ(busy_message(helper.pid()), result.err);
  }

  // A process of another id does not count.
  HelperProcess other([&](HelperProcess&) {
    return setresuid(kUid + 1, kUid + 1, kUid + 1) == 0;
  });
  ASSERT_TRUE(other.ready());
  WalkResult result = walk(kUid);
  EXPECT_EQ(0, result.busy);
  EXPECT_EQ("", result.err);
}

// Each thread carries its own credentials; the raw system call changes
// those of the calling thread only (the C library would change them all).
void* become_user_and_wait(void* argument) {
  int* pipe_fds = static_cast<int*>(argument);
  constexpr uid_t kUid = 4072011;
  char byte = syscall(SYS_setresuid, kUid, kUid, kUid) == 0 ? 'y' : 'n';
  if (write(pipe_fds[1], &byte, 1) != 1) return nullptr;
  pause();
  return nullptr;
}

TEST_F(UserBusy, AThreadOtherThanTheMainOneNamesItsProcess) {
  constexpr uid_t kUid = 4072011;
  pid_t thread_id = 0;
  HelperProcess helper([&](HelperProcess&) {
    int thread_pipe[2];
    pthread_t thread;
    char byte = 0;
    if (pipe(thread_pipe) != 0 ||
        pthread_create(&thread, nullptr, become_user_and_wait, thread_pipe) !=
            0 ||
        read(thread_pipe[0], &byte, 1) != 1 || byte != 'y') {
      return false;
    }
    // The main thread keeps root's ids.
    return getuid() == 0 && geteuid() == 0;
  });
  ASSERT_TRUE(helper.ready());

  // The process's own status shows the main thread: only the task walk can
  // find the user.
  std::string task_dir = "/proc/" + std::to_string(helper.pid()) + "/task";
  int threads = 0;
  if (DIR* tasks = opendir(task_dir.c_str())) {
    while (const struct dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      threads++;
      if (atoi(task->d_name) != helper.pid()) thread_id = atoi(task->d_name);
    }
    closedir(tasks);
  }
  ASSERT_EQ(2, threads);
  EXPECT_FALSE(
      process_belongs_to(kUser, std::to_string(helper.pid()).c_str(), kUid));
  std::string thread_entry =
      std::to_string(helper.pid()) + "/task/" + std::to_string(thread_id);
  EXPECT_TRUE(process_belongs_to(kUser, thread_entry.c_str(), kUid));

  WalkResult result = walk(kUid);
  EXPECT_EQ(1, result.busy);
  EXPECT_EQ(busy_message(helper.pid()), result.err);
}

TEST_F(UserBusy, ProcessUnderAnotherRootIsNotCounted) {
  constexpr uid_t kUid = 4072021;
  TempDir other_root;
  HelperProcess helper([&](HelperProcess&) {
    return chroot(other_root.path().c_str()) == 0 && chdir("/") == 0 &&
           setresuid(kUid, kUid, kUid) == 0;
  });
  ASSERT_TRUE(helper.ready());
  // The process is the user's by its ids ...
  EXPECT_TRUE(
      process_belongs_to(kUser, std::to_string(helper.pid()).c_str(), kUid));
  // ... but lives in another tree.
  WalkResult result = walk(kUid);
  EXPECT_EQ(0, result.busy);
  EXPECT_EQ("", result.err);
}

// A process in a child user namespace whose uid 0 is mapped onto `outside`.
// Returns false (with the reason) when user namespaces are not available.
bool start_in_user_namespace(std::unique_ptr<HelperProcess>* helper,
                             uid_t outside, std::string* why) {
  *helper = std::make_unique<HelperProcess>([](HelperProcess& self) {
    if (unshare(CLONE_NEWUSER) != 0) return false;
    if (!self.pause_for_parent()) return false;
    // Inside, become the mapped uid 0 (the raw call: one thread anyway).
    return syscall(SYS_setresuid, 0, 0, 0) == 0;
  });
  if (!(*helper)->paused()) {
    *why = "user namespaces are not available here";
    return false;
  }
  std::string map = "0 " + std::to_string(outside) + " 1\n";
  std::string map_path =
      "/proc/" + std::to_string((*helper)->pid()) + "/uid_map";
  if (!write_text(map_path, map)) {
    *why = std::string("cannot write uid_map: ") + strerror(errno);
    return false;
  }
  (*helper)->resume();
  if (!(*helper)->ready()) {
    *why = "cannot become the mapped user";
    return false;
  }
  return true;
}

TEST_F(UserBusy, ChildNamespaceIdsInTheUsersSubordinateRange) {
  constexpr uid_t kUid = 4072031;
  constexpr uid_t kMapped = 4172100;  // inside 0 is this id outside
  std::unique_ptr<HelperProcess> helper;
  std::string why;
  if (!start_in_user_namespace(&helper, kMapped, &why)) GTEST_SKIP() << why;

  struct Case {
    const char* subuid;  // null: no file
    int busy;
  };
  const Case cases[] = {
      {"busyann:4172000:200\n", 1},
      {"other:4100000:10\nbusyann:4172100:1\n", 1},
      {"other:4172000:200\n", 0},    // another owner's range
      {"busyann:4172101:100\n", 0},  // just above the id
      {"busyann:4172000:100\n", 0},  // ends just below it
      {nullptr, 0},
  };
  for (const Case& c : cases) {
    if (c.subuid != nullptr) {
      set_subuid(c.subuid);
    } else {
      unlink(subuid_path_.c_str());
    }
    WalkResult result = walk(kUid);
    const char* shown = c.subuid ? c.subuid : "(no file)";
    EXPECT_EQ(c.busy, result.busy) << shown;
    EXPECT_EQ(c.busy ? busy_message(helper->pid()) : "", result.err) << shown;
  }
}

// In our own user namespace a subordinate id is just another user's id.
TEST_F(UserBusy, SubordinateIdsInOurOwnNamespaceDoNotCount) {
  constexpr uid_t kUid = 4072041;
  constexpr uid_t kSubordinate = 4172200;
  set_subuid("busyann:4172200:100\n");
  HelperProcess helper([&](HelperProcess&) {
    return setresuid(kSubordinate, kSubordinate, kSubordinate) == 0;
  });
  ASSERT_TRUE(helper.ready());
  WalkResult result = walk(kUid);
  EXPECT_EQ(0, result.busy);
  EXPECT_EQ("", result.err);
}

// Without /proc the question cannot be answered: the walk says so and
// reports no process.
TEST_F(UserBusy, MissingProcIsReportedAndAnswersNone) {
  TempDir empty_root;
  TempDir results;
  const std::string err_path = results.path("stderr");
  int status = harness::in_child([&] {
    int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_LE(0, fd) << harness::errno_text("open " + err_path, errno);
    dup2(fd, STDERR_FILENO);
    ASSERT_TRUE(chroot(empty_root.path().c_str()) == 0 && chdir("/") == 0)
        << harness::errno_text("chroot", errno);
    EXPECT_EQ(0, account_in_use(kUser, 4072051));
  });
  EXPECT_EQ(0, status);
  std::string err = harness::read_file(err_path).value_or("");
  EXPECT_EQ("opendir /proc: No such file or directory\n", err);
}

}  // namespace
