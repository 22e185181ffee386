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

// Writes one system-log line with LC_ALL set to "C" for the duration, so
// that the log is never translated. When the current locale cannot be
// queried or copied the line is written without switching.
void syslog_c_locale(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // TARNIX_SUPPORT_REPORT_H
