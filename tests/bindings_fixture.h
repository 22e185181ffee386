// Helpers of the account file binding tests: a login.defs of the test's
// own, the commit and release of a database that a test locked and
// opened, the line a binding's writer makes of a record, and the lists of
// a record.
#ifndef TARNIX_TESTS_BINDINGS_FIXTURE_H
#define TARNIX_TESTS_BINDINGS_FIXTURE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <type_traits>
#include <vector>

#include "accountdb/commonio.h"
#include "accountdb/commonio_internal.h"
#include "harness_files.h"
#include "support/logindefs.h"

namespace bindings_test {

// Points the login definitions reader at a file with `content`; the reader
// forgets what it read before.
class LoginDefs {
 public:
  explicit LoginDefs(const std::string& content) {
    path_ = dir_.file("login.defs");
    harness::write_file(path_, content);
    defs_reset();
    defs_set_file(path_.c_str());
  }
  ~LoginDefs() { defs_reset(); }

 private:
  harness::TempDir dir_;
  std::string path_;
};

// Commits and releases a database that a test locked and opened. The cache
// flush of the last unlock is not wanted in unit tests.
inline int close_and_unlock(account_db* db) {
  int closed = db_close(db);
  caches_need_flush = false;
  db_unlock(db);
  return closed;
}

// The strings of a null-terminated list of a record (members,
// administrators), in order; empty for a null list.
inline std::vector<std::string> list_of(char* const* list) {
  std::vector<std::string> out;
  for (char* const* p = list; p != nullptr && *p != nullptr; ++p) {
    out.push_back(*p);
  }
  return out;
}

// A null-terminated list of fresh copies of `names`, in the form a
// record owns (calloc and strdup, so that the binding's free releases it).
inline char** make_list(const std::vector<std::string>& names) {
  auto** list = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
  for (size_t i = 0; i < names.size(); ++i) list[i] = strdup(names[i].c_str());
  return list;
}

// What `write` (a binding's record writer) puts on a stream for `record`,
// in *out, and its result; -2 when no stream could be made.
template <typename Record>
int write_to_string(int (*write)(const Record*, FILE*),
                    std::type_identity_t<const Record*> record,
                    std::string* out) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return -2;
  int result = write(record, stream);
  fclose(stream);
  out->assign(buffer, size);
  free(buffer);
  return result;
}

}  // namespace bindings_test

#endif  // TARNIX_TESTS_BINDINGS_FIXTURE_H
