// The shadow binding's parse (the C library's, through the binding's own
// parse slot), its copy, and the round trip through its writer: a record that
// the writer accepts is written as a line that parses back to the same fields.
#include <shadow.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "accountdb/spwdio.h"
#include "fuzz/fuzz_common.h"

namespace {

struct fields {
  std::string name, password;
  long lstchg, min, max, warn, inact, expire;
  unsigned long flag;
  bool operator==(const fields&) const = default;
};

fields fields_of(const struct spwd* sp) {
  return {sp->sp_namp, sp->sp_pwdp,  sp->sp_lstchg, sp->sp_min, sp->sp_max,
          sp->sp_warn, sp->sp_inact, sp->sp_expire, sp->sp_flag};
}

struct spwd* parse(const std::string& line) {
  return static_cast<struct spwd*>(
      shadow_db.operations->parse_record(line.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  // The engine never parses a line beginning with '+' or '-'; the C library
  // gives such a line a record without a password text.
  if (input[0] == '+' || input[0] == '-') return 0;
  struct spwd* parsed = parse(input);
  if (parsed == nullptr) return 0;
  const fields before = fields_of(parsed);

  struct spwd* copy = copy_spwd(parsed);
  if (copy == nullptr) fuzz::fail("copy_spwd");
  if (!(fields_of(copy) == before))
    fuzz::fail("the copy differs from the record");

  std::string written;
  int result = fuzz::capture(&written, [copy](FILE* stream) {
    return write_shadow_entry(copy, stream);
  });
  free_spwd(copy);
  if (result != 0) return 0;
  if (written.empty() || written.back() != '\n') {
    fuzz::fail("written line does not end in a newline: %s",
               fuzz::shown(written).c_str());
  }
  // The C library reads a day count of 2147483648 or more through an int,
  // so it comes back negative, and it refuses the negative number when the
  // line is read again. Only counts from -1 (the empty field) up survive.
  for (long value : {before.lstchg, before.min, before.max, before.warn,
                     before.inact, before.expire}) {
    if (value < -1) return 0;
  }

  std::string line = fuzz::without_newline(written);
  struct spwd* again = parse(line);
  if (again == nullptr) {
    fuzz::fail("written line does not parse: %s <- %s",
               fuzz::shown(line).c_str(), fuzz::shown(input).c_str());
  }
  if (!(fields_of(again) == before)) {
    fuzz::fail("written line parses to other fields: %s <- %s",
               fuzz::shown(line).c_str(), fuzz::shown(input).c_str());
  }
  return 0;
}
