// Audit records and system-log capture; see harness_capture.h.
#include "harness_capture.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <utility>

#include "harness_files.h"

namespace harness {

// Redirects descriptors 1 and 2 themselves, not just the stdio streams, so direct writes and
// output from child processes started by the body are captured too. Temporary files hold the
// output, so a large amount cannot block the body as a full pipe would.
Output capture(const std::function<void()>& body) {
  // Text buffered before the call must reach the original streams now, or it would end up in the
  // captured output.
  fflush(stdout);
  fflush(stderr);
  FILE* out_file = tmpfile();
  FILE* err_file = tmpfile();
  int saved_out = dup(1);
  int saved_err = dup(2);
  dup2(fileno(out_file), 1);
  dup2(fileno(err_file), 2);
  body();
  // Flush while the descriptors still point at the temporary files; text left in the buffers would
  // otherwise go to the restored streams.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  Output output;
  for (auto [file, text] :
       {std::pair{out_file, &output.out}, std::pair{err_file, &output.err}}) {
    // The duplicated descriptor shares its file offset with this stream, so the offset stands at
    // the end of the written output.
    rewind(file);
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, file)) > 0) {
      text->append(buffer, got);
    }
    fclose(file);
  }
  return output;
}

namespace {

// Live captures, drained while a run is waited for: a datagram sender
// blocks once the socket's queue is full (often only ten datagrams), so
// the capture must keep reading while the command runs.
std::set<SyslogCapture*>& live_captures() {
  // Holds non-owning pointers: the constructor adds a capture once its socket is bound, and the
  // destructor removes it.
  static std::set<SyslogCapture*> captures;
  return captures;
}

}  // namespace

void drain_syslog_captures() {
  // Called for its side effect: each capture stores what it reads, so a later lines() still
  // returns it.
  for (SyslogCapture* capture : live_captures()) capture->lines();
}

void PrintTo(const AuditRecord& record, std::ostream* os) {
  *os << "{" << record.type << ", \"" << record.op << "\", \"" << record.name
      << "\", " << record.id << ", " << record.result << "}";
}

std::vector<AuditRecord> parse_audit_log(const std::string& text) {
  std::vector<AuditRecord> records;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    AuditRecord record;
    size_t op = line.find(" op=");
    // Each search starts at the previous match, which enforces the field order. A missing field
    // gives npos, and searching from npos fails again, so the failure carries through to the check
    // below.
    size_t name = line.find(" name=", op);
    size_t id = line.find(" id=", name);
    size_t result = line.find(" result=", id);
    if (op == std::string::npos || name == std::string::npos ||
        id == std::string::npos || result == std::string::npos) {
      // A malformed line stays visible as a record instead of vanishing from the count.
      record.op = "<unparsed: " + line + ">";
      records.push_back(record);
      continue;
    }
    record.type = atoi(line.substr(0, op).c_str());
    // The offsets skip the key text. In "1 op=add name=bob id=7 result=1", op is 1 and name is 8,
    // so three characters from index 5 give "add".
    record.op = line.substr(op + 4, name - op - 4);
    record.name = line.substr(name + 6, id - name - 6);
    record.id = static_cast<unsigned int>(
        strtoul(line.substr(id + 4, result - id - 4).c_str(), nullptr, 10));
    record.result = atoi(line.c_str() + result + 8);
    records.push_back(record);
  }
  return records;
}

void PrintTo(const SyslogLine& line, std::ostream* os) {
  *os << "{<" << line.priority << "> " << line.ident << "[" << line.pid
      << "]: " << testing::PrintToString(line.text) << "}";
}

// On malformed input, returns early with raw set and the fields parsed so far. For "<38>Jan  2
// 03:04:05 tool[12]: hi", close is 3 and ident is 20, giving priority 38, ident "tool", pid 12 and
// text "hi".
SyslogLine parse_syslog_datagram(const std::string& datagram) {
  SyslogLine line;
  line.raw = datagram;
  if (datagram.empty() || datagram[0] != '<') return line;
  size_t close = datagram.find('>');
  if (close == std::string::npos) return line;
  line.priority = atoi(datagram.substr(1, close - 1).c_str());
  // "Mmm dd hh:mm:ss " follows the priority.
  size_t ident = close + 1 + 16;
  if (ident > datagram.size()) return line;
  size_t colon = datagram.find(": ", ident);
  if (colon == std::string::npos) return line;
  std::string head = datagram.substr(ident, colon - ident);
  size_t bracket = head.find('[');
  if (bracket != std::string::npos && head.ends_with("]")) {
    line.ident = head.substr(0, bracket);
    line.pid = atol(head.c_str() + bracket + 1);
  } else {
    line.ident = head;
  }
  line.text = datagram.substr(colon + 2);
  return line;
}

SyslogCapture::SyslogCapture(const std::string& socket_path)
    : path_(socket_path) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  // A path of exactly this size is refused too, because the terminating null byte must fit.
  if (fd_ < 0 || path_.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "syslog capture socket at " << path_;
    return;
  }
  memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  if (bind(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) !=
          0 ||
      chmod(path_.c_str(), 0666) != 0) {
    ADD_FAILURE() << errno_text("bind syslog capture " + path_, errno);
    close_if_open(fd_);
    return;
  }
  // Asks for a 1 MiB receive buffer; the queue's datagram limit is separate, so draining is still
  // needed.
  int size = 1 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  live_captures().insert(this);
}

SyslogCapture::~SyslogCapture() {
  live_captures().erase(this);
  if (fd_ >= 0) {
    close(fd_);
    // Closing a bound Unix socket leaves its file behind.
    unlink(path_.c_str());
  }
}

// Reads everything queued without waiting, appends it to the earlier lines and returns the whole
// history. The reference stays tied to this capture, and later calls can grow the vector.
const std::vector<SyslogLine>& SyslogCapture::lines() {
  char buffer[65536];
  while (fd_ >= 0) {
    ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // The socket is non-blocking, so an empty queue ends the loop here.
    if (n < 0) break;
    lines_.push_back(
        parse_syslog_datagram(std::string(buffer, static_cast<size_t>(n))));
  }
  return lines_;
}

std::vector<std::string> SyslogCapture::texts() {
  std::vector<std::string> texts;
  for (const SyslogLine& line : lines()) texts.push_back(line.text);
  return texts;
}

}  // namespace harness
