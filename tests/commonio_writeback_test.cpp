// Writing a database back: content, backup, modes and owners, and the
// faults that must leave the account file as it was (a new file that cannot
// be created, a full file system, a refused record, planted links), up to a
// sweep that fails each system call of a whole run in turn.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "accountdb/commonio.h"
#include "accountdb/commonio_internal.h"
#include "commonio_testing.h"
#include "harness.h"

namespace {

using harness::in_child;
using harness::path_exists;
using harness::read_file;
using harness::TempDir;
using harness::write_file;

class WriteBackTest : public ::testing::Test {
 protected:
  void TearDown() override {
    caches_need_flush = false;
    db_unlock(&db);
    kv::close_hook_answer = 1;
    kv::close_hook_calls = 0;
  }

  // Locks and opens the database for writing; `content` null means the file
  // does not exist.
  void open_rw(const char* content) {
    if (content != nullptr) {
      ASSERT_TRUE(write_file(path, content));
    }
    ASSERT_EQ(1, db_lock_nowait(&db, true));
    ASSERT_EQ(1, db_open(&db, O_CREAT | O_RDWR)) << strerror(errno);
  }

  void change_b() {
    kv::record b{const_cast<char*>("b"), const_cast<char*>("22")};
    ASSERT_EQ(1, db_update(&db, &b));
  }

  void expect_closed() {
    EXPECT_EQ(0, db.opened);
    EXPECT_EQ(nullptr, db.first);
    EXPECT_EQ(nullptr, db.last);
    EXPECT_EQ(nullptr, db.stream);
  }

  TempDir dir;
  std::string path = dir / "db";
  std::string backup = path + "-";
  std::string fresh = path + "+";
  account_db db = kv::make_db(path);
};

TEST_F(WriteBackTest, RawLinesComeBackByteForByteAndChangedRecordsAreWritten) {
  const char* old = "a:1\nraw line\n\n+x:9\nb:2\n-\nlast";
  open_rw(old);
  change_b();
  kv::record c{const_cast<char*>("c"), const_cast<char*>("3")};
  ASSERT_EQ(1, db_append(&db, &c));
  EXPECT_EQ(1, db_close(&db)) << strerror(errno);
  EXPECT_EQ("a:1\nraw line\n\n+x:9\nb:22\n-\nlast\nc:3\n", read_file(path));
  EXPECT_EQ(old, read_file(backup));
  EXPECT_FALSE(path_exists(fresh));
  EXPECT_TRUE(caches_need_flush);
  expect_closed();

  // Reopened, it reads the new file.
  ASSERT_EQ(1, db_open(&db, O_RDONLY));
  EXPECT_NE(nullptr, db_locate(&db, "c"));
}

// The two phases: a prepared database has its backup and new file ready
// and the account file untouched until its commit; meanwhile its records
// can still be read, no longer changed. Unlocked without a commit, its new
// file goes.
TEST_F(WriteBackTest, APreparedDatabaseChangesTheFileOnlyWhenCommitted) {
  for (bool commit : {true, false}) {
    open_rw("a:1\nb:2\n");
    change_b();
    ASSERT_EQ(1, db_prepare(&db)) << strerror(errno);
    EXPECT_EQ(nullptr, db.stream);
    const auto* b = static_cast<const kv::record*>(db_locate(&db, "b"));
    ASSERT_NE(nullptr, b);
    EXPECT_STREQ("22", b->value);
    errno = 0;
    EXPECT_EQ(0, db_remove(&db, "a"));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ("a:1\nb:2\n", read_file(path)) << commit;
    EXPECT_EQ("a:1\nb:2\n", read_file(backup)) << commit;
    EXPECT_EQ("a:1\nb:22\n", read_file(fresh)) << commit;
    EXPECT_FALSE(caches_need_flush);
    EXPECT_EQ(0, db_open(&db, O_RDONLY)) << "a prepared database is not open";
    if (commit) {
      ASSERT_EQ(1, db_commit(&db)) << strerror(errno);
      EXPECT_EQ("a:1\nb:22\n", read_file(path));
      EXPECT_TRUE(caches_need_flush);
      EXPECT_EQ(1, db_commit(&db)) << "nothing is left to commit";
    }
    db_unlock(&db);
    expect_closed();
    EXPECT_FALSE(path_exists(fresh)) << commit;
    EXPECT_EQ(commit ? "a:1\nb:22\n" : "a:1\nb:2\n", read_file(path));
    caches_need_flush = false;
  }
  // Nothing to commit for an unchanged database.
  unlink(backup.c_str());
  open_rw("a:1\n");
  EXPECT_EQ(1, db_prepare(&db));
  EXPECT_EQ(1, db_commit(&db));
  EXPECT_FALSE(path_exists(backup));
  EXPECT_FALSE(path_exists(fresh));
  EXPECT_FALSE(caches_need_flush);
}

TEST_F(WriteBackTest, AnUnchangedOrReadOnlyDatabaseIsNotWritten) {
  open_rw("a:1\n");
  EXPECT_EQ(1, db_close(&db));
  ASSERT_EQ(1, db_open(&db, O_RDONLY));
  EXPECT_EQ(1, db_close(&db));
  EXPECT_FALSE(path_exists(backup));
  EXPECT_FALSE(path_exists(fresh));
  EXPECT_FALSE(caches_need_flush);
}

TEST_F(WriteBackTest, ModesAndOwnersFollowTheOldFileOrTheCreateSettings) {
  SKIP_UNLESS_ROOT("chown to group 42");
  struct Case {
    const char* what;
    bool missing;
    mode_t mode;  // of the old file, or create_mode when missing
    gid_t group;
    mode_t expected;
  };
  const Case cases[] = {
      {"missing, 0644", true, 0644, 0, 0644},
      {"missing, 0400", true, 0400, 0, 0400},
      {"missing, 0755", true, 0755, 0, 0644},
      {"0755 file", false, 0755, 0, 0644},
      {"0640 root:42", false, 0640, 42, 0640},
      {"set-id and sticky bits", false, 07775, 0, 0664},
  };
  for (const Case& c : cases) {
    TempDir tree;
    std::string file = tree / "db";
    account_db d = kv::make_db(file, c.missing ? c.mode : 0644);
    if (!c.missing) {
      ASSERT_TRUE(write_file(file, "a:1\n"));
      ASSERT_EQ(0, chown(file.c_str(), 0, c.group));
      ASSERT_EQ(0, chmod(file.c_str(), c.mode));
    }
    ASSERT_EQ(1, db_lock_nowait(&d, true)) << c.what;
    ASSERT_EQ(1, db_open(&d, O_CREAT | O_RDWR)) << c.what;
    kv::record b{const_cast<char*>("b"), const_cast<char*>("2")};
    ASSERT_EQ(1, db_update(&d, &b)) << c.what;
    ASSERT_EQ(1, db_close(&d)) << c.what << ": " << strerror(errno);
    caches_need_flush = false;
    db_unlock(&d);

    struct stat status;
    ASSERT_EQ(0, stat(file.c_str(), &status)) << c.what;
    EXPECT_EQ(c.expected, status.st_mode & 07777) << c.what;
    EXPECT_EQ(0u, status.st_uid) << c.what;
    EXPECT_EQ(c.group, status.st_gid) << c.what;
    if (c.missing) {
      EXPECT_FALSE(path_exists(file + "-")) << c.what << ": no backup";
      EXPECT_EQ("b:2\n", read_file(file)) << c.what;
    } else {
      ASSERT_EQ(0, stat((file + "-").c_str(), &status)) << c.what;
      EXPECT_EQ(c.expected, status.st_mode & 07777) << c.what << ": backup";
      EXPECT_EQ(c.group, status.st_gid) << c.what << ": backup";
      EXPECT_EQ("a:1\n", read_file(file + "-")) << c.what;
    }
  }
}

TEST_F(WriteBackTest, TheBackupKeepsTheOldFilesTimes) {
  ASSERT_TRUE(write_file(path, "a:1\nb:2\n"));
  const struct timeval times[2] = {{1000000000, 0}, {1100000000, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), times));
  open_rw(nullptr);
  change_b();
  // Reading may have moved the access time; the backup takes the times the
  // file has when it is written back.
  struct stat old_status;
  ASSERT_EQ(0, stat(path.c_str(), &old_status));
  ASSERT_EQ(1, db_close(&db));
  struct stat status;
  ASSERT_EQ(0, stat(backup.c_str(), &status));
  EXPECT_EQ(old_status.st_atime, status.st_atime);
  EXPECT_EQ(1100000000, status.st_mtime);
  ASSERT_EQ(0, stat(path.c_str(), &status));
  EXPECT_GT(status.st_mtime, 1100000000) << "the new file has new times";
}

// A leftover backup or new file may have been made by someone who still
// holds it open: the old content must not reach that descriptor.
TEST_F(WriteBackTest, LeftoverFilesAreReplacedNotWrittenThrough) {
  ASSERT_TRUE(write_file(backup, "planted\n", 0666));
  ASSERT_TRUE(write_file(fresh, "planted\n", 0666));
  int held_backup = open(backup.c_str(), O_RDONLY);
  int held_fresh = open(fresh.c_str(), O_RDONLY);
  ASSERT_GE(held_backup, 0);
  ASSERT_GE(held_fresh, 0);
  open_rw("a:1\nb:2\n");
  change_b();
  ASSERT_EQ(1, db_close(&db)) << strerror(errno);
  EXPECT_EQ("a:1\nb:2\n", read_file(backup));
  EXPECT_EQ("a:1\nb:22\n", read_file(path));
  for (int fd : {held_backup, held_fresh}) {
    char bytes[64];
    ssize_t got = pread(fd, bytes, sizeof bytes, 0);
    EXPECT_EQ("planted\n", std::string(bytes, got > 0 ? got : 0));
    close(fd);
  }
}

// Whatever stands at the backup's name, a second hard link (a snapshot of
// the directory made with cp -al) or a symbolic link, is replaced by the
// new backup and never written through; so is whatever a run cut short
// left at the name the backup is made under. The write-back goes on, and
// the other name keeps its content.
TEST_F(WriteBackTest, ABackupIsMadeAsANewFileWhateverItsNameHolds) {
  const std::string other = dir / "snapshot";
  const std::string temporary = path + "-+";
  struct Case {
    const char* what;
    std::string at;  // the name that holds a link to `other`
    bool symbolic;
  };
  const Case cases[] = {
      {"hard link at the backup", backup, false},
      {"symbolic link at the backup", backup, true},
      {"hard link at the backup's temporary", temporary, false},
      {"symbolic link at the backup's temporary", temporary, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file(other, "snapshot\n"));
    ASSERT_EQ(0, c.symbolic ? symlink(other.c_str(), c.at.c_str())
                            : link(other.c_str(), c.at.c_str()))
        << c.what;
    open_rw("a:1\nb:2\n");
    change_b();
    ASSERT_EQ(1, db_close(&db)) << c.what << ": " << strerror(errno);
    EXPECT_EQ("a:1\nb:22\n", read_file(path)) << c.what;
    EXPECT_EQ("snapshot\n", read_file(other)) << c.what;
    struct stat status;
    ASSERT_EQ(0, lstat(backup.c_str(), &status)) << c.what;
    EXPECT_TRUE(S_ISREG(status.st_mode) && status.st_nlink == 1) << c.what;
    EXPECT_EQ("a:1\nb:2\n", read_file(backup)) << c.what;
    EXPECT_FALSE(path_exists(temporary)) << c.what;
    db_unlock(&db);
    unlink(other.c_str());
    unlink(backup.c_str());
  }
}

TEST_F(WriteBackTest, LeftoverBackupAndNewFilesAreTruncatedAndRewritten) {
  ASSERT_TRUE(write_file(backup, std::string(10000, 'x'), 0777));
  ASSERT_TRUE(write_file(fresh, std::string(10000, 'y'), 0777));
  open_rw("a:1\nb:2\n");
  change_b();
  ASSERT_EQ(1, db_close(&db)) << strerror(errno);
  EXPECT_EQ("a:1\nb:2\n", read_file(backup));
  EXPECT_EQ("a:1\nb:22\n", read_file(path));
  struct stat status;
  ASSERT_EQ(0, stat(backup.c_str(), &status));
  EXPECT_EQ(0644u, status.st_mode & 07777);
}

TEST_F(WriteBackTest, FaultsLeaveTheOldContent) {
  const std::string old = "a:1\nb:2\n";
  const std::string victim = dir / "victim";
  enum Fault {
    kNewIsDirectory,
    kSymlinkAtNew,
    kDirectoryAtBackup,
    kHardLinkAtNew,
    kRefusedRecord,
    kCloseHookRefuses,
  };
  struct Case {
    const char* what;
    Fault fault;
    int error;  // 0: not checked
    bool backup_made;
  };
  const Case cases[] = {
      {"new file is a directory", kNewIsDirectory, EISDIR, true},
      {"symbolic link at the new file", kSymlinkAtNew, ELOOP, true},
      {"directory at the backup", kDirectoryAtBackup, EISDIR, false},
      {"hard link at the new file", kHardLinkAtNew, EEXIST, true},
      {"a record the writer refuses", kRefusedRecord, 0, true},
      {"close hook refuses", kCloseHookRefuses, 0, false},
  };
  for (const Case& c : cases) {
    TempDir tree;
    std::string file = tree / "db";
    std::string file_backup = file + "-";
    std::string file_new = file + "+";
    ASSERT_TRUE(write_file(victim, "precious\n"));
    switch (c.fault) {
      case kNewIsDirectory:
        ASSERT_EQ(0, mkdir(file_new.c_str(), 0755));
        break;
      case kSymlinkAtNew:
        ASSERT_EQ(0, symlink(victim.c_str(), file_new.c_str()));
        break;
      case kDirectoryAtBackup:
        ASSERT_EQ(0, mkdir(file_backup.c_str(), 0755));
        break;
      case kHardLinkAtNew:
        ASSERT_EQ(0, link(victim.c_str(), file_new.c_str()));
        break;
      default:
        break;
    }
    account_db d = kv::make_db(file, 0644, &kv::hooked_ops);
    kv::close_hook_answer = c.fault == kCloseHookRefuses ? 0 : 1;
    ASSERT_TRUE(write_file(file, old));
    ASSERT_EQ(1, db_lock_nowait(&d, true));
    ASSERT_EQ(1, db_open(&d, O_RDWR));
    kv::record b{
        const_cast<char*>("b"),
        const_cast<char*>(c.fault == kRefusedRecord ? "has:colon" : "22")};
    ASSERT_EQ(1, db_update(&d, &b));

    errno = 0;
    EXPECT_EQ(0, db_close(&d)) << c.what;
    if (c.error != 0) {
      EXPECT_EQ(c.error, errno) << c.what;
    }
    EXPECT_EQ(old, read_file(file)) << c.what;
    EXPECT_EQ("precious\n", read_file(victim)) << c.what;
    EXPECT_FALSE(caches_need_flush) << c.what;
    if (c.backup_made) {
      EXPECT_EQ(old, read_file(file_backup)) << c.what;
    } else if (c.fault != kDirectoryAtBackup) {
      EXPECT_FALSE(path_exists(file_backup)) << c.what;
    }
    EXPECT_FALSE(path_exists(file_backup + "+"))
        << c.what << ": the backup's temporary is removed";
    if (c.fault == kRefusedRecord || c.fault == kCloseHookRefuses) {
      EXPECT_FALSE(path_exists(file_new))
          << c.what << ": the new file is removed";
    }
    EXPECT_EQ(0, d.opened) << c.what;
    EXPECT_EQ(nullptr, d.first) << c.what;
    EXPECT_EQ(nullptr, d.stream) << c.what;
    db_unlock(&d);
  }
  kv::close_hook_answer = 1;
}

TEST_F(WriteBackTest, AFullFileSystemLeavesTheOldContent) {
  SKIP_UNLESS_ROOT("a size-limited tmpfs");
  SKIP_UNLESS_MOUNT_NAMESPACES();
  // 40 KiB of records on a 128 KiB tmpfs, with free space left for the
  // backup but not the new file, or not even for the backup.
  std::string old;
  for (int i = 0; old.size() < 40 * 1024; ++i)
    old += "user" + std::to_string(i) + ":" + std::string(60, 'v') + "\n";
  struct Case {
    const char* what;
    size_t free_left;
  };
  for (const Case& c : {Case{"the new file does not fit", 64 * 1024},
                        Case{"the backup does not fit", 16 * 1024}}) {
    TempDir tree;
    auto body = [&] {
      std::string file = tree / "db";
      ASSERT_TRUE(write_file(file, old)) << "cannot write the account file";
      struct statvfs fs;
      ASSERT_EQ(0, statvfs(tree.path().c_str(), &fs));
      size_t free_now = fs.f_bavail * fs.f_bsize;
      ASSERT_GE(free_now, c.free_left) << "tmpfs too small";
      ASSERT_TRUE(
          write_file(tree / "filler", std::string(free_now - c.free_left, 'f')))
          << "cannot fill";
      account_db d = kv::make_db(file);
      ASSERT_EQ(1, db_lock_nowait(&d, true)) << "lock";
      ASSERT_EQ(1, db_open(&d, O_RDWR)) << "open";
      kv::record r{const_cast<char*>("user1"), const_cast<char*>("changed")};
      ASSERT_EQ(1, db_update(&d, &r)) << "update";
      errno = 0;
      int closed = db_close(&d);
      int error = errno;
      EXPECT_EQ(0, closed) << "the write-back succeeded";
      EXPECT_EQ(ENOSPC, error) << strerror(error);
      EXPECT_EQ(old, read_file(file)) << "the account file changed";
      EXPECT_FALSE(path_exists(file + "+")) << "the new file was left";
      EXPECT_FALSE(caches_need_flush) << "flush requested";
      db_unlock(&d);
    };
    EXPECT_EQ(0, in_child(body, {{tree.path(), "size=128k"}})) << c.what;
  }
}

TEST_F(WriteBackTest, AFailedRenameLeavesTheNewFileInPlace) {
  open_rw("a:1\nb:2\n");
  change_b();
  ASSERT_EQ(1, db_prepare(&db)) << strerror(errno);
  // The account file's name turns into a directory that cannot be
  // replaced by a file (the check of db_verify is passed over).
  ASSERT_EQ(0, rename(path.c_str(), (dir / "moved").c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0755));
  ASSERT_TRUE(write_file(path + "/keep", "x"));
  errno = 0;
  EXPECT_EQ(0, db_commit(&db));
  EXPECT_EQ(EISDIR, errno);
  EXPECT_EQ("a:1\nb:22\n", read_file(fresh));
  EXPECT_EQ("a:1\nb:2\n", read_file(backup));
  EXPECT_EQ("a:1\nb:2\n", read_file(dir / "moved"));
  EXPECT_FALSE(caches_need_flush);
}

TEST_F(WriteBackTest, ANameThatWouldBeTruncatedIsRefused) {
  // A 1023-character path leaves no room for "-" or "+" in the 1024-byte
  // name buffers; truncated, both would name the account file itself.
  std::string file = dir.path();
  while (file.size() < 1023 - 201) {
    file.append(1, '/').append(150, 'd');
    ASSERT_EQ(0, mkdir(file.c_str(), 0755));
  }
  const size_t rest = 1023 - file.size() - 1;
  file.append(1, '/').append(rest, 'f');
  ASSERT_EQ(1023u, file.size());
  account_db d = kv::make_db(file);
  ASSERT_TRUE(write_file(file, "a:1\nb:2\n"));
  ASSERT_EQ(1, db_lock_nowait(&d, true));
  ASSERT_EQ(1, db_open(&d, O_RDWR));
  ASSERT_EQ(1, db_remove(&d, "b"));
  errno = 0;
  EXPECT_EQ(0, db_close(&d));
  EXPECT_EQ(ENAMETOOLONG, errno);
  EXPECT_EQ("a:1\nb:2\n", read_file(file));
  db_unlock(&d);
}

// A binding that drops the record of an entry it left in the list, and
// then marks the entry changed, has broken the engine's rule that a changed
// entry holds its record: the write-back stops the process rather than
// leave the line out of the new file.
TEST(WriteBackDeathTest, AChangedEntryWithoutARecordEndsTheProcess) {
  TempDir dir;
  const std::string path = dir / "db";
  ASSERT_TRUE(write_file(path, "a:1\nb:2\n"));
  account_db d = kv::make_db(path);
  ASSERT_EQ(1, db_lock_nowait(&d, true));
  ASSERT_EQ(1, db_open(&d, O_RDWR));
  db_entry* entry = db_first_entry_named(&d, "b");
  ASSERT_NE(nullptr, entry);
  db_free_entry(&d, entry);  // without db_unlink_entry first
  db_mark_changed(&d, entry);
  EXPECT_DEATH(db_close(&d), "NULL != eptr");
  EXPECT_EQ(1, db_unlock(&d)) << "the changes are dropped";
  caches_need_flush = false;
  EXPECT_EQ("a:1\nb:2\n", read_file(path));
}

// A file that another program changed while the lock was held is left as
// that program left it: written in place (its change would be lost), its
// mode changed (the change time alone tells), renamed away or swapped for
// a link to a file elsewhere (which must be neither followed nor
// replaced), or made where there was none. The prepare sees what was done
// to the open file before it, the check before the rename what was done
// to the name at any time; either way the write-back fails, and its new
// file goes when the database is unlocked.
TEST_F(WriteBackTest, AFileChangedByAnotherProgramWhileLockedIsLeftAlone) {
  const std::string outside = dir / "outside";
  // A file that did not exist is made with the creation owner, which only
  // root may give away: an ordinary user's run makes it its own, so that
  // the case of a file made where there was none reaches the check.
  db.create_owner = geteuid();
  db.create_group = getegid();
  struct Case {
    const char* what;
    const char* content;  // of the file at the open; null: none
    std::function<void()> change;
    std::optional<std::string> at_name;  // the name's content afterwards
  };
  const Case cases[] = {
      {"a line appended in place", "a:1\nb:2\n",
       [&] {
         FILE* stream = fopen(path.c_str(), "a");
         ASSERT_NE(nullptr, stream);
         fputs("c:3\n", stream);
         fclose(stream);
       },
       "a:1\nb:2\nc:3\n"},
      {"the mode changed", "a:1\nb:2\n",
       [&] { ASSERT_EQ(0, chmod(path.c_str(), 0600)); }, "a:1\nb:2\n"},
      {"a link to a file elsewhere", "a:1\nb:2\n",
       [&] {
         ASSERT_EQ(0, unlink(path.c_str()));
         ASSERT_EQ(0, symlink(outside.c_str(), path.c_str()));
       },
       "secret\n"},
      {"another file renamed onto the name", "a:1\nb:2\n",
       [&] {
         ASSERT_TRUE(write_file(dir / "other", "other\n"));
         ASSERT_EQ(0, rename((dir / "other").c_str(), path.c_str()));
       },
       "other\n"},
      {"the name removed", "a:1\nb:2\n",
       [&] { ASSERT_EQ(0, unlink(path.c_str())); }, std::nullopt},
      {"a file made where there was none", nullptr,
       [&] { ASSERT_TRUE(write_file(path, "made\n")); }, "made\n"},
  };
  for (bool after_prepare : {false, true}) {
    for (const Case& c : cases) {
      const std::string what =
          std::string(c.what) + (after_prepare ? ", after the prepare" : "");
      unlink(path.c_str());
      unlink(backup.c_str());
      ASSERT_TRUE(write_file(outside, "secret\n"));
      open_rw(c.content);
      change_b();
      if (!after_prepare) c.change();
      int ok = db_prepare(&db);
      int error = errno;
      if (after_prepare) c.change();
      if (ok) {
        ok = db_verify(&db) && db_commit(&db);
        error = errno;
      }
      EXPECT_EQ(0, ok) << what;
      EXPECT_EQ(ESTALE, error) << what;
      EXPECT_TRUE(db_changed_elsewhere(&db)) << what;
      EXPECT_FALSE(caches_need_flush) << what;
      db_unlock(&db);
      EXPECT_FALSE(path_exists(fresh)) << what;
      EXPECT_EQ("secret\n", read_file(outside)) << what;
      if (c.at_name) {
        EXPECT_EQ(*c.at_name, read_file(path)) << what;
      } else {
        EXPECT_FALSE(path_exists(path)) << what;
      }
    }
  }
  struct stat status;
  ASSERT_EQ(0, lstat(outside.c_str(), &status));
  EXPECT_EQ(0644u, status.st_mode & 07777) << "the mode of the link's target";
}

// ---------------------------------------------------------------------------
// Runs of the lock driver under strace.

std::string driver() { return TOOLS_DIR "/lock_driver"; }

// The exit status of `command` run by the shell, or -1.
int shell(const std::string& command) {
  int status = system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class StraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_UNLESS_STRACE();
    // LeakSanitizer cannot work under a tracer.
    setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
  }

  TempDir dir;
  std::string path = dir / "db";
};

TEST_F(StraceTest, TheDirectoryIsSynchronisedAfterTheRename) {
  ASSERT_TRUE(write_file(path, "a:1\nb:2\n"));
  std::string trace = dir / "trace";
  ASSERT_EQ(0, shell(std::string(harness::kStrace) + " -f -qq -y -o '" + trace +
                     "' -e trace=rename,renameat,renameat2,fsync '" + driver() +
                     "' writeback '" + path + "'"));
  std::string log = read_file(trace).value_or("");
  // The rename and the sync go through the descriptor of the directory.
  std::smatch match;
  std::regex renamed("renameat\\(([0-9]+)<" + dir.path() +
                     ">, \"db\\+\", \\1<[^>]*>, \"db\"\\) = 0");
  ASSERT_TRUE(std::regex_search(log, match, renamed)) << log;
  std::string after = match.suffix();
  std::regex synced("fsync\\(" + match[1].str() + "<" + dir.path() +
                    ">\\) += 0");
  EXPECT_TRUE(std::regex_search(after, synced)) << after;
}

TEST_F(StraceTest, FailingAnySystemCallLeavesTheOldOrTheNewFileNeverHalf) {
  const std::string old_content = "a:1\nb:2\nc:3\n";
  const std::string new_content = "a:new\nc:3\n";
  // Once on a free lock, once with a stale lock file to judge and replace.
  for (bool stale : {false, true}) {
    const std::string stale_lock =
        std::to_string(harness::dead_pid()) + std::string(1, '\0');
    auto prepare = [&] {
      for (const char* suffix : {"+", "-", ".lock"})
        unlink((path + suffix).c_str());
      return write_file(path, old_content) &&
             (!stale || write_file(path + ".lock", stale_lock, 0600));
    };
    // Count the calls of one clean run.
    ASSERT_TRUE(prepare());
    std::string trace = dir / "trace";
    ASSERT_EQ(0, shell(std::string(harness::kStrace) + " -f -qq -o '" + trace +
                       "' '" + driver() + "' writeback '" + path + "'"));
    std::map<std::string, int> calls;
    std::string log = read_file(trace).value_or("");
    std::regex call("^[0-9]+ +([a-z0-9_]+)\\(");
    for (const std::string& line : harness::lines_of(log)) {
      std::smatch match;
      if (std::regex_search(line, match, call)) ++calls[match[1].str()];
    }
    if (stale) {
      EXPECT_EQ(1, calls["flock"]) << "the stale lock is judged";
    }
    int runs = 0;
    int failed_runs = 0;
    for (const char* name : harness::kSwept) {
      for (int n = 1; n <= calls[name]; ++n) {
        ASSERT_TRUE(prepare());
        std::string command =
            std::string(harness::kStrace) +
            " -f -qq -o /dev/null -e trace=" + std::string(name) +
            " -e inject=" + name + ":error=EIO:when=" + std::to_string(n) +
            " '" + driver() + "' writeback '" + path + "' 2>/dev/null";
        int status = shell(command);
        std::string content = read_file(path).value_or("");
        std::string where = std::string(stale ? "stale lock, " : "") + name +
                            " call " + std::to_string(n) + ", exit " +
                            std::to_string(status);
        EXPECT_TRUE(content == old_content || content == new_content)
            << where << ": " << content;
        if (status == 0) {
          EXPECT_EQ(new_content, content) << where;
        } else {
          ++failed_runs;
        }
        ++runs;
      }
    }
    EXPECT_GT(runs, 40);
    EXPECT_GT(failed_runs, 10) << "the injected faults must bite";
  }
}

}  // namespace
