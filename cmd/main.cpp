/*
 * Passes the arguments to tarnix_main and exits with its returned status.
 */
#include "cmd/tarnix.h"

int main(int argc, char** argv) { return tarnix_main(argc, argv); }
