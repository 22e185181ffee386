// Process-wide reporting helpers shared by every module: the exit statuses,
// the program name that prefixes each message, message translation,
// allocation that ends the process on exhaustion, and system-log lines
// written in the "C" locale.
#ifndef TARNIX_SUPPORT_REPORT_H
#define TARNIX_SUPPORT_REPORT_H

#include <libintl.h>
#include <locale.h>
#include <stddef.h>

// The exit statuses of the command, one per row of the README's table of
// exit statuses, which gives each one's whole meaning (and the manual
// page's EXIT STATUS with it); a change here is a change there, and
// tests/exit_status_test.sh checks that the numbers agree. Every exit of
// the command and of the host services it calls names one of these; the
// numbers are part of the command's interface.
enum exit_status : int {
  // The account was removed (and with -r its spool and home were removed
  // or absent); also -h.
  STATUS_SUCCESS = 0,
  // The audit connection could not be opened; /etc/login.defs exists but
  // cannot be read; privileges could not be dropped for --root; /etc/passwd
  // could not be read to look the account up; /etc/passwd or /etc/shadow
  // could not be locked, opened, edited or written back.
  STATUS_FAILURE = 1,
  // Wrong usage: unknown option, missing option argument, not exactly one
  // LOGIN.
  STATUS_USAGE = 2,
  // A --root or --prefix error.
  STATUS_ROOT_PREFIX = 3,
  // The account does not exist in /etc/passwd.
  STATUS_NO_USER = 6,
  // The account is used by a running process and -f was not given.
  STATUS_USER_BUSY = 8,
  // /etc/group or /etc/gshadow could not be locked, opened, edited or
  // written back.
  STATUS_GROUP_FILES = 10,
  // The account was removed and every file written back, but the mail
  // spool or home directory was not removed cleanly.
  STATUS_FILES_LEFT = 12,
  // Memory exhausted.
  STATUS_NO_MEMORY = 13,
  // /etc/subuid could not be locked, opened, edited or written back.
  STATUS_SUBUID_FILE = 16,
  // /etc/subgid could not be locked, opened, edited or written back.
  STATUS_SUBGID_FILE = 18,
};

// Messages on standard error are looked up in the "quenlo" catalogue. The
// name `_` is the one that gettext's tools look for.
#define _(Text) gettext(Text)  // NOLINT(bugprone-reserved-identifier)

// Base name of argv[0]; the first field of every message on standard error.
// Set first thing at start-up; "tarnix" until then.
extern const char* prog_name;

// Prints "%s: failed to allocate memory: %s\n" with the system's text for
// `error`, calls the memory exit hook when one is set, and exits with
// STATUS_NO_MEMORY: the end of every run that memory ran out for. Memory
// running out again inside the hook ends the process at once, with the
// same status and without a second message or a second call of the hook.
[[noreturn]] void exit_no_memory(int error);

// What the program does on its way out through exit_no_memory, after the
// message (the command releases its locks there); null, the default, for
// nothing.
void set_memory_exit_hook(void (*hook)());

// Allocates `size` bytes. On exhaustion ends the process through
// exit_no_memory with the system's error. Never returns null.
void* alloc_or_die(size_t size);

// A copy of `text` in a buffer from alloc_or_die.
char* strdup_or_die(const char* text);

// `text` as a message on standard error may show it: each control
// character (bytes 1 to 31 and 127) written as a backslash and three octal
// digits ("\033"), every other byte as it stands, UTF-8 included. For what
// a message takes from the account files, login.defs or a lock file, which
// whoever owns them could fill with the terminal's escape sequences. Gives
// `text` itself when it holds no control character; else a buffer of this
// module that stays valid until kShownTexts more calls, so that one message
// may show that many texts. On exhaustion ends the process as
// alloc_or_die does.
constexpr size_t kShownTexts = 4;
const char* shown_text(const char* text);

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

// The "C" locale as a locale object, made on the first call and kept until
// the process ends; (locale_t) 0 when it cannot be made (a later call tries
// again).
locale_t c_locale_object();

// Writes one system-log line with the "C" locale in force for the duration,
// so that the log is never translated, and the caller's locale in force
// again afterwards. Without a "C" locale object the process-wide LC_ALL is
// switched to "C" and back instead; when it cannot be queried or copied the
// line is written without switching.
void syslog_c_locale(int priority, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

#endif  // TARNIX_SUPPORT_REPORT_H
