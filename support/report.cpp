#include "support/report.h"

#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

const char* prog_name = "tarnix";

void* alloc_or_die(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) {
    fprintf(stderr, _("%s: failed to allocate memory: %s\n"), prog_name,
            strerror(errno));
    exit(STATUS_NO_MEMORY);
  }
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

void syslog_c_locale(int priority, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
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
