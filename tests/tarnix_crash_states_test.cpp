// The states a power cut could leave in the middle of one deletion. The
// file-system calls of a clean run of `tarnix -P TREE ann` are recorded
// with strace; from them every state that a crash could leave is built in a
// tree of its own, under two models of what survives:
//
// - ordered (ext4's default): the calls persist in program order, so a
//   crash after any call leaves exactly what the calls before it made;
//   every such state is tried;
// - weak: the directory operations since the last sync of their directory
//   persist in any subset and order, and the data written to a file since
//   its last sync may be missing or cut short; states are sampled with a
//   fixed seed.
//
// In each state every account file must hold its old or its new content,
// never a torn one. The command run again on the state must finish the
// deletion (status 0 and the files of the clean run), or say that the
// account does not exist only when every file already holds nothing of
// it; and no lock may be left that a later run could not take over.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

using harness::Invocation;
using harness::kAccountFiles;
using harness::Namespace;
using harness::Pending;
using harness::Result;
using harness::SyslogCapture;
using harness::TempTree;

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();
// The reruns on the tree's etc as /etc make the busy check, which sees the
// host's processes: another test's process of ann would make her busy.
[[maybe_unused]] const bool host_lock_registered =
    harness::register_host_lock("fixture-user-processes");

// Calls that change files in ways the model does not follow: a run that
// makes one on etc cannot be modelled.
constexpr const char* kUnfollowed =
    "pwrite64,writev,pwritev,pwritev2,ftruncate,fallocate,copy_file_range,"
    "sendfile,rename,link,unlink,symlinkat,mkdirat,open,creat";

// How many states of the weak model are drawn, and from which seed.
constexpr int kWeakSamples = 600;
constexpr unsigned kSeed = 20270105;

// One operation of the recorded run on the directory etc or a file in it.
// Directory operations name the file (inode) they act on as it was when
// they were made, so that any subset of them can be applied in any order.
struct Op {
  enum Kind {
    create,          // `to` names the new file `inode`
    rename,          // `from` is renamed onto `to`
    link,            // `to` becomes another name of `inode`
    unlink,          // `from` no longer names `inode`
    write,           // `bytes` at `offset` of `inode`
    truncate,        // `inode` emptied
    file_sync,       // the data of `inode` is durable
    directory_sync,  // every directory operation so far is durable
  } kind;
  int inode = -1;
  std::string from{}, to{};
  size_t offset = 0;
  std::string bytes{};

  bool on_directory() const {
    return kind == create || kind == rename || kind == link || kind == unlink;
  }
  bool on_data() const { return kind == write || kind == truncate; }
};

// What the recorded run started from and did.
struct Recording {
  std::map<std::string, int> initial_names;  // name in etc -> inode
  std::vector<std::string> initial_data;     // by inode
  std::vector<Op> ops;
  pid_t pid = 0;  // of the recorded run
};

// The bytes that strace -xx writes as \xHH, decoded.
std::string decode_hex(const std::string& text) {
  std::string bytes{};
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
      bytes += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

// An argument of a call traced with -y -xx: a descriptor with its path
// ("3<\x2f...>"), a quoted text, or anything else as it stands.
struct Argument {
  long fd = -1;
  std::string path;  // of a descriptor
  std::string text;  // of a quoted argument, decoded
  std::string raw;
};

Argument parse_argument(const std::string& raw) {
  static const std::regex descriptor("^(-?[0-9]+|AT_FDCWD)<(.*)>$");
  Argument argument;
  argument.raw = raw;
  std::smatch match;
  if (std::regex_match(raw, match, descriptor)) {
    argument.fd = match[1] == "AT_FDCWD" ? -100 : std::stol(match[1]);
    argument.path = decode_hex(match[2]);
  } else if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
    argument.text = decode_hex(raw.substr(1, raw.size() - 2));
  }
  return argument;
}

// Reads the trace of the recorded run (strace -f -y -xx -s BIG) into its
// operations on `etc`. False, with the reason, when the trace holds
// something the model cannot follow.
bool parse_trace(const std::string& trace, const std::string& etc,
                 Recording* recording, std::string* why) {
  static const std::regex call(
      "^([0-9]+) +([a-z0-9_]+)\\((.*)\\) += (-?[0-9]+)(?:<(.*)>)?");
  std::map<std::string, int> names = recording->initial_names;
  // Open descriptors of files in etc, by process: inode and offset.
  std::map<std::pair<long, long>, std::pair<int, size_t>> open_files;
  const std::string in_etc = etc + "/";
  std::string etc_in_trace;
  for (unsigned char byte : etc) {
    char hex[5];
    snprintf(hex, sizeof hex, "\\x%02x", byte);
    etc_in_trace += hex;
  }
  auto name_in_etc = [&](const std::string& path) -> std::string {
    if (!path.starts_with(in_etc)) return "";
    std::string name = path.substr(in_etc.size());
    return name.find('/') == std::string::npos ? name : "";
  };
  for (const std::string& line : harness::lines_of(trace)) {
    // A call split in two by another process's (a child's) is followed no
    // further: one on etc would be missed.
    if (line.find("<unfinished") != std::string::npos ||
        line.find("resumed>") != std::string::npos) {
      if (line.find(etc_in_trace) != std::string::npos) {
        *why = "a call on etc split in the trace: " + line;
        return false;
      }
      continue;
    }
    std::smatch match;
    if (!std::regex_search(line, match, call)) continue;
    const long pid = std::stol(match[1]);
    const std::string name = match[2];
    const long result = std::stol(match[4]);
    const std::string result_path = decode_hex(match[5]);
    std::vector<Argument> args;
    {
      const std::string list = match[3];
      size_t from = 0;
      while (from <= list.size()) {
        size_t comma = list.find(", ", from);
        if (comma == std::string::npos) comma = list.size();
        args.push_back(parse_argument(list.substr(from, comma - from)));
        from = comma + 2;
      }
    }
    if (result < 0) continue;
    auto dir_op_names = [&](size_t dir1, size_t name1, size_t dir2,
                            size_t name2, std::string* a, std::string* b) {
      if (args.size() <= std::max(name1, name2)) return false;
      if (args[dir1].path != etc || args[dir2].path != etc) return false;
      *a = args[name1].text;
      *b = args[name2].text;
      return true;
    };
    if (name == "openat") {
      const std::string file = name_in_etc(result_path);
      if (file.empty() || args.size() < 3) continue;
      const std::string& flags = args[2].raw;
      int inode;
      auto found = names.find(file);
      if (found == names.end()) {
        inode = static_cast<int>(recording->initial_data.size());
        recording->initial_data.emplace_back();
        names[file] = inode;
        recording->ops.push_back(
            {.kind = Op::create, .inode = inode, .to = file});
      } else {
        inode = found->second;
        if (flags.find("O_TRUNC") != std::string::npos) {
          recording->ops.push_back({.kind = Op::truncate, .inode = inode});
        }
      }
      open_files[{pid, result}] = {inode, 0};
    } else if (name == "write" || name == "fsync" || name == "fdatasync" ||
               name == "close") {
      if (args.empty()) continue;
      const auto key = std::make_pair(pid, args[0].fd);
      auto found = open_files.find(key);
      if (name == "close") {
        if (found != open_files.end()) open_files.erase(found);
        continue;
      }
      if (name != "write" && args[0].path == etc) {
        recording->ops.push_back({.kind = Op::directory_sync});
        continue;
      }
      if (found == open_files.end()) {
        if (!name_in_etc(args[0].path).empty()) {
          *why = "a call on a descriptor not seen opened: " + line;
          return false;
        }
        continue;
      }
      if (name == "write") {
        if (args.size() < 2 || args[1].raw.ends_with("...")) {
          *why = "a write cut short in the trace: " + line;
          return false;
        }
        std::string bytes = args[1].text.substr(0, static_cast<size_t>(result));
        recording->ops.push_back({.kind = Op::write,
                                  .inode = found->second.first,
                                  .offset = found->second.second,
                                  .bytes = bytes});
        found->second.second += bytes.size();
      } else {
        recording->ops.push_back(
            {.kind = Op::file_sync, .inode = found->second.first});
      }
    } else if (name == "renameat" || name == "renameat2" || name == "linkat") {
      std::string from, to;
      if (!dir_op_names(0, 1, 2, 3, &from, &to)) continue;
      auto found = names.find(from);
      if (found == names.end()) {
        *why = "a name not seen made: " + line;
        return false;
      }
      const int inode = found->second;
      if (name == "linkat") {
        recording->ops.push_back({.kind = Op::link, .inode = inode, .to = to});
      } else {
        recording->ops.push_back(
            {.kind = Op::rename, .inode = inode, .from = from, .to = to});
        names.erase(from);
      }
      names[to] = inode;
    } else if ((std::string(",") + kUnfollowed + ",").find("," + name + ",") !=
               std::string::npos) {
      if (line.find(etc_in_trace) != std::string::npos) {
        *why = "a call the model does not follow: " + line;
        return false;
      }
    } else if (name == "unlinkat") {
      if (args.size() < 2 || args[0].path != etc) continue;
      const std::string file = args[1].text;
      auto found = names.find(file);
      if (found == names.end()) {
        *why = "a name not seen made: " + line;
        return false;
      }
      recording->ops.push_back(
          {.kind = Op::unlink, .inode = found->second, .from = file});
      names.erase(found);
    }
  }
  return true;
}

// Applies one directory operation to `names`. Applied out of order, an
// operation acts on the file it acted on when it was made: a rename or
// unlink removes its old name only while that still names the file.
void apply_directory_op(const Op& op, std::map<std::string, int>* names) {
  auto drop = [&](const std::string& name) {
    auto found = names->find(name);
    if (found != names->end() && found->second == op.inode) names->erase(found);
  };
  switch (op.kind) {
    case Op::create:
    case Op::link:
      (*names)[op.to] = op.inode;
      break;
    case Op::rename:
      drop(op.from);
      (*names)[op.to] = op.inode;
      break;
    case Op::unlink:
      drop(op.from);
      break;
    default:
      break;
  }
}

void apply_data_op(const Op& op, std::string* data) {
  if (op.kind == Op::truncate) {
    data->clear();
  } else if (op.kind == Op::write) {
    if (data->size() < op.offset + op.bytes.size()) {
      data->resize(op.offset + op.bytes.size());
    }
    data->replace(op.offset, op.bytes.size(), op.bytes);
  }
}

// A state left by a crash: name in etc -> content, and the names that are
// links of one file.
struct CrashState {
  std::string where;
  std::map<std::string, std::string> files;
  std::vector<std::vector<std::string>> links;  // names of each file

  std::string key() const {
    std::string key;
    for (const auto& [name, content] : files) {
      key += name + '\0' + std::to_string(content.size()) + '\0' + content;
    }
    for (const auto& names : links) {
      for (const std::string& name : names) key += name + '\1';
      key += '\2';
    }
    return key;
  }
};

// The content of each file after the operations before `crash`, when
// every operation persisted.
std::vector<std::string> data_before(const Recording& recording, size_t crash) {
  std::vector<std::string> data = recording.initial_data;
  for (size_t i = 0; i < crash; ++i) {
    const Op& op = recording.ops[i];
    if (op.on_data()) apply_data_op(op, &data[op.inode]);
  }
  return data;
}

CrashState make_state(const std::map<std::string, int>& names,
                      const std::vector<std::string>& data,
                      const std::string& where) {
  CrashState state;
  state.where = where;
  std::map<int, std::vector<std::string>> by_inode;
  for (const auto& [name, inode] : names) {
    state.files[name] = data[inode];
    by_inode[inode].push_back(name);
  }
  for (auto& [inode, linked] : by_inode) {
    if (linked.size() > 1) state.links.push_back(linked);
  }
  return state;
}

// The ordered model: the state after the first `crash` operations.
CrashState ordered_state(const Recording& recording, size_t crash) {
  std::map<std::string, int> names = recording.initial_names;
  for (size_t i = 0; i < crash; ++i) {
    if (recording.ops[i].on_directory()) {
      apply_directory_op(recording.ops[i], &names);
    }
  }
  return make_state(
      names, data_before(recording, crash),
      "ordered model, crash after " + std::to_string(crash) + " operations");
}

// The weak model: a state drawn for a crash after the first `crash`
// operations.
CrashState weak_state(const Recording& recording, size_t crash,
                      std::mt19937* random) {
  const std::vector<Op>& ops = recording.ops;
  size_t synced = 0;  // directory operations before this one are durable
  for (size_t i = 0; i < crash; ++i) {
    if (ops[i].kind == Op::directory_sync) synced = i;
  }
  std::map<std::string, int> names = recording.initial_names;
  std::vector<const Op*> pending;
  for (size_t i = 0; i < crash; ++i) {
    if (!ops[i].on_directory()) continue;
    if (i < synced) {
      apply_directory_op(ops[i], &names);
    } else if ((*random)() % 2 == 0) {
      pending.push_back(&ops[i]);
    }
  }
  std::shuffle(pending.begin(), pending.end(), *random);
  for (const Op* op : pending) apply_directory_op(*op, &names);

  // Each file's data: all of it when it was synced after its last write,
  // else all, none or a part of what came after its last sync.
  std::vector<std::string> data = recording.initial_data;
  std::vector<std::string> durable = recording.initial_data;
  std::vector<bool> unsynced(data.size(), false);
  for (size_t i = 0; i < crash; ++i) {
    const Op& op = ops[i];
    if (op.on_data()) {
      apply_data_op(op, &data[op.inode]);
      unsynced[op.inode] = true;
    } else if (op.kind == Op::file_sync) {
      durable[op.inode] = data[op.inode];
      unsynced[op.inode] = false;
    }
  }
  for (size_t inode = 0; inode < data.size(); ++inode) {
    if (!unsynced[inode]) continue;
    const std::string& all = data[inode];
    switch ((*random)() % 3) {
      case 0:
        break;
      case 1:
        data[inode] = durable[inode];
        break;
      default: {
        size_t kept =
            all.starts_with(durable[inode]) ? durable[inode].size() : 0;
        size_t length = kept + (*random)() % (all.size() - kept + 1);
        data[inode] = all.substr(0, length);
      }
    }
  }
  return make_state(
      names, data,
      "weak model, crash after " + std::to_string(crash) + " operations");
}

class CrashStates : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("mount namespace for the system-log capture");
    SKIP_UNLESS_STRACE();
    TempTree tree;
    tree.write_accounts(harness::standard_accounts());
    for (const auto& [name, content] : tree.snapshot()) {
      recording_.initial_names[name] =
          static_cast<int>(recording_.initial_data.size());
      recording_.initial_data.push_back(content);
      old_[name] = content;
    }
    const std::string trace_path = tree.path("trace");
    Invocation inv = harness::under_strace(
        {"-f", "-qq", "-y", "-xx", "-s", "1048576", "-o", trace_path, "-e",
         "trace=openat,write,fsync,fdatasync,close,renameat,renameat2,"
         "linkat,unlinkat," +
             std::string(kUnfollowed)},
        {"-P", tree.root(), "ann"});
    SyslogCapture log(tree.path("log.sock"));
    Namespace ns;
    ns.dev_log = log.path();
    Result r = harness::run(inv, &ns);
    ASSERT_EQ(0, r.status) << r.describe();
    for (const char* name : kAccountFiles) {
      new_[name] = tree.read(std::string("etc/") + name).value_or("");
      ASSERT_NE(old_[name], new_[name]) << name << " must change";
    }
    const std::string trace = tree.read("trace").value_or("");
    std::string why;
    ASSERT_TRUE(parse_trace(trace, tree.root() + "/etc", &recording_, &why))
        << why;
    // The run's own process id names its temporary lock files.
    std::smatch match;
    ASSERT_TRUE(std::regex_search(trace, match, std::regex("^([0-9]+) ")));
    recording_.pid = static_cast<pid_t>(std::stol(match[1]));
    ASSERT_GT(recording_.ops.size(), 40u) << trace;
  }

  // Builds each state in a tree, runs the command again on it, a few at a
  // time, and checks what the state held and what the rerun left.
  void check_states(const std::vector<CrashState>& states) {
    constexpr size_t kParallel = 8;
    SyslogCapture log(log_dir_.path() + "/log.sock");
    for (size_t first = 0; first < states.size(); first += kParallel) {
      const size_t last = std::min(states.size(), first + kParallel);
      std::vector<std::unique_ptr<TempTree>> trees;
      std::vector<Pending> pending;
      for (size_t i = first; i < last; ++i) {
        trees.push_back(std::make_unique<TempTree>());
        build(states[i], *trees.back());
        check_state(states[i]);
        // Run on the tree's etc as /etc, each lock is tried once: a lock
        // that cannot be taken over fails the rerun at once.
        Invocation inv;
        inv.args = {"ann"};
        Namespace ns;
        ns.etc = trees.back()->path("etc");
        ns.dev_log = log.path();
        pending.push_back(harness::start(inv, &ns));
      }
      for (size_t i = first; i < last; ++i) {
        Result r = harness::finish(pending[i - first]);
        check_rerun(states[i], *trees[i - first], r);
      }
    }
  }

  static void build(const CrashState& state, const TempTree& tree) {
    tree.mkdir("etc");
    std::set<std::string> linked;
    for (const auto& names : state.links) {
      for (size_t i = 1; i < names.size(); ++i) linked.insert(names[i]);
    }
    for (const auto& [name, content] : state.files) {
      if (linked.count(name) == 0) {
        tree.write("etc/" + name, content,
                   name.ends_with("shadow") ? 0640 : 0644);
      }
    }
    for (const auto& names : state.links) {
      for (size_t i = 1; i < names.size(); ++i) {
        EXPECT_EQ(0, link(tree.path("etc/" + names[0]).c_str(),
                          tree.path("etc/" + names[i]).c_str()));
      }
    }
  }

  // A line for each account file: old, new or torn.
  std::string describe(const std::map<std::string, std::string>& files) {
    std::string text;
    for (const char* name : kAccountFiles) {
      auto found = files.find(name);
      text += std::string("  ") + name + ": " +
              (found == files.end()          ? "missing"
               : found->second == new_[name] ? "new"
               : found->second == old_[name] ? "old"
                                             : "torn") +
              "\n";
    }
    for (const auto& [name, content] : files) {
      if (name.ends_with(".lock")) {
        text +=
            "  " + name + ": " + std::to_string(content.size()) + " bytes\n";
      }
    }
    return text;
  }

  void fault(const std::string& kind, const CrashState& state,
             const std::string& detail) {
    if (++faults_[kind] <= 3) {
      examples_ += kind + ", " + state.where + ":\n" + describe(state.files) +
                   detail + "\n";
    }
  }

  void check_state(const CrashState& state) {
    for (const char* name : kAccountFiles) {
      auto found = state.files.find(name);
      if (found == state.files.end() ||
          (found->second != old_[name] && found->second != new_[name])) {
        fault(std::string("torn ") + name, state, "");
      }
    }
  }

  void check_rerun(const CrashState& state, const TempTree& tree,
                   const Result& r) {
    bool all_new = true;
    for (const char* name : kAccountFiles) {
      auto found = state.files.find(name);
      all_new =
          all_new && found != state.files.end() && found->second == new_[name];
    }
    if (r.status == 6 && r.err == "tarnix: user 'ann' does not exist\n") {
      if (!all_new) fault("does not exist, files not all new", state, "");
    } else if (r.status != 0 || !r.err.empty()) {
      fault("rerun failed", state, r.describe());
    } else {
      for (const char* name : kAccountFiles) {
        if (tree.read(std::string("etc/") + name) != new_[name]) {
          fault("rerun left a file that is not new", state, name);
        }
      }
    }
    // A lock left must name a process that no longer runs, the recorded
    // run; its temporary files are litter, not locks.
    const std::regex temporary(".*\\." + std::to_string(recording_.pid));
    for (const std::string& name : tree.leftovers()) {
      if (std::regex_match(name, temporary)) continue;
      if (name.ends_with(".lock") &&
          tree.read("etc/" + name) == harness::lock_content(recording_.pid)) {
        continue;
      }
      fault("left behind", state, name);
    }
  }

  void report(const std::string& model, size_t states, size_t distinct) {
    std::string counts;
    for (const auto& [kind, count] : faults_) {
      counts += "  " + kind + ": " + std::to_string(count) + "\n";
    }
    std::cout << model << ": " << states << " states, " << distinct
              << " distinct, " << faults_.size() << " kinds of fault\n";
    EXPECT_TRUE(faults_.empty()) << model << ": " << states << " states, "
                                 << distinct << " distinct; faults:\n"
                                 << counts << examples_;
  }

  Recording recording_;
  std::map<std::string, std::string> old_, new_;
  std::map<std::string, int> faults_;
  std::string examples_;
  harness::TempDir log_dir_{"tarnix-crash"};
};

TEST_F(CrashStates, EveryStateOfTheOrderedModelIsFinishedByARerun) {
  std::vector<CrashState> states;
  std::set<std::string> seen;
  for (size_t crash = 0; crash <= recording_.ops.size(); ++crash) {
    CrashState state = ordered_state(recording_, crash);
    if (seen.insert(state.key()).second) states.push_back(state);
  }
  check_states(states);
  report("ordered model", recording_.ops.size() + 1, states.size());
}

TEST_F(CrashStates, SampledStatesOfTheWeakModelAreFinishedByARerun) {
  std::mt19937 random(kSeed);
  std::vector<CrashState> states;
  std::set<std::string> seen;
  for (int sample = 0; sample < kWeakSamples; ++sample) {
    const size_t crash = 1 + random() % recording_.ops.size();
    CrashState state = weak_state(recording_, crash, &random);
    if (seen.insert(state.key()).second) states.push_back(state);
  }
  check_states(states);
  report("weak model", kWeakSamples, states.size());
}

}  // namespace
