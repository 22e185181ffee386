// A whole account file through the engine: the input is written as a group,
// gshadow or passwd file in a private directory, opened for writing under
// its lock, one entry is removed or changed, and the file is written back.
// Every line left alone must come back byte for byte (backslash
// continuations and NUL bytes included), the changed entry as its writer
// writes it, and a write-back that fails must leave the file as it was.
//
// Input: byte 0 chooses the file (bits 0-1), MAX_MEMBERS_PER_GROUP for the
// group file (bits 2-3) and the edit (bits 4-5); byte 1 chooses the entry;
// the rest is the file.
#include <fcntl.h>
#include <grp.h>
#include <gshadow.h>
#include <pwd.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "accountdb/commonio.h"
#include "accountdb/commonio_internal.h"
#include "accountdb/groupio.h"
#include "accountdb/gsent.h"
#include "accountdb/gshadowio.h"
#include "accountdb/passwdio.h"
#include "fuzz/fuzz_common.h"
#include "support/logindefs.h"

namespace {

enum class binding { group, gshadow, passwd };
enum class edit { remove, drop_member, add_member, new_password };

std::string directory;
std::string defs_path;
unsigned int defs_limit = ~0u;

// The private directory, made once per process and removed at exit; every
// database is rebased into it, so no path of the system is ever opened. A
// memory file system, where there is one, makes the write-back's fsync
// calls cheap.
void remove_directory() {
  unlink(defs_path.c_str());
  rmdir(directory.c_str());
}

void set_up() {
  if (!directory.empty()) return;
  struct stat status;
  std::string pattern = stat("/dev/shm", &status) == 0 &&
                                S_ISDIR(status.st_mode) &&
                                access("/dev/shm", W_OK) == 0
                            ? "/dev/shm/tarnix-fuzz-XXXXXX"
                            : "/tmp/tarnix-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) fuzz::fail("mkdtemp");
  directory = pattern;
  atexit(remove_directory);
  db_set_name(&group_db, (directory + "/group").c_str());
  db_set_name(&gshadow_db, (directory + "/gshadow").c_str());
  db_set_name(&passwd_db, (directory + "/passwd").c_str());
  defs_path = directory + "/login.defs";
}

void write_whole(const std::string& path, const std::string& content) {
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) fuzz::fail("creating %s", path.c_str());
  if (fwrite(content.data(), 1, content.size(), f) != content.size() ||
      fclose(f) != 0) {
    fuzz::fail("writing %s", path.c_str());
  }
}

bool read_whole(const std::string& path, std::string* content) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  content->clear();
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) content->append(chunk, n);
  fclose(f);
  return true;
}

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// The login definitions the group hooks read, rewritten only when the
// limit changes.
void use_member_limit(unsigned int limit) {
  if (limit == defs_limit) return;
  write_whole(defs_path,
              "MAX_MEMBERS_PER_GROUP " + std::to_string(limit) + "\n");
  defs_reset();
  defs_set_file(defs_path.c_str());
  defs_limit = limit;
}

// With a member limit, the group reader merges every later line of a group
// (same name, password and gid) into its first line. When the file ends
// right after a backslash and its newline (`cut_off`), the last line's
// continuation is missing: the line is read without that backslash, and
// merged into an earlier line it goes without it, since it is then written
// back with lines after it, onto which the backslash would continue it.
std::vector<std::string> merged_group_lines(
    const std::vector<std::string>& lines, bool cut_off) {
  std::vector<std::string> merged;
  std::map<std::tuple<std::string, std::string, gid_t>, size_t> first;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::string read = line;
    if (cut_off && i + 1 == lines.size()) read.pop_back();
    struct group* gr = line[0] == '+' || line[0] == '-'
                           ? nullptr
                           : parse_group_line(fuzz::joined(read).c_str());
    if (gr == nullptr) {
      merged.push_back(line);
      continue;
    }
    auto [slot, fresh] = first.try_emplace(
        {gr->gr_name, gr->gr_passwd, gr->gr_gid}, merged.size());
    if (fresh) {
      merged.push_back(line);
    } else {
      merged[slot->second] += "\n" + read;
    }
  }
  return merged;
}

struct snapshot_entry {
  std::string line;
  bool has_record;
  std::string key;
  bool ends_file;  // holds the file's last line, which had no newline
};

std::vector<snapshot_entry> snapshot(const account_db* db) {
  std::vector<snapshot_entry> entries;
  for (const db_entry* e = db->first; e != nullptr; e = db_next_entry(db, e)) {
    if (e->line == nullptr)
      fuzz::fail("an entry read from the file without its line");
    if (e->changed) fuzz::fail("an entry read from the file marked changed");
    snapshot_entry s{std::string(e->line, e->line_length), e->eptr != nullptr,
                     "", e->line[e->line_length] != '\n'};
    if (s.has_record) s.key = db->operations->record_name(e->eptr);
    if (e->unparsed) {
      // What its parse will give, learnt from a copy: the engine itself
      // must meet the line unparsed at the look-ups below.
      if (e->eptr != nullptr) fuzz::fail("an unparsed entry with a record");
      const void* parsed = db->operations->parse_record(s.line.c_str());
      s.has_record = parsed != nullptr;
      if (s.has_record) s.key = db->operations->record_name(parsed);
    }
    entries.push_back(s);
  }
  return entries;
}

// Changes the copy of the record; the texts put in are the copy's own.
void change(binding which, edit how, void* record) {
  switch (which) {
    case binding::group: {
      auto* gr = static_cast<struct group*>(record);
      size_t n = 0;
      while (gr->gr_mem[n] != nullptr) ++n;
      if (how == edit::drop_member && n > 0) {
        free(gr->gr_mem[0]);
        memmove(gr->gr_mem, gr->gr_mem + 1, n * sizeof(char*));
      } else if (how == edit::add_member) {
        auto* grown =
            static_cast<char**>(realloc(gr->gr_mem, (n + 2) * sizeof(char*)));
        if (grown == nullptr) fuzz::fail("realloc");
        gr->gr_mem = grown;
        gr->gr_mem[n] = strdup("fz");
        gr->gr_mem[n + 1] = nullptr;
      } else if (how == edit::new_password) {
        wipe_and_free(gr->gr_passwd);
        gr->gr_passwd = strdup("!");
      }
      break;
    }
    case binding::gshadow: {
      auto* sg = static_cast<struct sgrp*>(record);
      size_t n = 0;
      while (sg->sg_mem[n] != nullptr) ++n;
      if (how == edit::drop_member && n > 0) {
        free(sg->sg_mem[0]);
        memmove(sg->sg_mem, sg->sg_mem + 1, n * sizeof(char*));
      } else if (how == edit::add_member) {
        for (char** p = sg->sg_adm; *p != nullptr; ++p) free(*p);
        free(sg->sg_adm);
        sg->sg_adm = static_cast<char**>(calloc(2, sizeof(char*)));
        if (sg->sg_adm == nullptr) fuzz::fail("calloc");
        sg->sg_adm[0] = strdup("fz");
        sg->sg_adm[1] = nullptr;
      } else if (how == edit::new_password) {
        wipe_and_free(sg->sg_passwd);
        sg->sg_passwd = strdup("!");
      }
      break;
    }
    case binding::passwd: {
      auto* pw = static_cast<struct passwd*>(record);
      if (how == edit::drop_member) {
        free(pw->pw_shell);
        pw->pw_shell = strdup("/bin/sh");
      } else if (how == edit::add_member) {
        free(pw->pw_gecos);
        pw->pw_gecos = strdup("fz");
      } else if (how == edit::new_password) {
        wipe_and_free(pw->pw_passwd);
        pw->pw_passwd = strdup("!");
      }
      break;
    }
  }
}

// What the write-back puts in place of the changed entry; 0 when every
// line of it was accepted by the writer.
int written_form(binding which, unsigned int limit, const void* record,
                 std::string* text) {
  if (which != binding::group || limit == 0) {
    return fuzz::capture(text, [&](FILE* stream) {
      switch (which) {
        case binding::group:
          return write_group_entry(static_cast<const struct group*>(record),
                                   stream);
        case binding::gshadow:
          return write_gshadow_entry(static_cast<const struct sgrp*>(record),
                                     stream);
        case binding::passwd:
          break;
      }
      return write_passwd_entry(static_cast<const struct passwd*>(record),
                                stream);
    });
  }
  // A changed group with more members than the limit goes on several
  // lines of at most `limit` members each.
  const auto* gr = static_cast<const struct group*>(record);
  std::vector<char*> members;
  for (char** m = gr->gr_mem; *m != nullptr; ++m) members.push_back(*m);
  text->clear();
  size_t begin = 0;
  do {
    size_t end =
        members.size() - begin > limit ? begin + limit : members.size();
    std::vector<char*> part(members.begin() + static_cast<long>(begin),
                            members.begin() + static_cast<long>(end));
    part.push_back(nullptr);
    struct group piece = *gr;
    piece.gr_mem = part.data();
    std::string line;
    if (fuzz::capture(&line, [&](FILE* stream) {
          return write_group_entry(&piece, stream);
        }) != 0) {
      return -1;
    }
    *text += line;
    begin = end;
  } while (begin < members.size());
  return 0;
}

// Runs `body` with standard error sent to /dev/null: the engine reports
// duplicate names there, and the fuzzer finds many.
template <typename Body>
auto quietly(Body body) {
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved < 0 || null < 0) fuzz::fail("redirecting standard error");
  dup2(null, STDERR_FILENO);
  close(null);
  auto result = body();
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  set_up();
  const binding which = (data[0] & 3) == 3   ? binding::passwd
                        : (data[0] & 3) == 2 ? binding::gshadow
                                             : binding::group;
  const unsigned int limit = which == binding::group ? (data[0] >> 2) & 3 : 0;
  const edit how = static_cast<edit>((data[0] >> 4) & 3);
  const unsigned char selector = data[1];
  const std::string content(reinterpret_cast<const char*>(data) + 2, size - 2);
  account_db* db = which == binding::group     ? &group_db
                   : which == binding::gshadow ? &gshadow_db
                                               : &passwd_db;
  const std::string path = db->file_name;
  const std::string backup = path + "-";
  const std::string fresh = path + "+";
  use_member_limit(limit);
  write_whole(path, content);

  if (db_lock_nowait(db, false) != 1) fuzz::fail("lock on %s", path.c_str());
  if (db_open(db, O_CREAT | O_RDWR) != 1) {
    // Only an over-long line can make the read fail, and none fits here.
    fuzz::fail("db_open failed: %s", strerror(errno));
  }
  const std::vector<snapshot_entry> entries = snapshot(db);

  // The engine's lines against the file itself, at any length and with
  // NUL bytes.
  std::vector<std::string> expected_lines =
      fuzz::logical_lines(content, which != binding::passwd);
  if (limit != 0) {
    const bool cut_off = content.size() >= 2 &&
                         content.compare(content.size() - 2, 2, "\\\n") == 0;
    expected_lines = merged_group_lines(expected_lines, cut_off);
  }
  if (expected_lines.size() != entries.size()) {
    fuzz::fail("%zu lines read, %zu expected", entries.size(),
               expected_lines.size());
  }
  for (size_t i = 0; i < expected_lines.size(); ++i) {
    if (expected_lines[i] != entries[i].line) {
      fuzz::fail("line %zu read as %s, expected %s", i,
                 fuzz::shown(entries[i].line).c_str(),
                 fuzz::shown(expected_lines[i]).c_str());
    }
  }

  // The lines together are the file's bytes: nothing dropped or added but
  // a final newline.
  if (limit == 0) {
    std::string together;
    for (const snapshot_entry& e : entries) together += e.line + "\n";
    std::string whole = content;
    if (!whole.empty() && whole.back() != '\n') whole += '\n';
    if (together != whole)
      fuzz::fail("the lines read are not the file's bytes");
  }

  // The entry to edit: one of those with a record.
  std::vector<size_t> records;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].has_record) records.push_back(i);
  }
  long target = -1;
  bool changed = false;
  std::string replacement;
  int replacement_result = 0;
  if (!records.empty()) {
    target = static_cast<long>(records[selector % records.size()]);
    const std::string& key = entries[static_cast<size_t>(target)].key;
    size_t same = 0;
    for (size_t i : records) same += entries[i].key == key;
    const bool duplicate = same > 1;
    int result;
    if (how == edit::remove) {
      result = quietly([&] { return db_remove(db, key.c_str()); });
    } else {
      const void* stored = db_locate(db, key.c_str());
      if (stored == nullptr)
        fuzz::fail("db_locate of a name read from the file");
      void* copy =
          which == binding::group
              ? static_cast<void*>(
                    copy_group(static_cast<const struct group*>(stored)))
          : which == binding::gshadow
              ? static_cast<void*>(
                    copy_sgrp(static_cast<const struct sgrp*>(stored)))
              : static_cast<void*>(
                    copy_passwd(static_cast<const struct passwd*>(stored)));
      if (copy == nullptr) fuzz::fail("copy of the record");
      change(which, how, copy);
      replacement_result = written_form(which, limit, copy, &replacement);
      result = quietly([&] { return db_update(db, copy); });
      if (which == binding::group) {
        free_group(static_cast<struct group*>(copy));
      } else if (which == binding::gshadow) {
        free_sgrp(static_cast<struct sgrp*>(copy));
      } else {
        free_passwd(static_cast<struct passwd*>(copy));
      }
    }
    if (result != (duplicate ? 0 : 1)) {
      fuzz::fail("edit of %s gave %d with%s a duplicate",
                 fuzz::shown(key).c_str(), result, duplicate ? "" : "out");
    }
    changed = !duplicate;
  }

  // In the group and gshadow files a line that ends in a backslash can only
  // stay last: without a newline it stays without one (given one, its
  // backslash would be read as a continuation), and anywhere but last it
  // cannot be written at all.
  long kept_last = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!(changed && how == edit::remove && static_cast<long>(i) == target)) {
      kept_last = static_cast<long>(i);
    }
  }
  bool bad_tail = false;
  bool bare_tail = false;
  if (which != binding::passwd) {
    for (size_t i = 0; i < entries.size(); ++i) {
      const snapshot_entry& e = entries[i];
      if (e.line.empty() || e.line.back() != '\\') continue;
      if (changed && static_cast<long>(i) == target) continue;
      if (static_cast<long>(i) != kept_last) {
        bad_tail = true;
      } else if (e.ends_file) {
        bare_tail = true;
      }
    }
  }
  if (bad_tail && changed) replacement_result = -1;

  const int closed = db_close(db);
  caches_need_flush = false;
  if (db_unlock(db) != 1) fuzz::fail("unlock");

  std::string after;
  if (!read_whole(path, &after)) fuzz::fail("the account file is gone");
  if (exists(fresh))
    fuzz::fail("the new file %s was left behind", fresh.c_str());
  if (exists(path + ".lock")) fuzz::fail("the lock file was left behind");
  if (!changed || replacement_result != 0) {
    // Nothing to write, or a record the writer refuses: the file stays as
    // it was, byte for byte.
    if (closed != (changed ? 0 : 1)) fuzz::fail("db_close gave %d", closed);
    if (after != content)
      fuzz::fail("the file changed: %s", fuzz::shown(after).c_str());
    if (!changed && exists(backup)) fuzz::fail("a backup without a write-back");
    std::string kept;
    if (changed && (!read_whole(backup, &kept) || kept != content)) {
      fuzz::fail("the backup of a refused write-back differs");
    }
  } else {
    if (closed != 1) fuzz::fail("db_close failed: %s", strerror(errno));
    std::string expected;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (static_cast<long>(i) == target) {
        if (how != edit::remove) expected += replacement;
      } else {
        expected += entries[i].line;
        if (!(bare_tail && static_cast<long>(i) == kept_last)) expected += "\n";
      }
    }
    if (after != expected) {
      fuzz::fail("written back as %s, expected %s", fuzz::shown(after).c_str(),
                 fuzz::shown(expected).c_str());
    }
    std::string kept;
    if (!read_whole(backup, &kept) || kept != content)
      fuzz::fail("the backup differs");
  }
  unlink(path.c_str());
  unlink(backup.c_str());
  return 0;
}
