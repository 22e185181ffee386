// Private mount namespaces in which the tests run the host's real peers of
// the command (the audit daemon, a syslog daemon, the name-service cache
// daemon, the C library's readers) and the command itself, without any of
// them reaching the host's own files.
//
// A PeerNamespace is kept by a holder process. In it /etc is an overlay:
// its upper layer, on a tmpfs of the namespace, holds exactly the files
// that the test wrote, over the host's /etc as the lower layer, so every
// change of a run lands in that upper layer; the host's backups of its
// account files and their backups ("passwd", "passwd-" and so on) that
// the test did not write are hidden, and its etc/ holds a marker of its
// own (kFixtureMarker). /run, /var/log and
// /var/cache/nscd are empty tmpfs mounts (the daemons' pid files, sockets,
// logs and caches), and /dev is a tmpfs holding the usual character
// devices, so that /dev/log is the namespace's own. The mounts vanish with
// the last process in the namespace.
#ifndef TARNIX_TESTS_PEER_DAEMONS_H
#define TARNIX_TESTS_PEER_DAEMONS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"

namespace harness {

struct PeerNamespaceLayout {
  // Files of the overlay's upper layer: path below /etc -> bytes. Names
  // "shadow" and "gshadow" get mode 0640, "audit/auditd.conf" 0640, every
  // other file 0644.
  std::map<std::string, std::string> etc;
  // Directories created empty in the upper layer (below /etc).
  std::vector<std::string> etc_dirs;
  // Socket linked at /dev/log; empty leaves /dev/log free for a daemon.
  std::string dev_log;
  // Directories made inside the private mounts once they stand (a daemon's
  // runtime or log directory, such as /run/nscd).
  std::vector<std::string> private_dirs;
};

class PeerNamespace {
 public:
  explicit PeerNamespace(const PeerNamespaceLayout& layout);
  ~PeerNamespace();
  PeerNamespace(const PeerNamespace&) = delete;
  PeerNamespace& operator=(const PeerNamespace&) = delete;

  // Empty when the namespace stands, else what failed.
  const std::string& error() const { return error_; }
  // The kernel refused the overlay over /etc (a container without overlay
  // support): the peer tests cannot run here.
  bool overlay_refused() const { return overlay_refused_; }
  // The namespace's mount namespace file.
  std::string mount_ns() const;
  // A run's way in: the holder's mount namespace, root and working
  // directory (see Namespace::join).
  Namespace joined() const;
  // A path as the processes inside see it, reached through the holder.
  std::string path(const std::string& inside) const;
  // A host path in the test's temporary tree (outside the namespace).
  std::string scratch(const std::string& rel) const { return tree_.path(rel); }

  // A run inside the namespace.
  Result run(const Invocation& run) const;
  // A host program inside, with the real libaudit and no preloading.
  Result run_tool(const std::vector<std::string>& argv) const;

 private:
  TempTree tree_;
  std::unique_ptr<HelperProcess> holder_;
  std::string error_;
  bool overlay_refused_ = false;
};

// A daemon started in the foreground inside a PeerNamespace, once its
// process has entered the namespace, root and working directory of the
// holder and found the namespace's marker at /etc. It is ended
// by its pid when the object goes, whatever the test's outcome (SIGTERM,
// then SIGKILL after a bounded wait), and also when the test process dies.
class PeerDaemon {
 public:
  PeerDaemon(const PeerNamespace& ns, const std::vector<std::string>& argv);
  ~PeerDaemon();
  PeerDaemon(const PeerDaemon&) = delete;
  PeerDaemon& operator=(const PeerDaemon&) = delete;

  pid_t pid() const { return pid_; }
  // Empty when the daemon was started, else why not.
  const std::string& error() const { return error_; }
  // The daemon has not ended yet.
  bool running();
  // Polls `ready` until it holds (true), the daemon ends or the time is up
  // (false).
  bool wait_until(const std::function<bool()>& ready, int timeout_ms);
  // What the daemon wrote to standard output and standard error.
  std::string output() const;
  // Stops the daemon and reaps it; returns its wait status text.
  std::string stop();

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::string output_path_;
  std::string error_;
};

// Polls `condition` every 20 ms until it holds or `timeout_ms` passed.
bool poll_until(const std::function<bool()>& condition, int timeout_ms);

// The host files that no peer test may change, for a check before and
// after: path -> bytes, "<absent>" or "<mode N>" for what is not a regular
// file. The host's account files are never read: they stand by their
// status (device, inode, size, modification and change times).
std::map<std::string, std::string> host_files_fingerprint();

// The files of the fingerprint that an audit daemon of the host writes when
// it starts or stops: a change of them is the test's only while no other
// audit daemon registered with the kernel during the test.
const std::vector<std::string>& audit_daemon_files();

// What changed from one fingerprint to the next, for a failure message:
// each changed file's name and a short diff of its lines (the lines between
// the first and the last that differ, a few of each side, long lines cut).
// Lines of /etc/shadow and /etc/gshadow are shown by their name only, so
// that no password hash of the host reaches a test log. Empty when nothing
// changed.
std::string host_file_changes(const std::map<std::string, std::string>& before,
                              const std::map<std::string, std::string>& after);

}  // namespace harness

#endif  // TARNIX_TESTS_PEER_DAEMONS_H
