// Running other programs, and the name-service cache flushes.
#ifndef TARNIX_SUPPORT_SPAWN_H
#define TARNIX_SUPPORT_SPAWN_H

constexpr int SSSD_USERS = 1;
constexpr int SSSD_GROUPS = 2;

// Runs `path` (no search along PATH) with argv and envp (null: this
// process's environment) and waits for it. The program starts with this
// process's signal mask and ignored signals, but for what the commit holds
// or ignores for itself (support/signals.h). 0 when the child was started and
// waited for (its wait status in *status), -1 when fork or wait failed.
int spawn_and_wait(const char* path, const char* const argv[],
                   const char* const envp[], int* status);
// The same, with the program started in the directory open on dir_fd: the
// child changes to it before it executes the program, and this process
// keeps its own working directory (a relative `path` is taken from the
// new one). A child that cannot change there does
// not run the program; it ends with status 126, as one whose execve failed.
int spawn_in_directory_and_wait(int dir_fd, const char* path,
                                const char* const argv[],
                                const char* const envp[], int* status);

// 0 on success, -1 on failure; messages on standard error.
int flush_nscd_cache(const char* table);
int flush_sssd_cache(int flags);
// Both caches forget the user and group tables: nscd "passwd", nscd
// "group", then sssd users and groups. Failures are printed, not returned.
void flush_account_caches();

#endif  // TARNIX_SUPPORT_SPAWN_H
