// The scene of most end-to-end runs: one temporary system tree, a capture
// of the system log beside it, and the two ways of running the command on
// it (under -P, and as the system with the tree's etc/ as /etc).
#ifndef TARNIX_TESTS_HARNESS_SCENE_H
#define TARNIX_TESTS_HARNESS_SCENE_H

#include <string>
#include <vector>

#include "harness_capture.h"
#include "harness_run.h"
#include "harness_tree.h"

namespace harness {

// The tree starts empty; its system log goes to a capture at "log.sock"
// in the tree. Both runs show the tree's usr/sbin, when it exists, as
// /usr/sbin, so that its site command and cache flushers run.
class Scene {
 public:
  Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  const TempTree& tree() const { return tree_; }
  SyslogCapture& log() { return log_; }

  // The path the command forms for a file of the tree under a prefix: the
  // prefix, "/" and the absolute path, so "/var/mail/ann" gives
  // ROOT//var/mail/ann.
  std::string prefixed(const std::string& path) const {
    return tree_.root() + "/" + path;
  }

  // tarnix -P ROOT ARGS..., with `inv`'s other settings.
  Result run_prefixed(const std::vector<std::string>& args,
                      Invocation inv = {});
  // tarnix ARGS... with the tree's etc/ as /etc.
  Result run_as_system(const std::vector<std::string>& args,
                       Invocation inv = {});

  // The texts of the system-log lines of one level, in order; every line
  // must come from the command, with facility authpriv.
  std::vector<std::string> log_texts(int level);

 private:
  Namespace run_namespace() const;

  TempTree tree_;
  SyslogCapture log_;
};

}  // namespace harness

#endif  // TARNIX_TESTS_HARNESS_SCENE_H
