// Whether a running process still uses an account.
#ifndef TARNIX_SUPPORT_USERBUSY_H
#define TARNIX_SUPPORT_USERBUSY_H

#include <sys/types.h>

// 1 after printing which process uses the account, 0 when none does (also
// when /proc or "/" cannot be examined).
int account_in_use(const char* name, uid_t uid);
// `entry` is the text after "/proc/": "PID" or "PID/task/TID".
bool process_belongs_to(const char* name, const char* entry, uid_t uid);

#endif  // TARNIX_SUPPORT_USERBUSY_H
