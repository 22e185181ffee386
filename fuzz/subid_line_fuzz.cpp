// The subordinate id line parser, and the round trip through the writer:
// a range is written as a line that parses back to the same owner, start
// and count.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "accountdb/subidio.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  subid_range* parsed = parse_subid_line(input.c_str());
  if (parsed == nullptr) return 0;
  if (strlen(input.c_str()) > 1023)
    fuzz::fail("a line over 1023 bytes was parsed");
  if (parsed->owner == nullptr || parsed->owner[0] == '\0')
    fuzz::fail("an empty owner");
  const std::string owner = parsed->owner;
  const unsigned long start = parsed->start;
  const unsigned long count = parsed->count;

  std::string written;
  int result = fuzz::capture(&written, [parsed](FILE* stream) {
    return write_subid_entry(parsed, stream);
  });
  if (result != 0) fuzz::fail("write_subid_entry failed on a memory stream");
  if (written.empty() || written.back() != '\n') {
    fuzz::fail("written line does not end in a newline: %s",
               fuzz::shown(written).c_str());
  }
  std::string line = fuzz::without_newline(written);
  // Numbers are written in decimal, which can be longer than the text read
  // (hexadecimal, octal, or a leading minus that wraps): next to an owner of
  // near 1000 characters the line outgrows what the parser takes, and is
  // then kept as a raw line. Only shorter lines must come back.
  if (line.size() > 1023) return 0;
  subid_range* again = parse_subid_line(line.c_str());
  if (again == nullptr) {
    fuzz::fail("written line does not parse: %s <- %s",
               fuzz::shown(line).c_str(), fuzz::shown(input).c_str());
  }
  if (owner != again->owner || start != again->start || count != again->count) {
    fuzz::fail("written line parses to another range: %s <- %s",
               fuzz::shown(line).c_str(), fuzz::shown(input).c_str());
  }
  return 0;
}
