// Whole-text numeric conversions. Each returns 1 and stores the value when
// the whole text is a valid number of the type, 0 otherwise (*out keeps
// its content). Nothing is printed.
#ifndef TARNIX_SUPPORT_GETLONG_H
#define TARNIX_SUPPORT_GETLONG_H

#include <sys/types.h>

// Base chosen by the text (0x hexadecimal, 0 octal).
int text_to_long(const char* text, long* out);
int text_to_ulong(const char* text, unsigned long* out);
// Decimal; -2147483648 to 2147483647.
int text_to_pid(const char* text, pid_t* out);

#endif  // TARNIX_SUPPORT_GETLONG_H
