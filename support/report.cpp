#include "support/report.h"

#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

const char* prog_name = "tarnix";

void exit_no_memory(int error) {
  fprintf(stderr, _("%s: failed to allocate memory: %s\n"), prog_name,
          strerror(error));
  exit(STATUS_NO_MEMORY);
}

void* alloc_or_die(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) exit_no_memory(errno);
  return block;
}

void assertion_failed(const char* expression, const char* file, int line,
                      const char* function) {
  fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", prog_name, file,
          line, function, expression);
  abort();
}

char* strdup_or_die(const char* text) {
  size_t size = strlen(text) + 1;
  char* copy = static_cast<char*>(alloc_or_die(size));
  memcpy(copy, text, size);
  return copy;
}

locale_t c_locale_object() {
  static locale_t c_locale = static_cast<locale_t>(0);
  if (c_locale == static_cast<locale_t>(0)) {
    c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  }
  return c_locale;
}

void syslog_c_locale(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The "C" locale is made the calling thread's own for the one line: the
  // process-wide setting is neither read nor changed.
  locale_t c_locale = c_locale_object();
  locale_t previous = c_locale != static_cast<locale_t>(0)
                          ? uselocale(c_locale)
                          : static_cast<locale_t>(0);
  if (previous != static_cast<locale_t>(0)) {
    vsyslog(priority, format, arguments);
    (void)uselocale(previous);
    va_end(arguments);
    return;
  }
  // Without a locale object the process-wide setting is switched and put
  // back, when it can be kept meanwhile.
  const char* current = setlocale(LC_ALL, nullptr);
  char* saved = current != nullptr ? strdup(current) : nullptr;
  if (saved != nullptr) {
    setlocale(LC_ALL, "C");
    vsyslog(priority, format, arguments);
    setlocale(LC_ALL, saved);
    free(saved);
  } else {
    vsyslog(priority, format, arguments);
  }
  va_end(arguments);
}
