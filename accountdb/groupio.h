// The /etc/group binding of the engine, with the text writer that the
// gshadow codec shares, the member list helpers of group and gshadow
// records, and the merge/split hooks that let one group be stored on
// several lines under MAX_MEMBERS_PER_GROUP.
#ifndef TARNIX_ACCOUNTDB_GROUPIO_H
#define TARNIX_ACCOUNTDB_GROUPIO_H

#include <grp.h>
#include <stdio.h>

#include "accountdb/commonio.h"
#include "accountdb/forwards.h"

extern account_db group_db;

// Line (with or without trailing newline) to the parser's static record, or
// null when invalid, or with errno ENOMEM when memory ran out.
struct group* parse_group_line(const char* line);
// Writes the characters of text, adding nothing; 0, or -1 on failure.
int write_text(const char* text, FILE* stream);

struct group* copy_group(const struct group* record);
void free_group(struct group* record);
const char* group_key(const struct group* record);
// 0 when written; -1 for a null group, a name or password holding ':' or a
// newline, the gid 4294967295, a member holding ',', ':' or a newline, a
// last member ending in a backslash, or a failing write.
int write_group_entry(const struct group* record, FILE* stream);
// The member and administrator lists of group and gshadow records:
// null-terminated arrays of texts, each owned by its record.
//
// A deep copy of `list` (null counts as empty) into *out; 1, or 0 when
// memory ran out, with *out holding what was copied so far, still
// null-terminated, for free_member_list.
int copy_member_list(char* const* list, char*** out);
// A copy of `list` (null counts as empty) and its texts in `arena`, or
// null with ENOMEM.
char** copy_member_list_into(db_arena* arena, char* const* list);
// Releases the array and its texts; null is ignored.
void free_member_list(char** list);
// Cuts a group or gshadow line's `text` in place at each colon into at
// most `most` fields. Their number, or 0 when there are more.
int split_fields(char* text, char** fields, int most);
// -1 when a name holds ',', ':' or a newline, else 0; null passes.
int check_member_list(char* const* list);
// Whether a line whose last field is this list would end in a backslash,
// which the next reading takes as a continuation. The writers refuse such
// a line.
bool list_ends_in_backslash(char* const* list);

int group_open_hook();
int group_split_hook();

// grdb_set_name, grdb_name, grdb_lock, grdb_open, grdb_locate, ...: each
// applies one engine operation to group_db.
DB_DECLARE_FORWARDS(grdb_, struct group)
// The next record whose line may mention `text` (see db_next_mentioning).
const struct group* grdb_next_mentioning(const char* text);

#endif  // TARNIX_ACCOUNTDB_GROUPIO_H
