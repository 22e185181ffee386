// The engine's reading and in-memory edits, through the tiny "name:value"
// binding of commonio_testing.h.
#include "accountdb/commonio.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "accountdb/commonio_internal.h"
#include "commonio_testing.h"
#include "harness_files.h"

namespace {

using harness::TempDir;
using harness::write_file;

// Fixture for the tests below: each test gets its own directory, a path in it and a closed
// descriptor for that path. Tests that need special record operations replace `db` or its
// `operations` before the open.
class EngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The flag is cleared before the unlock so that edits made by a test leave no flush pending
    // when the lock goes. The unlock comes before the close, and `opened` is asked first because
    // closing a closed database fails with EINVAL.
    caches_need_flush = false;
    db_unlock(&db);
    if (db.opened) db_close(&db);
    // The hook's answer and counter are globals, so they outlive the fixture. Without this reset,
    // a test that made the hook refuse would make it refuse in the next one too.
    kv::open_hook_answer = 1;
    kv::open_hook_calls = 0;
  }

  // Writes `content` and opens it for reading and writing under the lock.
  void open_rw(const std::string& content) {
    ASSERT_TRUE(write_file(path, content));
    // The lock has to come first: opening with O_RDWR while it is not held fails with EACCES. A
    // failed ASSERT here leaves only this helper, so the calling test goes on with a closed
    // database.
    ASSERT_EQ(1, db_lock_nowait(&db, true));
    ASSERT_EQ(1, db_open(&db, O_RDWR)) << strerror(errno);
  }

  // The list as "name=value" for records and "raw:line" for raw lines, with
  // a "*" after each changed entry. Also checks the links both ways.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    const db_entry* previous = nullptr;
    for (const db_entry* e = db.first; e != nullptr;
         e = db_next_entry(&db, e)) {
      EXPECT_EQ(previous, db_previous_entry(&db, e));
      std::string text;
      // A line not parsed yet is shown as its parse would show it, without
      // making the engine parse it.
      const void* record = e->eptr;
      // The copy ends in a NUL after exactly `line_length` bytes, so the parser cannot run on into
      // the text behind the line. It is declared outside the `if` so that it still exists when the
      // record is read below.
      std::string line_copy;
      if (e->unparsed) {
        EXPECT_EQ(nullptr, e->eptr);
        line_copy.assign(e->line, e->line_length);
        record = db.operations->parse_record(line_copy.c_str());
      }
      if (record != nullptr) {
        const kv::record* r = static_cast<const kv::record*>(record);
        text = std::string(r->name) + "=" + r->value;
      } else {
        // An entry with neither record nor line shows as "raw:<null>", since building a
        // std::string from a null pointer is undefined. The length is passed so that bytes after a
        // NUL in the line are kept.
        text =
            "raw:" + (e->line != nullptr ? std::string(e->line, e->line_length)
                                         : std::string("<null>"));
      }
      if (e->changed) text += "*";
      out.push_back(text);
      previous = e;
    }
    // `previous` is now the last entry visited, or null if the loop never ran, so this also checks
    // that an empty list has a null `last`.
    EXPECT_EQ(previous, db.last);
    return out;
  }

  static kv::record rec(const char* name, const char* value) {
    // The fields are not const, hence the casts. The record only borrows both pointers, so the
    // strings must live as long as it is used, which matters where callers pass c_str().
    return kv::record{const_cast<char*>(name), const_cast<char*>(value)};
  }

  static std::string name_of(const void* record) {
    // A failed look-up becomes "<null>", which shows as a plain mismatch in the comparison instead
    // of a crash.
    return record != nullptr ? static_cast<const kv::record*>(record)->name
                             : "<null>";
  }

  // The order of these three members matters: they are initialized as declared, `path` is built
  // from `dir`, and `db` from `path`.
  TempDir dir;
  std::string path = dir / "db";
  account_db db = kv::make_db(path);
};

using Lines = std::vector<std::string>;

// Every case gets its own directory and descriptor, so neither a lock nor a file carries over to
// the next. The table pairs the state of the file and the flags with the result, the errno and
// whether a stream is left open.
TEST_F(EngineTest, OpenChecksStateFlagsAndTheFile) {
  enum Setup { kEmpty, kMissing, kFile, kSymlink, kDirectory, kFifo };
  struct Case {
    const char* what = "";
    Setup setup = kEmpty;
    int flags = O_RDONLY;  // of the open
    bool locked = false;   // the lock is held at the open
    bool ok = false;       // the open succeeds
    int error = 0;         // its errno when it fails
    // Success does not imply a stream: creating a missing file opens the database with an empty
    // list and no stream, while an existing empty file gives both an empty list and a stream.
    bool stream = false;   // the database holds an open stream afterwards
  };
  // The lock is demanded for O_RDWR, not for O_CREAT: "missing, create" succeeds without it,
  // "create without lock" adds O_RDWR and gets EACCES. Flags such as O_APPEND and O_TRUNC are
  // refused with EINVAL, even with the lock held.
  const Case cases[] = {
      {.what = "empty file",
       .setup = kEmpty,
       .flags = O_RDONLY,
       .ok = true,
       .stream = true},
      {.what = "missing file",
       .setup = kMissing,
       .flags = O_RDONLY,
       .ok = false,
       .error = ENOENT},
      {.what = "missing, read-write",
       .setup = kMissing,
       .flags = O_RDWR,
       .locked = true,
       .ok = false,
       .error = ENOENT},
      {.what = "missing, create",
       .setup = kMissing,
       .flags = O_CREAT,
       .ok = true},
      {.what = "missing, create read-write",
       .setup = kMissing,
       .flags = O_CREAT | O_RDWR,
       .locked = true,
       .ok = true},
      {.what = "read-write without lock",
       .setup = kFile,
       .flags = O_RDWR,
       .ok = false,
       .error = EACCES},
      {.what = "create without lock",
       .setup = kMissing,
       .flags = O_CREAT | O_RDWR,
       .ok = false,
       .error = EACCES},
      {.what = "symbolic link, followed",
       .setup = kSymlink,
       .flags = O_RDONLY,
       .ok = true,
       .stream = true},
      {.what = "directory",
       .setup = kDirectory,
       .flags = O_RDONLY,
       .ok = false,
       .error = EISDIR},
      {.what = "directory, read-write",
       .setup = kDirectory,
       .flags = O_RDWR,
       .locked = true,
       .ok = false,
       .error = EISDIR},
      {.what = "fifo",
       .setup = kFifo,
       .flags = O_RDONLY,
       .ok = false,
       .error = EINVAL},
      {.what = "append flag",
       .setup = kFile,
       .flags = O_RDONLY | O_APPEND,
       .ok = false,
       .error = EINVAL},
      {.what = "truncate flag",
       .setup = kFile,
       .flags = O_RDWR | O_TRUNC,
       .locked = true,
       .ok = false,
       .error = EINVAL},
  };
  for (const Case& c : cases) {
    TempDir tree;
    std::string file = tree / "db";
    if (c.setup == kEmpty) {
      ASSERT_TRUE(write_file(file, ""));
    }
    if (c.setup == kFile) {
      ASSERT_TRUE(write_file(file, "a:1\n"));
    }
    if (c.setup == kSymlink) {
      ASSERT_TRUE(write_file(tree / "real", ""));
      // The target is relative, so it resolves against the directory of the link and leads to the
      // file written just above.
      ASSERT_EQ(0, symlink("real", file.c_str()));
    }
    if (c.setup == kDirectory) {
      ASSERT_EQ(0, mkdir(file.c_str(), 0755));
    }
    if (c.setup == kFifo) {
      // A plain read-only open of a FIFO waits until a writer comes. Nothing writes here, so an
      // engine that opened it that way would hang instead of returning EINVAL.
      ASSERT_EQ(0, mkfifo(file.c_str(), 0600));
    }
    account_db d = kv::make_db(file);
    if (c.locked) {
      ASSERT_EQ(1, db_lock_nowait(&d, true)) << c.what;
    }
    errno = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.ok ? 1 : 0, db_open(&d, c.flags)) << c.what;
    // errno is saved at once, because fetching the captured output works on files and may change
    // it.
    int error = errno;
    std::string printed = testing::internal::GetCapturedStderr();
    if (!c.ok) {
      EXPECT_EQ(c.error, error) << c.what;
    }
    // What is there but no regular file is named as such.
    bool irregular = c.setup == kDirectory || c.setup == kFifo;
    EXPECT_EQ(irregular ? "tarnix: " + file + " is not a regular file\n" : "",
              printed)
        << c.what;
    EXPECT_EQ(c.ok, d.opened == 1) << c.what;
    EXPECT_EQ(c.stream, d.stream != nullptr) << c.what;
    // This holds for successful opens too, since all of those start from an empty or a missing
    // file; the cases with "a:1" in the file are all refused.
    EXPECT_EQ(nullptr, d.first) << c.what;
    if (c.ok) {
      // The mode follows from O_RDWR alone. With O_CREAT only, that bit is clear, so the database
      // counts as read-only although it was opened for a file yet to be made.
      EXPECT_EQ((c.flags & O_RDWR) == 0, d.read_only == 1) << c.what;
      EXPECT_EQ(1, db_close(&d)) << c.what;
    }
    // Done for every case, locked or not; without a lock the call has nothing to release, so its
    // result is not looked at.
    db_unlock(&d);
  }
}

TEST_F(EngineTest, OperationsOnClosedOrReadOnlyDatabasesFailWithEinval) {
  kv::record r = rec("a", "1");
  struct Check {
    const char* what;
    std::function<bool()> call;
  };
  // Each call returns true when the operation gave its failure value, which is 0 for the int
  // functions and null for those that return a record. That lets one loop check them all.
  const std::vector<Check> on_closed = {
      {"close", [&] { return db_close(&db) == 0; }},
      {"locate", [&] { return db_locate(&db, "a") == nullptr; }},
      {"next", [&] { return db_next(&db) == nullptr; }},
      {"rewind", [&] { return db_rewind(&db) == 0; }},
      {"update", [&] { return db_update(&db, &r) == 0; }},
      {"append", [&] { return db_append(&db, &r) == 0; }},
      {"remove", [&] { return db_remove(&db, "a") == 0; }},
  };
  for (const Check& c : on_closed) {
    // Cleared before each call, so that the EINVAL of one check cannot stand in for the next.
    errno = 0;
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(EINVAL, errno) << c.what;
  }
  // No call so far needed the engine's state: the descriptor has nothing
  // open, prepared, held or failed to tell.
  ASSERT_EQ(nullptr, db.state);
  int error = 0;
  EXPECT_EQ(nullptr, db_failure(&db, &error));
  EXPECT_FALSE(db_changed_elsewhere(&db));
  EXPECT_EQ(nullptr, db_read_status(&db));
  EXPECT_EQ(nullptr, db_first_entry_named(&db, "a"));
  // With nothing open, verify and commit succeed because there is nothing to compare or write,
  // while unlock returns 0 because no lock is held.
  EXPECT_EQ(1, db_verify(&db));
  EXPECT_EQ(1, db_commit(&db));
  EXPECT_EQ(0, db_unlock(&db));

  ASSERT_TRUE(write_file(path, "a:1\n"));
  ASSERT_EQ(1, db_open(&db, O_RDONLY));
  errno = 0;
  // The refused second open must not disturb the first: the look-up and the list at the end of the
  // test still work on it.
  EXPECT_EQ(0, db_open(&db, O_RDONLY));
  EXPECT_EQ(EINVAL, errno) << "second open";
  const std::vector<Check> on_read_only = {
      {"update", [&] { return db_update(&db, &r) == 0; }},
      {"append", [&] { return db_append(&db, &r) == 0; }},
      {"remove", [&] { return db_remove(&db, "a") == 0; }},
  };
  for (const Check& c : on_read_only) {
    errno = 0;
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(EINVAL, errno) << c.what;
  }
  EXPECT_EQ("a", name_of(db_locate(&db, "a"))) << "read-only may be searched";
  // No "*" after the entry: the three refused edits left no mark on the list.
  EXPECT_EQ(Lines{"a=1"}, entries());
}

TEST_F(EngineTest, ReadingKeepsEveryLineAndParsesOnlyRecords) {
  open_rw("a:1\n\nnot a record\n+b:2\n-c:3\nd::\nd:4\ne:5");
  // Lines starting with '+' or '-' stay raw even with a valid "name:value" behind the sign, and so
  // does "d::", which the parser refuses. The last line has no newline and still becomes an entry.
  EXPECT_EQ((Lines{"a=1", "raw:", "raw:not a record", "raw:+b:2", "raw:-c:3",
                   "raw:d::", "d=4", "e=5"}),
            entries());
  EXPECT_EQ(0, db.modified);
  // Raw lines cannot be reached by name, neither by their full text nor by the part before ':';
  // "b" shows that the sign is not dropped to make a match.
  EXPECT_EQ(nullptr, db_locate(&db, "not a record"));
  EXPECT_EQ(nullptr, db_locate(&db, "+b"));
  EXPECT_EQ(nullptr, db_locate(&db, "b"));
  EXPECT_EQ(ENOENT, errno);
}

TEST_F(EngineTest, LongLinesAreReadWhole) {
  // Lengths around the 4096-byte buffer steps; "at end" lines have no
  // newline and end the file, which includes a line that ends exactly where
  // a read filled the buffer (4095 and 8191 bytes).
  const size_t lengths[] = {4094, 4095, 4096, 4097, 8190, 8191, 8192, 20000};
  for (size_t length : lengths) {
    for (bool at_end : {false, true}) {
      // "k:" takes two bytes of the length, so 4095 gives a value of 4093 characters and is
      // expected below as "k=<4093>".
      std::string long_line = "k:" + std::string(length - 2, 'v');
      std::string content = "a:1\n" + long_line + (at_end ? "" : "\nb:2\n");
      ASSERT_TRUE(write_file(path, content));
      ASSERT_EQ(1, db_open(&db, O_RDONLY))
          << length << (at_end ? " at end" : "") << ": " << strerror(errno);
      // Compared by length, to keep failure messages short.
      Lines expected = {"a=1", "k=<" + std::to_string(length - 2) + ">"};
      if (!at_end) expected.push_back("b=2");
      Lines got = entries();
      for (std::string& e : got) {
        // "k=" is again two characters, so size() - 2 is the length of the value. "a=1" and "b=2"
        // are far below 100 and are compared in full.
        if (e.size() > 100)
          e = e.substr(0, 2) + "<" + std::to_string(e.size() - 2) + ">";
      }
      EXPECT_EQ(expected, got) << length << (at_end ? " at end" : "");
      // The descriptor is used again for the next length, and opening it while still open would
      // fail with EINVAL.
      EXPECT_EQ(1, db_close(&db));
    }
  }
}

// A line is parsed up to a NUL byte in it, but keeps every byte, and the
// next line stays a line of its own.
TEST_F(EngineTest, ANulByteInALineDoesNotSwallowTheNextLine) {
  // The length must be given, as the constructor would otherwise stop at the first NUL. The four
  // lines take 4 + 9 + 8 + 4 = 25 bytes, newlines included.
  std::string content = std::string("a:1\nbad\0tail\nc:3\0x:y\nb:2\n", 25);
  ASSERT_TRUE(write_file(path, content));
  ASSERT_EQ(1, db_open(&db, O_RDONLY));
  // "bad" has no ':' before its NUL, so the line is raw and shown with all its bytes. "c:3" is
  // complete before the NUL, so the record's value is "3" and "x:y" stays in the line alone.
  EXPECT_EQ((Lines{"a=1", std::string("raw:bad\0tail", 12), "c=3", "b=2"}),
            entries());
  ASSERT_NE(nullptr, db_locate(&db, "c"));
  EXPECT_EQ(std::string("c:3\0x:y", 7),
            std::string(db.position->line, db.position->line_length));
}

// With continued lines, a backslash directly before a newline goes on with
// the next physical line: the entry's line keeps every byte, and the
// record is parsed from the joined text.
TEST_F(EngineTest, ContinuedLinesAreKeptWholeAndParsedJoined) {
  // The descriptor keeps a pointer to this table and TearDown still works with that descriptor
  // after the test body has ended, so the table is static. The lambda allows one field of the copy
  // to be changed before it becomes const.
  static const record_ops continued_ops = [] {
    record_ops table = kv::ops;
    table.continued_lines = true;
    return table;
  }();
  db = kv::make_db(path, 0644, &continued_ops);
  // A final line without a newline whose continuation holds one.
  for (const char* tail : {"c:3\\\nd", "c:3\\\n\\\nd\n"}) {
    std::string content = std::string("a:1\nb:2\\\nx\n") + tail;
    ASSERT_TRUE(write_file(path, content));
    ASSERT_EQ(1, db_open(&db, O_RDONLY));
    std::string last = db.last != nullptr
                           ? std::string(db.last->line, db.last->line_length)
                           : "<none>";
    // The comparison yields 1 when the tail ends in a newline, and that one byte is cut off. The
    // second tail has 9 bytes, so 8 are expected; the first has no final newline and is expected
    // whole.
    EXPECT_EQ(std::string(tail).substr(
                  0, strlen(tail) - (tail[strlen(tail) - 1] == '\n')),
              last);
    // Each backslash goes together with its newline, so "b:2", backslash, newline, "x" is parsed
    // as "b:2x". Two continuations in a row, with nothing between them, join just the same to
    // "c:3d".
    EXPECT_EQ((Lines{"a=1", "b=2x", "c=3d"}), entries());
    EXPECT_EQ(1, db_close(&db));
  }
}

TEST_F(EngineTest, OpenSetsCloseOnExec) {
  ASSERT_TRUE(write_file(path, "a:1\n"));
  ASSERT_EQ(1, db_open(&db, O_RDONLY));
  ASSERT_NE(nullptr, db.stream);
  // With this flag the descriptor is closed when the process executes another program, which
  // therefore does not inherit the database file.
  EXPECT_TRUE(fcntl(fileno(db.stream), F_GETFD) & FD_CLOEXEC);
}

TEST_F(EngineTest, OpenHookDecidesAndARefusalLeavesTheDatabaseClosed) {
  db.operations = &kv::hooked_ops;
  ASSERT_TRUE(write_file(path, "a:1\nb:2\n"));
  kv::open_hook_answer = 0;
  errno = 0;
  // The file itself is readable; the open fails solely because the hook answers 0. Lines, stream
  // and `opened` must all be back in their closed state, as the same descriptor is opened again
  // below.
  EXPECT_EQ(0, db_open(&db, O_RDONLY));
  EXPECT_EQ(EPROTO, errno) << "the hook's errno is kept";
  EXPECT_EQ(1, kv::open_hook_calls);
  EXPECT_EQ(0, db.opened);
  EXPECT_EQ(nullptr, db.first);
  EXPECT_EQ(nullptr, db.last);
  EXPECT_EQ(nullptr, db.stream);

  kv::open_hook_answer = 1;
  EXPECT_EQ(1, db_open(&db, O_RDONLY));
  EXPECT_EQ((Lines{"a=1", "b=2"}), entries());
}

TEST_F(EngineTest, LocateFindsTheFirstRecordOfAName) {
  open_rw("x\na:1\nb:2\na:3\n");
  EXPECT_EQ(
      "1",
      std::string(static_cast<const kv::record*>(db_locate(&db, "a"))->value));
  // "x" is the first entry, so its successor is "a:1" and not the later "a:3".
  EXPECT_EQ(db_next_entry(&db, db.first), db.position);
  errno = 0;
  EXPECT_EQ(nullptr, db_locate(&db, "c"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(db_next_entry(&db, db.first), db.position)
      << "a failed look-up keeps the cursor";
}

TEST_F(EngineTest, UpdateReplacesInPlaceOrInsertsBeforeThePlusMinusLines) {
  open_rw("a:1\nraw\n+b:2\nc:3\n-d\n");
  kv::record changed = rec("c", "33");
  // "c" exists, so its entry is changed where it stands, even though that is behind the "+b:2"
  // line. Only names not found are placed before the first '+' or '-' line.
  ASSERT_EQ(1, db_update(&db, &changed));
  EXPECT_EQ(db_previous_entry(&db, db.last), db.position)
      << "the updated entry is the cursor";
  // The new record lives beside the old text: `eptr` holds 33 while `line` still reads "c:3". Code
  // that looks at `line` of a changed entry sees the state of the file, not the edit.
  EXPECT_EQ("c:3", std::string(db.position->line, db.position->line_length))
      << "the old line stays in place";
  const db_entry* cursor = db.position;

  kv::record added = rec("e", "5");
  ASSERT_EQ(1, db_update(&db, &added));
  EXPECT_EQ(cursor, db.position) << "inserting keeps the cursor";
  EXPECT_EQ((Lines{"a=1", "raw:raw", "e=5*", "raw:+b:2", "c=33*", "raw:-d"}),
            entries());
  EXPECT_EQ(1, db.modified);

  // The engine stores its own copy.
  added.value = const_cast<char*>("changed afterwards");
  EXPECT_EQ(
      "5",
      std::string(static_cast<const kv::record*>(db_locate(&db, "e"))->value));
}

TEST_F(EngineTest, UpdateWithoutPlusMinusLinesAppendsAndAppendGoesLast) {
  open_rw("a:1\n");
  kv::record b = rec("b", "2");
  ASSERT_EQ(1, db_update(&db, &b));
  EXPECT_EQ((Lines{"a=1", "b=2*"}), entries());
  ASSERT_TRUE(write_file(path, "a:1\n+all\n"));
  // db_unlock also leaves the database closed: open_rw opens the same descriptor again with no
  // db_close between, which would otherwise fail with EINVAL. The flag is cleared first, as in
  // TearDown.
  caches_need_flush = false;
  db_unlock(&db);
  open_rw("a:1\n+all\n");
  kv::record c = rec("c", "3");
  ASSERT_EQ(1, db_append(&db, &c));
  ASSERT_EQ(1, db_append(&db, &c)) << "append compares no names";
  // Both appended records stand behind "+all", whereas an update with a new name would have put
  // them in front of it.
  EXPECT_EQ((Lines{"a=1", "raw:+all", "c=3*", "c=3*"}), entries());
  EXPECT_EQ(1, db.modified);
}

// `prefix` followed by the digits of `number`.
std::string numbered(const char* prefix, int number) {
  std::string text(prefix);
  text += std::to_string(number);
  return text;
}

TEST_F(EngineTest, EntriesAndIndexGrowPastTheirFirstSizes) {
  // 3,000 lines, one name in ten standing twice, then 5,000 new names: the
  // entries outgrow their first chunks and the index its first table.
  std::string content;
  for (int i = 0; i < 3000; ++i) {
    content += numbered("n", i % 10 == 0 ? i + 1 : i);
    content += numbered(":", i);
    content += "\n";
  }
  open_rw(content);
  std::vector<std::string> names;
  // The names are kept in a vector because the records below only borrow their text, and because
  // the removal loop goes through them once more.
  for (int i = 0; i < 5000; ++i) names.push_back(numbered("new", i));
  for (const std::string& name : names) {
    kv::record r = rec(name.c_str(), "v");
    ASSERT_EQ(1, db_update(&db, &r)) << name;
  }
  size_t count = 0;
  const db_entry* previous = nullptr;
  for (const db_entry* e = db.first; e != nullptr; e = db_next_entry(&db, e)) {
    ASSERT_EQ(previous, db_previous_entry(&db, e));
    previous = e;
    ++count;
  }
  EXPECT_EQ(8000u, count);
  EXPECT_EQ(previous, db.last);
  for (int i = 0; i < 3000; ++i) {
    std::string name = numbered("n", i);
    auto* found = static_cast<const kv::record*>(db_locate(&db, name.c_str()));
    if (i % 10 == 0) {
      EXPECT_EQ(nullptr, found) << name;
      continue;
    }
    ASSERT_NE(nullptr, found) << name;
    // A name that stands twice gives its first line.
    EXPECT_EQ(std::to_string(i % 10 == 1 ? i - 1 : i), found->value) << name;
    if (i % 10 == 1) {
      // The chain of equal names runs in file order: for n1 it goes from "n1:0" to "n1:1" and then
      // ends with null.
      const db_entry* first = db_first_entry_named(&db, name.c_str());
      const db_entry* second = db_next_namesake(&db, first);
      ASSERT_NE(nullptr, second) << name;
      EXPECT_EQ(name + numbered(":", i),
                std::string(second->line, second->line_length));
      EXPECT_EQ(nullptr, db_next_namesake(&db, second)) << name;
    }
  }
  for (const std::string& name : names) {
    ASSERT_NE(nullptr, db_locate(&db, name.c_str())) << name;
    // Removing each name in turn checks that a look-up misses it afterwards while the remaining
    // ones are still found. In the end the 3,000 lines of the file are left, and entries() checks
    // their links.
    ASSERT_EQ(1, db_remove(&db, name.c_str())) << name;
    EXPECT_EQ(nullptr, db_locate(&db, name.c_str())) << name;
  }
  EXPECT_EQ(3000u, entries().size());
}

TEST_F(EngineTest, DuplicateNamesAreReportedOnceAndNothingChanges) {
  open_rw("a:1\nb:2\na:3\n");
  kv::record a = rec("a", "9");
  struct Case {
    const char* what;
    std::function<int()> call;
  };
  const Case cases[] = {
      {"update", [&] { return db_update(&db, &a); }},
      {"remove", [&] { return db_remove(&db, "a"); }},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    // An arbitrary value that no call sets by itself. A refusal for duplicates is told by the
    // result 0 and the message, so a caller cannot recognize it by errno.
    errno = 4242;
    EXPECT_EQ(0, c.call()) << c.what;
    EXPECT_EQ(4242, errno) << c.what << ": errno untouched";
    // The whole output is compared, so a message printed twice would fail as well.
    EXPECT_EQ("Multiple entries named 'a' in " + path +
                  ". Please fix this with lantor or mirvel.\n",
              testing::internal::GetCapturedStderr())
        << c.what;
    EXPECT_EQ((Lines{"a=1", "b=2", "a=3"}), entries()) << c.what;
    EXPECT_EQ(0, db.modified) << c.what;
  }
}

TEST_F(EngineTest, RemoveTakesTheEntryOut) {
  open_rw("a:1\nb:2\nc:3\n");
  errno = 0;
  EXPECT_EQ(0, db_remove(&db, "z"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ(0, db.modified);
  // The first entry, then the last, then the only one left: these are the removals that must also
  // move `first` and `last`.
  EXPECT_EQ(1, db_remove(&db, "a"));
  EXPECT_EQ(1, db_remove(&db, "c"));
  EXPECT_EQ((Lines{"b=2"}), entries());
  EXPECT_EQ(1, db_remove(&db, "b"));
  EXPECT_EQ(nullptr, db.first);
  EXPECT_EQ(nullptr, db.last);
  EXPECT_EQ(1, db.modified);
}

TEST_F(EngineTest, NextWalksRecordsInOrderAndFollowsTheCursor) {
  open_rw("a:1\nraw\nb:2\nc:3\n+d:4\ne:5\n");
  std::vector<std::string> seen;
  for (const void* r = db_next(&db); r != nullptr; r = db_next(&db))
    seen.push_back(name_of(r));
  EXPECT_EQ((Lines{"a", "b", "c", "e"}), seen);
  EXPECT_EQ(nullptr, db.position);
  // At the end the cursor becomes null, the same state as before the first record, so the next
  // call begins from the start without a rewind.
  EXPECT_EQ("a", name_of(db_next(&db))) << "after the end it starts again";

  ASSERT_NE(nullptr, db_locate(&db, "b"));
  EXPECT_EQ("c", name_of(db_next(&db))) << "continues after the located one";

  ASSERT_EQ(1, db_rewind(&db));
  EXPECT_EQ("a", name_of(db_next(&db)));
  EXPECT_EQ("b", name_of(db_next(&db)));
  ASSERT_EQ(1, db_remove(&db, "b"));
  EXPECT_EQ("c", name_of(db.position->eptr))
      << "the cursor moves to the entry that followed the removed one";
  // "c" is already the cursor, and db_next goes on after the cursor, so it returns "e". A loop
  // that removes while walking must take the record after the removed one from `position`, or it
  // is passed over.
  EXPECT_EQ("e", name_of(db_next(&db)));
}

TEST_F(EngineTest, NextMentioningPassesOverLinesWithoutTheText) {
  open_rw("ann:1\nbob:ann\nrawann\ncy:dan\ndan:annex\n");
  std::vector<std::string> seen;
  for (const void* r = db_next_mentioning(&db, "ann"); r != nullptr;
       r = db_next_mentioning(&db, "ann"))
    seen.push_back(name_of(r));
  // The text may stand in the name ("ann"), in the value ("bob:ann") or inside a longer word
  // ("dan:annex").
  EXPECT_EQ((Lines{"ann", "bob", "dan"}), seen)
      << "every record whose line holds the text, raw lines never";
  const db_entry* cy =
      db_next_entry(&db, db_next_entry(&db, db_next_entry(&db, db.first)));
  ASSERT_EQ("cy", std::string(cy->line, 2));
  EXPECT_TRUE(cy->unparsed) << "a line without the text is not parsed";

  ASSERT_EQ(1, db_rewind(&db));
  seen.clear();
  // The full walk returns "cy" in its place, so a line passed over by the search is still parsed
  // when something needs it.
  for (const void* r = db_next(&db); r != nullptr; r = db_next(&db))
    seen.push_back(name_of(r));
  EXPECT_EQ((Lines{"ann", "bob", "cy", "dan"}), seen);
}

// Whether an entry may be named so is told from a line not parsed yet by
// the text before its first ':', from a record by its name, and a raw line
// is named nothing; a table whose records have no name may name a record
// anything.
TEST_F(EngineTest, AnEntryMayBeNamedAsItsLineOrRecordSays) {
  const std::string content = "ann:1\nrawann\ncy:d:e\nbob:2\n";
  open_rw(content);
  ASSERT_NE(nullptr, db_locate(&db, "bob"));  // parsed now
  constexpr record_ops nameless_ops = {
      .clone_record = kv::clone,
      .free_record = kv::release,
      .record_name = nullptr,
      .parse_record = kv::parse,
      .write_record = kv::write,
      .continued_lines = false,
      .open_hook = nullptr,
      .close_hook = nullptr,
  };
  account_db nameless = kv::make_db(path, 0644, &nameless_ops);
  ASSERT_EQ(1, db_open(&nameless, O_RDONLY));
  // A second descriptor reads the same file without a lock, which reading does not need. One
  // db_next parses just the first line, leaving "bob:2" to be judged by its text.
  ASSERT_NE(nullptr, db_next(&nameless));  // "ann:1" parsed, the rest not
  struct Case {
    account_db* database;
    size_t line;  // of the file, from 0
    const char* name;
    bool may_be;
  };
  const Case cases[] = {
      {&db, 0, "ann", true},       {&db, 0, "an", false},
      {&db, 0, "ann:1", false},    {&db, 1, "rawann", false},
      {&db, 2, "cy", true},        {&db, 3, "bob", true},
      {&db, 3, "bo", false},       {&nameless, 0, "anyone", true},
      {&nameless, 3, "bob", true}, {&nameless, 3, "ann", false},
  };
  for (const Case& c : cases) {
    const db_entry* e = c.database->first;
    for (size_t k = 0; k < c.line; ++k) e = db_next_entry(c.database, e);
    EXPECT_EQ(c.may_be, db_entry_may_be_named(c.database, e, c.name))
        << "line " << c.line << ", " << c.name
        << (c.database == &nameless ? " (no names)" : "");
  }
  EXPECT_TRUE(db_next_entry(&db, db.first)->eptr == nullptr &&
              !db_next_entry(&db, db.first)->unparsed)
      << "a line without ':' is raw";
  db_close(&nameless);
}

TEST_F(EngineTest, NextMentioningFindsTheTextOnlyWithinALine) {
  // Pieces of the text at a line's end and the next line's start, a line
  // added in memory among the lines read, and the text in the last line.
  struct {
    const char* content;
    Lines seen;
  } cases[] = {
      {"a:xan\nn:1\nb:ann\n", {"b"}},
      {"a:an\nnb:1\nc:1\n", {}},
      {"a:1\nb:1\nc:ann", {"c"}},
      {"ann:1\nann2:2\nx:y\nz:ann\n", {"ann", "ann2", "z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    open_rw(c.content);
    std::vector<std::string> seen;
    for (const void* r = db_next_mentioning(&db, "ann"); r != nullptr;
         r = db_next_mentioning(&db, "ann"))
      seen.push_back(name_of(r));
    EXPECT_EQ(c.seen, seen);
    db_unlock(&db);
    db_close(&db);
  }
  open_rw("a:1\nb:ann\nc:1\n");
  // "d:ann" exists only in memory, so searching the text read from the file is not enough to find
  // it. It has to come after "b", in list order.
  kv::record added = rec("d", "ann");
  ASSERT_EQ(1, db_append(&db, &added));
  ASSERT_EQ(1, db_remove(&db, "c"));
  std::vector<std::string> seen;
  for (const void* r = db_next_mentioning(&db, "ann"); r != nullptr;
       r = db_next_mentioning(&db, "ann"))
    seen.push_back(name_of(r));
  EXPECT_EQ((Lines{"b", "d"}), seen);
}

TEST_F(EngineTest, UnlinkEntryHandsTheEntryToTheCaller) {
  open_rw("a:1\nb:2\nc:3\n");
  // First, last and then only entry, so every unlink changes an end of the list. The locate makes
  // the entry the cursor, which must therefore move as well and is null in the end.
  for (const char* name : {"a", "c", "b"}) {
    ASSERT_NE(nullptr, db_locate(&db, name));
    db_entry* entry = db.position;
    db_unlink_entry(&db, entry);
    EXPECT_EQ(1, db.modified);
    // After the unlink the list no longer refers to the entry, and freeing it is up to the caller.
    // The check of the remaining entries then walks the list without it.
    db_free_entry(&db, entry);
    for (const std::string& left : entries()) {
      EXPECT_NE(name, left.substr(0, 1));
    }
  }
  EXPECT_EQ(nullptr, db.first);
  EXPECT_EQ(nullptr, db.last);
  EXPECT_EQ(nullptr, db.position);
}

TEST_F(EngineTest, SetNameKeepsAtMost1023CharactersAndMarksThePath) {
  account_db d{};
  d.operations = &kv::ops;
  EXPECT_EQ(0, d.path_overridden);
  std::string long_path(1500, 'p');
  EXPECT_EQ(1, db_set_name(&d, long_path.c_str()));
  EXPECT_EQ(1, d.path_overridden);
  EXPECT_EQ(long_path.substr(0, 1023), db_name(&d));
  EXPECT_EQ(d.file_name, db_name(&d));
  EXPECT_EQ(1, db_set_name(&d, "/x/y"));
  EXPECT_STREQ("/x/y", db_name(&d));
}

// A file takes part when its name resolves to an existing file, links
// followed. A name that leads nowhere (a dangling link, a loop, a link
// through a file) is absent, and the link is left as it is.
TEST_F(EngineTest, PresenceFollowsTheNameToAFile) {
  ASSERT_TRUE(write_file(path, ""));
  ASSERT_EQ(0, symlink("db", (dir / "link").c_str()));
  ASSERT_EQ(0, symlink("nowhere", (dir / "dangling").c_str()));
  // This link points to itself and cannot be resolved; the next one uses a regular file as a
  // directory. Both count as absent, just like a missing name.
  ASSERT_EQ(0, symlink("loop", (dir / "loop").c_str()));
  ASSERT_EQ(0, symlink("db/x", (dir / "through-file").c_str()));
  const struct {
    const char* name;
    bool present;
  } kCases[] = {{"db", true},        {"link", true},  {"none", false},
                {"dangling", false}, {"loop", false}, {"through-file", false}};
  for (const auto& c : kCases) {
    account_db d = kv::make_db(dir / c.name);
    EXPECT_EQ(c.present, db_present(&d)) << c.name;
    db_set_name(&d, "");
  }
  // Asking for the presence must not create the target of the dangling link.
  EXPECT_FALSE(harness::path_exists(dir / "nowhere"));
}

}  // namespace

// ---------------------------------------------------------------------------
// The name index against a plain walk of the list, on random files and
// random edits: every result, the cursor, the duplicate refusals and where
// new entries go must be those of a walk that compares every record's name.

namespace walk_model {

// One entry of the model list.
struct entry {
  // Stays with the entry for its whole life, while its index shifts with every insertion and
  // removal. That is why the cursor is kept as an id.
  int id;
  bool record;
  std::string name, value, line;  // line: raw text, or "" for records
};

// The reference for the engine: a plain vector searched from the front, with no index and no late
// parsing, so its answers follow directly from the order of the list.
struct model {
  std::vector<entry> list;
  int position = -1;  // id of the cursor's entry, -1 before the first
  int next_id = 0;

  long index_of(int id) const {
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].id == id) return static_cast<long>(i);
    }
    return -1;
  }
  // `from` serves to detect duplicates: with the first hit at i, a second call from i + 1 tells
  // whether the name stands again.
  long first_named(const std::string& name, size_t from = 0) const {
    for (size_t i = from; i < list.size(); ++i) {
      if (list[i].record && list[i].name == name) return static_cast<long>(i);
    }
    return -1;
  }
  // The cursor moves on when its entry goes.
  void erase(size_t i) {
    if (list[i].id == position) {
      position = i + 1 < list.size() ? list[i + 1].id : -1;
    }
    list.erase(list.begin() + static_cast<long>(i));
  }
  static bool plus_minus(const entry& e) {
    // A record is judged by its name and a raw line by its text, so a record named "+p" also marks
    // the place before which new names go. An empty line has no first character and does not
    // count.
    const std::string& key = e.record ? e.name : e.line;
    return !key.empty() && (key[0] == '+' || key[0] == '-');
  }
};

}  // namespace walk_model

TEST_F(EngineTest, NameIndexGivesTheResultsOfAListWalk) {
  // The seed is fixed, so a failing round and step come up again on the next run.
  std::mt19937 random(20261225);
  const char* names[] = {"a", "b", "c", "d", "+p", "-m", "ee"};
  auto pick_name = [&] { return std::string(names[random() % 7]); };
  for (int round = 0; round < 60; ++round) {
    // A file of records (duplicates among them), raw lines, '+'/'-' lines.
    walk_model::model m;
    std::string content;
    int count = static_cast<int>(random() % 40);
    for (int i = 0; i < count; ++i) {
      // Of the ten kinds, 3 to 8 give records; 0, 1, 2 and 9 give plain raw text, a signed line,
      // an empty line and a line with a second ':'.
      int kind = static_cast<int>(random() % 10);
      walk_model::entry e{m.next_id++, false, "", "", ""};
      if (kind == 0) {
        e.line = "raw " + std::to_string(i);
      } else if (kind == 9) {
        // Raw, but indexed under the name before its first ':' until a
        // look-up parses it.
        e.line = pick_name() + ":" + std::to_string(i) + ":raw";
      } else if (kind == 1) {
        e.line =
            (random() % 2 ? "+" : "-") + pick_name() + ":" + std::to_string(i);
      } else if (kind == 2) {
        e.line = "";
      } else {
        std::string name = pick_name();
        // A line starting with a sign would be read as raw, so the record "+p" is written as "p".
        // Records with a signed name come into the list only through update and append.
        if (name[0] == '+' || name[0] == '-') name = name.substr(1);
        e.record = true;
        e.name = name;
        e.value = std::to_string(i);
      }
      content += (e.record ? e.name + ":" + e.value : e.line) + "\n";
      m.list.push_back(e);
    }
    caches_need_flush = false;
    db_unlock(&db);
    open_rw(content);

    // The model's list in the form of entries(), and the cursor's index.
    auto expected = [&m] {
      std::vector<std::string> out;
      for (const walk_model::entry& e : m.list) {
        out.push_back(e.record ? e.name + "=" + e.value : "raw:" + e.line);
      }
      return out;
    };
    auto cursor = [this] {
      long i = 0;
      for (const db_entry* e = db.first; e != nullptr;
           e = db_next_entry(&db, e), ++i) {
        if (e == db.position) return i;
      }
      // -1 stands for no cursor, as in the model. -2 means the cursor points to something that is
      // not in the list, which matches no index the model can give.
      return db.position == nullptr ? -1L : -2L;
    };
    // The model does not track which entries are changed, so the "*" is taken off before
    // comparing. No generated name, value or line ends in one.
    auto strip = [](std::vector<std::string> lines) {
      for (std::string& l : lines) {
        if (!l.empty() && l.back() == '*') l.pop_back();
      }
      return lines;
    };

    for (int step = 0; step < 40; ++step) {
      std::string name = pick_name();
      std::string value = "v" + std::to_string(step);
      int op = static_cast<int>(random() % 7);
      std::string what = "round " + std::to_string(round) + " step " +
                         std::to_string(step) + " op " + std::to_string(op) +
                         " " + name + "\n" + content;
      testing::internal::CaptureStderr();
      if (op == 0) {  // locate
        long i = m.first_named(name);
        const void* found = db_locate(&db, name.c_str());
        EXPECT_EQ(i >= 0, found != nullptr) << what;
        if (i >= 0) {
          m.position = m.list[i].id;
          if (found != nullptr) {
            EXPECT_EQ(m.list[i].value,
                      static_cast<const kv::record*>(found)->value)
                << what;
          }
        }
      } else if (op == 1 || op == 2) {  // update
        kv::record r = rec(name.c_str(), value.c_str());
        long i = m.first_named(name);
        // With a second record of the name the update is refused, and the model then leaves both
        // list and cursor alone.
        bool duplicate = i >= 0 && m.first_named(name, i + 1) >= 0;
        int want = duplicate ? 0 : 1;
        EXPECT_EQ(want, db_update(&db, &r)) << what;
        if (i >= 0 && !duplicate) {
          m.list[i].value = value;
          m.position = m.list[i].id;
        } else if (i < 0) {
          // A new name goes before the first signed entry, or to the end if there is none, and the
          // cursor stays. For the list a, +p, c a new "d" lands at index 1.
          walk_model::entry e{m.next_id++, true, name, value, ""};
          size_t at = 0;
          while (at < m.list.size() &&
                 !walk_model::model::plus_minus(m.list[at]))
            ++at;
          m.list.insert(m.list.begin() + static_cast<long>(at), e);
        }
      } else if (op == 3) {  // remove
        long i = m.first_named(name);
        bool duplicate = i >= 0 && m.first_named(name, i + 1) >= 0;
        EXPECT_EQ(i >= 0 && !duplicate ? 1 : 0, db_remove(&db, name.c_str()))
            << what;
        if (i >= 0 && !duplicate) m.erase(i);
      } else if (op == 4) {  // append
        kv::record r = rec(name.c_str(), value.c_str());
        EXPECT_EQ(1, db_append(&db, &r)) << what;
        m.list.push_back(walk_model::entry{m.next_id++, true, name, value, ""});
      } else if (op == 5 && !m.list.empty()) {  // unlink any entry
        size_t i = random() % m.list.size();
        db_entry* e = db.first;
        for (size_t k = 0; k < i; ++k) e = db_next_entry(&db, e);
        db_unlink_entry(&db, e);
        db_free_entry(&db, e);
        m.erase(i);
      } else if (op == 6) {  // next
        // The walk goes on behind the cursor, or from index 0 if there is none. If no record
        // follows, the cursor is reset to -1, so the next such step starts from the front.
        long from = m.position < 0 ? 0 : m.index_of(m.position) + 1;
        long found = -1;
        for (long i = from; i < static_cast<long>(m.list.size()); ++i) {
          if (m.list[i].record) {
            found = i;
            break;
          }
        }
        const void* got = db_next(&db);
        EXPECT_EQ(found >= 0, got != nullptr) << what;
        m.position = found >= 0 ? m.list[found].id : -1;
      }
      std::string message = testing::internal::GetCapturedStderr();
      // Compared after every step, and by ASSERT, since all later steps would differ as well.
      // entries() does not make the engine parse, so the check does not change which lines are
      // still unparsed.
      ASSERT_EQ(expected(), strip(entries())) << what;
      ASSERT_EQ(m.position < 0 ? -1 : m.index_of(m.position), cursor()) << what;
      bool refused =
          message.find("Multiple entries named") != std::string::npos;
      if (refused) {
        EXPECT_EQ("Multiple entries named '" + name + "' in " + path +
                      ". Please fix this with lantor or mirvel.\n",
                  message)
            << what;
      }
    }
  }
}

// A parser that runs out of memory fails the open with ENOMEM: its line is
// never kept as raw text, which no look-up would see. A line refused with
// any other errno is an ordinary raw line.
void* parse_or_fail(const char* line) {
  // The prefix is enough, so this covers both "oom", which is parsed at the open, and "oom:3",
  // which is parsed at a look-up.
  if (strncmp(line, "oom", 3) == 0) {
    errno = ENOMEM;
    return nullptr;
  }
  if (strncmp(line, "bad", 3) == 0) {
    errno = ERANGE;
    return nullptr;
  }
  return kv::parse(line);
}

TEST_F(EngineTest, AParserOutOfMemoryFailsTheOpen) {
  static const record_ops failing_ops = [] {
    record_ops table = kv::ops;
    table.parse_record = parse_or_fail;
    return table;
  }();
  db = kv::make_db(path, 0644, &failing_ops);
  // A line without ':' shows no name, so it is parsed at the open.
  const std::string content = "a:1\nbad:2\nb:2\noom\nc:3\n";
  ASSERT_TRUE(write_file(path, content));
  ASSERT_EQ(1, db_lock_nowait(&db, true));
  errno = 0;
  EXPECT_EQ(0, db_open(&db, O_RDWR));
  EXPECT_EQ(ENOMEM, errno);
  EXPECT_EQ(0, db.opened);
  EXPECT_EQ(nullptr, db.first);
  EXPECT_EQ(nullptr, db.stream);
  // The failed open leaves the file as it was. It also leaves the lock in place, so the second
  // open below succeeds without taking it again.
  EXPECT_EQ(content, harness::read_file(path));

  ASSERT_TRUE(write_file(path, "a:1\nbad:2\nb:2\n"));
  ASSERT_EQ(1, db_open(&db, O_RDWR)) << strerror(errno);
  EXPECT_EQ((Lines{"a=1", "raw:bad:2", "b=2"}), entries());
}

// A line parsed only when it is looked at may meet an exhausted memory
// then: the look-up must never pass for "no such record", and the
// database can no longer be committed.
TEST_F(EngineTest, AParserOutOfMemoryAtALookUpFailsItAndTheClose) {
  static const record_ops failing_ops = [] {
    record_ops table = kv::ops;
    table.parse_record = parse_or_fail;
    return table;
  }();
  // "oom:3" has a ':' and so shows a name without being parsed. The open therefore succeeds, and
  // the failure comes when a look-up reaches that line.
  const std::string content = "a:1\noom:3\nb:2\n";
  struct step {
    const char* what;
    std::function<bool(account_db*)> failed;
  };
  const step steps[] = {
      {"locate", [](account_db* d) { return db_locate(d, "oom") == nullptr; }},
      {"next",
       [](account_db* d) {
         // The update of "a" below left the cursor on it, so without the rewind the first db_next
         // would already meet the "oom" line instead of returning a record.
         db_rewind(d);
         EXPECT_NE(nullptr, db_next(d));
         return db_next(d) == nullptr;
       }},
      {"remove", [](account_db* d) { return db_remove(d, "oom") == 0; }},
      {"update",
       [](account_db* d) {
         kv::record r = rec("oom", "4");
         return db_update(d, &r) == 0;
       }},
  };
  for (const step& s : steps) {
    // Ends the previous pass before its descriptor is overwritten: the lock is given up, and the
    // database is closed with it.
    db_unlock(&db);
    db = kv::make_db(path, 0644, &failing_ops);
    ASSERT_TRUE(write_file(path, content));
    ASSERT_EQ(1, db_lock_nowait(&db, true));
    ASSERT_EQ(1, db_open(&db, O_RDWR)) << strerror(errno);
    kv::record r = rec("a", "9");
    // A pending change gives the close something to write. The comparison at the end then shows
    // that "a:9" did not reach the file.
    ASSERT_EQ(1, db_update(&db, &r));
    errno = 0;
    EXPECT_TRUE(s.failed(&db)) << s.what;
    EXPECT_EQ(ENOMEM, errno) << s.what;
    // Cleared again, so the ENOMEM checked after the close was set by the close itself and is not
    // left over from the failed look-up.
    errno = 0;
    EXPECT_EQ(0, db_close(&db)) << s.what;
    EXPECT_EQ(ENOMEM, errno) << s.what;
    EXPECT_EQ(content, harness::read_file(path)) << s.what;
  }
}
