#include "support/getlong.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

// The whole text must be the number: no trailing characters, no overflow.
// errno is left as the conversion set it.

int text_to_long(const char* text, long* out) {
  errno = 0;
  char* end = nullptr;
  long value = strtol(text, &end, 0);
  if (*text == '\0' || *end != '\0' || errno == ERANGE) return 0;
  *out = value;
  return 1;
}

int text_to_ulong(const char* text, unsigned long* out) {
  errno = 0;
  char* end = nullptr;
  unsigned long value = strtoul(text, &end, 0);
  if (*text == '\0' || *end != '\0' || errno == ERANGE) return 0;
  *out = value;
  return 1;
}

int text_to_pid(const char* text, pid_t* out) {
  errno = 0;
  char* end = nullptr;
  long long value = strtoll(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno == ERANGE) return 0;
  // pid_t is a signed 32-bit integer: refuse what does not survive the cut.
  if (value != static_cast<long long>(static_cast<int32_t>(value))) return 0;
  *out = static_cast<pid_t>(value);
  return 1;
}
