// The /etc/subuid and /etc/subgid bindings (one shared table) and the range
// operations on them.
#ifndef TARNIX_ACCOUNTDB_SUBIDIO_H
#define TARNIX_ACCOUNTDB_SUBIDIO_H

#include <stdio.h>
#include <sys/types.h>

#include "accountdb/commonio.h"
#include "accountdb/forwards.h"

// One line owner:start:count; the range holds start .. start + count - 1,
// and a range of count 0 holds no id. All range arithmetic is unsigned
// long and wraps.
struct subid_range {
  char* owner;
  unsigned long start;
  unsigned long count;
};

// The owner field of the ranges written under a user id rather than a
// name: the id in decimal, as the id-mapping helpers compare it.
struct uid_owner {
  char text[33];
};
uid_owner uid_owner_of(uid_t uid);

extern account_db subuid_db;
extern account_db subgid_db;

subid_range* parse_subid_line(const char* line);
int write_subid_entry(const subid_range* range, FILE* stream);
// The first range of `owner` that holds `id`, or null. On the system's own
// paths (exactly /etc/subuid or /etc/subgid) a range also counts when its
// owner is the user's uid in decimal or another name of the same uid.
const subid_range* owner_range_at(account_db* db, const char* owner,
                                  unsigned long id);
// Whether a chain of the owner's ranges holds every id of the span.
bool owner_holds_span(account_db* db, const char* owner, unsigned long start,
                      unsigned long count);
// Takes the span out of every range whose owner text is `owner`: a range
// inside it is removed (and released), one that straddles it is cut, and
// one that holds it strictly inside keeps its lower part and gets its upper
// part as a new line at the end. An empty range goes when its start lies
// in the span. 1, or 0 when memory runs out.
int drop_owner_ranges(account_db* db, const char* owner, unsigned long start,
                      unsigned long count);
// 1 when some range's owner text is `owner`, 0 when none is, -1 when
// memory ran out (errno ENOMEM).
int holds_owner(account_db* db, const char* owner);
// Removes (and releases) every range whose owner text is `owner`, whatever
// its start and count: one that wraps past the largest id, one that holds
// the largest id (no span of an unsigned long count reaches every id) and
// an empty one. A range owned by the user's id in decimal is not matched.
// 1, or 0 when memory runs out.
int drop_every_owner_range(account_db* db, const char* owner);

// subuid_set_name, subuid_name, subuid_lock, subuid_open, subuid_close,
// subuid_unlock, ...: each applies one engine operation to subuid_db; the
// same under subgid_ for subgid_db. The files have no key: the ranges are
// reached through the operations below.
DB_DECLARE_COMMON_FORWARDS(subuid_)
DB_DECLARE_COMMON_FORWARDS(subgid_)

bool subuid_present();
bool subuid_span_owned(const char* owner, unsigned long start,
                       unsigned long count);
int subuid_drop_ranges(const char* owner, unsigned long start,
                       unsigned long count);
int subuid_drop_owner(const char* owner);
// Ranges whose owner is `uid` in decimal (uid_owner_of): whether there
// are any (as holds_owner), and their removal.
int subuid_holds_uid_owner(uid_t uid);
int subuid_drop_uid_owner(uid_t uid);

bool subgid_present();
int subgid_drop_ranges(const char* owner, unsigned long start,
                       unsigned long count);
int subgid_drop_owner(const char* owner);
int subgid_holds_uid_owner(uid_t uid);
int subgid_drop_uid_owner(uid_t uid);

#endif  // TARNIX_ACCOUNTDB_SUBIDIO_H
