/*
 * Ends the run on memory exhaustion or a failed assertion, and prepares text for messages and the
 * system log. Failed allocations in alloc_or_die, strdup_or_die and shown_text all lead to
 * exit_no_memory, which calls the registered hook before exiting. shown_text hands out static
 * buffers in rotation, while syslog_c_locale borrows the locale object that c_locale_object
 * caches.
 */
#include "support/report.h"

#include <errno.h>
#include <locale.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

const char* prog_name = "tarnix";

namespace {

void (*memory_exit_hook)() = nullptr;
// Set once the memory exit has begun.
bool exiting_for_memory = false;

}  // namespace

void set_memory_exit_hook(void (*hook)()) { memory_exit_hook = hook; }

void exit_no_memory(int error) {
  // The hook may itself allocate and come back here; the flag, set before the message and the
  // hook, stops that recursion.
  if (exiting_for_memory) exit(STATUS_NO_MEMORY);
  exiting_for_memory = true;
  fprintf(stderr, _("%s: failed to allocate memory: %s\n"), prog_name,
          strerror(error));
  if (memory_exit_hook != nullptr) memory_exit_hook();
  exit(STATUS_NO_MEMORY);
}

void* alloc_or_die(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) exit_no_memory(errno);
  return block;
}

// Ends by abort, so neither the memory exit hook nor atexit handlers run.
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

namespace {

// The byte must be unsigned: as a negative char, a UTF-8 byte from 0x80 up would compare below
// 0x20 and be escaped.
bool is_control(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// The buffers that shown_text fills in turn; kept until the process ends.
struct shown_buffer {
  char* text;
  size_t size;
};
shown_buffer shown_buffers[kShownTexts];
size_t next_shown = 0;

}  // namespace

const char* shown_text(const char* text) {
  size_t length = 0;
  size_t controls = 0;
  for (const char* at = text; *at != '\0'; ++at, ++length) {
    if (is_control(static_cast<unsigned char>(*at))) ++controls;
  }
  if (controls == 0) return text;
  // An escape takes four bytes in place of one: ESC between two letters has length 3 and one
  // control, so 3 + 3 + 1 = 7 bytes with the terminator.
  size_t need = length + 3 * controls + 1;
  shown_buffer& buffer = shown_buffers[next_shown];
  next_shown = (next_shown + 1) % kShownTexts;
  if (buffer.size < need) {
    // An unused slot holds null, for which realloc allocates afresh. Growing may move the block,
    // ending the life of the text this slot gave out earlier.
    char* grown = static_cast<char*>(realloc(buffer.text, need));
    if (grown == nullptr) exit_no_memory(errno);
    buffer = {grown, need};
  }
  char* out = buffer.text;
  for (const char* at = text; *at != '\0'; ++at) {
    unsigned char byte = static_cast<unsigned char>(*at);
    if (!is_control(byte)) {
      *out++ = *at;
      continue;
    }
    *out++ = '\\';
    *out++ = static_cast<char>('0' + (byte >> 6));
    *out++ = static_cast<char>('0' + ((byte >> 3) & 7));
    *out++ = static_cast<char>('0' + (byte & 7));
  }
  *out = '\0';
  return buffer.text;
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
  // uselocale reports a thread on the global locale as LC_GLOBAL_LOCALE, which is not zero, so
  // zero means that no switch took place.
  if (previous != static_cast<locale_t>(0)) {
    vsyslog(priority, format, arguments);
    (void)uselocale(previous);
    va_end(arguments);
    return;
  }
  // Without a locale object the process-wide setting is switched and put
  // back, when it can be kept meanwhile.
  const char* current = setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale may overwrite the string. Plain strdup lets a lack of memory
  // cost only the switch, not the run.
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
