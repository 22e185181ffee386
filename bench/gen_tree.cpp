// gen_tree DIR ACCOUNTS GROUPS [MEMBERS_PER_GROUP]
//
// Writes a sample system tree of that size under DIR (see gen_tree.h) and
// prints the login name of the account chosen for deletion, so that
//   tarnix -P DIR "$(gen_tree DIR 10000 500)"
// deletes an account that appears in every account file.
#include <stdio.h>
#include <stdlib.h>

#include "bench/gen_tree.h"
#include "support/getlong.h"

int main(int argc, char** argv) {
  long accounts = 0;
  long groups = 0;
  long members = 32;
  if ((argc != 4 && argc != 5) || text_to_long(argv[2], &accounts) == 0 ||
      text_to_long(argv[3], &groups) == 0 ||
      (argc == 5 && text_to_long(argv[4], &members) == 0) || accounts < 1 ||
      groups < 0 || members < 0) {
    fprintf(stderr,
            "usage: gen_tree DIR ACCOUNTS GROUPS [MEMBERS_PER_GROUP]\n"
            "  ACCOUNTS >= 1, GROUPS >= 0, MEMBERS_PER_GROUP >= 0 "
            "(default 32)\n");
    return 2;
  }
  tree_shape shape = {
      .accounts = accounts, .groups = groups, .members_per_group = members};
  if (!write_sample_tree(argv[1], shape)) return 1;
  printf("%s\n", sample_target(shape).c_str());
  return 0;
}
