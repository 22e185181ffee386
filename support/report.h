// Process-wide reporting helpers shared by every module: the program name
// that prefixes each message, message translation, allocation that ends the
// process on exhaustion, and system-log lines written in the "C" locale.
#ifndef TARNIX_SUPPORT_REPORT_H
#define TARNIX_SUPPORT_REPORT_H

#include <libintl.h>
#include <stddef.h>

// Messages on standard error are looked up in the "quenlo" catalogue.
#define _(Text) gettext(Text)

// Base name of argv[0]; the first field of every message on standard error.
// Set first thing at start-up; "tarnix" until then.
extern const char* prog_name;

// Allocates `size` bytes. On exhaustion prints
// "%s: failed to allocate memory: %s\n" and exits with status 13, releasing
// nothing. Never returns null.
void* alloc_or_die(size_t size);

// A copy of `text` in a buffer from alloc_or_die.
char* strdup_or_die(const char* text);

// An internal consistency check that holds in every build type (the
// release build defines NDEBUG, which silences assert()). A false
// expression prints "PROG: FILE:LINE: FUNCTION: Assertion `EXPRESSION'
// failed." on standard error and aborts. For programming errors only:
// what comes from outside gets a message and a status instead.
#define TARNIX_ASSERT(expression)      \
  ((expression) ? static_cast<void>(0) \
                : assertion_failed(#expression, __FILE__, __LINE__, __func__))
[[noreturn]] void assertion_failed(const char* expression, const char* file,
                                   int line, const char* function);

// Writes one system-log line with LC_ALL set to "C" for the duration, so
// that the log is never translated. When the current locale cannot be
// queried or copied the line is written without switching.
void syslog_c_locale(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // TARNIX_SUPPORT_REPORT_H
