// A fault sweep over a whole deletion: `tarnix -P TREE ann` runs under
// strace once for every call of the write-back's system calls in a clean
// run, and that one call fails. Whatever fails, every account file must
// hold either its old or its new content, never a mix, and the files that
// hold the new content must be the first ones of the commit order: a
// failure stops the commit at one file, leaving the earlier files
// committed and the later ones untouched, and the exit status names the
// file where it stopped.
#include <gtest/gtest.h>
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

constexpr const char* kStrace = "/usr/bin/strace";

// The commit order, and the exit status of a failure at each file.
struct CommittedFile {
  const char* name;
  int status;
};
constexpr CommittedFile kCommitOrder[] = {
    {"passwd", 1},   {"shadow", 1},  {"group", 10},
    {"gshadow", 10}, {"subuid", 16}, {"subgid", 18},
};
constexpr size_t kFiles = std::size(kCommitOrder);

// The system calls of locking, backup, new file, its attributes, sync,
// rename and unlock.
constexpr const char* kSwept[] = {
    "openat",    "write",      "fsync",      "close",     "fchown",
    "fchmod",    "newfstatat", "flistxattr", "fgetxattr", "fsetxattr",
    "utimensat", "rename",     "link",       "unlink"};

// One run of the deletion under strace in a tree of its own, with its
// system log caught in the tree.
struct TracedRun {
  std::string where;
  std::unique_ptr<TempTree> tree = std::make_unique<TempTree>();
  std::unique_ptr<SyslogCapture> log;
  Pending pending;
  Result result;

  // Starts `tarnix -P TREE ann` under strace with `strace_options`.
  void start(const std::vector<std::string>& strace_options) {
    tree->write_accounts(harness::standard_accounts());
    // Each file carries an ACL and a user. attribute, where the file system
    // takes them, so that their copy is swept too.
    if (xattr_testing::missing_support(tree->root()).empty()) {
      for (const CommittedFile& file : kCommitOrder) {
        std::string rel = std::string("etc/") + file.name;
        xattr_testing::write_attributes(
            tree->path(rel),
            {{"system.posix_acl_access",
              xattr_testing::acl_with_reader(tree->stat(rel).st_mode, 4)},
             {"user.tarnix.site", file.name}});
      }
    }
    log = std::make_unique<SyslogCapture>(tree->path("log.sock"));
    Invocation inv;
    inv.program = kStrace;
    inv.detect_leaks = false;  // the leak checker cannot run under ptrace
    inv.timeout_seconds = 60;
    inv.args = {"-qq"};
    inv.args.insert(inv.args.end(), strace_options.begin(),
                    strace_options.end());
    inv.args.insert(inv.args.end(),
                    {harness::build_paths().tarnix, "-P", tree->root(), "ann"});
    Namespace ns;
    ns.dev_log = log->path();
    pending = harness::start(inv, &ns);
  }
  void finish() { result = harness::finish(pending); }
};

// How many times each swept call appears in a trace written without -f.
std::map<std::string, int> count_calls(const std::string& trace) {
  std::map<std::string, int> calls;
  std::regex call("^([a-z0-9_]+)\\(");
  size_t start = 0;
  while (start < trace.size()) {
    size_t end = trace.find('\n', start);
    if (end == std::string::npos) end = trace.size();
    std::string line = trace.substr(start, end - start);
    start = end + 1;
    std::smatch match;
    if (std::regex_search(line, match, call)) ++calls[match[1].str()];
  }
  return calls;
}

std::string swept_list() {
  std::string list;
  for (const char* name : kSwept)
    list += (list.empty() ? "" : ",") + std::string(name);
  return list;
}

TEST(FaultSweep, EveryFailedCallLeavesEachFileOldOrNewInCommitOrder) {
  if (!harness::is_root()) {
    GTEST_SKIP() << "needs root: mount namespace for the system-log capture";
  }
  if (access(kStrace, X_OK) != 0) GTEST_SKIP() << "no strace to trace the run";

  // A clean run gives the new content of every file and the number of
  // calls to sweep.
  TracedRun clean;
  clean.where = "clean run";
  const std::string trace_path = clean.tree->path("trace");
  clean.start({"-o", trace_path, "-e", "trace=" + swept_list()});
  clean.finish();
  const std::string trace = clean.tree->read("trace").value_or("");
  if (clean.result.status != 0 && trace.empty()) {
    GTEST_SKIP() << "strace cannot trace here: " << clean.result.describe();
  }
  ASSERT_EQ(0, clean.result.status) << clean.result.describe();
  const AccountFiles before = harness::standard_accounts();
  const std::string old_content[kFiles] = {*before.passwd, *before.shadow,
                                           *before.group,  *before.gshadow,
                                           *before.subuid, *before.subgid};
  std::string new_content[kFiles];
  for (size_t i = 0; i < kFiles; ++i) {
    new_content[i] =
        clean.tree->read(std::string("etc/") + kCommitOrder[i].name)
            .value_or("");
    ASSERT_NE(old_content[i], new_content[i])
        << kCommitOrder[i].name << " must change in the deletion";
  }
  const std::map<std::string, int> calls = count_calls(trace);

  std::vector<std::pair<std::string, int>> faults;
  for (const char* name : kSwept) {
    auto found = calls.find(name);
    int count = found == calls.end() ? 0 : found->second;
    for (int n = 1; n <= count; ++n) faults.emplace_back(name, n);
  }
  ASSERT_GT(faults.size(), 100u) << trace;

  // The traced runs spend most of their time waiting on the tracer, so
  // eight at a time pay off even on two cores.
  constexpr size_t parallel = 8;
  int failed = 0;
  std::set<size_t> stopped_after;  // commits stopped after so many files
  for (size_t first = 0; first < faults.size(); first += parallel) {
    size_t last = std::min(faults.size(), first + parallel);
    std::vector<TracedRun> runs(last - first);
    for (size_t i = first; i < last; ++i) {
      const auto& [name, n] = faults[i];
      TracedRun& run = runs[i - first];
      run.where = name + " call " + std::to_string(n);
      run.start({"-o", "/dev/null", "-e", "trace=" + name, "-e",
                 "inject=" + name + ":error=EIO:when=" + std::to_string(n)});
    }
    for (TracedRun& run : runs) {
      run.finish();
      const Result& r = run.result;
      std::string where = run.where + ", " + r.describe();
      size_t committed = 0;  // the leading files that hold the new content
      bool in_order = true;
      for (size_t i = 0; i < kFiles; ++i) {
        std::string name = std::string("etc/") + kCommitOrder[i].name;
        std::string content = run.tree->read(name).value_or("<missing>");
        EXPECT_TRUE(content == old_content[i] || content == new_content[i])
            << name << " is neither old nor new: " << content << "\n"
            << where;
        if (content != new_content[i]) continue;
        EXPECT_EQ(old_content[i], run.tree->read(name + "-").value_or(""))
            << "the backup of a committed " << name << "\n"
            << where;
        if (committed == i) {
          ++committed;
        } else {
          in_order = false;
        }
      }
      EXPECT_TRUE(in_order) << "a file after an uncommitted one holds the "
                               "new content\n"
                            << where;
      if (committed == kFiles) {
        EXPECT_EQ(0, r.status) << "everything committed\n" << where;
      } else {
        EXPECT_NE(0, r.status) << "a file was not committed\n" << where;
        ++failed;
      }
      if (committed > 0 && committed < kFiles) {
        EXPECT_EQ(kCommitOrder[committed].status, r.status)
            << "the commit stopped at " << kCommitOrder[committed].name << "\n"
            << where;
        stopped_after.insert(committed);
      }
    }
  }
  EXPECT_GT(failed, 20) << "the injected faults must bite";
  EXPECT_EQ(kFiles - 1, stopped_after.size())
      << "faults must stop the commit after each of the first five files";
}

}  // namespace
