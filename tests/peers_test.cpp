// The command against the host's real peers: the audit daemon and its
// search tool, a syslog daemon, the name-service cache daemon and the C
// library's account readers. Each runs in a private mount namespace with
// an overlay over /etc and private runtime directories (see
// peer_daemons.h); the command deletes a user there without a prefix, so
// that it takes the paths the peers read. Every daemon is stopped by its
// pid before the test ends, and the host's files are compared before and
// after.
#include <errno.h>
#include <gtest/gtest.h>
#include <libaudit.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "peer_daemons.h"

namespace {

using harness::Invocation;
using harness::PeerDaemon;
using harness::PeerNamespace;
using harness::PeerNamespaceLayout;
using harness::Result;
using harness::SyslogCapture;
using harness::TempTree;

using Files = std::map<std::string, std::string>;

// The peers are host-wide (one audit daemon at a time): the peer tests
// take turns, within one run (each test is a process of its own) and with
// the peer tests of another run on this host.
[[maybe_unused]] const bool host_lock_registered =
    harness::register_host_lock("peer-daemons");

constexpr unsigned int kMaraUid = 46100;

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream stream(text);
  while (std::getline(stream, part, separator)) parts.push_back(part);
  if (!text.empty() && text.back() == separator) parts.emplace_back();
  return parts;
}

std::string join(const std::vector<std::string>& parts, char separator) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text.push_back(separator);
    text += parts[i];
  }
  return text;
}

// The blank-separated words of a text.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream stream(text);
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  std::string line;
  while (std::getline(stream, line)) lines.push_back(line);
  return lines;
}

// The accounts of every peer test: mara (46100) is deleted; she is in
// three groups of /etc/group and /etc/gshadow (member and administrator),
// owns a private group and one range in each subordinate id file. With
// `max_members` 2 the long group "crew" is already stored in split lines
// of two members, as the command writes it.
Files peer_accounts(unsigned int max_members = 0) {
  Files files;
  files["passwd"] =
      "root:x:0:0:root:/root:/bin/sh\n"
      "mara:x:46100:46100:Mara:/home/mara:/bin/sh\n"
      "olaf:x:46101:46101:Olaf:/home/olaf:/bin/sh\n";
  files["shadow"] =
      "root:*:19000:0:99999:7:::\n"
      "mara:$6$m$marahash:19000:0:99999:7:::\n"
      "olaf:$6$o$olafhash:19000:0:99999:7:::\n";
  std::string crew = max_members == 2 ? "crew:x:46200:mara,olaf\n"
                                        "crew:x:46200:kai,lea\n"
                                        "crew:x:46200:noa\n"
                                      : "crew:x:46200:mara,olaf,kai,lea,noa\n";
  files["group"] =
      "root:x:0:\n"
      "mara:x:46100:\n"
      "olaf:x:46101:\n"
      "users:x:100:olaf,mara\n" +
      crew + "audio:x:29:mara\n";
  files["gshadow"] =
      "root:*::\n"
      "mara:!::\n"
      "olaf:!::\n"
      "users:!:mara:olaf,mara\n"
      "crew:!::mara,olaf,kai,lea,noa\n"
      "audio:!:mara:\n";
  files["subuid"] = "mara:100000:65536\nolaf:165536:65536\n";
  files["subgid"] = "mara:100000:65536\nolaf:165536:65536\n";
  files["login.defs"] = "USERGROUPS_ENAB yes\n";
  if (max_members > 0) {
    files["login.defs"] +=
        "MAX_MEMBERS_PER_GROUP " + std::to_string(max_members) + "\n";
  }
  // The C library reads the account files only.
  files["nsswitch.conf"] =
      "passwd: files\ngroup: files\nshadow: files\ngshadow: files\n";
  return files;
}

// The system-log texts of mara's deletion, in order.
const std::vector<std::string> kMaraLogTexts = {
    "delete user 'mara'",
    "delete 'mara' from group 'users'",
    "delete 'mara' from group 'crew'",
    "delete 'mara' from group 'audio'",
    "removed group 'mara' owned by 'mara'",
    "removed shadow group 'mara' owned by 'mara'",
    "delete 'mara' from shadow group 'users'",
    "delete 'mara' from shadow group 'crew'",
    "delete 'mara' from shadow group 'audio'"};

// `auditctl -s`, as name -> value.
std::map<std::string, std::string> audit_status(std::string* error) {
  Invocation inv;
  inv.program = "/usr/sbin/auditctl";
  inv.args = {"-s"};
  inv.audit_stub = false;
  inv.timeout_seconds = 20;
  Result r = harness::run(inv);
  std::map<std::string, std::string> status;
  if (r.status != 0) {
    *error = "auditctl -s failed (" + r.describe() + ")";
    return status;
  }
  status["output"] = r.out + r.err;
  for (const std::string& line : lines_of(r.out)) {
    size_t space = line.find(' ');
    if (space != std::string::npos) {
      status[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  return status;
}

// The audit daemon registered with the kernel, as the kernel's audit status
// reports it: "0" for none, else its pid; empty when the status cannot be
// had (no auditctl, no audit subsystem reachable).
std::string registered_audit_daemon() {
  if (access("/usr/sbin/auditctl", X_OK) != 0) return "";
  std::string error;
  std::map<std::string, std::string> status = audit_status(&error);
  if (!error.empty() || status.count("pid") == 0) return "";
  return status["pid"];
}

// "pid N, PROGRAM" of a registered audit daemon, for a message.
std::string audit_daemon_text(const std::string& pid) {
  std::string comm = harness::read_file("/proc/" + pid + "/comm").value_or("");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return "pid " + pid + (comm.empty() ? ", no longer running" : ", " + comm);
}

// Each test: root, mount namespaces, the peer's programs; the host's files
// are the same afterwards.
class PeerTest : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("private mount namespaces and daemons");
    SKIP_UNLESS_MOUNT_NAMESPACES();
    host_before_ = harness::host_files_fingerprint();
    audit_daemon_before_ = registered_audit_daemon();
  }

  void TearDown() override {
    if (host_before_.empty()) return;
    Files before = host_before_;
    Files after = harness::host_files_fingerprint();
    std::string note;
    std::string now = registered_audit_daemon();
    if (!audit_daemon_before_.empty() && !now.empty() && now != "0" &&
        now != audit_daemon_before_) {
      // The files that a starting audit daemon of the host writes are its
      // own, not this test's.
      note = "another audit daemon (" + audit_daemon_text(now) +
             ") registered with the kernel during the test; the files it "
             "writes were not compared";
      for (const std::string& name : harness::audit_daemon_files()) {
        before.erase(name);
        after.erase(name);
      }
      std::cout << "note: " << note << "\n";
    }
    std::string changes = harness::host_file_changes(before, after);
    if (!changes.empty()) {
      ADD_FAILURE() << "a host file changed during the test"
                    << (note.empty() ? "" : " (" + note + ")") << ":\n"
                    << changes;
    }
  }

  // Skips the test when a program of the peer is missing.
  static std::string missing(const std::vector<std::string>& programs) {
    for (const std::string& program : programs) {
      if (access(program.c_str(), X_OK) != 0) {
        return program +
               " is not installed (scripts/bootstrap.sh installs the peers)";
      }
    }
    return "";
  }

  // Runs the command with `args` inside `ns`, with the real libaudit.
  static Result delete_user(const PeerNamespace& ns,
                            const std::vector<std::string>& args,
                            pid_t* pid = nullptr) {
    Invocation inv;
    inv.args = args;
    inv.audit_stub = false;
    inv.timeout_seconds = 30;
    harness::Namespace way_in = ns.joined();
    harness::Pending pending = harness::start(inv, &way_in);
    if (pid != nullptr) *pid = pending.pid;
    return harness::finish(pending);
  }

  Files host_before_;
  std::string audit_daemon_before_;
};

// ---------------------------------------------------------------------------
// The audit daemon.

// One record of the audit log (raw format).
struct LoggedRecord {
  std::string type;
  long pid = -1;
  std::string op, id, acct, exe, res;
  std::string line;
};

// The fields of a record that the command decides.
struct AuditFields {
  std::string type, op, id, acct, exe, res;
  bool operator==(const AuditFields&) const = default;
};

void PrintTo(const AuditFields& f, std::ostream* os) {
  *os << "{" << f.type << " op=" << f.op << " id=" << f.id << " acct=" << f.acct
      << " exe=" << f.exe << " res=" << f.res << "}";
}

std::vector<AuditFields> fields_of(const std::vector<LoggedRecord>& records) {
  std::vector<AuditFields> fields;
  for (const LoggedRecord& r : records) {
    fields.push_back({r.type, r.op, r.id, r.acct, r.exe, r.res});
  }
  return fields;
}

std::string field_between(const std::string& text, const std::string& start,
                          const std::string& end) {
  size_t from = text.find(start);
  if (from == std::string::npos) return "<none>";
  from += start.size();
  size_t to = end.empty() ? std::string::npos : text.find(end, from);
  return text.substr(from, to == std::string::npos ? to : to - from);
}

std::vector<LoggedRecord> parse_audit_records(const std::string& log) {
  std::vector<LoggedRecord> records;
  for (const std::string& line : lines_of(log)) {
    LoggedRecord record;
    record.line = line;
    record.type = field_between(line, "type=", " ");
    std::string pid = field_between(line, "): pid=", " ");
    record.pid = pid == "<none>" ? -1 : atol(pid.c_str());
    size_t open = line.find(" msg='");
    size_t close = line.rfind('\'');
    if (open != std::string::npos && close > open) {
      std::string msg = line.substr(open + 6, close - open - 6);
      size_t op_end = std::min(msg.find(" id="), msg.find(" acct="));
      record.op = field_between(msg.substr(0, op_end), "op=", "");
      std::string rest = op_end == std::string::npos ? "" : msg.substr(op_end);
      record.id = field_between(rest, " id=", " ");
      record.acct = field_between(rest, " acct=", " ");
      record.exe = field_between(rest, " exe=", " hostname=");
      record.res = field_between(rest, " res=", "");
    }
    records.push_back(record);
  }
  return records;
}

// Puts the kernel's audit enabled flag back to what it was before the
// test's daemon changed it (the daemon enables auditing as it starts and
// leaves it on when it stops). Rules are never touched.
class AuditEnabledRestorer {
 public:
  explicit AuditEnabledRestorer(std::string before)
      : before_(std::move(before)) {}
  ~AuditEnabledRestorer() {
    std::string error;
    std::map<std::string, std::string> now = audit_status(&error);
    if (before_ == "2" || now["enabled"] == before_) return;
    Invocation inv;
    inv.program = "/usr/sbin/auditctl";
    inv.args = {"-e", before_};
    inv.audit_stub = false;
    inv.timeout_seconds = 10;
    Result r = harness::run(inv);
    EXPECT_EQ(r.status, 0) << "restoring the audit enabled flag " << before_
                           << ": " << r.describe();
  }

 private:
  std::string before_;
};

const char kAuditdConf[] =
    "local_events = yes\n"
    "write_logs = yes\n"
    "log_file = /var/log/audit/audit.log\n"
    "log_format = RAW\n"
    "flush = SYNC\n"
    "freq = 0\n"
    "max_log_file = 8\n"
    "num_logs = 1\n"
    "max_log_file_action = IGNORE\n"
    "space_left = 2\n"
    "space_left_action = IGNORE\n"
    "admin_space_left = 1\n"
    "admin_space_left_action = IGNORE\n"
    "disk_full_action = IGNORE\n"
    "disk_error_action = IGNORE\n"
    "q_depth = 2000\n"
    "overflow_action = IGNORE\n"
    // An empty plug-in directory of its own: the host's plug-ins stay off.
    "plugin_dir = /etc/audit/tarnix-plugins.d\n"
    "end_of_event_timeout = 2\n";

TEST_F(PeerTest, AuditDaemonLogsTheDeletionRecordsAndItsSearchFindsThem) {
  std::string why =
      missing({"/usr/sbin/auditd", "/usr/sbin/auditctl", "/usr/sbin/ausearch"});
  if (!why.empty()) GTEST_SKIP() << why;
  std::string error;
  std::map<std::string, std::string> status = audit_status(&error);
  if (!error.empty()) {
    GTEST_SKIP() << "the kernel's audit subsystem cannot be reached: " << error;
  }
  if (status.count("pid") == 0 || status.count("enabled") == 0) {
    GTEST_SKIP() << "the kernel did not answer the audit status request of "
                    "auditctl -s from this process's namespaces (output: \""
                 << status["output"] << "\")";
  }
  if (status["pid"] != "0") {
    GTEST_SKIP() << "another audit daemon (" << audit_daemon_text(status["pid"])
                 << ") is registered with the kernel; the test does not "
                    "take its place";
  }

  TempTree logs;
  SyslogCapture daemon_log(logs.path("log.sock"));
  Files etc = peer_accounts();
  etc["audit/auditd.conf"] = kAuditdConf;
  PeerNamespace ns(
      {etc, {"audit/tarnix-plugins.d"}, daemon_log.path(), {"/var/log/audit"}});
  if (ns.overlay_refused()) GTEST_SKIP() << ns.error();
  ASSERT_EQ(ns.error(), "");
  AuditEnabledRestorer restorer(status["enabled"]);
  const std::string log_path = ns.path("/var/log/audit/audit.log");
  auto log_text = [&] { return harness::read_file(log_path).value_or(""); };

  PeerDaemon auditd(ns, {"/usr/sbin/auditd", "-n", "-s",
                         status["enabled"] == "0" ? "enable" : "nochange"});
  ASSERT_EQ(auditd.error(), "");
  std::string start_mark = "pid=" + std::to_string(auditd.pid()) + " ";
  bool started = auditd.wait_until(
      [&] {
        for (const LoggedRecord& r : parse_audit_records(log_text())) {
          if (r.type == "DAEMON_START" &&
              r.line.find(start_mark) != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      10000);
  if (!started) {
    std::string said;
    for (const std::string& text : daemon_log.texts()) said += text;
    // In a container the kernel refuses a second audit daemon or the
    // audit netlink altogether; the daemon then says so and ends.
    if (!auditd.running() &&
        (said.find("Unable to set audit pid") != std::string::npos ||
         said.find("netlink") != std::string::npos)) {
      GTEST_SKIP() << "the audit daemon cannot register with the kernel: "
                   << said;
    }
    FAIL() << "auditd did not start (" << auditd.stop() << "): " << said
           << auditd.output() << log_text();
  }
  // Another audit daemon may take the kernel's connection while the test
  // runs (once the kernel has dropped the test's daemon, whose socket
  // stopped taking its messages): the records go to it from then on, and
  // the test says so instead of failing on what its daemon missed.
  const std::string ours = std::to_string(auditd.pid());
  auto taken = [&](const char* when) -> std::string {
    std::string now = registered_audit_daemon();
    if (now.empty() || now == "0" || now == ours) return "";
    return "another audit daemon (" + audit_daemon_text(now) +
           ") took the kernel's audit connection " + when;
  };
  if (std::string why_not = taken("as the test's daemon started");
      !why_not.empty()) {
    GTEST_SKIP() << why_not;
  }
  ASSERT_EQ(registered_audit_daemon(), ours);

  // The kernel passes user messages on only from its initial user, network
  // and pid namespaces: a probe from this process shows whether the
  // command's records can reach the daemon at all.
  std::string probe =
      "tarnix peer probe " + std::to_string(getpid()) + " " + logs.root();
  int fd = audit_open();
  int sent = fd < 0 ? -1
                    : audit_log_user_message(fd, AUDIT_USER, probe.c_str(),
                                             nullptr, nullptr, nullptr, 1);
  int send_errno = errno;
  if (fd >= 0) audit_close(fd);
  if (sent <= 0) {
    GTEST_SKIP() << "the kernel refuses user audit messages from this "
                    "process ("
                 << (fd < 0 ? "audit_open" : "audit_log_user_message") << ": "
                 << strerror(send_errno) << ")";
  }
  if (!harness::poll_until(
          [&] { return log_text().find(probe) != std::string::npos; }, 5000)) {
    std::string why_not = taken("before the test's probe reached its daemon");
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    GTEST_SKIP() << "the kernel accepted a user audit message from this "
                    "process but did not pass it to the audit daemon "
                    "(this process's namespaces are not the kernel's "
                    "initial ones)";
  }

  // The deletion, then a second run that no longer finds her.
  pid_t deletion_pid = -1;
  Result r = delete_user(ns, {"mara"}, &deletion_pid);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  pid_t again_pid = -1;
  r = delete_user(ns, {"mara"}, &again_pid);
  ASSERT_EQ(r.status, 6) << r.describe();

  // A record with the user id names it; one without names the account.
  const std::string exe = "\"" + harness::build_paths().tarnix + "\"";
  const std::string uid = std::to_string(kMaraUid);
  auto user_record = [&](const char* op) {
    return AuditFields{"DEL_USER", op, uid, "<none>", exe, "success"};
  };
  auto group_record = [&](const char* op) {
    return AuditFields{"DEL_GROUP", op, "<none>", "\"mara\"", exe, "success"};
  };
  const std::vector<AuditFields> expected_deletion = {
      user_record("deleting user entries"),
      user_record("deleting user from group"),
      user_record("deleting user from group"),
      user_record("deleting user from group"),
      group_record("deleting group"),
      group_record("deleting shadow group"),
      user_record("deleting user from shadow group"),
      user_record("deleting user from shadow group"),
      user_record("deleting user from shadow group")};
  const std::vector<AuditFields> expected_again = {
      {"DEL_USER", "deleting user not found", "<none>", "\"mara\"", exe,
       "failed"}};

  // The account records that a run with this pid left in the log.
  auto records_of = [&](pid_t pid) {
    std::vector<LoggedRecord> found;
    for (const LoggedRecord& record : parse_audit_records(log_text())) {
      if (record.pid == pid &&
          (record.type == "DEL_USER" || record.type == "DEL_GROUP")) {
        found.push_back(record);
      }
    }
    return found;
  };
  harness::poll_until(
      [&] {
        return records_of(deletion_pid).size() >= expected_deletion.size() &&
               !records_of(again_pid).empty();
      },
      5000);
  if (std::string why_not =
          taken("during the test, and the deletion's records went to it");
      !why_not.empty()) {
    GTEST_SKIP() << why_not;
  }
  EXPECT_EQ(fields_of(records_of(deletion_pid)), expected_deletion)
      << log_text();
  EXPECT_EQ(fields_of(records_of(again_pid)), expected_again) << log_text();

  // The search tool, reading the log that the namespace's configuration
  // names, finds exactly these records.
  for (pid_t pid : {deletion_pid, again_pid}) {
    Result search =
        ns.run_tool({"/usr/sbin/ausearch", "--input-logs", "-m",
                     "DEL_USER,DEL_GROUP", "-p", std::to_string(pid), "--raw"});
    ASSERT_EQ(search.status, 0) << search.describe();
    std::vector<std::string> logged;
    for (const LoggedRecord& record : records_of(pid)) {
      logged.push_back(record.line);
    }
    EXPECT_EQ(lines_of(search.out), logged);
  }

  EXPECT_EQ(auditd.stop(), "exit status 0") << auditd.output();
  // The host's audit log is no part of the host fingerprint (its daemon
  // writes it at any time), but the probe went to the test's daemon alone
  // and must not be in it.
  EXPECT_EQ(
      harness::read_file("/var/log/audit/audit.log").value_or("").find(probe),
      std::string::npos)
      << "the test's audit daemon wrote the host's audit log";
}

// ---------------------------------------------------------------------------
// A syslog daemon.

const char kRsyslogConf[] =
    "global(workDirectory=\"/run\")\n"
    "module(load=\"imuxsock\")\n"
    "template(name=\"peer\" type=\"string\" string=\"%syslogfacility-text% "
    "%syslogseverity-text% %programname% %procid% %msg%\\n\")\n"
    "authpriv.* action(type=\"omfile\" file=\"/var/log/auth.log\" "
    "template=\"peer\")\n"
    "*.*;authpriv.none action(type=\"omfile\" file=\"/var/log/messages\" "
    "template=\"peer\")\n";

struct FiledLine {
  std::string facility, severity, ident, pid, text;
  bool operator==(const FiledLine&) const = default;
};

void PrintTo(const FiledLine& line, std::ostream* os) {
  *os << "{" << line.facility << "." << line.severity << " " << line.ident
      << "[" << line.pid << "] \"" << line.text << "\"}";
}

std::vector<FiledLine> filed_lines(const std::string& text) {
  std::vector<FiledLine> lines;
  for (const std::string& line : lines_of(text)) {
    std::vector<std::string> head = split(line, ' ');
    FiledLine filed;
    if (head.size() >= 4) {
      filed.facility = head[0];
      filed.severity = head[1];
      filed.ident = head[2];
      filed.pid = head[3];
      size_t skip =
          head[0].size() + head[1].size() + head[2].size() + head[3].size() + 4;
      filed.text = skip <= line.size() ? line.substr(skip) : "";
      // The daemon keeps the blank after the tag's colon.
      if (filed.text.starts_with(" ")) filed.text.erase(0, 1);
    } else {
      filed.text = line;
    }
    lines.push_back(filed);
  }
  return lines;
}

TEST_F(PeerTest, SyslogDaemonFilesTheAuthprivLinesWithIdentityAndPid) {
  std::string why = missing({"/usr/sbin/rsyslogd"});
  if (!why.empty()) GTEST_SKIP() << why;
  Files etc = peer_accounts();
  etc["rsyslog.conf"] = kRsyslogConf;
  PeerNamespace ns({etc, {}, "", {}});
  if (ns.overlay_refused()) GTEST_SKIP() << ns.error();
  ASSERT_EQ(ns.error(), "");
  const std::string auth_log = ns.path("/var/log/auth.log");
  const std::string messages = ns.path("/var/log/messages");

  PeerDaemon rsyslogd(ns, {"/usr/sbin/rsyslogd", "-n", "-f",
                           "/etc/rsyslog.conf", "-i", "/run/rsyslogd.pid"});
  ASSERT_EQ(rsyslogd.error(), "");
  // Ready once its socket is bound and its own start message is filed.
  ASSERT_TRUE(rsyslogd.wait_until(
      [&] {
        struct stat st;
        return lstat(ns.path("/dev/log").c_str(), &st) == 0 &&
               S_ISSOCK(st.st_mode) &&
               harness::read_file(messages).value_or("").find("start") !=
                   std::string::npos;
      },
      10000))
      << "rsyslogd did not start (" << rsyslogd.stop()
      << "): " << rsyslogd.output();

  pid_t tarnix_pid = -1;
  Result r = delete_user(ns, {"mara"}, &tarnix_pid);
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");

  std::vector<FiledLine> expected;
  for (const std::string& text : kMaraLogTexts) {
    expected.push_back(
        {"authpriv", "info", "tarnix", std::to_string(tarnix_pid), text});
  }
  harness::poll_until(
      [&] {
        return filed_lines(harness::read_file(auth_log).value_or("")).size() >=
               expected.size();
      },
      5000);
  EXPECT_EQ(filed_lines(harness::read_file(auth_log).value_or("")), expected);
  EXPECT_EQ(harness::read_file(messages).value_or("").find("tarnix"),
            std::string::npos)
      << "a line of the command left the authpriv facility";
  EXPECT_EQ(rsyslogd.stop(), "exit status 0") << rsyslogd.output();
}

// ---------------------------------------------------------------------------
// The name-service cache daemon.

// Caches passwd and group only. The daemon is not to watch the files
// itself: only the command's flush may make it forget an entry.
const char kNscdConf[] =
    "\tdebug-level\t\t0\n"
    "\tparanoia\t\tno\n"
    "\tenable-cache\t\tpasswd\t\tyes\n"
    "\tpositive-time-to-live\tpasswd\t\t600\n"
    "\tnegative-time-to-live\tpasswd\t\t20\n"
    "\tcheck-files\t\tpasswd\t\tno\n"
    "\tpersistent\t\tpasswd\t\tno\n"
    "\tshared\t\t\tpasswd\t\tyes\n"
    "\tenable-cache\t\tgroup\t\tyes\n"
    "\tpositive-time-to-live\tgroup\t\t600\n"
    "\tnegative-time-to-live\tgroup\t\t20\n"
    "\tcheck-files\t\tgroup\t\tno\n"
    "\tpersistent\t\tgroup\t\tno\n"
    "\tshared\t\t\tgroup\t\tyes\n"
    "\tenable-cache\t\thosts\t\tno\n"
    "\tenable-cache\t\tservices\tno\n"
    "\tenable-cache\t\tnetgroup\tno\n";

struct CacheCase {
  const char* name;
  bool flush_suppressed;
};

void PrintTo(const CacheCase& c, std::ostream* os) { *os << c.name; }

class CacheDaemon : public PeerTest,
                    public testing::WithParamInterface<CacheCase> {};

TEST_P(CacheDaemon, ForgetsTheUserAndHerMembershipsOnlyThroughTheFlush) {
  std::string why = missing({"/usr/sbin/nscd", "/usr/bin/getent"});
  if (!why.empty()) GTEST_SKIP() << why;
  TempTree logs;
  SyslogCapture daemon_log(logs.path("log.sock"));
  Files etc = peer_accounts();
  etc["nscd.conf"] = kNscdConf;
  PeerNamespace ns({etc, {}, daemon_log.path(), {"/run/nscd"}});
  if (ns.overlay_refused()) GTEST_SKIP() << ns.error();
  ASSERT_EQ(ns.error(), "");

  PeerDaemon nscd(ns, {"/usr/sbin/nscd", "-F", "-f", "/etc/nscd.conf"});
  ASSERT_EQ(nscd.error(), "");
  ASSERT_TRUE(nscd.wait_until(
      [&] {
        return harness::path_exists(ns.path("/run/nscd/socket")) &&
               ns.run_tool({"/usr/sbin/nscd", "-g"}).status == 0;
      },
      10000))
      << "nscd did not start (" << nscd.stop() << "): " << nscd.output();

  auto lookups = [&] {
    std::vector<std::string> seen;
    for (const std::vector<std::string>& query :
         std::vector<std::vector<std::string>>{
             {"passwd", "mara"}, {"passwd", "46100"}, {"initgroups", "mara"}}) {
      Result q = ns.run_tool({"/usr/bin/getent", query[0], query[1]});
      seen.push_back(std::to_string(q.status) + " " + q.out);
    }
    return seen;
  };
  const std::string mara = "mara:x:46100:46100:Mara:/home/mara:/bin/sh\n";
  std::vector<std::string> before = lookups();
  ASSERT_EQ(before[0], "0 " + mara);
  ASSERT_EQ(before[1], "0 " + mara);
  std::vector<std::string> groups = words_of(before[2]);
  std::sort(groups.begin() + 2, groups.end());
  ASSERT_EQ(groups,
            std::vector<std::string>({"0", "mara", "100", "29", "46200"}));

  if (GetParam().flush_suppressed) {
    // The command still runs /usr/sbin/nscd, which now does nothing.
    std::string stub = ns.scratch("nscd-stub");
    ASSERT_TRUE(harness::write_file(stub, "#!/bin/sh\nexit 0\n", 0755));
    Result bind = ns.run_tool({"/bin/mount", "--bind", stub, "/usr/sbin/nscd"});
    ASSERT_EQ(bind.status, 0) << bind.describe();
  }
  Result r = delete_user(ns, {"mara"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(
      harness::read_file(ns.path("/etc/passwd")).value_or("").find("mara"),
      std::string::npos);

  std::vector<std::string> after = lookups();
  if (GetParam().flush_suppressed) {
    EXPECT_EQ(after, before) << "the cache was not serving these entries";
  } else {
    // Gone at once: no entry by name or id, no group in the list.
    EXPECT_EQ(after[0], "2 ");
    EXPECT_EQ(after[1], "2 ");
    EXPECT_EQ(words_of(after[2]), std::vector<std::string>({"0", "mara"}))
        << after[2];
  }
  EXPECT_TRUE(nscd.running()) << nscd.output();
  EXPECT_EQ(nscd.stop(), "exit status 0") << nscd.output();
}

INSTANTIATE_TEST_SUITE_P(Nscd, CacheDaemon,
                         testing::Values(CacheCase{"Flushed", false},
                                         CacheCase{"FlushSuppressed", true}),
                         [](const testing::TestParamInfo<CacheCase>& info) {
                           return info.param.name;
                         });

// ---------------------------------------------------------------------------
// The C library's readers.

// The dump of a database with the user taken out as the deletion should:
// her own lines (and her private group) gone, her name gone from every
// member and administrator list. Split group lines are merged by name, so
// that the comparison does not depend on where the lines break.
std::vector<std::string> without_user(const std::string& db,
                                      const std::string& dump,
                                      const std::string& user, bool remove) {
  std::vector<std::string> entries;
  std::map<std::string, size_t> seen;
  for (const std::string& line : lines_of(dump)) {
    std::vector<std::string> fields = split(line, ':');
    if (remove && !fields.empty() && fields[0] == user) continue;
    std::vector<size_t> lists;
    if (db == "group" && fields.size() == 4) lists = {3};
    if (db == "gshadow" && fields.size() == 4) lists = {2, 3};
    for (size_t index : lists) {
      std::vector<std::string> names = split(fields[index], ',');
      if (remove) std::erase(names, user);
      fields[index] = join(names, ',');
    }
    if (db == "group" && fields.size() == 4 && seen.count(fields[0]) != 0) {
      std::vector<std::string> merged = split(entries[seen[fields[0]]], ':');
      if (!merged[3].empty() && !fields[3].empty()) merged[3] += ",";
      merged[3] += fields[3];
      entries[seen[fields[0]]] = join(merged, ':');
      continue;
    }
    if (!fields.empty()) seen[fields[0]] = entries.size();
    entries.push_back(join(fields, ':'));
  }
  return entries;
}

class LibraryReaders : public PeerTest,
                       public testing::WithParamInterface<unsigned int> {};

TEST_P(LibraryReaders, DumpsDifferByExactlyTheUser) {
  std::string why = missing({"/usr/bin/getent"});
  if (!why.empty()) GTEST_SKIP() << why;
  const unsigned int max_members = GetParam();
  TempTree logs;
  SyslogCapture log(logs.path("log.sock"));
  PeerNamespace ns({peer_accounts(max_members), {}, log.path(), {}});
  if (ns.overlay_refused()) GTEST_SKIP() << ns.error();
  ASSERT_EQ(ns.error(), "");
  const std::vector<std::string> dbs = {"passwd", "shadow", "group", "gshadow"};
  auto dumps = [&] {
    std::map<std::string, std::string> text;
    for (const std::string& db : dbs) {
      Result q = ns.run_tool({"/usr/bin/getent", db});
      EXPECT_EQ(q.status, 0) << db << ": " << q.describe();
      text[db] = q.out;
    }
    return text;
  };
  std::map<std::string, std::string> before = dumps();
  // The readers see the fixture's files, and only them.
  for (const std::string& db : dbs) {
    EXPECT_EQ(before[db], peer_accounts(max_members)[db]) << db;
  }

  Result r = delete_user(ns, {"mara"});
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(r.err, "");
  std::map<std::string, std::string> after = dumps();
  for (const std::string& db : dbs) {
    SCOPED_TRACE(db);
    // The library reads every line the command wrote ...
    EXPECT_EQ(after[db],
              harness::read_file(ns.path("/etc/" + db)).value_or("<none>"));
    // ... and the only difference is the user.
    EXPECT_EQ(without_user(db, after[db], "mara", false),
              without_user(db, before[db], "mara", true));
  }
  if (max_members > 0) {
    for (const std::string& line : lines_of(after["group"])) {
      std::string members = split(line + ":", ':')[3];
      EXPECT_LE(split(members, ',').size(), max_members) << line;
    }
    EXPECT_NE(after["group"].find("crew:x:46200:olaf,kai\n"
                                  "crew:x:46200:lea,noa\n"),
              std::string::npos)
        << after["group"];
  }
}

INSTANTIATE_TEST_SUITE_P(Getent, LibraryReaders, testing::Values(0u, 2u),
                         [](const testing::TestParamInfo<unsigned int>& info) {
                           return info.param == 0
                                      ? std::string("OneLinePerGroup")
                                      : "MaxMembersPerGroup" +
                                            std::to_string(info.param);
                         });

// ---------------------------------------------------------------------------
// The report of a changed host file.

// It names each changed file and shows the changed lines alone, a few of
// them; a line of the shadow files shows its name and never its hash.
TEST(HostFileChanges, NameTheFileAndShowOnlyTheChangedLines) {
  std::string lines;
  for (int i = 1; i <= 40; ++i) lines += "line " + std::to_string(i) + "\n";
  std::string changed = lines;
  changed.replace(changed.find("line 20\n"), 7, "line twenty");
  std::string added;
  for (int i = 1; i <= 9; ++i) added += "new " + std::to_string(i) + "\n";
  const Files before = {{"/etc/group", lines},
                        {"/etc/shadow", "root:*:19000::\nann:$6$old:19000::\n"},
                        {"/run/auditd.pid", "<absent>"},
                        {"/var/log/auth.log", ""}};
  Files after = before;
  after["/etc/group"] = changed;
  after["/etc/shadow"] = "root:*:19000::\nann:$6$new:19000::\n";
  after["/var/log/auth.log"] = added;

  EXPECT_EQ(harness::host_file_changes(before, before), "");
  EXPECT_EQ(harness::host_file_changes(before, after),
            "/etc/group changed:\n"
            "  @@ line 20\n"
            "  -line 20\n"
            "  +line twenty\n"
            "/etc/shadow changed:\n"
            "  @@ line 2\n"
            "  -ann:<hidden>\n"
            "  +ann:<hidden>\n"
            "/var/log/auth.log changed:\n"
            "  @@ line 1\n"
            "  +new 1\n  +new 2\n  +new 3\n  +new 4\n  +new 5\n  +new 6\n"
            "  +... (3 more lines)\n");
}

}  // namespace
