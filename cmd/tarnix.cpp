#include "cmd/tarnix.h"

#include <stdio.h>

int tarnix_main(int, char**) {
  fputs("tarnix: not built yet\n", stderr);
  return 1;
}
