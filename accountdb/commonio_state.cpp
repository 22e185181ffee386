// The engine's state of a database: what the engine keeps of it besides
// the fields the bindings are given (commonio_internal.h). A descriptor
// has none until the first call that needs one: the open, the lock, the
// presence test, a search for the file's directory, a move into a tree.
// The state is kept for the run, as the descriptor is, on one list of all
// the states made, so that the engine reaches everything it allocated even
// of a descriptor that lived shorter (a test's own).
#include <errno.h>
#include <stdlib.h>

#include <new>

#include "accountdb/commonio_internal.h"

namespace engine {

db_state* state_list = nullptr;

int need_state(account_db* db) {
  if (db->state != nullptr) return 1;
  void* memory = malloc(sizeof(db_state));
  if (memory == nullptr) {
    errno = ENOMEM;
    return 0;
  }
  auto* state = new (memory) db_state{};
  state->next_state = state_list;
  state_list = state;
  db->state = state;
  return 1;
}

}  // namespace engine
