// Sweeps over a whole deletion: `tarnix -P TREE ann` runs under strace once
// for every call of the write-back's system calls in a clean run, and that
// one call fails (the fault sweep) or the process is killed there (the kill
// sweep). Whatever happens, every account file must hold either its old or
// its new content, never a mix. Every new file is prepared before the
// first is renamed into place, and passwd is renamed last, so:
//
// - a failure of any call but a rename leaves the files all old or all new,
//   and no new file "FILE+" behind;
// - a failed rename leaves the files renamed before it new and the rest
//   old, the new ones first in the rename order; a failed sync of the
//   directory after a rename leaves that file new as well, and no later
//   file renamed;
// - a failed run ends with the status of the file whose write-back failed;
// - while passwd is old the account still exists, and a rerun on the same
//   tree (taking over the locks of a killed run) finishes the deletion with
//   status 0, leaving every file as an uninterrupted run does.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "xattr_testing.h"

namespace {

using harness::AccountFiles;
using harness::Invocation;
using harness::Namespace;
using harness::Pending;
using harness::Result;
using harness::SyslogCapture;
using harness::TempTree;

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

// An account file, and the exit status of a failure of its write-back.
struct AccountFile {
  const char* name;
  int status;
};
// The order in which the new files are renamed into place.
constexpr AccountFile kRenameOrder[] = {
    {"shadow", 1},  {"gshadow", 10}, {"group", 10},
    {"subuid", 16}, {"subgid", 18},  {"passwd", 1},
};
constexpr size_t kFiles = std::size(kRenameOrder);

// One run of the deletion, under strace when it is given options, in a
// tree of its own, with its system log caught in the tree.
struct TracedRun {
  std::string where;
  std::unique_ptr<TempTree> tree = std::make_unique<TempTree>();
  std::unique_ptr<SyslogCapture> log;
  Pending pending;
  Result result;
  int runs = 0;

  void start(const std::vector<std::string>& strace_options) {
    tree->write_accounts(harness::standard_accounts());
    // Each file carries an ACL and a user. attribute, where the file system
    // takes them, so that their copy is swept too.
    if (xattr_testing::missing_support(tree->root()).empty()) {
      for (const AccountFile& file : kRenameOrder) {
        std::string rel = std::string("etc/") + file.name;
        xattr_testing::write_attributes(
            tree->path(rel),
            {{"system.posix_acl_access",
              xattr_testing::acl_with_reader(tree->stat(rel).st_mode, 4)},
             {"user.tarnix.site", file.name}});
      }
    }
    again(strace_options);
  }
  // Another run on the same tree.
  void again(const std::vector<std::string>& strace_options) {
    log.reset();
    log = std::make_unique<SyslogCapture>(
        tree->path("log" + std::to_string(++runs) + ".sock"));
    const std::vector<std::string> args = {"-P", tree->root(), "ann"};
    Invocation inv;
    if (strace_options.empty()) {
      inv.args = args;
    } else {
      std::vector<std::string> options = {"-qq"};
      options.insert(options.end(), strace_options.begin(),
                     strace_options.end());
      inv = harness::under_strace(options, args);
    }
    inv.timeout_seconds = 60;
    Namespace ns;
    ns.dev_log = log->path();
    pending = harness::start(inv, &ns);
  }
  void finish() { result = harness::finish(pending); }
};

// One call of a clean run's trace: the system call, and the account file
// its paths name first (its lock, temporary, backup and new files
// included, each named relative to its directory's descriptor), or -1,
// with the suffix of that name ("+", "-", "-+", ".lock", ...). In the
// write-back: at or after the first call on a backup.
struct TracedCall {
  std::string call;
  int file = -1;  // index into kRenameOrder
  std::string suffix;
  bool write_back = false;
  bool directory_sync = false;  // a sync of the directory etc itself

  // A new file put in place, not a backup.
  bool is_rename() const { return call == "renameat" && suffix == "+"; }
};

// The calls of a trace written with -y (paths of descriptors shown), in
// order.
std::vector<TracedCall> parse_trace(const std::string& trace) {
  std::vector<TracedCall> calls;
  std::regex call("^([a-z0-9_]+)\\(");
  // A name in etc, as a path or relative to etc's descriptor (shown with
  // its path).
  std::regex account(
      "/etc(?:/|>, \")(passwd|shadow|group|gshadow|subuid|subgid)(-\\+|-|\\+|"
      "\\.lock|\\.[0-9]+)?[\">]");
  std::regex directory_sync("^fsync\\([0-9]+<[^<>]*/etc>\\)");
  bool write_back = false;
  for (const std::string& line : harness::lines_of(trace)) {
    std::smatch match;
    if (!std::regex_search(line, match, call)) continue;
    TracedCall traced;
    traced.call = match[1].str();
    if (std::regex_search(line, match, account)) {
      for (size_t i = 0; i < kFiles; ++i) {
        if (match[1].str() == kRenameOrder[i].name) {
          traced.file = static_cast<int>(i);
        }
      }
      traced.suffix = match[2].str();
      write_back = write_back || match[2].str() == "-+";
    }
    traced.write_back = write_back;
    traced.directory_sync = std::regex_search(line, directory_sync);
    calls.push_back(traced);
  }
  return calls;
}

// One injected fault: the n-th call of a system call, and what the clean
// run's trace says of it.
struct Fault {
  std::string call;
  int n;
  TracedCall traced;
};

std::vector<Fault> faults_of(const std::vector<TracedCall>& calls,
                             bool write_back_only) {
  std::vector<Fault> faults;
  std::map<std::string, int> seen;
  for (const TracedCall& traced : calls) {
    int n = ++seen[traced.call];
    if (!write_back_only || traced.write_back) {
      faults.push_back({traced.call, n, traced});
    }
  }
  return faults;
}

class FaultSweep : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("mount namespace for the system-log capture");
    SKIP_UNLESS_STRACE();
    // A clean run gives the new content of every file and the calls to
    // sweep.
    TracedRun clean;
    const std::string trace_path = clean.tree->path("trace");
    clean.start(
        {"-y", "-o", trace_path, "-e", "trace=" + harness::swept_list()});
    clean.finish();
    const std::string trace = clean.tree->read("trace").value_or("");
    ASSERT_EQ(0, clean.result.status) << clean.result.describe();
    const AccountFiles before = harness::standard_accounts();
    const std::map<std::string, std::string> old_files = {
        {"passwd", *before.passwd}, {"shadow", *before.shadow},
        {"group", *before.group},   {"gshadow", *before.gshadow},
        {"subuid", *before.subuid}, {"subgid", *before.subgid}};
    for (size_t i = 0; i < kFiles; ++i) {
      const char* name = kRenameOrder[i].name;
      old_content_[i] = old_files.at(name);
      new_content_[i] =
          clean.tree->read(std::string("etc/") + name).value_or("");
      ASSERT_NE(old_content_[i], new_content_[i])
          << name << " must change in the deletion";
    }
    calls_ = parse_trace(trace);
    ASSERT_GT(calls_.size(), 100u) << trace;
  }

  // Checks the tree a run left; returns how many files of the rename order
  // hold the new content before the first that does not.
  size_t check_files(const TracedRun& run, const std::string& where) {
    size_t renamed = 0;
    bool in_order = true;
    for (size_t i = 0; i < kFiles; ++i) {
      std::string name = std::string("etc/") + kRenameOrder[i].name;
      std::string content = run.tree->read(name).value_or("<missing>");
      EXPECT_TRUE(content == old_content_[i] || content == new_content_[i])
          << name << " is neither old nor new: " << content << "\n"
          << where;
      if (content != new_content_[i]) continue;
      EXPECT_EQ(old_content_[i], run.tree->read(name + "-").value_or(""))
          << "the backup of a committed " << name << "\n"
          << where;
      if (renamed == i) {
        ++renamed;
      } else {
        in_order = false;
      }
    }
    EXPECT_TRUE(in_order) << "a file after an old one in the rename order "
                             "holds the new content\n"
                          << where;
    return renamed;
  }

  // No lock, temporary or new file is left; with `new_files_only`, no new
  // file (a failed unlink leaves the lock or temporary file it was for).
  static void check_leftovers(const TracedRun& run, const std::string& where,
                              bool new_files_only = false) {
    for (const std::string& name : run.tree->leftovers()) {
      EXPECT_TRUE(new_files_only && !name.ends_with("+"))
          << name << " left in etc\n"
          << where;
    }
  }

  // A rerun on the tree a run left finishes the deletion, as long as the
  // account is still in passwd.
  void rerun(TracedRun& run, const std::string& where) {
    run.again({});
    run.finish();
    const Result& r = run.result;
    EXPECT_EQ(0, r.status) << "the rerun\n" << where << "\n" << r.describe();
    EXPECT_EQ("", r.err) << "the rerun\n" << where;
    EXPECT_EQ(kFiles, check_files(run, "the rerun\n" + where));
    check_leftovers(run, "the rerun\n" + where);
  }

  // Runs the deletion once for each fault, under strace injecting
  // `injection` ("error=EIO", "signal=KILL") at the fault's call, a few at
  // a time, and hands each finished run to `check`.
  template <typename Check>
  void run_each(const std::vector<Fault>& faults, const std::string& injection,
                Check check) {
    // The traced runs spend most of their time waiting on the tracer, so
    // eight at a time pay off even on two cores.
    constexpr size_t kParallel = 8;
    for (size_t first = 0; first < faults.size(); first += kParallel) {
      size_t last = std::min(faults.size(), first + kParallel);
      std::vector<TracedRun> runs(last - first);
      for (size_t i = first; i < last; ++i) {
        const Fault& f = faults[i];
        TracedRun& run = runs[i - first];
        run.where =
            injection + " at " + f.call + " call " + std::to_string(f.n);
        run.start({"-o", "/dev/null", "-e", "trace=" + f.call, "-e",
                   "inject=" + f.call + ":" + injection +
                       ":when=" + std::to_string(f.n)});
      }
      for (size_t i = first; i < last; ++i) {
        TracedRun& run = runs[i - first];
        run.finish();
        check(faults[i], run, run.where + ", " + run.result.describe());
      }
    }
  }

  std::string old_content_[kFiles];
  std::string new_content_[kFiles];
  std::vector<TracedCall> calls_;
};

TEST_F(FaultSweep, EveryFailedCallLeavesEachFileOldOrNewInCommitOrder) {
  int failed = 0;
  std::set<size_t> renamed_before_failed_rename;
  std::set<size_t> renamed_before_failed_sync;
  run_each(faults_of(calls_, false), "error=EIO",
           [&](const Fault& f, TracedRun& run, const std::string& where) {
             const Result& r = run.result;
             const size_t renamed = check_files(run, where);
             check_leftovers(run, where, f.call == "unlinkat");
             if (f.traced.is_rename()) {
               renamed_before_failed_rename.insert(renamed);
             } else if (f.traced.directory_sync) {
               // The sync follows the rename of the last file renamed.
               renamed_before_failed_sync.insert(renamed);
               ASSERT_GT(renamed, 0u) << where;
               EXPECT_EQ(kRenameOrder[renamed - 1].status, r.status)
                   << "the sync after the rename of "
                   << kRenameOrder[renamed - 1].name << " failed\n"
                   << where;
               ++failed;
               if (renamed < kFiles) rerun(run, where);
               return;
             } else {
               EXPECT_TRUE(renamed == 0 || renamed == kFiles)
                   << "only a failed rename leaves some files new\n"
                   << where;
             }
             if (renamed == kFiles) {
               EXPECT_EQ(0, r.status) << "everything committed\n" << where;
               return;
             }
             EXPECT_NE(0, r.status) << "a file was not committed\n" << where;
             ++failed;
             if (f.traced.is_rename()) {
               EXPECT_EQ(kRenameOrder[renamed].status, r.status)
                   << "the rename of " << kRenameOrder[renamed].name
                   << " failed\n"
                   << where;
             } else if (f.traced.write_back && f.traced.file >= 0) {
               EXPECT_EQ(kRenameOrder[f.traced.file].status, r.status)
                   << "the write-back of " << kRenameOrder[f.traced.file].name
                   << " failed\n"
                   << where;
             }
             // The account is still in passwd: a rerun finishes the
             // deletion.
             rerun(run, where);
           });
  EXPECT_GT(failed, 20) << "the injected faults must bite";
  EXPECT_EQ((std::set<size_t>{0, 1, 2, 3, 4, 5}), renamed_before_failed_rename)
      << "a failed rename at each place of the rename order";
  EXPECT_EQ((std::set<size_t>{1, 2, 3, 4, 5, 6}), renamed_before_failed_sync)
      << "a failed sync of the directory after each rename";
}

// Each write-back call in turn ends the process by SIGKILL. Until passwd
// is renamed the account is still there and a rerun finishes the deletion;
// after it, the deletion is complete.
TEST_F(FaultSweep, EveryKillInTheWriteBackIsFinishedByARerun) {
  const std::vector<Fault> faults = faults_of(calls_, true);
  ASSERT_GT(faults.size(), 40u);
  std::set<size_t> renamed_when_killed;
  run_each(faults, "signal=KILL",
           [&](const Fault&, TracedRun& run, const std::string& where) {
             EXPECT_EQ(SIGKILL, run.result.signal) << where;
             const size_t renamed = check_files(run, where);
             renamed_when_killed.insert(renamed);
             if (renamed < kFiles) rerun(run, where);
           });
  EXPECT_EQ((std::set<size_t>{0, 1, 2, 3, 4, 5, 6}), renamed_when_killed)
      << "kills before, between and after the renames";
}

// A termination signal that arrives at any call from the first rename on
// waits until every file is renamed and every lock released, then ends
// the process as it would have.
TEST_F(FaultSweep, ATerminationSignalFromTheFirstRenameOnWaitsForTheCommit) {
  std::vector<Fault> faults;
  for (const Fault& f : faults_of(calls_, true)) {
    if (f.traced.is_rename() || !faults.empty()) faults.push_back(f);
  }
  ASSERT_GE(faults.size(), 12u) << "the renames and the unlocks";
  for (const char* name : {"TERM", "INT", "HUP", "PIPE"}) {
    const int signal_number = name == std::string("TERM")  ? SIGTERM
                              : name == std::string("INT") ? SIGINT
                              : name == std::string("HUP") ? SIGHUP
                                                           : SIGPIPE;
    run_each(faults, std::string("signal=") + name,
             [&](const Fault&, TracedRun& run, const std::string& where) {
               EXPECT_EQ(signal_number, run.result.signal) << where;
               EXPECT_EQ("", run.result.err) << where;
               EXPECT_EQ(kFiles, check_files(run, where));
               check_leftovers(run, where);
             });
  }
}

}  // namespace
