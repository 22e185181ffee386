// The end-to-end scene; see harness_scene.h.
#include "harness_scene.h"

#include <gtest/gtest.h>
#include <syslog.h>

namespace harness {

// Relies on tree_ being declared before log_: members are built in that order, and the capture's
// path comes from the tree.
Scene::Scene() : log_(tree_.path("log.sock")) {}

Namespace Scene::run_namespace() const {
  Namespace ns;
  ns.dev_log = log_.path();
  // Looked up anew for each run, so a usr/sbin created after an earlier run still counts.
  if (tree_.exists("usr/sbin")) ns.usr_sbin = tree_.path("usr/sbin");
  return ns;
}

Result Scene::run_prefixed(const std::vector<std::string>& args,
                           Invocation inv) {
  // Overwrites whatever inv.args held; ns.etc stays unset, as the prefix already names the tree.
  inv.args = {"-P", tree_.root()};
  inv.args.insert(inv.args.end(), args.begin(), args.end());
  Namespace ns = run_namespace();
  return run(inv, &ns);
}

Result Scene::run_as_system(const std::vector<std::string>& args,
                            Invocation inv) {
  inv.args = args;
  Namespace ns = run_namespace();
  ns.etc = tree_.path("etc");
  return run(inv, &ns);
}

std::vector<std::string> Scene::log_texts(int level) {
  std::vector<std::string> texts;
  for (const SyslogLine& line : log_.lines()) {
    // Checked before the level filter, so a stray line of another level fails too.
    EXPECT_EQ(LOG_AUTHPRIV, line.facility()) << line.raw;
    EXPECT_EQ("tarnix", line.ident) << line.raw;
    if (line.level() == level) texts.push_back(line.text);
  }
  return texts;
}

}  // namespace harness
