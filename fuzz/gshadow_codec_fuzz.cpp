// The gshadow codec: sgetsgent on one line, the round trip through
// putsgent (an entry written back parses to the same fields), the database
// copy and its writer, and fgetsgent reading the input as a whole stream.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "accountdb/gsent.h"
#include "accountdb/gshadowio.h"
#include "fuzz/fuzz_common.h"

namespace {

struct fields {
  std::string name, password;
  std::vector<std::string> admins, members;
  bool operator==(const fields&) const = default;
};

fields fields_of(const struct sgrp* sg) {
  return {sg->sg_namp, sg->sg_passwd, fuzz::list_of(sg->sg_adm),
          fuzz::list_of(sg->sg_mem)};
}

void check_line(const std::string& input) {
  struct sgrp* parsed = sgetsgent(input.c_str());
  if (parsed == nullptr) return;
  if (parsed->sg_adm == nullptr || parsed->sg_mem == nullptr) {
    fuzz::fail("a parsed entry without one of its lists");
  }
  const fields before = fields_of(parsed);

  std::string written;
  int result = fuzz::capture(
      &written, [parsed](FILE* stream) { return putsgent(parsed, stream); });
  if (result != 0) fuzz::fail("putsgent refused a parsed entry");
  if (written.empty() || written.back() != '\n') {
    fuzz::fail("written line does not end in a newline: %s",
               fuzz::shown(written).c_str());
  }

  // The database keeps a copy; its writer refuses only what cannot be read
  // back, and otherwise writes what putsgent writes.
  struct sgrp* copy = copy_sgrp(parsed);
  if (copy == nullptr) fuzz::fail("copy_sgrp");
  if (!(fields_of(copy) == before))
    fuzz::fail("the copy differs from the entry");
  std::string from_copy;
  int copy_result = fuzz::capture(&from_copy, [copy](FILE* stream) {
    return write_gshadow_entry(copy, stream);
  });
  free_sgrp(copy);
  if (copy_result == 0 && from_copy != written) {
    fuzz::fail("the database writer and putsgent differ: %s / %s",
               fuzz::shown(from_copy).c_str(), fuzz::shown(written).c_str());
  }

  struct sgrp* again = sgetsgent(written.c_str());
  if (again == nullptr) {
    fuzz::fail("written line does not parse: %s", fuzz::shown(written).c_str());
  }
  fields expected = before;
  expected.admins = fuzz::after_join(before.admins);
  expected.members = fuzz::after_join(before.members);
  if (!(fields_of(again) == expected)) {
    fuzz::fail("written line parses to other fields: %s <- %s",
               fuzz::shown(written).c_str(), fuzz::shown(input).c_str());
  }
}

// Reads the input as a file. Every call must end; where the model is exact
// (no NUL byte, no line near the end of the first buffer), each call gives
// what sgetsgent gives for the next logical line, continuations joined.
void read_stream(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const bool exact = size < 8000 && text.find('\0') == std::string::npos;
  const std::vector<std::string> lines = fuzz::joined_lines(text);
  FILE* stream = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (stream == nullptr) fuzz::fail("fmemopen");
  // At most one call for each physical line, and one more to see the end.
  const size_t bound = fuzz::physical_lines(text).size() + 1;
  size_t calls = 0;
  while (!feof(stream) && !ferror(stream)) {
    if (calls >= bound) fuzz::fail("fgetsgent does not get to the end");
    bool parsed = false;
    fields expected;
    if (exact && calls < lines.size()) {
      if (struct sgrp* sg = sgetsgent(lines[calls].c_str())) {
        parsed = true;
        expected = fields_of(sg);
      }
    }
    struct sgrp* got = fgetsgent(stream);
    if (exact && calls < lines.size()) {
      if ((got != nullptr) != parsed ||
          (parsed && !(fields_of(got) == expected))) {
        fuzz::fail("fgetsgent and sgetsgent differ on line %zu: %s", calls,
                   fuzz::shown(lines[calls]).c_str());
      }
    }
    ++calls;
  }
  fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_line(std::string(reinterpret_cast<const char*>(data), size));
  read_stream(data, size);
  return 0;
}
