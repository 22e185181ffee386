// The allocation-failure sweep: one small deletion on a prefix tree, run
// again and again with a preloaded allocator wrapper that fails its N-th
// allocation (once, and in a second pass every allocation from the N-th
// on), for each allocation the clean run makes. Whatever fails, a run
// must never crash, and never report success with work left undone:
//
// - status 0: every account file has its new content;
// - any other status: every file is old (nothing is renamed into place
//   before every new file is ready, and renaming needs no memory), and a
//   message on standard error says why; a login definitions file that
//   cannot be read ends the run with status 1 and only a log line.
//
// No run leaves a lock file, a locking temporary or a new file "FILE+"
// behind: from the first lock on, memory running out ends the run through
// the failure exit, which releases every lock (removing the new files) and
// writes its failure record.
//
// Under the sanitizers the runtime serves strdup and a few other C
// library calls from its own allocator, past the wrapper: the sweep there
// covers the malloc family only, the plain build every allocation.
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::AccountFiles;
using harness::Invocation;
using harness::Result;
using harness::TempTree;

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

// One deletion to sweep: the tree before, and each account file after.
struct SweepFixture {
  const char* name;
  AccountFiles before;
  std::map<std::string, std::string> after;
};

// ann with a private group, a place in a shared group and its gshadow
// entry (member and administrator), a password hash and one range in each
// subordinate file; bob stays.
const SweepFixture kPrivateGroupRemoved = {
    .name = "private group removed",
    .before =
        {
            .passwd = "ann:x:42801:42801::/home/ann:/bin/sh\n"
                      "bob:x:42802:42802::/home/bob:/bin/sh\n",
            .shadow = "ann:$6$salt$hash:19000:0:99999:7:::\n"
                      "bob:!:19000::::::\n",
            .group = "ann:x:42801:\nstaff:x:50:ann,bob\n",
            .gshadow = "ann:!::\nstaff:!:ann:ann,bob\n",
            .subuid = "ann:100000:65536\nbob:165536:65536\n",
            .subgid = "ann:100000:65536\nbob:165536:65536\n",
            .login_defs = "USERGROUPS_ENAB yes\nMAIL_FILE .mail\n",
        },
    .after =
        {
            {"passwd", "bob:x:42802:42802::/home/bob:/bin/sh\n"},
            {"shadow", "bob:!:19000::::::\n"},
            {"group", "staff:x:50:bob\n"},
            {"gshadow", "staff:!::bob\n"},
            {"subuid", "bob:165536:65536\n"},
            {"subgid", "bob:165536:65536\n"},
        },
};

// The same, but ann's private group is also bob's primary group, so it
// stays: only a complete read of the accounts can tell. A read cut short
// by lack of memory must not pass for one without bob.
const SweepFixture kPrivateGroupShared = {
    .name = "private group shared",
    .before =
        {
            .passwd = "ann:x:42801:42801::/home/ann:/bin/sh\n"
                      "bob:x:42802:42801::/home/bob:/bin/sh\n",
            .shadow = kPrivateGroupRemoved.before.shadow,
            .group = kPrivateGroupRemoved.before.group,
            .gshadow = kPrivateGroupRemoved.before.gshadow,
            .subuid = kPrivateGroupRemoved.before.subuid,
            .subgid = kPrivateGroupRemoved.before.subgid,
            .login_defs = kPrivateGroupRemoved.before.login_defs,
        },
    .after =
        {
            {"passwd", "bob:x:42802:42801::/home/bob:/bin/sh\n"},
            {"shadow", "bob:!:19000::::::\n"},
            {"group", "ann:x:42801:\nstaff:x:50:bob\n"},
            {"gshadow", "ann:!::\nstaff:!::bob\n"},
            {"subuid", "bob:165536:65536\n"},
            {"subgid", "bob:165536:65536\n"},
        },
};

// The failure exit's record, for ann in every fixture.
const harness::AuditRecord kFailureRecord = {harness::kDelUser, "deleting user",
                                             "ann", 42801, 0};

std::map<std::string, std::string> before_files(const SweepFixture& fixture) {
  const AccountFiles& files = fixture.before;
  return {{"passwd", *files.passwd}, {"shadow", *files.shadow},
          {"group", *files.group},   {"gshadow", *files.gshadow},
          {"subuid", *files.subuid}, {"subgid", *files.subgid}};
}

// Runs at once; the runs are short and wait mostly on each other's
// processes, so a few more than the processors keep them busy.
constexpr size_t kParallelRuns = 8;

// The clean run's allocation count must stay small enough for the sweep
// to stay short; a fixture that needs more is a fixture to shrink.
constexpr unsigned long kMostAllocations = 400;

struct SweepRun {
  unsigned long fail_at = 0;  // 0: no failure
  bool from = false;          // and every allocation after it
  std::string count_file;     // where the wrapper leaves its count
  size_t min_size = 0;        // only allocations this large are counted
};

std::string describe(const SweepRun& run) {
  return "allocation " + std::to_string(run.fail_at) +
         (run.from ? " and every later one" : " only");
}

class AllocationSweep : public testing::Test {
 protected:
  struct Started {
    const SweepFixture* fixture;
    SweepRun run;
    std::unique_ptr<TempTree> tree;
    harness::Pending pending;
  };

  Started start(const SweepFixture& fixture, const SweepRun& run) {
    Started started{&fixture, run, std::make_unique<TempTree>(), {}};
    started.tree->write_accounts(fixture.before);
    Invocation inv;
    inv.args = {"-P", started.tree->root(), "ann"};
    inv.env = {
        "LD_PRELOAD=" + harness::build_paths().audit_stub + ":" + FAILING_ALLOC,
        "TARNIX_ALLOC_FAIL_AT=" + std::to_string(run.fail_at),
        std::string("TARNIX_ALLOC_FAIL_FROM=") + (run.from ? "1" : "0")};
    if (!run.count_file.empty()) {
      inv.env.push_back("TARNIX_ALLOC_COUNT_FILE=" + run.count_file);
    }
    if (run.min_size != 0) {
      inv.env.push_back("TARNIX_ALLOC_MIN_SIZE=" +
                        std::to_string(run.min_size));
    }
    harness::Namespace ns;
    ns.dev_log = log_.path();
    started.pending = harness::start(inv, harness::is_root() ? &ns : nullptr);
    return started;
  }

  // The log lines one run sent, by its process id.
  std::vector<harness::SyslogLine> log_of(pid_t pid) {
    std::vector<harness::SyslogLine> lines;
    for (const harness::SyslogLine& line : log_.lines()) {
      if (line.pid == pid) lines.push_back(line);
    }
    return lines;
  }

  // Checks one finished run; counts its outcome.
  void check(Started& started) {
    const pid_t pid = started.pending.pid;
    Result r = harness::finish(started.pending);
    const std::string what = std::string(started.fixture->name) + ", " +
                             describe(started.run) + "\n" + r.describe();
    ASSERT_EQ("", r.setup_error) << what;
    ASSERT_EQ(0, r.signal) << what;
    // 98 and 99 are the sanitizers' reports.
    ASSERT_NE(98, r.status) << what;
    ASSERT_NE(99, r.status) << what;
    const std::map<std::string, std::string> before =
        before_files(*started.fixture);
    bool all_old = true;
    for (const auto& [name, after] : started.fixture->after) {
      std::string now = started.tree->read("etc/" + name).value_or("(none)");
      EXPECT_TRUE(now == after || now == before.at(name))
          << name << " torn: " << now << "\n"
          << what;
      if (r.status == 0) {
        EXPECT_EQ(after, now) << name << "\n" << what;
      }
      all_old = all_old && now == before.at(name);
    }
    EXPECT_EQ(std::vector<std::string>{}, started.tree->leftovers()) << what;
    ++outcomes_[r.status];
    if (r.status == 0) return;
    // A run that got as far as its first edit (its record comes first)
    // held every lock, and ends with the failure exit's record.
    if (!r.audit.empty() && r.audit.front().op == "deleting user entries") {
      EXPECT_EQ(kFailureRecord, r.audit.back()) << what;
    }
    EXPECT_TRUE(all_old) << "a failed run changed a file\n" << what;
    // ann is in every fixture's passwd file: memory running out while it
    // is read is no reason to say that she does not exist.
    EXPECT_NE(6, r.status) << what;
    if (r.err.find("Could not allocate space for config info.\n") !=
        std::string::npos) {
      // A setting lost: the run ends before anything is changed.
      EXPECT_EQ(13, r.status) << what;
      EXPECT_TRUE(all_old) << what;
    }
    if (r.err.empty()) {
      // Only the login definitions file that could not be read ends a run
      // without a message, with status 1, a log line and nothing changed.
      EXPECT_EQ(1, r.status) << what;
      EXPECT_TRUE(all_old) << what;
      if (harness::is_root()) {
        std::vector<harness::SyslogLine> lines = log_of(pid);
        ASSERT_EQ(1u, lines.size()) << what;
        EXPECT_EQ(LOG_AUTHPRIV | LOG_CRIT, lines[0].priority) << what;
        EXPECT_EQ(0u, lines[0].text.find("cannot ")) << lines[0].text;
        EXPECT_NE(std::string::npos, lines[0].text.find("login definitions"))
            << lines[0].text;
      }
    }
  }

  // Sweeps one fixture: the clean run, then a run failing each of its
  // allocations, alone and with every later one.
  void sweep(const SweepFixture& fixture) {
    outcomes_.clear();
    // The clean run: the new content, and how many allocations it makes.
    SweepRun clean;
    clean.count_file = log_dir_.path(std::string("count ") + fixture.name);
    Started first = start(fixture, clean);
    Result r = harness::finish(first.pending);
    ASSERT_EQ(0, r.status) << r.describe();
    for (const auto& [name, after] : fixture.after) {
      EXPECT_EQ(after, first.tree->read("etc/" + name).value_or("")) << name;
    }
    const unsigned long total = std::stoul(
        log_dir_.read(std::string("count ") + fixture.name).value_or("0"));
    ASSERT_GT(total, 10u);
    ASSERT_LE(total, kMostAllocations);

    std::vector<SweepRun> runs;
    for (bool from : {false, true}) {
      for (unsigned long n = 1; n <= total; ++n) runs.push_back({n, from, ""});
    }
    for (size_t begin = 0; begin < runs.size(); begin += kParallelRuns) {
      std::vector<Started> batch;
      for (size_t i = begin; i < runs.size() && i < begin + kParallelRuns;
           ++i) {
        batch.push_back(start(fixture, runs[i]));
      }
      for (Started& started : batch) check(started);
      if (HasFatalFailure()) return;
    }
    RecordProperty(std::string("allocations, ") + fixture.name,
                   std::to_string(total));
    std::string summary;
    for (const auto& [status, count] : outcomes_) {
      summary += std::to_string(status) + ":" + std::to_string(count) + " ";
    }
    RecordProperty(std::string("outcomes, ") + fixture.name, summary);
    std::cout << fixture.name << ": allocations " << total << ", runs "
              << runs.size() << ", outcomes (status:runs) " << summary << "\n";
  }

  TempTree log_dir_;
  harness::SyslogCapture log_{log_dir_.path("log.sock")};
  std::map<int, int> outcomes_;  // exit status -> runs
};

// A line is parsed when it is first looked at, and the first parse of each
// database takes its memory block (1 MiB, the only allocations that
// large besides the buffer of the passwd list, which is read when the
// private group is judged). Each of them failing, and every one after it:
// a look-up that runs out of memory is no proof that the record is
// missing, so the run ends with the memory message and status 13 before
// anything is written, neither the backups nor the new files.
TEST_F(AllocationSweep, ALookUpOutOfMemoryEndsTheRunBeforeAnythingIsWritten) {
  constexpr size_t kBlock = 1 << 20;
  const SweepFixture& fixture = kPrivateGroupRemoved;
  SweepRun clean;
  clean.count_file = log_dir_.path("count of blocks");
  clean.min_size = kBlock;
  Started first = start(fixture, clean);
  Result r = harness::finish(first.pending);
  ASSERT_EQ(0, r.status) << r.describe();
  const unsigned long total =
      std::stoul(log_dir_.read("count of blocks").value_or("0"));
  // The look-up's passwd, then each of the six files under its lock.
  ASSERT_GE(total, 7u);
  std::map<std::string, std::string> before = before_files(fixture);
  before["login.defs"] = *fixture.before.login_defs;
  std::vector<Started> runs;
  for (unsigned long n = 1; n <= total; ++n) {
    runs.push_back(start(fixture, {n, true, "", kBlock}));
  }
  for (Started& started : runs) {
    Result failed = harness::finish(started.pending);
    const std::string what =
        describe(started.run) + " of at least 1 MiB\n" + failed.describe();
    EXPECT_EQ(13, failed.status) << what;
    EXPECT_EQ("tarnix: failed to allocate memory: Cannot allocate memory\n",
              failed.err)
        << what;
    // No lock is left: the look-up reads passwd before the first lock, and
    // each later block is that of a file read under the locks (at their
    // open or at a look-up of the edits), whose failure releases every lock
    // held and ends with the failure exit's record.
    EXPECT_EQ(before, started.tree->snapshot()) << what;
    if (started.run.fail_at == 1) {
      EXPECT_EQ(std::vector<harness::AuditRecord>{}, failed.audit) << what;
    } else {
      ASSERT_FALSE(failed.audit.empty()) << what;
      EXPECT_EQ(kFailureRecord, failed.audit.back()) << what;
    }
  }
}

// ann's account on a line of 3 MiB: the look-up's first allocations of at
// least 1 MiB are the file's buffer, the line held for its parse and the
// copy of the record. An account whose line cannot be held is no missing
// account: each of them failing, and every one after it, ends the run
// with the memory message before anything is written.
TEST_F(AllocationSweep, AnAccountOnALineTooLongForMemoryIsNoMissingAccount) {
  constexpr size_t kBlock = 1 << 20;
  SweepFixture fixture = kPrivateGroupRemoved;
  fixture.before.passwd = "ann:x:42801:42801:" + std::string(3 * kBlock, 'A') +
                          ":/home/ann:/bin/sh\n"
                          "bob:x:42802:42802::/home/bob:/bin/sh\n";
  std::map<std::string, std::string> before = before_files(fixture);
  before["login.defs"] = *fixture.before.login_defs;
  std::vector<Started> runs;
  for (unsigned long n = 1; n <= 3; ++n) {
    runs.push_back(start(fixture, {n, true, "", kBlock}));
  }
  for (Started& started : runs) {
    Result failed = harness::finish(started.pending);
    const std::string what =
        describe(started.run) + " of at least 1 MiB\n" + failed.describe();
    EXPECT_EQ(13, failed.status) << what;
    EXPECT_EQ("tarnix: failed to allocate memory: Cannot allocate memory\n",
              failed.err)
        << what;
    // passwd is read before the first lock: nothing to release.
    EXPECT_TRUE(before == started.tree->snapshot()) << what;
    EXPECT_EQ(std::vector<harness::AuditRecord>{}, failed.audit) << what;
  }
}

TEST_F(AllocationSweep, NoFailureEverEndsInAFalseSuccess) {
  for (const SweepFixture* fixture :
       {&kPrivateGroupRemoved, &kPrivateGroupShared}) {
    SCOPED_TRACE(fixture->name);
    sweep(*fixture);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
