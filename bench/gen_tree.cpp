// gen_tree [--target-groups N] [--max-members N]
//          DIR ACCOUNTS [GROUPS [MEMBERS_PER_GROUP]]
//
// Writes a sample system tree of that size under DIR (see gen_tree.h) and
// prints the login name of the account chosen for deletion, so that
//   tarnix -P DIR "$(gen_tree DIR 10000)"
// deletes an account that appears in every account file. Whatever is not
// given follows the default shape for ACCOUNTS: a tenth as many shared
// groups, 20 members each, the account in one group per thousand accounts.
// --max-members writes MAX_MEMBERS_PER_GROUP to login.defs and splits the
// /etc/group lines by it.
#include "bench/gen_tree.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/getlong.h"

namespace {

[[noreturn]] void usage() {
  fprintf(stderr,
          "usage: gen_tree [--target-groups N] [--max-members N] DIR "
          "ACCOUNTS [GROUPS [MEMBERS_PER_GROUP]]\n"
          "  ACCOUNTS >= 1; GROUPS, MEMBERS_PER_GROUP, N >= 0\n"
          "  defaults: GROUPS = ACCOUNTS / 10, MEMBERS_PER_GROUP = 20,\n"
          "  --target-groups ACCOUNTS / 1000 (at least 1), --max-members 0 "
          "(no limit)\n");
  exit(2);
}

long count_argument(const char* text) {
  long value = 0;
  if (text_to_long(text, &value) == 0 || value < 0) usage();
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  long target_groups = -1;
  long max_members = 0;
  int i = 1;
  for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--target-groups") == 0) {
      target_groups = count_argument(argv[i + 1]);
    } else if (strcmp(argv[i], "--max-members") == 0) {
      max_members = count_argument(argv[i + 1]);
    } else {
      usage();
    }
  }
  int operands = argc - i;
  if (operands < 2 || operands > 4) usage();
  const char* dir = argv[i];
  long accounts = count_argument(argv[i + 1]);
  if (accounts < 1) usage();
  tree_shape shape = default_shape(accounts);
  if (operands >= 3) shape.groups = count_argument(argv[i + 2]);
  if (operands == 4) shape.members_per_group = count_argument(argv[i + 3]);
  if (target_groups >= 0) shape.target_groups = target_groups;
  shape.max_members = max_members;
  if (!write_sample_tree(dir, shape)) return 1;
  printf("%s\n", sample_target(shape).c_str());
  return 0;
}
