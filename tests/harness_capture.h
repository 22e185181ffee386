// What code under test reports: its standard streams, the records of the
// preloaded audit stand-in, and system-log lines caught on a socket.
#ifndef TARNIX_TESTS_HARNESS_CAPTURE_H
#define TARNIX_TESTS_HARNESS_CAPTURE_H

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace harness {

// What `body` printed on the standard streams. The descriptors 1 and 2 are
// caught, so output of child processes is caught as well.
struct Output {
  std::string out;
  std::string err;
};
Output capture(const std::function<void()>& body);

// Audit records written by the stand-in.
struct AuditRecord {
  int type = 0;
  std::string op;
  std::string name;
  unsigned int id = 0;
  int result = -1;
  bool operator==(const AuditRecord&) const = default;
};
void PrintTo(const AuditRecord& record, std::ostream* os);
constexpr int kDelUser = 1115;
constexpr int kDelGroup = 1117;
constexpr unsigned int kIdNone = 4294967295u;
// Parses the lines "TYPE op=... name=... id=... result=... pgname=...".
std::vector<AuditRecord> parse_audit_log(const std::string& text);

// System-log lines.
struct SyslogLine {
  int priority = -1;  // facility | level, as sent
  std::string ident;
  long pid = -1;
  std::string text;  // the message, with any trailing newline it was sent with
  std::string raw;
  int facility() const { return priority & ~7; }
  int level() const { return priority & 7; }
};
void PrintTo(const SyslogLine& line, std::ostream* os);
// Parses one datagram "<PRI>Mmm dd hh:mm:ss IDENT[PID]: TEXT".
SyslogLine parse_syslog_datagram(const std::string& datagram);

// A datagram socket bound at a path, collecting what is sent to it.
class SyslogCapture {
 public:
  // Binds a fresh socket at `socket_path` (mode 0666); the path must not
  // exist. A failure is recorded as a test failure.
  explicit SyslogCapture(const std::string& socket_path);
  ~SyslogCapture();
  SyslogCapture(const SyslogCapture&) = delete;
  SyslogCapture& operator=(const SyslogCapture&) = delete;
  const std::string& path() const { return path_; }
  // Every line received so far (pending datagrams are drained first).
  const std::vector<SyslogLine>& lines();
  // The texts only, in order.
  std::vector<std::string> texts();

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<SyslogLine> lines_;
};

// Drains every live capture; the runner calls it while it waits for a run,
// because a sender blocks once a socket's queue is full (often only ten
// datagrams).
void drain_syslog_captures();

}  // namespace harness

#endif  // TARNIX_TESTS_HARNESS_CAPTURE_H
