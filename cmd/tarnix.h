// The account removal command.
#ifndef TARNIX_CMD_TARNIX_H
#define TARNIX_CMD_TARNIX_H

// Runs the whole command and returns its exit status (or exits).
int tarnix_main(int argc, char** argv);

#endif  // TARNIX_CMD_TARNIX_H
