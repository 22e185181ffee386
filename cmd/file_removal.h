// With -r, the user's mail spool and home directory; then the site
// command. Failures of the removals are counted in file_errors, never
// fatal.
#ifndef TARNIX_CMD_FILE_REMOVAL_H
#define TARNIX_CMD_FILE_REMOVAL_H

// The mail spool sets file_errors to its own outcome (0 or 1); the home
// directory adds its failures to it, and writes its final failure record
// when the count is not 0, so the spool step must run first.
void remove_mail_spool();
void remove_home_directory();

// The site command TARNIX_CMD with the login as its argument, only when no
// prefix is in force; its outcome is ignored.
void run_site_command();

#endif  // TARNIX_CMD_FILE_REMOVAL_H
