// End-to-end runs of the built command with the German catalogue of the
// build (po/de.po compiled to quenlo.mo) shown at /usr/share/locale in a
// private mount namespace: messages on standard error and the usage text
// come out in German, while the system-log lines (written in the C locale)
// and the audit records stay exactly what the same run writes in the C
// locale.
#include <gtest/gtest.h>
#include <locale.h>
#include <syslog.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"

namespace {

[[maybe_unused]] const bool namespaces_required =
    harness::register_root_runs_need_mount_namespaces();

using harness::Invocation;
using harness::Result;
using harness::TempTree;

struct Outcome {
  Result result;
  std::vector<std::string> log;  // "LEVEL text", the tree's root as ROOT
};

std::string with_root_hidden(std::string text, const std::string& root) {
  for (size_t at = text.find(root); at != std::string::npos;
       at = text.find(root, at)) {
    text.replace(at, root.size(), "ROOT");
  }
  return text;
}

class Translation : public testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_ROOT("mount namespace");
    if (!harness::path_exists(std::string(LOCALE_DIR) +
                              "/de/LC_MESSAGES/quenlo.mo")) {
      GTEST_SKIP() << "no German catalogue was built (msgfmt, gettext)";
    }
    // The locale the set-up script generates; else one compiled here.
    locale_t german = newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
    if (german != nullptr) {
      freelocale(german);
    } else {
      locales_.mkdir("de");
      std::string why = harness::compile_german_locale(locales_.path("de"));
      if (!why.empty()) {
        GTEST_SKIP() << "no de_DE.UTF-8 locale (scripts/bootstrap.sh "
                        "generates it): "
                     << why;
      }
      locpath_ = "LOCPATH=" + locales_.path("de");
    }
  }

  // One run on a fresh copy of `files` in `locale` ("C" or German).
  Outcome run(const harness::AccountFiles& files,
              const std::vector<std::string>& args, bool german) {
    TempTree tree;
    tree.write_accounts(files);
    harness::SyslogCapture log(tree.path("log.sock"));
    harness::Namespace ns;
    ns.dev_log = log.path();
    ns.usr_share_locale = LOCALE_DIR;
    Invocation options;
    options.args = {"-P", tree.root()};
    options.args.insert(options.args.end(), args.begin(), args.end());
    if (german) {
      options.env = {"LANG=de_DE.UTF-8", "LC_ALL=de_DE.UTF-8"};
      if (!locpath_.empty()) options.env.push_back(locpath_);
    }
    Outcome outcome{harness::run(options, &ns), {}};
    outcome.result.err = with_root_hidden(outcome.result.err, tree.root());
    outcome.result.out = with_root_hidden(outcome.result.out, tree.root());
    for (const harness::SyslogLine& line : log.lines()) {
      EXPECT_EQ(LOG_AUTHPRIV, line.facility()) << line.raw;
      EXPECT_EQ("tarnix", line.ident) << line.raw;
      outcome.log.push_back(std::to_string(line.level()) + " " +
                            with_root_hidden(line.text, tree.root()));
    }
    return outcome;
  }

  TempTree locales_;
  std::string locpath_;
};

TEST_F(Translation, StandardErrorIsGermanWhileLogAndAuditStayUntranslated) {
  harness::AccountFiles plain = harness::standard_accounts();
  // ann's private group has another member, so it is kept with a message;
  // -r finds neither spool nor home, which is no error.
  harness::AccountFiles kept_group = plain;
  kept_group.group->replace(kept_group.group->find("ann:x:41000:"), 12,
                            "ann:x:41000:bob");
  harness::AccountFiles bad_item = plain;
  bad_item.login_defs = "USERGROUPS_ENAB yes\nBOGUS_ITEM 1\n";
  struct Case {
    harness::AccountFiles files{};
    std::vector<std::string> args{};
    int status = 0;
    std::string err{};
    std::string out{};
    std::vector<std::string> log{};  // the lines of interest, in English
  };
  const Case cases[] = {
      {.files = kept_group,
       .args = {"-r", "ann"},
       .err =
           "tarnix: Gruppe ann wurde nicht entfernt, da sie weitere Mitglieder "
           "hat.\n"
           "tarnix: Mail-Spool von ann (ROOT//var/mail/ann) nicht gefunden\n"
           "tarnix: Home-Verzeichnis von ann (ROOT//home/ann) nicht gefunden\n",
       .log = {"6 delete user 'ann'\n"}},
      {.files = bad_item,
       .args = {"nobody2"},
       .status = 6,
       .err =
           "Konfigurationsfehler - unbekannter Eintrag »BOGUS_ITEM« (bitte den "
           "Administrator benachrichtigen)\n"
           "tarnix: Benutzer »nobody2« existiert nicht\n",
       .log = {"2 unknown configuration item `BOGUS_ITEM'"}},
      {.files = plain,
       .args = {"ann", "bob"},
       .status = 2,
       .err =
           "Aufruf: tarnix [Optionen] LOGIN\n\nOptionen:\n"
           "  -f, --force                   Dateien auch dann entfernen, wenn "
           "sie\n"
           "                                nicht dem Benutzer gehören\n"
           "  -h, --help                    diese Hilfe anzeigen und beenden\n"
           "  -r, --remove                  Home-Verzeichnis und Mail-Spool "
           "entfernen\n"
           "  -R, --root CHROOT_DIR         Verzeichnis, in das mit chroot "
           "gewechselt wird\n"
           "  -P, --prefix PREFIX_DIR       Präfix-Verzeichnis, das die "
           "/etc/*-Dateien enthält\n"
           "\n"},
      // Its error names the option's value as the usage does.
      {.files = plain,
       .args = {"--root=/x", "ann"},
       .status = 3,
       .err =
           "tarnix: Die Option »--root=/x« muss als eigenes Argument angegeben "
           "werden: -R CHROOT_DIR oder --root CHROOT_DIR\n"},
  };
  for (const Case& c : cases) {
    std::string shown = testing::PrintToString(c.args);
    Outcome english = run(c.files, c.args, false);
    Outcome german = run(c.files, c.args, true);
    EXPECT_EQ(c.status, german.result.status)
        << shown << german.result.describe();
    EXPECT_EQ(c.err, german.result.err) << shown;
    EXPECT_EQ(c.out, german.result.out) << shown;
    EXPECT_EQ(english.result.status, german.result.status) << shown;
    EXPECT_NE(english.result.err, german.result.err) << shown;
    EXPECT_EQ(english.log, german.log) << shown;
    for (const std::string& line : c.log) {
      EXPECT_NE(german.log.end(),
                std::find(german.log.begin(), german.log.end(), line))
          << shown << " lacks " << line << ": "
          << testing::PrintToString(german.log);
    }
    EXPECT_EQ(english.result.audit, german.result.audit) << shown;
    // Every run past the usage check writes records.
    EXPECT_EQ(c.status == 2 || c.status == 3, german.result.audit.empty())
        << shown;
  }
}

// The usage text asked for with -h goes to standard output, translated.
TEST_F(Translation, HelpIsGerman) {
  Outcome german = run(harness::standard_accounts(), {"-h"}, true);
  EXPECT_EQ(0, german.result.status) << german.result.describe();
  EXPECT_EQ(0u, german.result.out.find("Aufruf: tarnix [Optionen] LOGIN\n"))
      << german.result.out;
  EXPECT_EQ("", german.result.err);
}

}  // namespace
