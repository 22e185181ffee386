// The account removal command: deletes one local account from the account
// files, optionally with its mail spool and home directory. The state it
// shares with its passes is in run_state.h.
#ifndef TARNIX_CMD_TARNIX_H
#define TARNIX_CMD_TARNIX_H

// Runs the whole command and returns its exit status (or exits).
int tarnix_main(int argc, char** argv);

#endif  // TARNIX_CMD_TARNIX_H
