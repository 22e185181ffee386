// The passwd line parser, and the round trip through the writer: a record
// that the writer accepts is written as a line that parses back to the same
// fields.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "accountdb/passwdio.h"
#include "fuzz/fuzz_common.h"

namespace {

struct fields {
  std::string name, password, gecos, dir, shell;
  uid_t uid;
  gid_t gid;
  bool operator==(const fields&) const = default;
};

fields fields_of(const struct passwd* pw) {
  return {pw->pw_name,  pw->pw_passwd, pw->pw_gecos, pw->pw_dir,
          pw->pw_shell, pw->pw_uid,    pw->pw_gid};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine hands the parser a NUL-terminated line: the text up to the
  // first NUL byte is what it sees.
  std::string input(reinterpret_cast<const char*>(data), size);
  struct passwd* parsed = parse_passwd_line(input.c_str());
  if (parsed == nullptr) return 0;
  const fields before = fields_of(parsed);

  struct passwd* copy = copy_passwd(parsed);
  if (copy == nullptr) fuzz::fail("copy_passwd");
  if (!(fields_of(copy) == before))
    fuzz::fail("the copy differs from the record");

  std::string written;
  int result = fuzz::capture(&written, [copy](FILE* stream) {
    return write_passwd_entry(copy, stream);
  });
  free_passwd(copy);
  if (result != 0) return 0;
  if (written.empty() || written.back() != '\n') {
    fuzz::fail("written line does not end in a newline: %s",
               fuzz::shown(written).c_str());
  }
  // The C library writes a name beginning with '+' or '-' without its ids;
  // the engine never parses such lines, it keeps them as they are.
  if (before.name[0] == '+' || before.name[0] == '-') return 0;

  std::string line = fuzz::without_newline(written);
  struct passwd* again = parse_passwd_line(line.c_str());
  if (again == nullptr) {
    fuzz::fail("written line does not parse: %s", fuzz::shown(line).c_str());
  }
  if (!(fields_of(again) == before)) {
    fuzz::fail("written line parses to other fields: %s <- %s",
               fuzz::shown(line).c_str(), fuzz::shown(input).c_str());
  }
  return 0;
}
