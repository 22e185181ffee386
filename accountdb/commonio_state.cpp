// The engine's state of a database: what the engine keeps of it besides
// the fields the bindings are given (commonio_internal.h). A descriptor
// has none until the first call that needs one: the open, the lock, the
// presence test, a search for the file's directory, a move into a tree.
// The state is kept for the run, as the descriptor is.
//
// The states of the run's own databases, one for each account file, are
// taken from room in static storage, where the descriptors kept these
// fields before: a run allocates nothing for them, and its memory and
// system calls are as they were. A descriptor past those (a test's own)
// gets one allocated; every state made is on one list, so that the
// engine reaches all it allocated, even of a descriptor that lived
// shorter.
#include <errno.h>
#include <stddef.h>
#include <stdlib.h>

#include <new>

#include "accountdb/commonio_internal.h"

namespace {

// passwd, shadow, group, gshadow, subuid, subgid.
constexpr size_t kStatesInPlace = 6;
db_state states_in_place[kStatesInPlace];
size_t states_in_place_used = 0;

}  // namespace

namespace engine {

db_state* state_list = nullptr;

int need_state(account_db* db) {
  if (db->state != nullptr) return 1;
  db_state* state = nullptr;
  if (states_in_place_used < kStatesInPlace) {
    state = &states_in_place[states_in_place_used++];
  } else {
    void* memory = malloc(sizeof(db_state));
    if (memory == nullptr) {
      errno = ENOMEM;
      return 0;
    }
    state = new (memory) db_state{};
  }
  state->next_state = state_list;
  state_list = state;
  db->state = state;
  return 1;
}

}  // namespace engine
