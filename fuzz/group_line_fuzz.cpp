// The group line parser, and the round trip through the writer: a record
// that the writer accepts is written as a line that parses back to the same
// fields.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "accountdb/groupio.h"
#include "fuzz/fuzz_common.h"

namespace {

struct fields {
  std::string name, password;
  gid_t gid;
  std::vector<std::string> members;
  bool operator==(const fields&) const = default;
};

fields fields_of(const struct group* gr) {
  return {gr->gr_name, gr->gr_passwd, gr->gr_gid, fuzz::list_of(gr->gr_mem)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  struct group* parsed = parse_group_line(input.c_str());
  if (parsed == nullptr) return 0;
  if (parsed->gr_mem == nullptr)
    fuzz::fail("a parsed group without a member list");
  const fields before = fields_of(parsed);

  struct group* copy = copy_group(parsed);
  if (copy == nullptr) fuzz::fail("copy_group");
  if (!(fields_of(copy) == before))
    fuzz::fail("the copy differs from the record");

  std::string written;
  int result = fuzz::capture(&written, [copy](FILE* stream) {
    return write_group_entry(copy, stream);
  });
  free_group(copy);
  if (result != 0) return 0;
  if (written.empty() || written.back() != '\n') {
    fuzz::fail("written line does not end in a newline: %s",
               fuzz::shown(written).c_str());
  }
  // The C library writes a name beginning with '+' or '-' without its gid;
  // the engine never parses such lines, it keeps them as they are.
  if (before.name[0] == '+' || before.name[0] == '-') return 0;

  std::string line = fuzz::without_newline(written);
  struct group* again = parse_group_line(line.c_str());
  if (again == nullptr) {
    fuzz::fail("written line does not parse: %s", fuzz::shown(line).c_str());
  }
  fields expected = before;
  expected.members = fuzz::after_join(before.members);
  if (!(fields_of(again) == expected)) {
    fuzz::fail("written line parses to other fields: %s <- %s",
               fuzz::shown(line).c_str(), fuzz::shown(input).c_str());
  }
  return 0;
}
